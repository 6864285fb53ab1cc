// The install parameters and steps: which PHP runs WP-CLI, the three WP-CLI runs, what install
// input is refused, the salts, and wp-config.php and the installer script with hostile values,
// checked by PHP itself.

#include "vornek/provision/install.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "vornek/supervisor/platform.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vornek::provision;
namespace platform = vornek::supervisor::platform;
using vornek::testing::read_file;
using vornek::testing::TempDir;
using vornek::testing::write_file;
using Args = std::vector<std::string>;

namespace {

platform::RunOutput run_php(const Args& args) {
    platform::SpawnOptions options;
    options.program = "/usr/bin/php";
    options.args = args;
    options.env.emplace_back("XDEBUG_MODE", "off");
    auto out = platform::run(options, std::chrono::seconds(60));
    if (!out) throw std::runtime_error(out.error().message());
    return *out;
}

WpInstall hostile_install(const fs::path& app) {
    WpInstall install;
    install.name = "shop";
    install.url = "http://shop.test/it's";
    install.path = app;
    install.wp_version = "6.1.17";
    install.db_name = "db'\\name\n$x";
    install.db_user = "wordpress";
    install.db_password = "p'a\"s\\s\n w$0rd\\";
    install.db_host = "127.0.0.1:12000";
    install.table_prefix = "wp_";
    install.title = "Bob's \"shop\" \\";
    install.admin_user = "admin";
    install.admin_password = R"(p'a"s\s w0rd)";
    install.admin_email = "admin@shop.test";
    return install;
}

TEST(WpInstallRules, PhpVersionsThatRunWpCli) {
    struct Case {
        const char* version;
        bool runs;
    } cases[] = {
        {"5.6", true},  {"5.6.40", true},  {"7.4", true},  {"8.5.5", true},
        {"10", true},   {"5.5.38", false}, {"5", false},   {"5.x", false},
        {"4.9", false}, {"", false},       {"x.7", false}, {"5.+6", false},
    };
    for (const auto& c : cases) EXPECT_EQ(php_runs_wp_cli(c.version), c.runs) << c.version;
}

TEST(WpInstallRules, StepsFrameTheThreeRunsAndKeepThePasswordOffTheCommandLine) {
    WpCli cli;
    cli.phar = "/r/wp-cli.phar";
    WpInstall install = hostile_install("/s/shop/app");
    install.wp_version = "latest";
    install.locale = "de_DE";
    auto steps = provision_steps(install, cli);
    const Args frame{"/r/wp-cli.phar", "--path=/s/shop/app", "--skip-themes", "--skip-plugins"};
    auto framed = [&](Args step) {
        Args out = frame;
        out.insert(out.end(), step.begin(), step.end());
        out.push_back("--no-color");
        return out;
    };
    EXPECT_EQ(steps[0].args, framed({"core", "download", "--force", "--locale=de_DE"}));
    EXPECT_EQ(steps[1].args,
              framed({"config", "create", "--dbname=" + install.db_name, "--dbuser=wordpress",
                      "--dbpass=" + install.db_password, "--dbhost=127.0.0.1:12000",
                      "--dbprefix=wp_", "--skip-check", "--skip-salts", "--force"}));
    EXPECT_EQ(steps[2].args, framed({"core", "install", "--url=http://shop.test/it's",
                                     "--title=" + install.title, "--admin_user=admin",
                                     "--admin_email=admin@shop.test", "--prompt=admin_password"}));
    for (const auto& step : steps) {
        for (const auto& arg : step.args)
            EXPECT_EQ(arg.find(install.admin_password), std::string::npos) << arg;
    }
    EXPECT_TRUE(steps[0].input.stdin_bytes.empty());
    EXPECT_EQ(steps[2].input.stdin_bytes, install.admin_password + "\n");
    EXPECT_EQ(steps[2].input.secrets, Args{install.admin_password});

    install.wp_version = "6.4";
    install.locale.reset();
    EXPECT_EQ(provision_steps(install, cli)[0].args,
              framed({"core", "download", "--force", "--version=6.4"}));
}

TEST(WpInstallRules, InstallInputThatCannotReachWordPressIntactIsRefused) {
    struct Case {
        const char* name;
        std::string version;
        std::string password;
        const char* error;  // empty: accepted
    } cases[] = {
        {"ordinary", "6.1.17", "secret pass", ""},
        {"latest", "latest", "x", ""},
        {"empty password", "6.1", "", "the administrator password is empty; choose one"},
        {"line break", "6.1", "a\nb",
         "the administrator password holds a line break; choose one on a single line"},
        {"carriage return", "6.1", "a\rb",
         "the administrator password holds a line break; choose one on a single line"},
        {"version text", "6.1; x", "x",
         "WordPress version \"6.1; x\" is not a release number such as 6.8.2"},
    };
    for (const auto& c : cases) {
        WpInstall install;
        install.wp_version = c.version;
        install.admin_password = c.password;
        auto checked = check_install_input(install);
        if (std::string_view(c.error).empty()) {
            EXPECT_TRUE(checked) << c.name;
        } else {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error().message(), c.error) << c.name;
        }
    }
}

TEST(WpInstallRules, SingleQuotingEscapesBackslashesAndQuotesOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"}, {"it's", "it\\'s"},
        {"a\\b", "a\\\\b"}, {"end\\", "end\\\\"},
        {"\\'", "\\\\\\'"}, {"$x \"q\" \n", "$x \"q\" \n"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(php_single_quote(c.in), c.out) << c.in;
}

TEST(WpInstallSalts, SaltsUseTheWholeAlphabetAndNothingElse) {
    EXPECT_EQ(kSaltAlphabet.size(), 87u);
    EXPECT_EQ(std::set<char>(kSaltAlphabet.begin(), kSaltAlphabet.end()).size(), 87u);
    EXPECT_EQ(kSaltAlphabet.find_first_of("\"$'\\`{}"), std::string_view::npos);
    const std::string many = random_salt(87 * 200);
    EXPECT_EQ(many.size(), 87u * 200);
    std::map<char, int> counts;
    for (char c : many) counts[c]++;
    EXPECT_EQ(counts.size(), 87u);  // every character turns up
    for (const auto& [c, n] : counts) {
        EXPECT_NE(kSaltAlphabet.find(c), std::string_view::npos) << c;
        // 200 expected per character; a bias towards the first characters would show here.
        EXPECT_GT(n, 100) << c;
        EXPECT_LT(n, 320) << c;
    }
    EXPECT_NE(random_salt(64), random_salt(64));
}

TEST(WpInstallConfig, HostileValuesPassLintAndReadBackUnchanged) {
    TempDir dir;
    const WpInstall install = hostile_install(dir / "app");
    ASSERT_TRUE(write_wp_config(install));
    const auto config = dir / "app" / "wp-config.php";
    auto lint = run_php({"-l", config.string()});
    EXPECT_EQ(lint.status.code, 0) << lint.stdout_bytes << lint.stderr_bytes;

    // Read the values back through PHP itself, with a stand-in wp-settings.php.
    write_file(dir / "stub" / "wp-settings.php", "<?php\n");
    write_file(
        dir / "read.php",
        fmt::format(
            "<?php define('ABSPATH', '{}/'); require '{}';\n"
            "echo json_encode(['name' => DB_NAME, 'user' => DB_USER, 'password' => DB_PASSWORD,"
            " 'host' => DB_HOST, 'prefix' => $table_prefix, 'home' => WP_HOME, 'siteurl' => "
            "WP_SITEURL,"
            " 'salts' => [AUTH_KEY, SECURE_AUTH_KEY, LOGGED_IN_KEY, NONCE_KEY, AUTH_SALT,"
            " SECURE_AUTH_SALT, LOGGED_IN_SALT, NONCE_SALT]]);\n",
            php_single_quote((dir / "stub").string()), php_single_quote(config.string())));
    auto read = run_php({(dir / "read.php").string()});
    ASSERT_EQ(read.status.code, 0) << read.stdout_bytes << read.stderr_bytes;
    auto values = nlohmann::json::parse(read.stdout_bytes);
    EXPECT_EQ(values["name"], install.db_name);
    EXPECT_EQ(values["user"], install.db_user);
    EXPECT_EQ(values["password"], install.db_password);
    EXPECT_EQ(values["host"], install.db_host);
    EXPECT_EQ(values["prefix"], install.table_prefix);
    EXPECT_EQ(values["home"], install.url);
    EXPECT_EQ(values["siteurl"], install.url);
    std::set<std::string> salts;
    for (const auto& salt : values["salts"]) {
        const std::string text = salt.get<std::string>();
        EXPECT_EQ(text.size(), 64u);
        EXPECT_EQ(text.find_first_not_of(kSaltAlphabet), std::string::npos) << text;
        salts.insert(text);
    }
    EXPECT_EQ(salts.size(), 8u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "app"), fs::directory_iterator()),
              1);  // no temporary left
}

TEST(WpInstallScript, HostileValuesPassLintAndWordPressIsLoadedByAbsolutePath) {
    TempDir dir;
    const WpInstall install = hostile_install(dir / "it's app");
    const std::string text = render_install_script(install);
    EXPECT_TRUE(
        text.starts_with("<?php\n// Generated by Vornek \u2014 runs WordPress's own "
                         "installer, then self-deletes.\n"))
        << text;
    write_file(dir / "script.php", text);
    auto lint = run_php({"-l", (dir / "script.php").string()});
    EXPECT_EQ(lint.status.code, 0) << lint.stdout_bytes << lint.stderr_bytes;
    EXPECT_NE(text.find(fmt::format("require '{}';\n",
                                    php_single_quote((install.path / "wp-load.php").string()))),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("dirname(__FILE__)"), std::string::npos);
}

TEST(WpInstallScript, TheScriptIsPrivateOutsideTheSiteFolderAndAlwaysRemoved) {
    TempDir dir;
    WpInstall install = hostile_install(dir / "site" / "app");
    fs::create_directories(install.path);
    const auto script_dir = dir / "site";
    const auto script = script_dir / std::string(kInstallScriptName);
    const auto seen = dir / "seen";
    // A stand-in PHP that records the script's mode and answers as the script would.
    int made = 0;
    auto fake_php = [&](const char* answer, int code) {
        auto path = dir / fmt::format("php-{}", made++);
        write_file(path, fmt::format("#!/bin/sh\nfor a in \"$@\"; do last=\"$a\"; done\n"
                                     "stat -c %a \"$last\" > '{}'\nprintf '%s' '{}'\nexit {}\n",
                                     seen.string(), answer, code));
        fs::permissions(path, fs::perms::owner_all);
        return path;
    };
    struct Case {
        const char* name;
        fs::path php;
        bool ok;
        std::int32_t code;
    } cases[] = {
        {"installed", fake_php("installed", 0), true, 0},
        {"already installed", fake_php("already-installed", 0), true, 0},
        {"wordpress error", fake_php("ERROR: bad e-mail", 1), false, 1},
        {"no word", fake_php("something else", 0), false, -1},
        {"missing php", dir / "no-php", false, -1},
    };
    for (const auto& c : cases) {
        fs::remove(seen);
        WpCli cli;
        cli.php = c.php;
        cli.php_version = "5.5.38";
        auto ran = run_install_script(cli, install, script_dir);
        EXPECT_EQ(ran.has_value(), c.ok) << c.name << (ran ? *ran : ran.error().message());
        if (!ran) {
            EXPECT_EQ(ran.error().kind, ProvisionError::Kind::WpCli) << c.name;
            EXPECT_EQ(ran.error().step, WpStep::CoreInstall) << c.name;
            EXPECT_EQ(ran.error().exit_code, c.code) << c.name;
        }
        if (fs::exists(seen)) {
            EXPECT_EQ(read_file(seen), "600\n") << c.name;
        }
        EXPECT_FALSE(fs::exists(script)) << c.name;
        EXPECT_FALSE(fs::exists(install.path / std::string(kInstallScriptName))) << c.name;
    }
    // A script left by an earlier run does not stop the next one.
    write_file(script, "old");
    WpCli cli;
    cli.php = cases[0].php;
    EXPECT_TRUE(run_install_script(cli, install, script_dir));
    EXPECT_FALSE(fs::exists(script));
}

}  // namespace
