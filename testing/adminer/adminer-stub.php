<?php
// A stand-in for Adminer's single-file engine in tests: the class a customising wrapper extends
// (\Adminer\Adminer of Adminer 5), and a page that signs in with the object the wrapper's
// adminer_object() returns, connects to the database it names and says what it did.

namespace Adminer {
    class Adminer {
        function credentials() {
            return array('', '', '');
        }
        function database() {
            return '';
        }
        function login($login, $password) {
            return false;
        }
        function permanentLogin($create = false) {
            return '';
        }
    }
}

namespace {
    $adminer = function_exists('adminer_object') ? adminer_object() : new \Adminer\Adminer();
    if (!isset($_POST['auth'])) {
        echo "Adminer stub: no sign-in\n";
        return;
    }
    list($server, $user, $password) = $adminer->credentials();
    $db = $adminer->database();
    if (!$adminer->login($user, $password)) {
        echo "Adminer stub: login refused\n";
        return;
    }
    $host = $server;
    $port = 3306;
    if (preg_match('/^(.*):([0-9]+)$/', $server, $m)) {
        $host = $m[1];
        $port = (int) $m[2];
    }
    mysqli_report(MYSQLI_REPORT_OFF);
    $link = @mysqli_connect($host, $user, $password, $db, $port);
    $tables = 0;
    if ($link) {
        $result = mysqli_query($link, 'SHOW TABLES');
        $tables = $result ? mysqli_num_rows($result) : 0;
    }
    printf("Adminer stub: signed in as %s to %s, %s, %d tables, key of %d characters\n", $user, $db,
           $link ? 'connected' : 'not connected', $tables, strlen($adminer->permanentLogin()));
}
