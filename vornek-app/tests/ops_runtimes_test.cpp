// A site's service settings and program paths, the runtime check of downloaded programs, the
// MariaDB choice by the host's C library, and a start whose runtime cannot be had.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

#include "app_fixture.hpp"
#include "vornek/app/ops/lifecycle.hpp"
#include "vornek/app/ops/runtimes.hpp"
#include "vornek/provision/install.hpp"
#include "vornek/runtime/install.hpp"
#include "vornek/testing/http_server.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace vornek::app {
namespace {

namespace fs = std::filesystem;
using test::Engine;

// Drives the site and runtime operations directly, against a fresh Engine or temporary folder in
// each test, so no test relies on what another left behind. Short shell scripts stand in for
// downloaded programs, which lets a test pick the exit status and output that the check sees.
// Tests that could reach the network point VORNEK_MIRROR at a local server that answers nothing,
// so the fallback and failure paths are taken. The helper stored puts a site record straight into
// the store without creating its folder, and the settings test derives its expectations from that
// record.
store::Site stored(Engine& engine, const std::string& name, const std::string& engine_text,
                   std::uint16_t http_port) {
    store::NewSite s;
    s.name = name;
    s.domain = name + ".test";
    s.path = (engine.dir.path() / "data" / "sites" / name).string();
    s.php_version = "8.5.5";
    s.web_server = "nginx";
    s.db_engine = engine_text;
    s.db_version = "8.4.3";
    s.db_name = name;
    s.http_port = http_port;
    s.https_port = static_cast<std::uint16_t>(http_port + 5);
    return engine.state->store.insert_site(s).value();
}

TEST(OpsRuntimes, ServiceSettingsPortsLoginAndEngineFolders) {
    Engine engine;
    const auto& paths = engine.state->paths;
    // The flag mysql selects both expectations that depend on the engine: which folder holds the
    // server, and whether a library path is set.
    struct Case {
        std::string what;
        std::string engine;
        std::uint16_t http;
        bool mysql;
    };
    // The last row is the upper limit of the port range: the largest step is 4000, and 61535 +
    // 4000 = 65535, the highest 16-bit port. One port more would wrap around to 0.
    const std::vector<Case> cases = {
        {"lower-case MySQL", "mysql", 10000, true},
        {"the page's MySQL casing", "MySQL", 10010, true},
        {"MariaDB", "mariadb", 10020, false},
        {"highest port the search offers", "mariadb", 61535, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The port is part of the name, as in s10000, so the rows stay distinct sites in the one
        // store they share.
        const auto site = stored(engine, fmt::format("s{}", c.http), c.engine, c.http);
        const auto config = ops::site_service_config(*engine.state, site);
        EXPECT_EQ(config.http_port, c.http);
        // The service ports are fixed steps from the site's HTTP port. For 10000 that gives PHP
        // 11000, the database 12000, SMTP 13000 and the Mailpit page 14000.
        EXPECT_EQ(config.php_port, c.http + 1000);
        EXPECT_EQ(config.db_port, c.http + 2000);
        EXPECT_EQ(config.smtp_port, c.http + 3000);
        EXPECT_EQ(config.mailpit_ui_port, c.http + 4000);
        EXPECT_EQ(config.db_user, "wp");
        EXPECT_EQ(config.db_password, "wp");
        EXPECT_EQ(config.site_dir, paths.site_dir(site.name).value());

        const auto runtimes = ops::resolve_site_runtimes(*engine.state, site);
        // Every row stores database version 8.4.3, so the engine's name alone decides which folder
        // is expected, and the MySQL casing must not matter.
        const fs::path db_dir =
            c.mysql ? paths.mysql_dir("8.4.3").value() : paths.mariadb_dir("8.4.3").value();
        // The server program sits two levels below its engine folder, hence the parent is taken
        // twice.
        EXPECT_EQ(runtimes.db_server.parent_path().parent_path(), db_dir) << runtimes.db_server;
        EXPECT_EQ(runtimes.db_lib_path.has_value(), c.mysql);
        // The nginx version comes from the app's configuration and not from the site, whose record
        // holds no version for it.
        EXPECT_EQ(runtimes.nginx,
                  paths.nginx_dir(engine.state->config.default_nginx).value() / "nginx");
        EXPECT_EQ(runtimes.php_cli.parent_path(), paths.php_dir("8.5.5").value());
        EXPECT_FALSE(runtimes.mailpit.has_value());
    }

    // The login is a setting; the built-in value is only its default.
    engine.state->config.db_login = "xy";
    // The login is read from the configuration at each call, so changing it on the running state
    // is enough for the next lookup.
    const auto site = stored(engine, "custom", "mariadb", 10100);
    const auto config = ops::site_service_config(*engine.state, site);
    EXPECT_EQ(config.db_user, "xy");
    EXPECT_EQ(config.db_password, "xy");
    // WordPress is configured with the same login the database service creates.
    const auto install =
        provision::wp_install_for_site(paths, site, "6.8.1", ops::site_db_login(*engine.state));
    ASSERT_TRUE(install) << install.error().message();
    EXPECT_EQ(install->db_user, "xy");
    EXPECT_EQ(install->db_password, "xy");

    // Mailpit is used only once its program is there.
    const fs::path mailpit = paths.mailpit_dir() / "1.28.0" / "mailpit";
    // The same state gave no Mailpit path in the loop above; a program inside a version folder is
    // what makes the lookup return one.
    vornek::testing::write_file(mailpit, "#!/bin/sh\n");
    EXPECT_EQ(ops::resolve_site_runtimes(*engine.state, site).mailpit, mailpit);
}

TEST(OpsRuntimes, CheckBinaryRunsMessages) {
    vornek::testing::TempDir dir;
    // The permissions are replaced with owner read, write and execute, since a script without the
    // execute bit could not be started and would end in the wrong case.
    const auto script = [&](const std::string& name, const std::string& body) {
        const fs::path p = dir / name;
        vornek::testing::write_file(p, "#!/bin/sh\n" + body);
        fs::permissions(p, fs::perms::owner_all);
        return p;
    };
    // The quoted EOF keeps the shell from expanding the text. Unquoted, the backtick before
    // GLIBC_2.99 would open a command substitution and the message would never be printed as
    // written.
    const std::string glibc =
        "cat >&2 <<'EOF'\n./php: /lib/x86_64-linux-gnu/libc.so.6: version `GLIBC_2.99' not found "
        "(required by ./php)\nEOF\n"
        "exit 1\n";
    // An empty error means the check must pass. An empty host means the system's C library version
    // is unknown, which changes the wording but not the failure.
    struct Case {
        std::string what;
        fs::path program;
        ops::GlibcVersion host;
        std::optional<std::string> error;
    };
    // In the row with both streams, each one is trimmed and standard output comes first, so ' out
    // ' and ' err ' become outerr. A silent failure leaves the message ending right after its
    // colon.
    const std::vector<Case> cases = {
        {"cannot start", dir / "missing", std::pair{2u, 36u},
         fmt::format("runtime: PHP 8.5.5 could not be started ({}): ", (dir / "missing").string())},
        {"exit 0 whatever it prints", script("ok", "echo odd; exit 0\n"), std::pair{2u, 36u},
         std::nullopt},
        {"exit 1 and silent", script("silent", "exit 1\n"), std::pair{2u, 36u},
         "runtime: PHP 8.5.5 does not run on this system: "},
        {"both streams joined", script("both", "echo ' out '; echo ' err ' >&2; exit 3\n"),
         std::pair{2u, 36u}, "runtime: PHP 8.5.5 does not run on this system: outerr"},
        {"a newer C library is needed", script("glibc", glibc), std::pair{2u, 36u},
         "runtime: PHP 8.5.5 needs glibc 2.99 and this system has 2.36, so it cannot run here. "
         "Choose an "
         "older version, or MySQL, whose builds go back further."},
        {"host version unknown", script("glibc2", glibc), std::nullopt,
         "runtime: PHP 8.5.5 needs glibc 2.99 and this system has an older version, so it cannot "
         "run here. "
         "Choose an older version, or MySQL, whose builds go back further."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = ops::check_binary_runs(c.program, std::nullopt, "PHP 8.5.5", c.host);
        // A passing result holds no error, so the loop must move on before the lines below read
        // one.
        if (!c.error) {
            EXPECT_TRUE(got.has_value()) << got.error().text();
            continue;
        }
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, CmdError::Kind::Runtime);
        EXPECT_TRUE(got.error().text().starts_with(*c.error)) << got.error().text();
        // When the program cannot be started, the text after the colon is the system's own reason,
        // so just the beginning is compared. The other messages must match in full.
        if (c.what != "cannot start") {
            EXPECT_EQ(got.error().text(), *c.error);
        }
    }

    // The library path reaches the program.
    const fs::path lib = script("lib", "[ \"$LD_LIBRARY_PATH\" = /opt/lib ] || exit 1\n");
    EXPECT_TRUE(
        ops::check_binary_runs(lib, std::string("/opt/lib"), "PHP", std::nullopt).has_value());
    EXPECT_FALSE(ops::check_binary_runs(lib, std::nullopt, "PHP", std::nullopt).has_value());
}

TEST(OpsRuntimes, APassedCheckIsRememberedUntilTheProgramChanges) {
    Engine engine;
    vornek::testing::TempDir dir;
    const fs::path program = dir / "php";
    const fs::path runs = dir / "runs";
    // Each real run appends one line to the file runs, which makes the number of lines the number
    // of times the program was started.
    vornek::testing::write_file(program, "#!/bin/sh\necho x >> '" + runs.string() + "'\nexit 0\n");
    fs::permissions(program, fs::perms::owner_all);
    ASSERT_TRUE(
        ops::check_binary_runs_once(*engine.state, program, std::nullopt, "PHP").has_value());
    ASSERT_TRUE(
        ops::check_binary_runs_once(*engine.state, program, std::nullopt, "PHP").has_value());
    // Two calls left a single line, so the second was answered from memory without starting the
    // program.
    EXPECT_EQ(vornek::testing::read_file(runs), "x\n");
    // Another library path is another check.
    ASSERT_TRUE(ops::check_binary_runs_once(*engine.state, program, std::string("/opt"), "PHP")
                    .has_value());
    EXPECT_EQ(vornek::testing::read_file(runs), "x\nx\n");
    // A replaced program runs again, and a failure is never remembered.
    vornek::testing::write_file(program, "#!/bin/sh\nexit 1\n");
    EXPECT_FALSE(
        ops::check_binary_runs_once(*engine.state, program, std::nullopt, "PHP").has_value());
    EXPECT_FALSE(
        ops::check_binary_runs_once(*engine.state, program, std::nullopt, "PHP").has_value());
}

TEST(OpsRuntimes, MariaDbThresholdsByTheHostCLibrary) {
    struct Case {
        std::string version;
        std::pair<std::uint32_t, std::uint32_t> host;
        bool too_new;
    };
    // The rows pin both sides of each limit: 11.4.8 runs from 2.16 and 11.5.2 from 2.28. The major
    // number is compared first, so 1.99 is too old for 11.8.8 while 3.0 is new enough.
    const std::vector<Case> cases = {
        {"11.4.8", {2, 16}, false},  {"11.4.8", {2, 15}, true},  {"11.5.2", {2, 28}, false},
        {"11.5.2", {2, 27}, true},   {"11.8.8", {2, 36}, false}, {"12.0.1", {2, 27}, true},
        {"10.11.9", {2, 17}, false}, {"11.8.8", {1, 99}, true},  {"11.8.8", {3, 0}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ops::mariadb_too_new(c.version, c.host), c.too_new)
            << c.version << " on " << c.host.first << "." << c.host.second;
    }

    Engine engine;
    engine.state->config.default_mariadb = "11.8.8";
    // No list can be had (the mirror answers nothing), so an old host falls back to 11.4.
    vornek::testing::HttpServer nothing;
    vornek::testing::ScopedEnv env;
    env.set("VORNEK_MIRROR", nothing.base_url());
    EXPECT_EQ(ops::pick_runnable_mariadb(*engine.state, std::pair{2u, 36u}), "11.8.8");
    EXPECT_EQ(ops::pick_runnable_mariadb(*engine.state, std::nullopt), "11.8.8");
    // Version 11.8.8 is too new for 2.20, which is below 2.28, whereas the 11.4 series needs just
    // 2.16. In the two calls above, a recent or unknown host keeps the configured default.
    EXPECT_EQ(ops::pick_runnable_mariadb(*engine.state, std::pair{2u, 20u}), "11.4");
    // At least one request shows that the mirror was really asked, and that the fallback was not
    // chosen without trying.
    EXPECT_GE(nothing.request_count(), 1u);
}

TEST(OpsRuntimes, AnInstalledRuntimeIsNotReportedAsDownloaded) {
    Engine engine;
    std::mutex mutex;
    std::vector<ProgressEvent> events;
    install_progress_sink(*engine.state, [&](ProgressEvent e) {
        // The lock keeps the list whole if events are reported from more than one thread.
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    });
    const fs::path dir = engine.state->paths.nginx_dir(engine.state->config.default_nginx).value();
    vornek::testing::write_file(dir / "nginx", "#!/bin/sh\n");
    // The program and the completion marker together make the folder look like a finished install,
    // so the call below can return the path without a download.
    ASSERT_TRUE(
        runtime::write_complete_marker(dir, engine.state->config.default_nginx).has_value());
    auto got = ops::ensure_runtime_with_progress(*engine.state, runtime::RuntimeKind::Nginx,
                                                 engine.state->config.default_nginx);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, dir / "nginx");
    EXPECT_TRUE(events.empty());

    // A version the catalogue does not know fails as runtime, with nothing downloaded.
    auto unknown =
        ops::ensure_runtime_with_progress(*engine.state, runtime::RuntimeKind::Php, "9.9.9");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().kind, CmdError::Kind::Runtime);
    EXPECT_TRUE(events.empty());
}

TEST(OpsLifecycle, StatusTransitionsOfStartAndStop) {
    Engine engine;
    vornek::testing::HttpServer nothing;
    vornek::testing::ScopedEnv env;
    env.set("VORNEK_MIRROR", nothing.base_url());
    auto site = engine.add_site("nophp");
    // No such PHP version can be had, so a start that gets as far as the runtimes must fail there.
    ASSERT_TRUE(engine.state->store.set_site_php_version(site.id, "9.9.9").has_value());

    // Without its folder the site is not started at all: it would come up empty.
    auto without_folder = ops::start_site(*engine.state, site.id);
    ASSERT_FALSE(without_folder.has_value());
    EXPECT_EQ(without_folder.error(),
              CmdError::not_found(fmt::format(
                  "the folder of nophp, {}, is missing: restore it, or delete the site", site.path)));
    // The refusal comes before the status is touched, so the site remains stopped and is not
    // marked as failed.
    EXPECT_EQ(engine.state->store.get_site(site.id).value()->status, store::SiteStatus::Stopped);
    // With the folder in place, the next start passes that check and reaches the missing runtime.
    fs::create_directories(site.path);

    // A runtime that cannot be had marks the site error, as a service failure does.
    auto started = ops::start_site(*engine.state, site.id);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, CmdError::Kind::Runtime);
    EXPECT_EQ(engine.state->store.get_site(site.id).value()->status, store::SiteStatus::Error);

    // Stopping also works from the error state and clears it, although no service ever came up.
    auto stopped = ops::stop_site(*engine.state, site.id);
    ASSERT_TRUE(stopped.has_value()) << stopped.error().text();
    EXPECT_EQ(stopped->status, "stopped");
    EXPECT_EQ(engine.state->store.get_site(site.id).value()->status, store::SiteStatus::Stopped);

    // Both operations have the same signature, so one loop can check that they report an unknown
    // id with the same text.
    for (auto* op : {&ops::start_site, &ops::stop_site}) {
        auto missing = (*op)(*engine.state, 4242);
        ASSERT_FALSE(missing.has_value());
        EXPECT_EQ(missing.error().text(), "not found: site 4242");
    }
    // An empty lookup result becomes an error that says the site was removed, unlike the plain
    // text for an id that was never there.
    EXPECT_EQ(ops::site_or_removed(std::nullopt, 7).error().text(),
              "not found: site 7 was removed");
}

}  // namespace
}  // namespace vornek::app
