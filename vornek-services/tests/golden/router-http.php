<?php
// Vornek router for PHP's built-in server — URL routing plus scheme detection.

// The server's port is open to every local user: only requests that came through the
// site's own web server, which adds the site's key, are answered.
$door = @file_get_contents('/srv/vornek/sites/demo/conf/php-door.key');
$given = isset($_SERVER['HTTP_X_VORNEK_DOOR']) ? (string) $_SERVER['HTTP_X_VORNEK_DOOR'] : '';
unset($_SERVER['HTTP_X_VORNEK_DOOR']);
if ($door === false || strlen(trim($door)) < 32 || !hash_equals(trim($door), $given)) {
    http_response_code(403);
    header('Content-Type: text/plain; charset=utf-8');
    echo "Forbidden\n";
    return true;
}
unset($door, $given);

$path = parse_url($_SERVER['REQUEST_URI'], PHP_URL_PATH);
$path = is_string($path) ? rawurldecode($path) : '/';
$root = realpath(__DIR__);
// What a path names once every link and ".." is resolved, or false when that is not a
// file or folder inside the document folder: nothing outside it is ever run or served.
// (A closure, not a function: this file may be asked for as a script of its own.)
$vornek_inside = function ($file) use ($root) {
    $real = strpos($file, "\0") === false ? realpath($file) : false;
    if ($real === false || ($real !== $root && strpos($real, $root . '/') !== 0)) {
        return false;
    }
    return $real;
};
$file = $vornek_inside($root . $path);
if ($file === false && file_exists($root . $path)) {
    http_response_code(404);
    return true;
}

unset($_SERVER['HTTPS']);
$_SERVER['HTTP_X_FORWARDED_PROTO'] = 'http';

if ($path !== '/' && $file !== false) {
    // A directory has its own front controller — /wp-admin/ is a real directory
    // with a real index.php — and must not fall through to the site's, which
    // would answer every admin URL with the blog's home page.
    if (is_dir($file)) {
        $index = $vornek_inside(rtrim($file, '/') . '/index.php');
        if ($index !== false) {
            // Served at /wp-admin, relative admin links resolve to the site root.
            if (substr($path, -1) !== '/') {
                $query = parse_url($_SERVER['REQUEST_URI'], PHP_URL_QUERY);
                header('Location: ' . $path . '/' . ($query ? '?' . $query : ''), true, 301);
                return true;
            }
            $rel = rtrim($path, '/') . '/index.php';
            $_SERVER['SCRIPT_FILENAME'] = $index;
            $_SERVER['SCRIPT_NAME'] = $rel;
            $_SERVER['PHP_SELF'] = $rel;
            chdir(dirname($index));
            require $index;
            return true;
        }
    } else if (substr($file, -4) === '.php') {
        $_SERVER['SCRIPT_FILENAME'] = $file;
        $_SERVER['SCRIPT_NAME'] = $path;
        $_SERVER['PHP_SELF'] = $path;
        chdir(dirname($file));
        require $file;
        return true;
    } else {
        return false; // static asset: let the built-in server serve it
    }
}

$_SERVER['SCRIPT_FILENAME'] = __DIR__ . '/index.php';
$_SERVER['SCRIPT_NAME'] = '/index.php';
$_SERVER['PHP_SELF'] = '/index.php';
chdir(__DIR__);
require __DIR__ . '/index.php';
