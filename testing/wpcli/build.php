<?php
// Packs the WP-CLI stand-in into one phar: php -d phar.readonly=0 build.php OUT.phar
// The stand-in is a test fixture only; the product never ships it.
if ($argc !== 2) {
    fwrite(STDERR, "usage: php -d phar.readonly=0 build.php OUT.phar\n");
    exit(2);
}
$out = $argv[1];
$tmp = $out . '.tmp-' . getmypid() . '.phar';
@unlink($tmp);
$phar = new Phar($tmp, 0, 'wp-cli.phar');
$phar->startBuffering();
foreach (['main.php', 'commands.php', 'hooks.php'] as $name) {
    $phar->addFile(__DIR__ . '/' . $name, $name);
}
$phar->setStub("#!/usr/bin/env php\n<?php\nPhar::mapPhar('wp-cli.phar');\nrequire 'phar://wp-cli.phar/main.php';\n__HALT_COMPILER();\n");
$phar->stopBuffering();
unset($phar);
if (!rename($tmp, $out)) {
    fwrite(STDERR, "cannot rename $tmp to $out\n");
    exit(1);
}
chmod($out, 0755);
