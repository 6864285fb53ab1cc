// The WP-CLI runner: its argument frame and command lines, the environment and streams of a run,
// the result rules, the deadline and output cap, hidden secrets and the user-list parser. Runs use
// Debian's PHP with small scripts written at test time.

#include "vornek/provision/wp_cli.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "vornek/provision/install.hpp"
#include "vornek/supervisor/platform.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vornek::provision;
using vornek::testing::read_file;
using vornek::testing::TempDir;
using vornek::testing::write_file;
using Args = std::vector<std::string>;

namespace {

WpCli php_cli(const TempDir& dir) {
    WpCli cli;
    cli.php = "/usr/bin/php";
    cli.phar = dir / "wp-cli.phar";
    cli.db_bin_dir = dir / "db" / "bin";
    cli.php_version = "8.2";
    return cli;
}

fs::path script(const TempDir& dir, std::string_view name, std::string_view body) {
    auto path = dir / fmt::format("{}.php", name);
    write_file(path, fmt::format("<?php\n{}\n", body));
    return path;
}

TEST(WpCliFrame, BaseArgumentsWrapTheStepInTheStandardFrame) {
    TempDir dir;
    struct Case {
        bool allow_root;
        Args step;
        Args expected_tail;
    } cases[] = {
        {false, {"user", "list"}, {"user", "list", "--no-color"}},
        {true,
         {"option", "update", "home", "http://a.test"},
         {"option", "update", "home", "http://a.test", "--no-color", "--allow-root"}},
        {false, {}, {"--no-color"}},
    };
    for (const auto& c : cases) {
        WpCli cli = php_cli(dir);
        cli.phar = "/opt/wp cli/wp-cli.phar";
        cli.allow_root = c.allow_root;
        Args expected{"/opt/wp cli/wp-cli.phar", "--path=/sites/a b/app", "--skip-themes",
                      "--skip-plugins"};
        expected.insert(expected.end(), c.expected_tail.begin(), c.expected_tail.end());
        EXPECT_EQ(wp_cli_base_args(cli, "/sites/a b/app", c.step), expected);
    }
}

TEST(WpCliFrame, CommandLinesCarryTheirPhpOptionsAndNeverAnEmptyIniOption) {
    TempDir dir;
    struct Case {
        const char* name;
        bool wp_cli;
        std::optional<fs::path> ini;
        Args expected;
    } cases[] = {
        {"wp-cli with ini",
         true,
         fs::path("/conf/php/php.ini"),
         {"-d", "memory_limit=-1", "-d", "error_reporting=8191", "-c", "/conf/php/php.ini",
          "x.phar", "eval"}},
        {"wp-cli without ini",
         true,
         std::nullopt,
         {"-d", "memory_limit=-1", "-d", "error_reporting=8191", "x.phar", "eval"}},
        {"script with ini",
         false,
         fs::path("/conf/php/php.ini"),
         {"-d", "error_reporting=8191", "-c", "/conf/php/php.ini", "x.phar", "eval"}},
        {"script without ini",
         false,
         std::nullopt,
         {"-d", "error_reporting=8191", "x.phar", "eval"}},
    };
    for (const auto& c : cases) {
        WpCli cli = php_cli(dir);
        cli.php_ini = c.ini;
        const Args args{"x.phar", "eval"};
        EXPECT_EQ(c.wp_cli ? wp_cli_command_line(cli, args) : php_script_command_line(cli, args),
                  c.expected)
            << c.name;
    }
}

TEST(WpCliFrame, PathGetsTheDatabaseFolderInFront) {
    struct Case {
        std::string old_path;
        std::string expected;
    } cases[] = {
        {"/usr/bin:/bin", "/db/bin:/usr/bin:/bin"},
        {"", "/db/bin"},
        {"/a;b:/c d", "/db/bin:/a;b:/c d"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(prepend_to_path("/db/bin", c.old_path), c.expected) << c.old_path;
}

TEST(WpCliRun, ResultsFollowTheExitCode) {
    TempDir dir;
    auto both = script(
        dir, "both",
        "fwrite(STDOUT, \"to out\\n\"); fwrite(STDERR, \"to err\\n\"); exit((int)$argv[1]);");
    struct Case {
        const char* name;
        fs::path php;
        Args args;
        bool ok;
        std::int32_t code;
        std::string text;  // the output on success, the failure's output otherwise
    } cases[] = {
        {"exit 0 keeps standard output only",
         "/usr/bin/php",
         {both.string(), "0"},
         true,
         0,
         "to out\n"},
        {"exit 1 carries both streams",
         "/usr/bin/php",
         {both.string(), "1"},
         false,
         1,
         "to out\nto err\n"},
        {"exit 3", "/usr/bin/php", {both.string(), "3"}, false, 3, "to out\nto err\n"},
        {"missing program",
         dir / "no-such-php",
         {both.string(), "0"},
         false,
         -1,
         "No such file or directory"},
    };
    for (const auto& c : cases) {
        for (bool wp_cli : {true, false}) {
            WpCli cli = php_cli(dir);
            cli.php = c.php;
            auto ran = wp_cli ? wp_cli_run(cli, c.args)
                              : run_php_script(cli, c.args, dir.path());
            ASSERT_EQ(ran.has_value(), c.ok) << c.name;
            if (c.ok) {
                EXPECT_EQ(*ran, c.text) << c.name;
            } else {
                EXPECT_EQ(ran.error().code, c.code) << c.name;
                if (c.code == -1)
                    EXPECT_NE(ran.error().output.find(c.text), std::string::npos)
                        << ran.error().output;
                else
                    EXPECT_EQ(ran.error().output, c.text) << c.name;
            }
        }
    }
    auto step = wp_cli_run_step(php_cli(dir), {both.string(), "0"});
    EXPECT_TRUE(step.has_value());
}

TEST(WpCliRun, EnvironmentWorkingFolderAndStandardInput) {
    TempDir dir;
    vornek::testing::ScopedEnv env;
    env.set("PATH", "/usr/bin:/bin");
    auto show =
        script(dir, "show",
               "echo getenv('XDEBUG_MODE'), '|', getenv('PATH'), '|', "
               "var_export(getenv('LD_LIBRARY_PATH'), true), '|',"
               " ini_get('memory_limit'), '|', ini_get('error_reporting'), '|', getcwd(), '|',"
               " var_export(stream_get_contents(STDIN), true);");
    fs::create_directories(dir / "work");
    WpCli cli = php_cli(dir);
    cli.lib_path = "/opt/php/lib";
    // WP-CLI runs in the folder of its own program, whatever folder the site is in.
    auto ran = wp_cli_run(cli, {show.string()});
    ASSERT_TRUE(ran) << ran.error().output;
    EXPECT_EQ(*ran, fmt::format("off|{}:/usr/bin:/bin|'/opt/php/lib'|-1|8191|{}|''",
                                (dir / "db/bin").string(), dir.path().string()));

    // A script run leaves PATH as it is.
    cli.lib_path.reset();
    ran = run_php_script(cli, {show.string()}, dir / "work");
    ASSERT_TRUE(ran) << ran.error().output;
    EXPECT_TRUE(ran->starts_with("off|/usr/bin:/bin|false|")) << *ran;
    EXPECT_NE(ran->find("|8191|"), std::string::npos) << *ran;

    // Bytes handed to the run arrive on standard input.
    RunInput input;
    input.stdin_bytes = "line one\nline two\n";
    ran = run_php_script(cli, {show.string()}, dir / "work", input);
    ASSERT_TRUE(ran) << ran.error().output;
    EXPECT_TRUE(ran->ends_with("'line one\nline two\n'")) << *ran;
}

TEST(WpCliRun, SecretsAreCutOutOfEveryOutput) {
    TempDir dir;
    const std::string secret = R"(p'a"s\s w0rd)";
    auto echo = script(
        dir, "echo",
        "$s = stream_get_line(STDIN, 4096, \"\\n\");"
        "echo 'plain=', $s, ' shell=', escapeshellarg($s), ' slashed=', addslashes($s), \"\\n\";"
        "fwrite(STDERR, 'err=' . $s); exit((int)$argv[1]);");
    RunInput input;
    input.stdin_bytes = secret + "\n";
    input.secrets = {secret};
    for (const char* code : {"0", "1"}) {
        auto ran = run_php_script(php_cli(dir), {echo.string(), code}, dir.path(), input);
        const std::string text = ran ? *ran : ran.error().output;
        EXPECT_EQ(text.find("p'a"), std::string::npos) << text;
        EXPECT_EQ(text.find("s w0rd"), std::string::npos) << text;
        EXPECT_NE(text.find(fmt::format("plain={}", kRedacted)), std::string::npos) << text;
    }
    EXPECT_EQ(redact("a  b", {"", " "}), fmt::format("a{}{}b", kRedacted, kRedacted));
}

TEST(WpCliRun, OutputIsCutAtTheCapWithAMarker) {
    TempDir dir;
    auto loud =
        script(dir, "loud",
               "echo str_repeat('x', 200000); fwrite(STDERR, str_repeat('e', 200000)); exit(2);");
    RunLimits limits;
    limits.output_cap = 1000;
    auto ran = run_php_script(php_cli(dir), {loud.string()}, dir.path(), {}, limits);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().code, 2);
    EXPECT_EQ(ran.error().output, std::string(1000, 'x') + std::string(kOutputCutMarker) +
                                      std::string(1000, 'e') + std::string(kOutputCutMarker));
}

TEST(WpCliRun, ASecretCutByTheCapIsHiddenToo) {
    TempDir dir;
    auto loud =
        script(dir, "cut", "echo str_repeat('x', 995), 'hunter2-secret', str_repeat('y', 5000);");
    RunInput input;
    input.secrets = {"hunter2-secret"};
    RunLimits limits;
    limits.output_cap = 1000;
    auto ran = run_php_script(php_cli(dir), {loud.string()}, dir.path(), input, limits);
    ASSERT_TRUE(ran) << ran.error().output;
    EXPECT_EQ(*ran, std::string(995, 'x') + std::string(kRedacted) + std::string(kOutputCutMarker));
}

TEST(WpCliRun, ARunPastItsDeadlineIsEndedWithItsGroup) {
    TempDir dir;
    const auto pid_file = dir / "sleeper.pid";
    auto hang = script(dir, "hang",
                       fmt::format("$p = proc_open(['sleep', '60'], [], $pipes);"
                                   "file_put_contents('{}', proc_get_status($p)['pid']);"
                                   "echo 'started'; flush(); sleep(60);",
                                   pid_file.string()));
    RunLimits limits;
    limits.deadline = std::chrono::milliseconds(1500);
    const auto start = std::chrono::steady_clock::now();
    auto ran = run_php_script(php_cli(dir), {hang.string()}, dir.path(), {}, limits);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().code, -1);
    EXPECT_NE(ran.error().output.find("ended after 1 s"), std::string::npos) << ran.error().output;
    EXPECT_NE(ran.error().output.find("started"), std::string::npos) << ran.error().output;
    EXPECT_LT(took, std::chrono::seconds(20));
    const auto sleeper = static_cast<std::uint32_t>(std::stoul(read_file(pid_file)));
    // The sleeper is reaped by its parent's death only once init collects it; it must be gone or
    // a zombie, and process_exists counts zombies as gone.
    for (int i = 0; i < 50 && vornek::supervisor::platform::process_exists(sleeper); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(vornek::supervisor::platform::process_exists(sleeper));
}

TEST(WpCliUsers, CsvLinesGiveTheirFirstField) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> expected;
    } cases[] = {
        {"header and values", "user_login\nadmin\neditor\n", {"admin", "editor"}},
        {"blank lines and CRLF", "\r\n  admin  \r\n\r\nsecond\r\n", {"admin", "second"}},
        {"quoted with a doubled quote", "\"ad\"\"min\",x\n", {"ad\"min"}},
        {"quoted comma", "\"a,b\",c\n", {"a,b"}},
        {"empty first field", ",admin\n\"\",x\n", {}},
        {"no final newline", "solo", {"solo"}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_wp_user_csv(c.text), c.expected) << c.name;
}

TEST(WpCliUsers, OldPhpCannotListAdministrators) {
    TempDir dir;
    WpCli cli = php_cli(dir);
    cli.php_version = "5.5.38";
    WpInstall install;
    install.path = dir.path();
    auto logins = wp_admin_logins(cli, install);
    ASSERT_FALSE(logins);
    EXPECT_EQ(logins.error().message(),
              "PHP 5.5.38 cannot run WP-CLI, so the user list cannot be read");
}

}  // namespace
