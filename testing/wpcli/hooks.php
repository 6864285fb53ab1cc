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

    // A WordPress hook; before WordPress has loaded it waits in $wp_filter, which WordPress
    // takes up as it starts.
    public static function add_wp_hook($tag, $callback, $priority = 10, $accepted_args = 1) {
        if (function_exists('add_filter')) {
            add_filter($tag, $callback, $priority, $accepted_args);
            return;
        }
        $GLOBALS['wp_filter'][$tag][$priority][] = ['function' => $callback, 'accepted_args' => $accepted_args];
    }

    public static function error($message, $exit = true) {
        fwrite(STDERR, 'Error: ' . $message . "\n");
        if ($exit) exit(1);
    }
}
