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

// A request is confined by its path as written, as nginx and Apache confine it: the
// request line's path (never parse_url, which reads "//name/..." as a host), decoded
// once, its empty and "." segments dropped and each ".." taking back the segment
// before it; a NUL byte, or a ".." with nothing left to take back, is refused. Only the
// document folder joined with that path is ever run or served, so the links the owner
// placed inside the folder are followed, as the web servers follow them, while no ".."
// reaches the folders around a link's target.
// (A closure, not a function: this file may be asked for as a script of its own.)
$vornek_confine = function ($uri) {
    $written = rawurldecode(substr($uri, 0, strcspn($uri, '?')));
    if (substr($written, 0, 1) !== '/' || strpos($written, "\0") !== false) {
        return false;
    }
    $segments = array();
    foreach (explode('/', $written) as $segment) {
        if ($segment === '..') {
            if (array_pop($segments) === null) {
                return false;
            }
        } else if ($segment !== '' && $segment !== '.') {
            $segments[] = $segment;
        }
    }
    // A path that ended at a folder keeps saying so: /wp-admin/ runs, /wp-admin redirects.
    $last = substr($written, strrpos($written, '/') + 1);
    $folder = $segments && in_array($last, array('', '.', '..'), true);
    return '/' . implode('/', $segments) . ($folder ? '/' : '');
};
$path = $vornek_confine((string) $_SERVER['REQUEST_URI']);
unset($vornek_confine);
if ($path === false) {
    http_response_code(400);
    header('Content-Type: text/plain; charset=utf-8');
    echo "Bad Request\n";
    return true;
}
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
                // The path was decoded once; the address sent back is encoded again.
                $location = implode('/', array_map('rawurlencode', explode('/', $path))) . '/';
                $query = strpos($_SERVER['REQUEST_URI'], '?');
                $query = $query === false ? '' : substr($_SERVER['REQUEST_URI'], $query + 1);
                header('Location: ' . $location . ($query !== '' ? '?' . $query : ''), true, 301);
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
        // Any other file is sent from here, from the path checked above: handed back, the
        // built-in server would read the request line anew and serve what it finds there.
        $stream = is_file($file) ? @fopen($file, 'rb') : false;
        if ($stream === false) {
            http_response_code(404);
            return true;
        }
        $types = array(
            'css' => 'text/css',
            'js' => 'text/javascript',
            'mjs' => 'text/javascript',
            'json' => 'application/json',
            'map' => 'application/json',
            'html' => 'text/html',
            'htm' => 'text/html',
            'txt' => 'text/plain',
            'csv' => 'text/csv',
            'xml' => 'text/xml',
            'svg' => 'image/svg+xml',
            'png' => 'image/png',
            'jpg' => 'image/jpeg',
            'jpeg' => 'image/jpeg',
            'gif' => 'image/gif',
            'webp' => 'image/webp',
            'avif' => 'image/avif',
            'ico' => 'image/x-icon',
            'bmp' => 'image/bmp',
            'woff' => 'font/woff',
            'woff2' => 'font/woff2',
            'ttf' => 'font/ttf',
            'otf' => 'font/otf',
            'eot' => 'application/vnd.ms-fontobject',
            'mp4' => 'video/mp4',
            'webm' => 'video/webm',
            'ogv' => 'video/ogg',
            'mp3' => 'audio/mpeg',
            'ogg' => 'audio/ogg',
            'wav' => 'audio/wav',
            'm4a' => 'audio/mp4',
            'pdf' => 'application/pdf',
            'zip' => 'application/zip',
            'gz' => 'application/gzip',
            'wasm' => 'application/wasm',
        );
        $type = strtolower(pathinfo($file, PATHINFO_EXTENSION));
        $stat = fstat($stream);
        header('Content-Type: ' . (isset($types[$type]) ? $types[$type] : 'application/octet-stream'));
        header('Content-Length: ' . $stat['size']);
        if ($_SERVER['REQUEST_METHOD'] !== 'HEAD') {
            fpassthru($stream);
        }
        fclose($stream);
        return true;
    }
}

$_SERVER['SCRIPT_FILENAME'] = __DIR__ . '/index.php';
$_SERVER['SCRIPT_NAME'] = '/index.php';
$_SERVER['PHP_SELF'] = '/index.php';
chdir(__DIR__);
require __DIR__ . '/index.php';
