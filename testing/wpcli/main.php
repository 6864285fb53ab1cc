<?php
// A stand-in for WP-CLI used by the tests: it speaks the commands, options, output formats and
// exit codes of WP-CLI 2.12.0 that the engine relies on, working on a real WordPress tree. Each
// call appends one JSON line (its argv, the variables the runner sets, its working folder and
// the PHP settings it ran with) to the file named by WP_CLI_STANDIN_LOG.
//
// WordPress must be loaded from the global scope (its configuration file sets globals), so this
// file prepares the call inside a namespace function and loads WordPress at its top level.

namespace WpCliStandin;

const VERSION = '2.12.0';

function out($text) { fwrite(STDOUT, $text); }
function line($text) { fwrite(STDOUT, $text . "\n"); }
function success($text) { line('Success: ' . $text); }
function warning($text) { fwrite(STDERR, 'Warning: ' . $text . "\n"); }
function error($text, $code = 1) {
    fwrite(STDERR, 'Error: ' . $text . "\n");
    exit($code);
}

function log_call(array $argv) {
    $log = getenv('WP_CLI_STANDIN_LOG');
    if ($log === false || $log === '') return;
    $env = [];
    foreach (['PATH', 'XDEBUG_MODE', 'LD_LIBRARY_PATH', 'WP_CLI_CACHE_DIR', 'HOME', 'WP_CLI_ALLOW_ROOT'] as $name) {
        $value = getenv($name);
        if ($value !== false) $env[$name] = $value;
    }
    $record = [
        'argv' => array_values($argv),
        'env' => $env,
        'cwd' => getcwd(),
        'ini' => [
            'loaded_file' => php_ini_loaded_file(),
            'memory_limit' => ini_get('memory_limit'),
            'error_reporting' => ini_get('error_reporting'),
        ],
        'stdin_is_tty' => function_exists('posix_isatty') ? posix_isatty(STDIN) : null,
    ];
    file_put_contents($log, json_encode($record, JSON_UNESCAPED_SLASHES) . "\n", FILE_APPEND | LOCK_EX);
}

// Splits the words after the program into positional words, --key=value options and flags
// (--flag is true, --no-flag is false), as WP-CLI does.
function parse_words(array $words) {
    $positional = [];
    $assoc = [];
    foreach ($words as $word) {
        if (strncmp($word, '--', 2) === 0 && strlen($word) > 2) {
            $body = substr($word, 2);
            $eq = strpos($body, '=');
            if ($eq !== false) {
                $assoc[substr($body, 0, $eq)] = substr($body, $eq + 1);
            } elseif (strncmp($body, 'no-', 3) === 0) {
                $assoc[substr($body, 3)] = false;
            } else {
                $assoc[$body] = true;
            }
        } else {
            $positional[] = $word;
        }
    }
    return [$positional, $assoc];
}

// The global parameters; what remains belongs to the command.
const GLOBAL_PARAMETERS = ['path', 'url', 'user', 'skip-plugins', 'skip-themes', 'skip-packages', 'require',
                           'exec', 'color', 'debug', 'prompt', 'quiet', 'allow-root', 'context'];

function split_globals(array $assoc) {
    $globals = [];
    foreach (GLOBAL_PARAMETERS as $name) {
        if (array_key_exists($name, $assoc)) {
            $globals[$name] = $assoc[$name];
            // --url is global and also an option of `core install`, which reads it as its own.
            if ($name !== 'url') unset($assoc[$name]);
        }
    }
    return [$globals, $assoc];
}

function refuse_root(array $globals) {
    if (!function_exists('posix_geteuid') || posix_geteuid() !== 0) return;
    if (!empty($globals['allow-root'])) return;
    $env = getenv('WP_CLI_ALLOW_ROOT');
    if ($env !== false && $env !== '') return;
    error("YIKES! It looks like you're running this as root. You probably meant to run this as the user "
        . "that your WordPress installation exists under.\n\nIf you REALLY mean to run this as root, we won't "
        . "stop you, but just bear in mind that any code on this site will then have full control of your "
        . "server, making it quite DANGEROUS.\n\nIf you'd like to continue as root, please run this again, "
        . "adding this flag:  --allow-root\n\nIf you'd like to run it as the user that this site is under, you "
        . "can run the following to become the respective user:\n\n    sudo -u USER -i -- wp <command>\n");
}

// --prompt=<a,b>: each named value is read from standard input, one line each (the line break is
// not part of the value; an empty answer leaves the value unset). Like WP-CLI, the command is then
// printed with the values it will run with, prompted secrets included.
function apply_prompts(array $command, array $positional, array $assoc, $prompt) {
    if ($prompt === null || $prompt === false) return $assoc;
    $names = $prompt === true ? [] : array_filter(explode(',', $prompt), 'strlen');
    foreach ($names as $name) {
        out($name . ': ');
        $answer = stream_get_line(STDIN, 1 << 20, "\n");
        if ($answer === false) error('Caught ^D during input');
        if (substr($answer, -1) === "\r") $answer = substr($answer, 0, -1);
        if ($answer === '') continue;
        $assoc[$name] = $answer;
    }
    out("\n");
    $shown = 'wp ' . implode(' ', $command);
    foreach ($positional as $word) $shown .= ' ' . $word;
    foreach ($assoc as $key => $value) {
        if ($value === true) $shown .= " --$key";
        elseif ($value === false) $shown .= " --no-$key";
        else $shown .= " --$key=$value";
    }
    line($shown);
    return $assoc;
}

// Returns [handler, positional, assoc, globals, how WordPress is loaded].
function prepare(array $argv) {
    array_shift($argv);
    log_call($argv);
    [$words, $assoc] = parse_words($argv);
    [$globals, $assoc] = split_globals($assoc);
    refuse_root($globals);
    if (!isset($globals['path']) || $globals['path'] === true) $globals['path'] = getcwd();
    $globals['path'] = rtrim($globals['path'], '/');
    if ($globals['path'] === '') $globals['path'] = '/';

    require __DIR__ . '/commands.php';
    $table = commands();
    if (!$words) error('This stand-in needs a command.');
    if (count($words) >= 2 && isset($table[$words[0] . ' ' . $words[1]])) {
        $command = [$words[0], $words[1]];
    } elseif (isset($table[$words[0]])) {
        $command = [$words[0]];
    } else {
        error("'" . implode(' ', array_slice($words, 0, 2))
            . "' is not a registered wp command. See 'wp help' for available commands.");
    }
    [$load, $handler] = $table[implode(' ', $command)];
    $positional = array_slice($words, count($command));
    $assoc = apply_prompts($command, $positional, $assoc, $globals['prompt'] ?? null);
    return [$handler, $positional, $assoc, $globals, $load];
}

// Sets up what WordPress reads before it loads: the request it pretends to serve, the hooks that
// skip plugins and themes, and a die handler that turns wp_die into a WP-CLI error.
function before_load(array $globals, $load) {
    define('WP_CLI', true);
    define('WP_CLI_VERSION', VERSION);
    if ($load === 'install') define('WP_INSTALLING', true);
    $url = isset($globals['url']) && is_string($globals['url']) ? $globals['url'] : 'http://example.com';
    if (strpos($url, '://') === false) $url = 'http://' . $url;
    $parts = parse_url($url);
    $_SERVER['HTTP_HOST'] = ($parts['host'] ?? 'example.com') . (isset($parts['port']) ? ':' . $parts['port'] : '');
    $_SERVER['SERVER_NAME'] = $parts['host'] ?? 'example.com';
    $_SERVER['REQUEST_URI'] = $parts['path'] ?? '/';
    $_SERVER['REQUEST_METHOD'] = 'GET';
    $_SERVER['SERVER_PROTOCOL'] = 'HTTP/1.1';
    $_SERVER['REMOTE_ADDR'] = '127.0.0.1';
    if (($parts['scheme'] ?? 'http') === 'https') $_SERVER['HTTPS'] = 'on';

    $hook = function ($callback, $args = 1) {
        return [10 => [['function' => $callback, 'accepted_args' => $args]]];
    };
    $filters = [
        'wp_die_handler' => $hook(function () { return 'WpCliStandin\\die_handler'; }),
    ];
    if (!empty($globals['skip-plugins'])) {
        $filters['option_active_plugins'] = $hook(function () { return []; });
        $filters['site_option_active_sitewide_plugins'] = $hook(function () { return []; });
    }
    if (!empty($globals['skip-themes'])) {
        $nowhere = function () { return '/nonexistent-theme-folder'; };
        $filters['template_directory'] = $hook($nowhere);
        $filters['stylesheet_directory'] = $hook($nowhere);
    }
    // Hooks that --exec code added wait beside the stand-in's own.
    foreach ($filters as $tag => $byPriority) {
        foreach ($byPriority as $priority => $callbacks) {
            foreach ($callbacks as $callback) $GLOBALS['wp_filter'][$tag][$priority][] = $callback;
        }
    }

    $config = $globals['path'] . '/wp-config.php';
    if (!file_exists($globals['path'] . '/wp-load.php')) {
        error("This does not seem to be a WordPress installation.\nPass --path=`path/to/wordpress` or run `wp core download`.");
    }
    if (!file_exists($config) && !file_exists(dirname($globals['path']) . '/wp-config.php')) {
        error("'wp-config.php' not found.\nEither create one manually or use `wp config create`.");
    }
}

function die_handler($message, $title = '', $args = []) {
    if (is_wp_error($message)) $message = $message->get_error_message();
    $text = trim(html_entity_decode(strip_tags((string) $message), ENT_QUOTES));
    $text = preg_replace('/\s+/', ' ', $text);
    error($text === '' ? 'WordPress stopped.' : $text);
}

// WP-CLI does not run wp-load.php: it evaluates the code of wp-config.php itself, with the line
// that requires wp-settings.php taken out and __FILE__ and __DIR__ replaced by the file's own
// path, then runs its after_wp_config_load hooks, and only then loads WordPress.
function wp_config_code(array $globals) {
    $path = $globals['path'] . '/wp-config.php';
    if (!file_exists($path)) $path = dirname($globals['path']) . '/wp-config.php';
    $lines = explode("\n", file_get_contents($path));
    $kept = [];
    $found = false;
    foreach ($lines as $line) {
        if (preg_match('/^\s*require.+wp-settings\.php/', $line)) {
            $found = true;
            continue;
        }
        $kept[] = $line;
    }
    if (!$found) error('Strange wp-config.php file: wp-settings.php is not loaded directly.');
    $code = implode("\n", $kept);
    $code = str_replace(['__FILE__', '__DIR__'], [var_export($path, true), var_export(dirname($path), true)], $code);
    return preg_replace('/^\s*<\?php\s*/', '', $code);
}

// ---- top level: runs in the global scope ----
require __DIR__ . '/hooks.php';
[$standin_handler, $standin_positional, $standin_assoc, $standin_globals, $standin_load] = prepare($GLOBALS['argv']);
// --exec runs before WordPress is looked for, as WP-CLI runs it.
if (isset($standin_globals['exec']) && is_string($standin_globals['exec'])) eval($standin_globals['exec']);
if ($standin_load !== 'none') {
    before_load($standin_globals, $standin_load);
    define('ABSPATH', $standin_globals['path'] . '/');
    eval(wp_config_code($standin_globals));
    \WP_CLI::do_hook('after_wp_config_load');
    require ABSPATH . 'wp-settings.php';
    \WP_CLI::do_hook('after_wp_load');
    if ($standin_load === 'install' || $standin_load === 'upgrade') {
        // --skip-email replaces the pluggable notification before WordPress defines its own.
        if ($standin_load === 'install' && !empty($standin_assoc['skip-email'])) {
            eval('function wp_new_blog_notification($blog_title, $blog_url, $user_id, $password) {}');
        }
        require_once ABSPATH . 'wp-admin/includes/upgrade.php';
    }
}
$standin_handler($standin_positional, $standin_assoc, $standin_globals);
exit(0);
