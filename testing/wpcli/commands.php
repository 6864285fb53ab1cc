<?php
// The commands of the WP-CLI stand-in. Each entry names how WordPress is loaded before the
// handler runs: 'none' (the command works on files only), 'wp' (a normal load), 'install' (a load
// while installing) or 'upgrade' (a normal load plus the upgrade functions).

namespace WpCliStandin;

function commands() {
    return [
        'core download' => ['none', __NAMESPACE__ . '\\core_download'],
        'core update' => ['none', __NAMESPACE__ . '\\core_update'],
        'core install' => ['install', __NAMESPACE__ . '\\core_install'],
        'core update-db' => ['upgrade', __NAMESPACE__ . '\\core_update_db'],
        'core version' => ['none', __NAMESPACE__ . '\\core_version'],
        'config create' => ['none', __NAMESPACE__ . '\\config_create'],
        'config set' => ['none', __NAMESPACE__ . '\\config_set'],
        'user list' => ['wp', __NAMESPACE__ . '\\user_list'],
        'option update' => ['wp', __NAMESPACE__ . '\\option_update'],
        'option get' => ['wp', __NAMESPACE__ . '\\option_get'],
        'search-replace' => ['wp', __NAMESPACE__ . '\\search_replace'],
        'theme list' => ['wp', __NAMESPACE__ . '\\theme_list'],
        'theme activate' => ['wp', __NAMESPACE__ . '\\theme_activate'],
        'eval' => ['wp', __NAMESPACE__ . '\\eval_code'],
        'eval-file' => ['wp', __NAMESPACE__ . '\\eval_file'],
    ];
}

// ---- output formats ----

// Renders rows (arrays of field => value) in a WP-CLI format. With standard output not a
// terminal a table comes out as tab-separated lines under a header line, as WP-CLI prints it.
function format_items(array $rows, array $fields, $format, $field = null) {
    if ($field !== null && $field !== true) {
        foreach ($rows as $row) {
            $value = $row[$field] ?? '';
            if ($format === 'json') line(json_encode($value));
            else line(is_scalar($value) ? (string) $value : json_encode($value));
        }
        return;
    }
    switch ($format) {
        case 'count':
            line((string) count($rows));
            return;
        case 'ids':
            line(implode(' ', array_map(function ($r) { return $r['ID'] ?? ''; }, $rows)));
            return;
        case 'json':
            $list = [];
            foreach ($rows as $row) {
                $item = [];
                foreach ($fields as $f) $item[$f] = $row[$f] ?? null;
                $list[] = $item;
            }
            line(json_encode($list));
            return;
        case 'csv':
            $stream = fopen('php://output', 'w');
            fputcsv($stream, $fields);
            foreach ($rows as $row) {
                fputcsv($stream, array_map(function ($f) use ($row) { return $row[$f] ?? ''; }, $fields));
            }
            fclose($stream);
            return;
        case 'table':
            line(implode("\t", $fields));
            foreach ($rows as $row) {
                line(implode("\t", array_map(function ($f) use ($row) { return (string) ($row[$f] ?? ''); }, $fields)));
            }
            return;
        default:
            error("Invalid format: $format");
    }
}

function requested_fields(array $assoc, array $defaults) {
    if (isset($assoc['fields']) && is_string($assoc['fields'])) return explode(',', $assoc['fields']);
    return $defaults;
}

// ---- core ----

function cache_dir() {
    $dir = getenv('WP_CLI_CACHE_DIR');
    if ($dir !== false && $dir !== '') return rtrim($dir, '/');
    $home = getenv('HOME');
    return ($home !== false && $home !== '' ? rtrim($home, '/') : '.') . '/.wp-cli/cache';
}

function cached_archive($version, $locale) {
    foreach (['tar.gz', 'zip'] as $ext) {
        $file = cache_dir() . "/core/wordpress-$version-$locale.$ext";
        if (is_file($file)) return $file;
    }
    return null;
}

function copy_tree($src, $dst, array $skip_top = []) {
    if (!is_dir($dst) && !mkdir($dst, 0755, true)) error("Could not create directory '$dst'.");
    foreach (scandir($src) as $name) {
        if ($name === '.' || $name === '..' || in_array($name, $skip_top, true)) continue;
        $from = "$src/$name";
        $to = "$dst/$name";
        if (is_dir($from)) copy_tree($from, $to);
        elseif (!copy($from, $to)) error("Could not copy '$from' to '$to'.");
    }
}

function remove_tree($dir) {
    if (!is_dir($dir) || is_link($dir)) { @unlink($dir); return; }
    foreach (scandir($dir) as $name) {
        if ($name !== '.' && $name !== '..') remove_tree("$dir/$name");
    }
    @rmdir($dir);
}

// Unpacks an upstream archive (top folder "wordpress/") into dest; skip_top names top-level
// entries kept as they are (wp-content on an update).
function unpack_archive($archive, $dest, array $skip_top = []) {
    $tmp = sys_get_temp_dir() . '/wp-cli-standin-' . getmypid() . '-' . bin2hex(random_bytes(4));
    mkdir($tmp, 0700, true);
    try {
        $data = new \PharData($archive);
        $data->extractTo($tmp, null, true);
    } catch (\Exception $e) {
        remove_tree($tmp);
        error("Couldn't extract WordPress archive. " . $e->getMessage());
    }
    if (!is_dir("$tmp/wordpress")) {
        remove_tree($tmp);
        error("Couldn't extract WordPress archive. The archive has no 'wordpress' folder.");
    }
    copy_tree("$tmp/wordpress", $dest, $skip_top);
    remove_tree($tmp);
}

function requested_version(array $assoc) {
    $version = $assoc['version'] ?? 'latest';
    if ($version === 'latest' || $version === true) {
        // Only cached releases are reachable here, as on a machine without a network; the newest
        // one cached stands for the latest.
        $found = [];
        foreach (glob(cache_dir() . '/core/wordpress-*-en_US.*') ?: [] as $file) {
            if (preg_match('/wordpress-([0-9.]+)-en_US\./', basename($file), $m)) $found[] = $m[1];
        }
        if (!$found) error('Failed to get latest version (HTTP code 0).');
        usort($found, 'version_compare');
        $version = end($found);
    }
    return $version;
}

function core_download(array $args, array $assoc, array $globals) {
    $path = $globals['path'];
    $locale = $assoc['locale'] ?? 'en_US';
    $version = requested_version($assoc);
    if (is_file("$path/wp-load.php") && empty($assoc['force'])) {
        error('WordPress files seem to already be present here.');
    }
    if (!is_dir($path) && !mkdir($path, 0755, true)) error("Insufficient permission to create directory '$path'.");
    line("Downloading WordPress $version ($locale)...");
    $archive = cached_archive($version, $locale);
    if ($archive === null) {
        error("Release not found. Make sure you used a valid version number (cached copy missing and no network).");
    }
    line("Using cached file '$archive'...");
    unpack_archive($archive, $path, !empty($assoc['skip-content']) ? [] : []);
    success('WordPress downloaded.');
}

function installed_version($path) {
    $file = "$path/wp-includes/version.php";
    if (!is_file($file)) error("This does not seem to be a WordPress installation.");
    $text = file_get_contents($file);
    return preg_match("/\\\$wp_version\\s*=\\s*'([^']+)'/", $text, $m) ? $m[1] : '';
}

function core_version(array $args, array $assoc, array $globals) {
    line(installed_version($globals['path']));
}

function core_update(array $args, array $assoc, array $globals) {
    $path = $globals['path'];
    $from = installed_version($path);
    $archive = $args[0] ?? null;
    if ($archive === null) {
        $version = requested_version($assoc);
        if (version_compare($version, $from, '<') && empty($assoc['force'])) {
            warning("WordPress version $version is older than the installed $from; use --force to downgrade.");
            success('WordPress is up to date.');
            return;
        }
        if ($version === $from && empty($assoc['force'])) {
            success('WordPress is up to date.');
            return;
        }
        $archive = cached_archive($version, $assoc['locale'] ?? 'en_US');
        if ($archive === null) error("Release not found. Make sure you used a valid version number.");
        line("Downloading update from $archive...");
    } elseif (!is_file($archive)) {
        error("File '$archive' does not exist.");
    }
    line('Unpacking the update...');
    line('Installing the latest version...');
    unpack_archive($archive, $path, ['wp-content']);
    success('WordPress updated successfully.');
}

function core_install(array $args, array $assoc, array $globals) {
    foreach (['url', 'title', 'admin_user', 'admin_email'] as $name) {
        if (!isset($assoc[$name]) || $assoc[$name] === true) error("missing --$name parameter");
    }
    if (is_blog_installed()) {
        line('WordPress is already installed.');
        return;
    }
    $password = $assoc['admin_password'] ?? null;
    $generated = false;
    if ($password === null || $password === true || $password === '') {
        $password = wp_generate_password(18);
        $generated = true;
    }
    $public = true;
    $result = wp_install($assoc['title'], $assoc['admin_user'], $assoc['admin_email'], $public, '', $password,
                         $assoc['locale'] ?? '');
    if (is_wp_error($result)) error('Installation failed (' . $result->get_error_message() . ').');
    update_option('home', $assoc['url']);
    update_option('siteurl', $assoc['url']);
    if ($generated) line("Admin password: $password");
    if (empty($assoc['skip-email']) && empty($GLOBALS['phpmailer_standin_sent'])) {
        // wp_install tried to send the notification; WP-CLI reports a failed mail on standard
        // error and carries on.
        global $phpmailer;
        if (isset($phpmailer) && is_object($phpmailer) && !empty($phpmailer->ErrorInfo)) {
            fwrite(STDERR, 'Warning: ' . $phpmailer->ErrorInfo . "\n");
        }
    }
    success('WordPress installed successfully.');
}

function core_update_db(array $args, array $assoc, array $globals) {
    global $wp_db_version, $wp_current_db_version;
    $before = (int) get_option('db_version');
    if ($before === (int) $wp_db_version) {
        success("WordPress database already at latest db version $wp_db_version.");
        return;
    }
    if (!empty($assoc['dry-run'])) {
        success("WordPress database will be upgraded from db version $before to $wp_db_version.");
        return;
    }
    wp_upgrade();
    success("WordPress database upgraded successfully from db version $before to $wp_db_version.");
}

// ---- config ----

function config_path(array $assoc, array $globals) {
    if (isset($assoc['config-file']) && is_string($assoc['config-file'])) return $assoc['config-file'];
    return $globals['path'] . '/wp-config.php';
}

function salt_lines() {
    $chars = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#%^&*()-_[]<>~+=,.;:/?|';
    $lines = '';
    foreach (['AUTH_KEY', 'SECURE_AUTH_KEY', 'LOGGED_IN_KEY', 'NONCE_KEY', 'AUTH_SALT', 'SECURE_AUTH_SALT',
              'LOGGED_IN_SALT', 'NONCE_SALT'] as $key) {
        $salt = '';
        for ($i = 0; $i < 64; $i++) $salt .= $chars[random_int(0, strlen($chars) - 1)];
        $lines .= "define( '$key', " . var_export($salt, true) . " );\n";
    }
    return $lines;
}

function split_db_host($host) {
    $port = null;
    $socket = null;
    if (preg_match('/^(.*):(\d+)$/', $host, $m)) { $host = $m[1]; $port = (int) $m[2]; }
    elseif (preg_match('/^(.*):(\/.*)$/', $host, $m)) { $host = $m[1]; $socket = $m[2]; }
    return [$host === '' ? 'localhost' : $host, $port, $socket];
}

function config_create(array $args, array $assoc, array $globals) {
    foreach (['dbname', 'dbuser'] as $name) {
        if (!isset($assoc[$name]) || $assoc[$name] === true) error("Parameter errors:\n missing --$name parameter (Set the database " . ($name === 'dbname' ? 'name' : 'user') . '.)');
    }
    $file = config_path($assoc, $globals);
    if (file_exists($file) && empty($assoc['force'])) error("The 'wp-config.php' file already exists.");
    $db = [
        'name' => $assoc['dbname'],
        'user' => $assoc['dbuser'],
        'pass' => is_string($assoc['dbpass'] ?? null) ? $assoc['dbpass'] : '',
        'host' => is_string($assoc['dbhost'] ?? null) ? $assoc['dbhost'] : 'localhost',
        'prefix' => is_string($assoc['dbprefix'] ?? null) ? $assoc['dbprefix'] : 'wp_',
        'charset' => is_string($assoc['dbcharset'] ?? null) ? $assoc['dbcharset'] : 'utf8',
        'collate' => is_string($assoc['dbcollate'] ?? null) ? $assoc['dbcollate'] : '',
    ];
    if (preg_match('/[^a-zA-Z0-9_]/', $db['prefix'])) error('--dbprefix can only contain numbers, letters, and underscores.');
    if (empty($assoc['skip-check'])) {
        [$host, $port, $socket] = split_db_host($db['host']);
        mysqli_report(MYSQLI_REPORT_OFF);
        $link = @mysqli_connect($host, $db['user'], $db['pass'], '', $port ?? 3306, $socket);
        if (!$link) error('Database connection error (' . mysqli_connect_errno() . ') ' . mysqli_connect_error());
        mysqli_close($link);
    }
    $extra = '';
    if (!empty($assoc['extra-php'])) $extra = stream_get_contents(STDIN);
    $text = "<?php\n";
    foreach (['DB_NAME' => 'name', 'DB_USER' => 'user', 'DB_PASSWORD' => 'pass', 'DB_HOST' => 'host',
              'DB_CHARSET' => 'charset', 'DB_COLLATE' => 'collate'] as $constant => $key) {
        $text .= "define( '$constant', " . var_export($db[$key], true) . " );\n";
    }
    $text .= "\n";
    if (empty($assoc['skip-salts'])) $text .= salt_lines() . "\n";
    $text .= '$table_prefix = ' . var_export($db['prefix'], true) . ";\n\n";
    if (isset($assoc['locale']) && is_string($assoc['locale'])) $text .= "define( 'WPLANG', " . var_export($assoc['locale'], true) . " );\n\n";
    if ($extra !== '') $text .= $extra . "\n";
    $text .= "/* That's all, stop editing! Happy publishing. */\n\n";
    $text .= "if ( ! defined( 'ABSPATH' ) ) {\n\tdefine( 'ABSPATH', __DIR__ . '/' );\n}\n\n";
    $text .= "require_once ABSPATH . 'wp-settings.php';\n";
    if (file_put_contents($file, $text) === false) error("Could not create new 'wp-config.php' file.");
    success("Generated 'wp-config.php' file.");
}

function config_set(array $args, array $assoc, array $globals) {
    if (count($args) < 2) error('Parameter errors: missing name or value');
    [$name, $value] = $args;
    $file = config_path($assoc, $globals);
    if (!is_file($file)) error("'wp-config.php' not found.\nEither create one manually or use `wp config create`.");
    $raw = !empty($assoc['raw']);
    $type = is_string($assoc['type'] ?? null) ? $assoc['type'] : 'all';
    if (!in_array($type, ['constant', 'variable', 'all'], true)) error("Invalid type: $type");
    $add = !array_key_exists('add', $assoc) || $assoc['add'] !== false;
    $literal = $raw ? $value : var_export($value, true);
    $text = file_get_contents($file);
    $quoted = preg_quote($name, '/');
    $constant = "/define\\(\\s*['\"]{$quoted}['\"]\\s*,\\s*(?:[^;]*?)\\s*\\)\\s*;/";
    $variable = "/\\\${$quoted}\\s*=\\s*[^;]*;/";
    $kind = null;
    if ($type !== 'variable' && preg_match($constant, $text)) {
        $text = preg_replace_callback($constant, function () use ($name, $literal) { return "define( '$name', $literal );"; }, $text, 1);
        $kind = 'constant';
    } elseif ($type !== 'constant' && preg_match($variable, $text)) {
        $text = preg_replace_callback($variable, function () use ($name, $literal) { return "\$$name = $literal;"; }, $text, 1);
        $kind = 'variable';
    }
    $shown = $raw ? "the raw value '$value'" : "the value '$value'";
    if ($kind !== null) {
        file_put_contents($file, $text);
        success("Updated the $kind '$name' in the 'wp-config.php' file with $shown.");
        return;
    }
    if (!$add) error("The " . ($type === 'all' ? 'constant or variable' : $type) . " '$name' is not defined in the 'wp-config.php' file.");
    $kind = $type === 'variable' ? 'variable' : 'constant';
    $statement = $kind === 'constant' ? "define( '$name', $literal );" : "\$$name = $literal;";
    $anchor = "/* That's all, stop editing!";
    $at = strpos($text, $anchor);
    if ($at === false) $at = strpos($text, "require_once ABSPATH . 'wp-settings.php'");
    if ($at === false) $at = strpos($text, "require_once(ABSPATH . 'wp-settings.php')");
    if ($at === false) error("Unable to locate placement anchor.");
    $text = substr($text, 0, $at) . $statement . "\n" . substr($text, $at);
    file_put_contents($file, $text);
    $to = $type === 'all' ? 'constant' : $kind;
    success("Added the $to '$name' to the 'wp-config.php' file with $shown.");
}

// ---- users and options ----

function user_list(array $args, array $assoc, array $globals) {
    $query = ['orderby' => 'ID', 'order' => 'ASC'];
    if (isset($assoc['role']) && is_string($assoc['role'])) $query['role'] = $assoc['role'];
    $rows = [];
    foreach (get_users($query) as $user) {
        $rows[] = [
            'ID' => $user->ID,
            'user_login' => $user->user_login,
            'display_name' => $user->display_name,
            'user_email' => $user->user_email,
            'user_registered' => $user->user_registered,
            'roles' => implode(',', $user->roles),
        ];
    }
    $format = is_string($assoc['format'] ?? null) ? $assoc['format'] : 'table';
    format_items($rows, requested_fields($assoc, ['ID', 'user_login', 'display_name', 'user_email', 'user_registered', 'roles']),
                 $format, $assoc['field'] ?? null);
}

function option_update(array $args, array $assoc, array $globals) {
    if (count($args) < 1) error('Parameter errors: missing <key>');
    $key = $args[0];
    if (count($args) >= 2) $value = $args[1];
    else $value = stream_get_contents(STDIN);
    if (($assoc['format'] ?? 'plaintext') === 'json') {
        $value = json_decode($value, true);
        if ($value === null) error('Invalid JSON: ' . $args[1]);
    }
    $old = get_option($key);
    if ($value === $old || (is_scalar($old) && is_scalar($value) && (string) $old === (string) $value)) {
        success("Value passed for '$key' option is unchanged.");
        return;
    }
    if (!update_option($key, $value)) error("Could not update option '$key'.");
    success("Updated '$key' option.");
}

function option_get(array $args, array $assoc, array $globals) {
    if (count($args) < 1) error('Parameter errors: missing <key>');
    $value = get_option($args[0]);
    if ($value === false) error("Could not get '{$args[0]}' option. Does it exist?");
    if (($assoc['format'] ?? 'var_export') === 'json') line(json_encode($value));
    else line(is_scalar($value) ? (string) $value : var_export($value, true));
}

// ---- search-replace ----

// $from is a whole regular expression, delimiters and flags included, when $regex is set.
function replace_in($value, $from, $to, &$count, $regex = false) {
    if (is_string($value)) {
        $unserialized = @unserialize($value);
        if ($value !== 'b:0;' && $unserialized !== false && is_serialized($value)) {
            return serialize(replace_in($unserialized, $from, $to, $count, $regex));
        }
        $n = 0;
        $value = $regex ? preg_replace($from, $to, $value, -1, $n) : str_replace($from, $to, $value, $n);
        $count += $n;
        return $value;
    }
    if (is_array($value)) {
        foreach ($value as $k => $v) $value[$k] = replace_in($v, $from, $to, $count, $regex);
        return $value;
    }
    if (is_object($value) && !($value instanceof \__PHP_Incomplete_Class)) {
        foreach (get_object_vars($value) as $k => $v) $value->$k = replace_in($v, $from, $to, $count, $regex);
    }
    return $value;
}

function search_replace(array $args, array $assoc, array $globals) {
    global $wpdb;
    if (count($args) < 2) error('Parameter errors: missing <old> or <new>');
    [$from, $to] = $args;
    if ($from === '') error('Please specify a non-empty search string.');
    // --regex: <old> is a pattern without delimiters, which --regex-delimiter (default "/") and
    // --regex-flags complete; every row is then read, as no LIKE can select for a pattern.
    $regex = !empty($assoc['regex']);
    if ($regex) {
        $delimiter = isset($assoc['regex-delimiter']) && is_string($assoc['regex-delimiter']) ? $assoc['regex-delimiter'] : '/';
        $flags = isset($assoc['regex-flags']) && is_string($assoc['regex-flags']) ? $assoc['regex-flags'] : '';
        $from = $delimiter . $from . $delimiter . $flags;
        if (@preg_match($from, '') === false) error("The regex '$from' fails.");
    }
    $tables = array_slice($args, 2);
    if (!$tables) {
        $tables = $wpdb->get_col($wpdb->prepare('SHOW TABLES LIKE %s', $wpdb->esc_like($wpdb->prefix) . '%'));
    }
    $skip = isset($assoc['skip-columns']) && is_string($assoc['skip-columns']) ? explode(',', $assoc['skip-columns']) : [];
    $dry = !empty($assoc['dry-run']);
    $report = [];
    $total = 0;
    foreach ($tables as $table) {
        $columns = $wpdb->get_results("SHOW COLUMNS FROM `$table`");
        $primary = [];
        foreach ($columns as $c) if ($c->Key === 'PRI') $primary[] = $c->Field;
        foreach ($columns as $c) {
            if (in_array($c->Field, $skip, true) || !$primary) continue;
            if (!preg_match('/char|text|blob/i', $c->Type)) continue;
            $col = $c->Field;
            $keys = implode(', ', array_map(function ($k) { return "`$k`"; }, $primary));
            $rows = $regex ? $wpdb->get_results("SELECT $keys, `$col` AS v FROM `$table`")
                           : $wpdb->get_results($wpdb->prepare("SELECT $keys, `$col` AS v FROM `$table` WHERE `$col` LIKE %s",
                                                               '%' . $wpdb->esc_like($from) . '%'));
            $changed = 0;
            foreach ($rows as $row) {
                $count = 0;
                $new = replace_in($row->v, $from, $to, $count, $regex);
                if ($count === 0 || $new === $row->v) continue;
                $changed += $count;
                if ($dry) continue;
                $where = [];
                foreach ($primary as $k) $where[$k] = $row->$k;
                $wpdb->update($table, [$col => $new], $where);
            }
            $total += $changed;
            $report[] = ['Table' => $table, 'Column' => $col, 'Replacements' => $changed, 'Type' => 'SQL'];
        }
    }
    if (($assoc['format'] ?? 'table') === 'count') {
        line((string) $total);
        return;
    }
    if (!empty($assoc['report'] ?? true)) {
        if (!empty($assoc['report-changed-only'])) $report = array_values(array_filter($report, function ($r) { return $r['Replacements'] > 0; }));
        format_items($report, ['Table', 'Column', 'Replacements', 'Type'], 'table');
    }
    if ($dry) success("$total replacement" . ($total === 1 ? '' : 's') . ' to be made.');
    else success("Made $total replacement" . ($total === 1 ? '' : 's') . '.');
}

// ---- themes ----

function theme_list(array $args, array $assoc, array $globals) {
    $active = get_stylesheet();
    $parent = get_template();
    $rows = [];
    foreach (wp_get_themes() as $slug => $theme) {
        $status = $slug === $active ? 'active' : ($slug === $parent ? 'parent' : 'inactive');
        if (isset($assoc['status']) && is_string($assoc['status']) && $assoc['status'] !== $status) continue;
        $rows[] = ['name' => $slug, 'status' => $status, 'update' => 'none', 'version' => $theme->get('Version'),
                   'title' => $theme->get('Name')];
    }
    $format = is_string($assoc['format'] ?? null) ? $assoc['format'] : 'table';
    format_items($rows, requested_fields($assoc, ['name', 'status', 'update', 'version']), $format, $assoc['field'] ?? null);
}

function theme_activate(array $args, array $assoc, array $globals) {
    if (count($args) < 1) error('Parameter errors: missing <theme>');
    $theme = wp_get_theme($args[0]);
    if (!$theme->exists()) error("The '{$args[0]}' theme could not be found.");
    $name = $theme->get('Name');
    if (get_stylesheet() === $theme->get_stylesheet()) {
        warning("The '$name' theme is already active.");
        return;
    }
    switch_theme($theme->get_stylesheet());
    success("Switched to '$name' theme.");
}

// ---- eval ----

function eval_code(array $args, array $assoc, array $globals) {
    if (count($args) < 1) error('Parameter errors: missing <php-code>');
    eval($args[0]);
}

function eval_file(array $args, array $assoc, array $globals) {
    if (count($args) < 1) error('Parameter errors: missing <file>');
    $file = array_shift($args);
    if ($file === '-') {
        $code = stream_get_contents(STDIN);
    } else {
        if (!is_file($file)) error("'$file' does not exist.");
        $code = file_get_contents($file);
    }
    $code = preg_replace('/^\s*<\?php/', '', $code, 1);
    $GLOBALS['args'] = $args;
    eval($code);
}
