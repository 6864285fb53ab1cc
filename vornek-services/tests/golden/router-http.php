<?php
// Vornek router for PHP's built-in server — URL routing plus scheme detection.
$path = parse_url($_SERVER['REQUEST_URI'], PHP_URL_PATH);
$file = __DIR__ . $path;
unset($_SERVER['HTTPS']);
$_SERVER['HTTP_X_FORWARDED_PROTO'] = 'http';

if ($path !== '/' && file_exists($file)) {
    // A directory has its own front controller — /wp-admin/ is a real directory
    // with a real index.php — and must not fall through to the site's, which
    // would answer every admin URL with the blog's home page.
    if (is_dir($file)) {
        $index = rtrim($file, '/') . '/index.php';
        if (file_exists($index)) {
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
