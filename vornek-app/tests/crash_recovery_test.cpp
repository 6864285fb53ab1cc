// Site operations that meet a crash or each other, on Debian's nginx, PHP, MariaDB and WordPress
// with the WP-CLI stand-in, through the real dispatcher. A stand-in of the program
// (app_crash_driver) runs one command and ends itself with SIGKILL at a named step; the next
// start, as the program makes it, must leave every site whole. Commands on one site wait for
// each other, and creations and imports at the same moment each get ports of their own.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "site_run_support.hpp"
#include "e2e_support.hpp"
#include "vornek/app/commands/dispatch.hpp"
#include "vornek/app/ops/intent.hpp"
#include "vornek/app/ops/lifecycle.hpp"
#include "vornek/app/ops/runtimes.hpp"
#include "vornek/app/state/app_state.hpp"
#include "vornek/app/state/lifecycle.hpp"
#include "vornek/core/config.hpp"
#include "vornek/router/router.hpp"
#include "vornek/services/site_services.hpp"
#include "vornek/services/specs.hpp"
#include "vornek/supervisor/platform.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/seeded_runtimes.hpp"
#include "vornek/testing/temp_dir.hpp"
#include "vornek/testing/unprivileged.hpp"
#include "vornek/testing/wp_fixtures.hpp"

namespace vornek::app {
namespace {

using site_run::run_program;

namespace fs = std::filesystem;
namespace platform = supervisor::platform;
using Json = nlohmann::json;
using namespace std::chrono_literals;


// The stand-in of the program; an unprivileged rerun is given a copy it can reach.
std::string driver_program() {
    const char* copy = std::getenv("VORNEK_TEST_CRASH_DRIVER");
    return copy != nullptr && *copy != '\0' ? copy : VORNEK_CRASH_DRIVER;
}

// The answer's value, or a failed expectation naming the error.
Json ok(const CommandAnswer& answer) {
    EXPECT_TRUE(answer.ok) << answer.json;
    return Json::parse(answer.json);
}

class CrashSites : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::permissions(dir_.path(), static_cast<fs::perms>(0755));
        const fs::path data = dir_ / "data";
        seeded_ = testing::seed_debian_runtimes(data / "runtimes");
        copy_runtime("php", "8.2", "8.2.0");
        for (const char* v : {"10.11.1", "10.11.2", "10.11.3"}) copy_runtime("mariadb", "10.11", v);
        copy_runtime("nginx", "1.22.1", std::string(core::kDefaultNginxLinux));
        site_run::install_wp_cli_standin(data, dir_ / "wp-cli-cache", env_);
        testing::write_file(dir_ / "hosts", "127.0.0.1 localhost\n");
        const fs::path helper = dir_ / "helper" / "vornek-helper";
        testing::write_file(helper,
                            "#!/bin/sh\necho "
                            "'{\"status\":\"ok\",\"action\":\"'$1'\",\"changed\":true,"
                            "\"detail\":null}'\n");
        fs::permissions(helper, fs::perms::owner_all);
        env_.set("VORNEK_HOSTS_PATH", (dir_ / "hosts").string());
        env_.set("VORNEK_GRANT_DIR", (dir_ / "granted").string());
        env_.set("VORNEK_HELPER", helper.string());
        env_.set("VORNEK_MIRROR", "http://127.0.0.1:9");
        const std::uint16_t base = testing::free_site_port();
        router_http_ = static_cast<std::uint16_t>(base + 1000);
        router_https_ = static_cast<std::uint16_t>(base + 2000);
        port_base_ = testing::free_site_port();
        // The stand-in of the program reads the same settings from config.toml.
        core::GlobalConfig config;
        config.default_mariadb = "10.11.1";
        config.default_php = "8.2.0";
        ASSERT_TRUE(core::save_global_config(config, dir_ / "config" / "config.toml"));
        open();
    }

    void TearDown() override {
        if (!state_) return;
        if (auto sites = state_->store.list_sites()) {
            for (const auto& s : *sites)
                services::stop_site_services(ops::site_service_config(*state_, s),
                                             state_->supervisor);
        }
        router::stop_front_proxy_at_close(state_->router);
    }

    void open() {
        state_.reset();
        auto opened = open_engine_at(core::Paths{dir_ / "data", dir_ / "config", dir_ / "cache"},
                                     router_http_, router_https_);
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        state_ = *opened;
        state_->config.http_port_base = port_base_;
        state_->config.https_port_base = static_cast<std::uint16_t>(port_base_ + 500);
    }

    // What the program does at its next start: reap what the last run left, then set right
    // the operations it did not finish.
    void restart() {
        open();
        reap_leftovers(*state_);
        ops::recover_interrupted_operations(*state_);
    }

    void copy_runtime(const std::string& kind, const std::string& from, const std::string& to) {
        const fs::path root = dir_ / "data" / "runtimes" / kind;
        fs::copy(root / from, root / to,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    CommandContext context() { return CommandContext{state_, nullptr, tasks_}; }

    std::future<CommandAnswer> call_async(const std::string& name, const Json& args) {
        auto promise = std::make_shared<std::promise<CommandAnswer>>();
        auto future = promise->get_future();
        handle_command_call(context(),
                            CommandCall::from_text(name, args.dump(), [promise](CommandAnswer a) {
                                promise->set_value(std::move(a));
                            }));
        return future;
    }

    CommandAnswer call(const std::string& name, const Json& args) {
        return call_async(name, args).get();
    }

    static Json create_opts(const std::string& name) {
        return Json{{"opts",
                     {{"name", name},
                      {"phpVersion", "8.2.0"},
                      {"wpVersion", testing::debian_wordpress_version()},
                      {"title", "Crash " + name},
                      {"adminUser", "admin"},
                      {"adminPassword", "a long test password"},
                      {"adminEmail", "admin@example.com"}}}};
    }

    // Runs the stand-in of the program on the same folders; it ends itself at the step.
    void drive_until_killed(const std::string& step, const std::string& command,
                            const Json& args) {
        auto out = run_program(driver_program(),
                               {dir_.path().string(), std::to_string(router_http_),
                                std::to_string(router_https_), std::to_string(port_base_), "step",
                                step, command, args.dump()});
        ASSERT_EQ(out.status.signal, std::optional<int>(SIGKILL))
            << out.stdout_bytes << out.stderr_bytes;
        ASSERT_NE(out.stdout_bytes.find("reached " + step), std::string::npos);
    }

    store::Site reload(std::int64_t id) {
        auto site = state_->store.get_site(id);
        EXPECT_TRUE(site.has_value() && site->has_value());
        return **site;
    }

    std::string sql(const store::Site& site, const std::string& statements) {
        return site_run::site_sql(*state_, site, statements);
    }

    // The warnings of one site in the site list, as the page reads them.
    std::vector<std::string> listed_warnings(std::int64_t id) {
        for (const auto& view : ok(call("list_sites", Json::object())))
            if (view["id"] == id) return view["warnings"].get<std::vector<std::string>>();
        ADD_FAILURE() << "site " << id << " is not listed";
        return {};
    }

    fs::path site_dir(const std::string& name) { return dir_ / "data" / "sites" / name; }

    // Everything in the sites folder, private folders included.
    std::set<std::string> sites_folder_entries() {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_ / "data" / "sites"))
            names.insert(e.path().filename().string());
        return names;
    }

    // The names in the site list, as the page reads it.
    std::set<std::string> listed_names() {
        std::set<std::string> names;
        for (const auto& view : ok(call("list_sites", Json::object())))
            names.insert(view["name"].get<std::string>());
        return names;
    }

    testing::TempDir dir_{"vornek-crash"};
    testing::ScopedEnv env_;
    testing::SeededRuntimes seeded_;
    std::uint16_t router_http_ = 0;
    std::uint16_t router_https_ = 0;
    std::uint16_t port_base_ = 0;
    std::shared_ptr<AppState> state_;
    std::shared_ptr<TaskRunner> tasks_ = std::make_shared<TaskRunner>();
};

TEST_F(CrashSites, AKilledMoveDomainChangeAndCreationAreSetRightAtTheNextStart) {
    const Json created = ok(call("create_site", create_opts("Press")));
    const std::int64_t id = created["id"].get<std::int64_t>();
    store::Site site = reload(id);
    sql(site,
        "CREATE TABLE kept (id INT PRIMARY KEY);"
        "SET SESSION max_recursive_iterations = 100000;"
        "INSERT INTO kept WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
        "i < 20000) SELECT i FROM n;"
        "UPDATE wp_posts SET post_content = '<a href=\"http://press.local/about/\">about</a>' "
        "WHERE ID = 1;");
    const std::string tables = sql(site, "SELECT COUNT(*) FROM information_schema.tables WHERE "
                                         "table_schema = 'press';");
    ok(call("stop_site", {{"id", id}}));

    // A database move killed once the new server runs with an empty data folder.
    drive_until_killed("database.new_started", "change_database",
                       {{"id", id}, {"engine", "mariadb"}, {"version", "10.11.2"}});
    restart();
    EXPECT_EQ(e2e::processes_mentioning(site_dir("press").string()), std::vector<std::string>{});
    site = reload(id);
    EXPECT_EQ(site.db_version, "10.11.1");
    EXPECT_EQ(site.status, store::SiteStatus::Stopped);
    EXPECT_FALSE(fs::exists(site_dir("press") / "db.mariadb-10.11.1.bak"));
    EXPECT_FALSE(fs::exists(ops::intent_path(site_dir("press"))));
    EXPECT_TRUE(fs::exists(site_dir("press") / "db-export" / "mariadb-10.11.1.sql"));
    const auto warnings = listed_warnings(id);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "the move of the database to mariadb 10.11.2 was cut short, so the site was put back "
              "on mariadb 10.11.1 with its data as it was before the move");
    // The note is said once.
    EXPECT_EQ(listed_warnings(id), std::vector<std::string>{});
    EXPECT_EQ(ok(call("start_site", {{"id", id}}))["status"], "running");
    EXPECT_EQ(sql(site, "SELECT COUNT(*) FROM kept;"), "20000\n");
    EXPECT_EQ(sql(site, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
                        "'press';"),
              tables);
    ok(call("stop_site", {{"id", id}}));

    // A domain change killed after the record and wp-config.php moved but WordPress did not.
    drive_until_killed("domain.wp_config", "change_domain", {{"id", id}, {"domain", "moved.local"}});
    restart();
    site = reload(id);
    EXPECT_EQ(site.domain, "moved.local");
    const auto moved = listed_warnings(id);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0],
              "the change of the domain from press.local to moved.local was cut short; it was "
              "finished at start-up, so the site and WordPress both use moved.local");
    ASSERT_EQ(ok(call("start_site", {{"id", id}}))["status"], "running");
    EXPECT_EQ(sql(site, "SELECT option_value FROM wp_options WHERE option_name IN ('home', "
                        "'siteurl') ORDER BY option_name;"),
              "http://moved.local\nhttp://moved.local\n");
    EXPECT_EQ(sql(site, "SELECT post_content FROM wp_posts WHERE ID = 1;"),
              "<a href=\"http://moved.local/about/\">about</a>\n");
    EXPECT_FALSE(fs::exists(state_->ca_dir / "sites" / "press.local"));
    // Asking again for the same domain now finds nothing left to do.
    EXPECT_EQ(ok(call("change_domain", {{"id", id}, {"domain", "moved.local"}}))["domain"],
              "moved.local");

    // A creation killed once its servers run, before WordPress is installed.
    drive_until_killed("create.services_started", "create_site", create_opts("late"));
    restart();
    const auto sites = state_->store.list_sites().value();
    for (const auto& s : sites) EXPECT_NE(s.name, "late");
    EXPECT_FALSE(fs::exists(site_dir("late")));
    EXPECT_EQ(e2e::processes_mentioning(site_dir("late").string()), std::vector<std::string>{});
    EXPECT_EQ(reload(id).domain, "moved.local");
}

// An HTTPS switch killed once the record has the new scheme, or once wp-config.php has it too,
// is finished at the next start: the record, wp-config.php, WordPress's options and the links
// in its content all name the new address, the note says so once, and no record is left.
TEST_F(CrashSites, AKilledHttpsSwitchIsFinishedAtTheNextStart) {
    const std::int64_t id = ok(call("create_site", create_opts("Secure")))["id"].get<std::int64_t>();
    sql(reload(id), "UPDATE wp_posts SET post_content = '<a href=\"http://secure.local/about/\">"
                    "about</a>' WHERE ID = 1;");
    // The address is defined in wp-config.php as well, as hand-kept sites do.
    const fs::path config_file = site_dir("secure") / "app" / "wp-config.php";
    std::string body = testing::read_file(config_file);
    body.replace(body.find("<?php"), 5,
                 "<?php\ndefine('WP_HOME', 'http://secure.local');\n"
                 "define('WP_SITEURL', 'http://secure.local');");
    testing::write_file(config_file, body);
    ok(call("stop_site", {{"id", id}}));

    struct Case {
        std::string step;
        bool on;
    };
    for (const Case& c : {Case{"https.stored", true}, Case{"https.wp_config", false}}) {
        SCOPED_TRACE(c.step);
        drive_until_killed(c.step, "set_site_https", {{"id", id}, {"on", c.on}});
        restart();
        const std::string url = c.on ? "https://secure.local" : "http://secure.local";
        const store::Site site = reload(id);
        EXPECT_EQ(site.https, c.on);
        EXPECT_EQ(site.status, store::SiteStatus::Stopped);
        EXPECT_FALSE(fs::exists(ops::intent_path(site_dir("secure"))));
        EXPECT_EQ(listed_warnings(id),
                  std::vector<std::string>{fmt::format(
                      "turning HTTPS {} was cut short; it was finished at start-up, so the site "
                      "and WordPress both use {}",
                      c.on ? "on" : "off", url)});
        const std::string config = testing::read_file(config_file);
        for (const char* name : {"WP_HOME", "WP_SITEURL"})
            EXPECT_NE(config.find(fmt::format("define('{}', '{}');", name, url)), std::string::npos)
                << config;
        ASSERT_EQ(ok(call("start_site", {{"id", id}}))["status"], "running");
        EXPECT_EQ(sql(site, "SELECT option_value FROM wp_options WHERE option_name IN ('home', "
                            "'siteurl') ORDER BY option_name;"),
                  url + "\n" + url + "\n");
        EXPECT_EQ(sql(site, "SELECT post_content FROM wp_posts WHERE ID = 1;"),
                  "<a href=\"" + url + "/about/\">about</a>\n");
        ok(call("stop_site", {{"id", id}}));
    }
}

// An import, a clone or a creation killed before it has stored the new site, or just after,
// leaves a folder, an archive or a record that the next start removes; the source stays whole.
TEST_F(CrashSites, AKilledImportCloneOrCreationLeavesNothingOfTheNewSite) {
    const std::int64_t id = ok(call("create_site", create_opts("source")))["id"].get<std::int64_t>();
    sql(reload(id), "CREATE TABLE kept (id INT PRIMARY KEY); INSERT INTO kept VALUES (7);");
    testing::ScopedHome home(dir_ / "home");
    const fs::path archive = dir_ / "source.zip";
    ok(call("export_site", {{"id", id}, {"dest", archive.string()}}));
    ok(call("stop_site", {{"id", id}}));
    // Anything put in the system's temporary folder would show here.
    const fs::path tmp = dir_ / "tmp";
    fs::create_directories(tmp);
    env_.set("TMPDIR", tmp.string());

    struct Case {
        std::string step;
        std::string command;
        Json args;
    };
    const std::vector<Case> cases = {
        {"import.unpacked", "import_site", {{"zip", archive.string()}, {"name", "copy"}}},
        {"import.stored", "import_site", {{"zip", archive.string()}, {"name", "copy"}}},
        {"clone.exported", "clone_site", {{"id", id}, {"newName", "twin"}}},
        {"create.folder_made", "create_site", create_opts("fresh")},
    };
    for (const auto& c : cases) {
        drive_until_killed(c.step, c.command, c.args);
        restart();
        EXPECT_EQ(sites_folder_entries(), std::set<std::string>{"source"}) << c.step;
        EXPECT_TRUE(fs::is_empty(tmp)) << c.step;
        EXPECT_EQ(listed_names(), std::set<std::string>{"source"}) << c.step;
    }
    for (const char* name : {"copy", "twin", "fresh"})
        EXPECT_EQ(e2e::processes_mentioning(site_dir(name).string()), std::vector<std::string>{});
    // The name is free again, and the source serves its own data.
    const Json copy = ok(call("import_site", {{"zip", archive.string()}, {"name", "copy"}}));
    EXPECT_EQ(copy["status"], "running");
    EXPECT_EQ(sql(reload(copy["id"].get<std::int64_t>()), "SELECT id FROM kept;"), "7\n");
    ASSERT_EQ(ok(call("start_site", {{"id", id}}))["status"], "running");
    EXPECT_EQ(sql(reload(id), "SELECT id FROM kept;"), "7\n");
}

// A delete killed at any step is finished at the next start, also one killed while it removes
// the folder: neither the site's record, nor its folder, nor its certificate is left, and the
// list no longer shows it. The other sites stay whole.
TEST_F(CrashSites, AKilledDeleteIsFinishedAtTheNextStart) {
    const std::vector<std::string> steps = {"delete.recorded", "delete.record_removed",
                                            "delete.moved_aside", "delete.files_removed"};
    std::vector<std::future<CommandAnswer>> creations;
    creations.push_back(call_async("create_site", create_opts("keep")));
    for (std::size_t i = 0; i < steps.size(); ++i)
        creations.push_back(call_async("create_site", create_opts(fmt::format("gone{}", i))));
    std::vector<std::int64_t> ids;
    for (auto& c : creations) ids.push_back(ok(c.get())["id"].get<std::int64_t>());
    sql(reload(ids[0]), "CREATE TABLE kept (id INT PRIMARY KEY); INSERT INTO kept VALUES (7);");

    std::set<std::string> left = {"keep"};
    for (std::size_t i = 0; i < steps.size(); ++i) left.insert(fmt::format("gone{}", i));
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::string name = fmt::format("gone{}", i);
        const std::int64_t id = ids[i + 1];
        const fs::path cert_dir = state_->ca_dir / "sites" / (name + ".local");
        ASSERT_TRUE(fs::exists(cert_dir));
        drive_until_killed(steps[i], "delete_site", {{"id", id}});
        if (steps[i] == "delete.moved_aside") {
            // The removal of the folder set aside is cut short half-way: its record went first.
            std::vector<fs::path> aside;
            for (const auto& e : fs::directory_iterator(dir_ / "data" / "sites"))
                if (e.path().filename().string().starts_with("." + name + ".delete-"))
                    aside.push_back(e.path());
            ASSERT_EQ(aside.size(), 1u);
            fs::remove_all(aside[0] / "run");
            fs::remove_all(aside[0] / "app");
        }
        restart();
        left.erase(name);
        EXPECT_FALSE(state_->store.get_site(id).value().has_value()) << steps[i];
        EXPECT_EQ(sites_folder_entries(), left) << steps[i];
        EXPECT_EQ(listed_names(), left) << steps[i];
        EXPECT_FALSE(fs::exists(cert_dir)) << steps[i];
        EXPECT_EQ(e2e::processes_mentioning(site_dir(name).string()), std::vector<std::string>{})
            << steps[i];
    }
    ASSERT_EQ(ok(call("start_site", {{"id", ids[0]}}))["status"], "running");
    EXPECT_EQ(sql(reload(ids[0]), "SELECT id FROM kept;"), "7\n");
}

// Two commands on one site: the second waits for the first, or gives up naming it; either
// way the site ends whole.
TEST_F(CrashSites, ADeleteDuringAnExportAndTwoMovesAtOnceEndConsistently) {
    const std::int64_t id = ok(call("create_site", create_opts("busy")))["id"].get<std::int64_t>();
    sql(reload(id), "CREATE TABLE kept (id INT PRIMARY KEY); INSERT INTO kept VALUES (1), (2);");
    state_->guards.set_wait(120s);

    auto first = call_async("change_database",
                            {{"id", id}, {"engine", "mariadb"}, {"version", "10.11.2"}});
    auto second = call_async("change_database",
                             {{"id", id}, {"engine", "mariadb"}, {"version", "10.11.3"}});
    const Json a = ok(first.get());
    const Json b = ok(second.get());
    const std::set<std::string> versions = {a["dbVersion"], b["dbVersion"]};
    EXPECT_EQ(versions, (std::set<std::string>{"10.11.2", "10.11.3"}));
    const store::Site moved = reload(id);
    EXPECT_TRUE(versions.contains(moved.db_version));
    EXPECT_EQ(moved.status, store::SiteStatus::Running);
    EXPECT_EQ(sql(moved, "SELECT id FROM kept ORDER BY id;"), "1\n2\n");
    for (const auto& e : fs::directory_iterator(site_dir("busy")))
        EXPECT_FALSE(e.path().filename().string().starts_with("db.")) << e.path();

    // A short wait: the delete gives up and names what runs; the export ends as if alone.
    testing::ScopedHome home(dir_ / "home");
    state_->guards.set_wait(50ms);
    auto exported = call_async("export_site", {{"id", id}, {"dest", (dir_ / "a.zip").string()}});
    while (state_->guards.running(id).empty()) std::this_thread::sleep_for(1ms);
    const CommandAnswer refused = call("delete_site", {{"id", id}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(Json::parse(refused.json),
              (Json{{"kind", "conflict"},
                    {"detail",
                     "busy is busy: an export is still running; try again once it has finished"}}));
    ok(exported.get());
    EXPECT_EQ(reload(id).status, store::SiteStatus::Running);

    // A long wait: the delete runs once the export is through, and nothing of the site is left.
    state_->guards.set_wait(120s);
    exported = call_async("export_site", {{"id", id}, {"dest", (dir_ / "b.zip").string()}});
    while (state_->guards.running(id).empty()) std::this_thread::sleep_for(1ms);
    auto deleted = call_async("delete_site", {{"id", id}});
    ok(exported.get());
    ok(deleted.get());
    EXPECT_TRUE(fs::exists(dir_ / "b.zip"));
    EXPECT_FALSE(state_->store.get_site(id).value().has_value());
    EXPECT_FALSE(fs::exists(site_dir("busy")));
    EXPECT_EQ(e2e::processes_mentioning(site_dir("busy").string()), std::vector<std::string>{});
}

TEST_F(CrashSites, ThreeCreationsAndThreeImportsAtOnceAllSucceed) {
    std::vector<std::future<CommandAnswer>> calls;
    for (const char* name : {"alpha", "beta", "gamma"})
        calls.push_back(call_async("create_site", create_opts(name)));
    std::vector<std::int64_t> ids;
    for (auto& c : calls) ids.push_back(ok(c.get())["id"].get<std::int64_t>());

    testing::ScopedHome home(dir_ / "home");
    const fs::path archive = dir_ / "alpha.zip";
    ok(call("export_site", {{"id", ids[0]}, {"dest", archive.string()}}));
    calls.clear();
    for (const char* name : {"one", "two", "three"})
        calls.push_back(call_async("import_site", {{"zip", archive.string()}, {"name", name}}));
    for (auto& c : calls) ids.push_back(ok(c.get())["id"].get<std::int64_t>());

    std::set<std::uint16_t> ports;
    for (auto id : ids) {
        const store::Site s = reload(id);
        EXPECT_EQ(s.status, store::SiteStatus::Running) << s.name;
        EXPECT_TRUE(ports.insert(s.http_port).second) << s.name;
        EXPECT_TRUE(ports.insert(s.https_port).second) << s.name;
    }
    EXPECT_EQ(ids.size(), 6u);
}

// Ending the program together with its keeper (killall -9) kills the front proxy's master
// through its parent-death signal, but its worker lives on with ports 80 and 443. The keeper
// names itself apart, so a search for the program by its command line passes it over.
TEST_F(CrashSites, AKilledProgramAndKeeperLeaveAProxyWorkerThatTheNextStartEnds) {
    platform::SpawnOptions options;
    options.program = driver_program();
    options.args = {dir_.path().string(), std::to_string(router_http_),
                    std::to_string(router_https_), std::to_string(port_base_), "proxy",
                    "proxied.local", std::to_string(port_base_)};
    options.new_session = true;
    auto driver = platform::spawn(options);
    ASSERT_TRUE(driver.has_value()) << driver.error().message();
    {
        auto out = driver->take_stdout();
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (text.find("ready\n") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{out.get(), POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[256];
            const auto n = ::read(out.get(), buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        ASSERT_NE(text.find("ready\n"), std::string::npos) << text;
    }
    const auto driver_pid = static_cast<std::uint32_t>(driver->pid());

    // The keeper: the driver's child that is not the proxy.
    std::optional<std::uint32_t> keeper;
    for (const auto& line : e2e::processes_mentioning("vornek-keeper")) {
        const auto pid = static_cast<std::uint32_t>(std::stoul(line));
        const std::string status = testing::read_file(fs::path("/proc") / std::to_string(pid) / "status");
        if (status.find(fmt::format("\nPPid:\t{}\n", driver_pid)) != std::string::npos) keeper = pid;
    }
    ASSERT_TRUE(keeper.has_value());
    // Only processes of this test count: other tests run drivers of their own meanwhile. The
    // keeper, started with the driver's command line, would name this test's folder too.
    std::vector<std::string> by_name;
    for (auto& line : e2e::processes_mentioning(fs::path(driver_program()).filename().string())) {
        if (line.find(dir_.path().string()) != std::string::npos) by_name.push_back(std::move(line));
    }
    ASSERT_EQ(by_name.size(), 1u) << fmt::format("{}", fmt::join(by_name, "\n"));
    EXPECT_TRUE(by_name[0].starts_with(std::to_string(driver_pid) + ":")) << by_name[0];

    auto record = router::read_router_pid_record(state_->router);
    ASSERT_TRUE(record.has_value());
    const std::uint32_t master = record->pid;
    ASSERT_GE(platform::group_members(master).size(), 2u);

    ASSERT_EQ(::kill(static_cast<pid_t>(*keeper), SIGKILL), 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(driver_pid), SIGKILL), 0);
    (void)driver->wait();
    for (int i = 0; i < 100 && platform::process_exists(master); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(platform::process_exists(master));
    const auto orphans = platform::group_members(master);
    ASSERT_FALSE(orphans.empty()) << "no worker outlived its master";

    open();
    const LeftoverReport report = reap_leftovers(*state_);
    EXPECT_TRUE(report.front_proxy_ended);
    for (auto pid : orphans) EXPECT_FALSE(platform::process_exists(pid)) << pid;
    EXPECT_TRUE(platform::group_members(master).empty());
    // Both ports are free again for the next front proxy.
    for (std::uint16_t port : {router_http_, router_https_}) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << port;
        ::close(fd);
    }
}

// As root nothing keeps a process from signalling or reading another's; the same crashes as
// nobody show that the keeper, the reaping and the recoveries work for the user who owns them.
TEST(CrashSitesUnprivileged, RecoversAsAnOrdinaryUser) {
    if (!testing::running_as_root()) GTEST_SKIP() << "already unprivileged";
    testing::TempDir copy("vornek-crash-driver");
    fs::permissions(copy.path(), static_cast<fs::perms>(0755));
    const fs::path driver = copy / "app_crash_driver";
    fs::copy_file(VORNEK_CRASH_DRIVER, driver);
    fs::permissions(driver, static_cast<fs::perms>(0755));
    testing::ScopedEnv env;
    env.set("VORNEK_TEST_CRASH_DRIVER", driver.string());
    for (const char* name :
         {"CrashSites.AKilledMoveDomainChangeAndCreationAreSetRightAtTheNextStart",
          "CrashSites.AKilledDeleteIsFinishedAtTheNextStart",
          "CrashSites.AKilledProgramAndKeeperLeaveAProxyWorkerThatTheNextStartEnds"}) {
        auto run = testing::rerun_as_nobody(name);
        EXPECT_TRUE(run.ran) << name << "\n" << run.output;
    }
}

}  // namespace
}  // namespace vornek::app
