// The database move's pure parts: the engine and version texts it accepts, the dump and
// restore commands for both engines (MySQL's are only built here: it cannot be installed on
// this system), the engine list and the retries of setting the data folder aside.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "vornek/app/ops/database.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace vornek::app::ops {
namespace {

namespace fs = std::filesystem;

TEST(DatabaseMove, EngineAndVersionTexts) {
    struct EngineCase {
        std::string in;
        std::string out;  // empty: refused
    };
    // Outer spaces and letter case do not matter, and blank text means the default, mariadb.
    // Spaces inside are kept, so "my sql" is an unknown engine and not mysql.
    for (const auto& c : std::vector<EngineCase>{{" MySQL ", "mysql"},
                                                 {"", "mariadb"},
                                                 {"  ", "mariadb"},
                                                 {"MariaDB", "mariadb"},
                                                 {"postgres", ""},
                                                 {"my sql", ""}}) {
        auto got = parse_db_engine(c.in);
        if (c.out.empty()) {
            ASSERT_FALSE(got.has_value()) << c.in;
            EXPECT_EQ(got.error(),
                      CmdError::validation(std::string(c.in == "postgres" ? "postgres" : "my sql") +
                                           " is not a database engine Vornek can run"));
        } else {
            // value_or turns an unexpected refusal into a readable mismatch with "?" instead of
            // reading a value that is not there.
            EXPECT_EQ(got.value_or("?"), c.out) << c.in;
        }
    }
    struct VersionCase {
        std::string in;
        bool ok;
    };
    for (const auto& c : std::vector<VersionCase>{{" 8.4.3 ", true},
                                                  {"1.2.3", true},
                                                  {"..", true},
                                                  {"11.8", false},
                                                  {"11.8.8-1", false},
                                                  {"1.2.3.4", false},
                                                  {"../..", false},
                                                  {"", false}}) {
        auto got = parse_db_version(c.in);
        EXPECT_EQ(got.has_value(), c.ok) << c.in;
        if (!got) {
            // The message quotes the text without its outer spaces; for empty input nothing stands
            // before " is not a version".
            std::string trimmed = c.in;
            while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
            while (!trimmed.empty() && trimmed.front() == ' ') trimmed.erase(0, 1);
            EXPECT_EQ(got.error(), CmdError::validation(trimmed + " is not a version"));
        }
    }
}

TEST(DatabaseMove, DumpAndRestoreCommandsLogInWithTheOptionFileFirst) {
    // The commands are built and compared but not run, so none of these paths has to exist.
    services::SiteServiceConfig config;
    config.name = "blog";
    config.site_dir = "/data/sites/blog";
    config.db_name = "blog";
    config.db_port = 12002;
    services::SiteRuntimes runtimes;
    runtimes.db_dump = "/rt/bin/dump";
    runtimes.db_client = "/rt/bin/client";

    struct Case {
        std::string engine;
        std::optional<std::string> lib;
        std::vector<std::string> connection;
    };
    // MariaDB is reached over TCP on the site's port, MySQL through its socket. Only the MySQL
    // case has a library folder, so both forms of the environment are covered.
    const std::vector<Case> cases = {
        {"mariadb", std::nullopt, {"--host=127.0.0.1", "--port=12002"}},
        {"mysql", "/rt/lib", {"--protocol=SOCKET"}},
    };
    for (const auto& c : cases) {
        // config and runtimes are shared by the rounds, so each round sets both the engine and the
        // library path; nullopt clears what an earlier round may have left.
        config.db_engine = c.engine;
        runtimes.db_lib_path = c.lib;
        const auto dump = db_dump_command(config, runtimes);
        const auto restore = db_restore_command(config, runtimes, "SQL");
        for (const auto* command : {&dump, &restore}) {
            ASSERT_FALSE(command->args.empty());
            // The MySQL and MariaDB tools accept --defaults-file only as the first argument, so
            // nothing may be put in front of it.
            EXPECT_EQ(command->args[0], "--defaults-file=/data/sites/blog/conf/mariadb/root.cnf")
                << c.engine;
            for (std::size_t i = 0; i < c.connection.size(); ++i) {
                EXPECT_EQ(command->args[1 + i], c.connection[i]) << c.engine;
            }
            // Arguments can be read in the process list, so the password stays in the option file:
            // neither the long option nor the short -p may appear.
            for (const auto& a : command->args) {
                EXPECT_EQ(a.find("password"), std::string::npos) << a;
                EXPECT_FALSE(a.starts_with("-p") && a != "--protocol=SOCKET") << a;
            }
            if (c.lib) {
                ASSERT_EQ(command->env.size(), 1u);
                EXPECT_EQ(command->env[0],
                          (std::pair<std::string, std::string>{"LD_LIBRARY_PATH", "/rt/lib"}));
            } else {
                EXPECT_TRUE(command->env.empty());
            }
        }
        EXPECT_EQ(dump.program, "/rt/bin/dump");
        // --databases takes what follows as database names, so the name has to come last. It also
        // writes CREATE DATABASE and USE into the dump, which is why the restore command can end
        // at --user=root without naming a database.
        const std::vector<std::string> tail = {"--user=root", "--add-drop-table",
                                               "--single-transaction", "--databases", "blog"};
        // end() - 5 below would point before the beginning if there were fewer arguments.
        ASSERT_GE(dump.args.size(), tail.size());
        EXPECT_EQ(std::vector<std::string>(dump.args.end() - 5, dump.args.end()), tail) << c.engine;
        EXPECT_EQ(restore.program, "/rt/bin/client");
        EXPECT_EQ(restore.args.back(), "--user=root");
        EXPECT_EQ(restore.stdin_mode, supervisor::platform::StdinMode::Bytes);
        EXPECT_EQ(restore.stdin_bytes, "SQL");
    }
    // The loop checked only the protocol for MySQL; the socket's path has to follow it directly,
    // and only its option name is pinned here.
    config.db_engine = "mysql";
    const auto mysql = db_dump_command(config, runtimes);
    EXPECT_TRUE(mysql.args[2].starts_with("--socket=")) << mysql.args[2];
}

// The same texts are pinned as exact JSON for list_db_engines in ops_moves_import_test.cpp, so a
// change of wording or order has to be made in both places.
TEST(DatabaseMove, EngineList) {
    const auto choices = db_engine_choices();
    ASSERT_EQ(choices.size(), 2u);
    EXPECT_EQ(choices[0].id, "mariadb");
    EXPECT_EQ(choices[0].label, "MariaDB");
    EXPECT_EQ(choices[0].note, "What WordPress hosting most often runs. The default.");
    EXPECT_EQ(choices[1].id, "mysql");
    EXPECT_EQ(choices[1].label, "MySQL");
    EXPECT_EQ(choices[1].note, "Oracle MySQL, for matching a production host that runs it.");
    EXPECT_TRUE(choices[0].available && choices[1].available);
}

TEST(DatabaseMove, SettingAsideRetriesThenFailsLeavingTheFolder) {
    testing::TempDir dir;
    testing::write_file(dir / "db" / "ibdata1", "data");
    // A non-empty folder at the target makes every rename fail.
    testing::write_file(dir / "aside" / "x", "x");
    const auto began = std::chrono::steady_clock::now();
    auto got = set_aside_data_dir(dir / "db", dir / "aside", std::chrono::milliseconds(10));
    const auto waited = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, CmdError::Kind::Internal);
    EXPECT_TRUE(got.error().detail.starts_with("could not set the old data directory aside: "))
        << got.error().detail;
    // The pause grows by its base each time, so five pauses from 10 ms add up to 150 ms. Only the
    // lower bound is checked, since a sleep may last longer on a busy machine.
    EXPECT_GE(waited, std::chrono::milliseconds(150));  // 10 + 20 + 30 + 40 + 50
    EXPECT_EQ(testing::read_file(dir / "db" / "ibdata1"), "data");

    // With the target gone the same call succeeds, so the failed attempts left the data folder fit
    // for another try.
    fs::remove_all(dir / "aside");
    ASSERT_TRUE(
        set_aside_data_dir(dir / "db", dir / "aside", std::chrono::milliseconds(10)).has_value());
    EXPECT_EQ(testing::read_file(dir / "aside" / "ibdata1"), "data");
}

}  // namespace
}  // namespace vornek::app::ops
