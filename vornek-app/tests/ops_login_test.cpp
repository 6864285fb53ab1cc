// One-click login pieces: the token, the stored digest, the URL, the code handed to WP-CLI, and
// the plugin itself, run by PHP over small stand-ins of the WordPress functions it calls.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "vornek/app/ops/login.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace vornek::app {
namespace {

namespace fs = std::filesystem;

// Error output is merged into the returned text, so a PHP warning shows up in the comparisons
// below. The exit status is dropped and a pipe that cannot be opened gives an empty string;
// callers judge by the text alone.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

TEST(OpsLogin, ThePluginIsWrittenOrItsFolderOrFileIsNamedInAProvisionIoError) {
    vornek::testing::TempDir dir;
    const fs::path app = dir / "app";
    const fs::path mu = app / "wp-content" / "mu-plugins";
    const fs::path file = mu / std::string(ops::kMagicLoginPluginName);

    // The app folder has not been created at this point, so success also shows that the missing
    // folders on the way to the plugin are made.
    ASSERT_TRUE(ops::write_magic_login_plugin(app));
    EXPECT_EQ(vornek::testing::read_file(file), ops::magic_login_plugin());

    // A file where the folder belongs, and a folder where the plugin file belongs: both fail with
    // the system's own text behind the provisioning I/O prefix, whoever runs the test.
    struct Case {
        const char* what;
        fs::path app;
        fs::path blocker;
        bool blocker_is_dir;
        fs::path named;
        const char* system_text;
    };
    // In the first case a plain file stands where mu-plugins should be, so the folder cannot be
    // made and the error names the folder. In the second the folder exists but the plugin's own
    // path is a directory, so opening it for writing fails and the error names the file.
    const std::vector<Case> cases = {
        {"folder", dir / "a", dir / "a" / "wp-content" / "mu-plugins", false,
         dir / "a" / "wp-content" / "mu-plugins", "Not a directory"},
        {"file", dir / "b",
         dir / "b" / "wp-content" / "mu-plugins" / std::string(ops::kMagicLoginPluginName), true,
         dir / "b" / "wp-content" / "mu-plugins" / std::string(ops::kMagicLoginPluginName),
         "Is a directory"},
    };
    for (const auto& c : cases) {
        // The blocker must be of the wrong kind for its place: a directory where a file is to be
        // written, or a file where a directory is needed.
        if (c.blocker_is_dir) {
            fs::create_directories(c.blocker);
        } else {
            vornek::testing::write_file(c.blocker, "x");
        }
        auto written = ops::write_magic_login_plugin(c.app);
        ASSERT_FALSE(written) << c.what;
        EXPECT_EQ(written.error().text(),
                  fmt::format("provision: io: {}: {}", c.named.string(), c.system_text))
            << c.what;
    }
}

// 128 bits at four bits per hex digit make 32 characters. Among 64 such tokens a chance repeat has
// odds of about 1 in 2 to the power of 117, so a duplicate means the source is not random.
TEST(OpsLogin, TokensAreRandom128BitHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string t = ops::mint_login_token();
        ASSERT_EQ(t.size(), 32u) << t;
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 64u);
    // This is the published SHA-256 test value for "abc", which ties the digest to the standard
    // and not merely to itself.
    EXPECT_EQ(ops::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(OpsLogin, UrlsAndTheCodeGivenToWpCli) {
    const std::vector<std::pair<std::string, std::string>> urls = {
        {"http://shop.test", "http://shop.test/?vornek_magic=00ff"},
        {"https://shop.test/", "https://shop.test/?vornek_magic=00ff"},
        {"http://shop.test///", "http://shop.test/?vornek_magic=00ff"},
    };
    // All slashes at the end of the site's address are dropped before "/?vornek_magic=" is added,
    // so none, one or three give the same single slash.
    for (const auto& [site, want] : urls) EXPECT_EQ(ops::login_url(site, "00ff"), want);

    const std::string token = "0123456789abcdef0123456789abcdef";
    // The login name contains an apostrophe and a backslash, the two characters that need escaping
    // in a single-quoted PHP string. Unescaped, the apostrophe would end the string and the rest
    // of the name would be read as code.
    const std::string code = ops::login_token_code(token, "o'brien\\x");
    // Only the digest is stored; the token itself never reaches the site's database.
    EXPECT_EQ(code.find(token), std::string::npos) << code;
    // The key is the prefix followed by the token's digest. The plugin test below stores its token
    // under a key built the same way, which is how the two halves meet.
    EXPECT_NE(code.find("'vornek_magic_" + ops::sha256_hex(token) + "'"), std::string::npos)
        << code;
    EXPECT_NE(code.find("get_user_by('login', 'o\\'brien\\\\x')"), std::string::npos) << code;
    EXPECT_NE(code.find(", 300)"), std::string::npos) << code;
}

// The plugin, with WordPress's functions replaced by stand-ins that print what they were asked.
TEST(OpsLogin, ThePluginSpendsATokenOnceAndOnlyForLoopbackClients) {
    const std::string plugin = ops::magic_login_plugin();
    // This must be an assertion that stops the test: it guarantees that the first line feed is not
    // at position 0, so the loop below can look at the character before it.
    ASSERT_TRUE(plugin.starts_with("<?php\r\n"));
    ASSERT_TRUE(plugin.ends_with("\r\n"));
    for (std::size_t at = plugin.find('\n'); at != std::string::npos;
         at = plugin.find('\n', at + 1)) {
        ASSERT_EQ(plugin[at - 1], '\r') << "bare line feed at " << at;
    }
    EXPECT_NE(plugin.find(" * Plugin Name: Vornek Magic Login\r\n"), std::string::npos);
    EXPECT_NE(plugin.find(" * Description: Single-use admin login links for local development. "
                          "Installed by Vornek.\r\n"),
              std::string::npos);
    // PHP 5.2 has neither closures nor short arrays (the doc comment may name them).
    const std::string code = plugin.substr(plugin.find("*/"));
    EXPECT_EQ(code.find("function ("), std::string::npos);
    EXPECT_EQ(code.find("function("), std::string::npos);
    EXPECT_EQ(code.find("[]"), std::string::npos);
    EXPECT_EQ(code.find("= ["), std::string::npos);

    vornek::testing::TempDir dir;
    vornek::testing::write_file(dir / "plugin.php", plugin);
    // This only parses the plugin, without running it. PHP has to be on the path; otherwise the
    // shell's message comes back and the expected words are not in it.
    EXPECT_NE(
        run(fmt::format("php -l '{}'", (dir / "plugin.php").string())).find("No syntax errors"),
        std::string::npos);
    const std::string token = "0123456789abcdef0123456789abcdef";
    const std::string key = "vornek_magic_" + ops::sha256_hex(token);
    vornek::testing::write_file(
        dir / "run.php",
        fmt::format(R"(<?php
define('ABSPATH', '/');
$GLOBALS['t'] = array('{key}' => '7');
function get_transient($k) {{ return isset($GLOBALS['t'][$k]) ? $GLOBALS['t'][$k] : false; }}
function delete_transient($k) {{ echo "delete $k\n"; unset($GLOBALS['t'][$k]); }}
function get_user_by($f, $v) {{ $u = new stdClass(); $u->ID = (int) $v; return $v == 7 ? $u : false; }}
function wp_die($m, $t, $a) {{ echo "die {{$a['response']}} $m\n"; throw new Exception('died'); }}
function wp_set_current_user($id) {{ echo "user $id\n"; }}
function wp_set_auth_cookie($id, $remember) {{ echo "cookie $id " . ($remember ? 'remember' : '') . "\n"; }}
function admin_url() {{ return 'http://shop.test/wp-admin/'; }}
function wp_safe_redirect($u) {{ echo "redirect $u\n"; throw new Exception('exit'); }}
function add_action($hook, $fn) {{ $GLOBALS['hook'] = $fn; }}
require '{plugin}';
$_SERVER['REMOTE_ADDR'] = $argv[1];
foreach (array_slice($argv, 2) as $value) {{
    if ($value !== '-') $_GET['vornek_magic'] = $value; else unset($_GET['vornek_magic']);
    try {{ call_user_func($GLOBALS['hook']); echo "passed\n"; }} catch (Exception $e) {{}}
}}
)",
                    fmt::arg("key", key), fmt::arg("plugin", (dir / "plugin.php").string())));
    // The values are left unquoted so that the shell splits them into separate requests. Those
    // requests share one process and so one token store, while each new run starts with the token
    // unspent.
    const auto plugin_run = [&](const std::string& remote, const std::string& values) {
        return run(fmt::format("php '{}' '{}' {}", (dir / "run.php").string(), remote, values));
    };
    struct Case {
        std::string what;
        std::string remote;
        std::string values;
        std::string want;
    };
    // In the first case the delete line comes before the user is set, which fixes the order: the
    // token is spent first, and its second use finds nothing. The refused machine produces no
    // delete line, so its address is checked before the token is touched. Stripping the hyphens
    // restores the full token, but stripping capitals leaves only 20 digits, whose digest matches
    // no key. With "xyz" nothing remains, and the request passes even from another machine.
    const std::vector<Case> cases = {
        {"spent once", "127.0.0.1", token + " " + token,
         fmt::format("delete {}\nuser 7\ncookie 7 remember\nredirect http://shop.test/wp-admin/\n"
                     "die 403 This login link has expired or was already used.\n",
                     key)},
        {"IPv6 loopback", "::1", token,
         fmt::format("delete {}\nuser 7\ncookie 7 remember\nredirect "
                     "http://shop.test/wp-admin/\n",
                     key)},
        {"another machine is refused and the token kept", "192.168.1.20", token + " " + token,
         "die 403 Login links work only from this computer.\ndie 403 Login links work only from "
         "this "
         "computer.\n"},
        {"characters outside lower-case hex are stripped", "127.0.0.1",
         "'0123-4567-89ab-cdef-0123-4567-89ab-cdef'",
         fmt::format("delete {}\nuser 7\ncookie 7 remember\nredirect http://shop.test/wp-admin/\n",
                     key)},
        {"upper-case letters are stripped too", "127.0.0.1", "0123456789ABCDEF0123456789ABCDEF",
         "die 403 This login link has expired or was already used.\n"},
        {"no parameter or no hex digit passes through", "192.168.1.20", "- xyz",
         "passed\npassed\n"},
    };
    // The whole output is compared, so an extra notice from PHP or a call made out of order fails
    // the case.
    for (const auto& c : cases) EXPECT_EQ(plugin_run(c.remote, c.values), c.want) << c.what;
}

}  // namespace
}  // namespace vornek::app
