<?php
// The part of WP-CLI's own class that code handed to the stand-in through --exec relies on:
// hooks named after the steps of loading WordPress, and the error that ends the run.

class WP_CLI {
    private static $hooks = [];

    public static function add_hook($when, $callback) {
        self::$hooks[$when][] = $callback;
    }

    public static function do_hook($when) {
        foreach (self::$hooks[$when] ?? [] as $callback) $callback();
    }

    public static function error($message, $exit = true) {
        fwrite(STDERR, 'Error: ' . $message . "\n");
        if ($exit) exit(1);
    }

    public static function warning($message) {
        fwrite(STDERR, 'Warning: ' . $message . "\n");
    }

    public static function log($message) {
        fwrite(STDOUT, $message . "\n");
    }
}
