// The real program under Xvfb is ended the hard way in the middle of a database move, together
// with its keeper, as `pkill -9` or `killall -9` by the program's name would have done before
// the keeper named itself apart; the next start must put the site back on its old engine with
// every row, say so once, and serve it through a front proxy that finds 80 and 443 free.
//
// Run 1: the probe creates a site through the page's bridge from the mirror tree; the test
// fills a table through the site's database and lets the probe start the move to the mirror's
// other MariaDB version; once the move has set the old data folder aside, the program and its
// keeper get SIGKILL. Run 2: the probe lists the sites and starts the one site again.
//
// As in the create dialog's test, everything runs in a network namespace of the test's own.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "app_fixture.hpp"
#include "e2e_support.hpp"
#include "site_run_support.hpp"
#include "vornek/app/ops/intent.hpp"
#include "vornek/app/state/instance_lock.hpp"
#include "vornek/router/router.hpp"
#include "vornek/supervisor/platform.hpp"
#include "vornek/testing/http_server.hpp"
#include "vornek/testing/unprivileged.hpp"
#include "window_run_support.hpp"

using namespace vornek;
using namespace vornek::app;
namespace fs = std::filesystem;
namespace platform = vornek::supervisor::platform;
namespace vt = vornek::testing;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Signs between the probe and the test are blueprints of these names.
constexpr const char* kProbeHead = R"JS(
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const invoke = window.vornek.invoke;
  const sign = (name) => invoke('create_blueprint', { name, phpVersion: '', wpVersion: '' });
  const awaitSign = async (name) => {
    for (;;) {
      const list = await invoke('list_blueprints');
      if (list.some((b) => b.name === name)) return;
      await sleep(100);
    }
  };
  const text = (e) => (e && typeof e === 'object' ? JSON.stringify(e) : String(e));
)JS";

// Run 1: create the site, wait for the test's rows, start the move. The program is killed
// during the move; an answer or a failure ends the window with what happened.
constexpr const char* kFirstRun = R"JS(
  const seen = {};
  try {
    const versions = await invoke('list_wp_versions');
    const wp = versions.find((v) => /^\d+(\.\d+){1,3}$/.test(v));
    const site = await invoke('create_site', { opts: {
      name: 'Kept Rows', phpVersion: '8.4.20', wpVersion: wp, title: 'Kept Rows',
      adminUser: 'owner', adminPassword: 'typed pass 1', adminEmail: 'owner@example.test' } });
    seen.created = { status: site.status, db: site.dbEngine + ' ' + site.dbVersion };
    await sign('created');
    await awaitSign('move');
    seen.moved = await invoke('change_database',
                              { id: site.id, engine: 'mariadb', version: '11.4.8' });
  } catch (e) {
    seen.fault = text(e);
  }
  window.vornekProbeDone(seen);
)JS";

// Run 2: what the page showed on its own once its list came, then what the list says about
// the site, its start, and the list once more.
constexpr const char* kSecondRun = R"JS(
  const $ = (id) => document.getElementById(id);
  const toasts = [];
  const keep = () => {
    const t = $('toastText').textContent;
    if (t && toasts[toasts.length - 1] !== t) toasts.push(t);
  };
  keep();
  new MutationObserver(keep).observe($('toastText'),
                                     { childList: true, characterData: true, subtree: true });
  const seen = { toasts };
  const pick = (v) => ({ status: v.status, db: v.dbEngine + ' ' + v.dbVersion,
                         warnings: v.warnings });
  try {
    for (let i = 0; i < 200 && !document.querySelector('#siteList .site-row'); i++) await sleep(50);
    seen.rows = document.querySelectorAll('#siteList .site-row').length;
    const listed = (await invoke('list_sites')).find((v) => v.name === 'kept-rows');
    seen.listed = pick(listed);
    seen.started = pick(await invoke('start_site', { id: listed.id }));
    seen.again = pick((await invoke('list_sites')).find((v) => v.name === 'kept-rows'));
  } catch (e) {
    seen.fault = text(e);
  }
  await sign('seen');
  await awaitSign('release');
  window.vornekProbeDone(seen);
)JS";

std::string probe_script(const char* body) {
    return fmt::format("(async () => {{\n{}\n{}\n}})();\n", kProbeHead, body);
}

std::string read_if_there(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) ? vt::read_file(path) : std::string("(none)");
}

// The direct child of parent whose process name is name, if there is one.
std::optional<pid_t> child_named(pid_t parent, const std::string& name) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        try {
            const std::string status = vt::read_file(it->path() / "status");
            if (status.starts_with("Name:\t" + name + "\n") &&
                status.find(fmt::format("\nPPid:\t{}\n", parent)) != std::string::npos)
                return static_cast<pid_t>(std::stol(pid));
        } catch (const std::exception&) {
            // The process ended while it was read.
        }
    }
    return std::nullopt;
}

TEST(AppWindowCrash, AMoveKilledWithTheKeeperIsUndoneAndTheSiteServesAtTheNextStart) {
    if (!vt::running_as_root())
        GTEST_SKIP() << "the front proxy needs 80 and 443 in a network namespace of its own, "
                        "which takes root (CI runs as root)";
    ASSERT_NO_THROW(window_run::enter_private_network());

    vt::MirrorServer mirror;
    e2e::serve_tree(mirror, e2e::mirror_tree());
    e2e::Xvfb x;
    window_run::ProgramHome home("vornek-window-crash");
    const core::Paths& paths = home.paths;
    const fs::path first_probe = home.dir / "first.js";
    const fs::path second_probe = home.dir / "second.js";
    vt::write_file(first_probe, probe_script(kFirstRun));
    vt::write_file(second_probe, probe_script(kSecondRun));
    const fs::path out = home.dir / "probe.json";
    auto program = [&](const fs::path& probe) {
        return platform::spawn(window_run::program_command(VORNEK_APP_PATH, VORNEK_TEST_HELPER,
                                                           home, x.display(),
                                                           mirror.mirror_url(), probe, out));
    };
    auto logs = [&] {
        std::string all;
        std::error_code ec;
        for (const auto& f : fs::directory_iterator(paths.logs_dir(), ec))
            all += f.path().string() + ":\n" + vt::read_file(f.path());
        return all;
    };

    // ---- run 1 ----
    auto first = program(first_probe);
    ASSERT_TRUE(first) << first.error().message();
    auto state = window_run::open_engine_beside(paths);
    ASSERT_TRUE(state) << state.error().message;
    store::Store& store = (*state)->store;
    ASSERT_TRUE(window_run::wait_for_blueprint(store, "created", *first, 600s))
        << read_if_there(out) << logs();
    auto sites = store.list_sites();
    ASSERT_TRUE(sites && sites->size() == 1u);
    const store::Site made = sites->front();
    ASSERT_EQ(made.db_version, "11.8.8");
    ASSERT_EQ(made.status, store::SiteStatus::Running);
    site_run::site_sql(**state, made,
                       "CREATE TABLE kept (id INT PRIMARY KEY);"
                       "SET SESSION max_recursive_iterations = 100000;"
                       "INSERT INTO kept WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                       "FROM n WHERE i < 20000) SELECT i FROM n;");
    const std::string tables_query = fmt::format(
        "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '{}';",
        made.db_name);
    const std::string tables = site_run::site_sql(**state, made, tables_query);
    ASSERT_NE(tables, "1\n") << "WordPress's tables are missing";

    // What pkill -f and killall find by the program's name: the program, never its keeper.
    const pid_t app_pid = first->pid();
    const auto keeper = child_named(app_pid, "vornek-keeper");
    ASSERT_TRUE(keeper.has_value()) << "the program has no keeper";
    std::string keeper_line = vt::read_file(fs::path("/proc") / std::to_string(*keeper) / "cmdline");
    keeper_line.erase(keeper_line.find_last_not_of('\0') + 1);
    EXPECT_EQ(keeper_line, "vornek-keeper");
    const auto by_name = e2e::processes_mentioning(VORNEK_APP_PATH);
    ASSERT_EQ(by_name.size(), 1u) << fmt::format("{}", fmt::join(by_name, "\n"));
    EXPECT_TRUE(by_name[0].starts_with(fmt::format("{}: ", app_pid))) << by_name[0];

    // The move is under way once its record exists and the old data folder is set aside.
    const fs::path site_dir = paths.site_dir(made.name).value();
    const fs::path aside = site_dir / "db.mariadb-11.8.8.bak";
    ASSERT_TRUE(store.insert_blueprint("move", "", "", "[]", "{}"));
    bool caught = false;
    for (auto deadline = std::chrono::steady_clock::now() + 300s;
         !caught && std::chrono::steady_clock::now() < deadline && !first->try_wait();) {
        std::error_code ec;
        caught = fs::exists(ops::intent_path(site_dir), ec) && fs::is_directory(aside, ec);
        if (!caught) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(caught) << "the move was never seen in the middle: " << read_if_there(out)
                        << logs();
    // Together, as a kill by the program's name did while the keeper still carried it.
    ASSERT_EQ(::kill(*keeper, SIGKILL), 0);
    ASSERT_EQ(::kill(app_pid, SIGKILL), 0);
    auto ended = first->wait();
    ASSERT_TRUE(ended);
    ASSERT_EQ(ended->signal, std::optional<int>(SIGKILL));
    EXPECT_TRUE(fs::is_directory(aside)) << "the kill came too late to test anything";
    // The front proxy's master died with the program, but its group lives on, ports and all.
    auto proxy = router::read_router_pid_record((*state)->router);
    ASSERT_TRUE(proxy.has_value());
    for (int i = 0; i < 100 && platform::process_exists(proxy->pid); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(platform::process_exists(proxy->pid));
    const auto orphans = platform::group_members(proxy->pid);
    EXPECT_FALSE(orphans.empty()) << "no worker of the front proxy outlived its master";
    EXPECT_FALSE(fs::exists(out)) << vt::read_file(out);

    // ---- run 2 ----
    auto second = program(second_probe);
    ASSERT_TRUE(second) << second.error().message();
    ASSERT_TRUE(window_run::wait_for_blueprint(store, "seen", *second, 300s)) << logs();

    // While the window is open: every row and table is back, and the front proxy on port 80
    // serves the site.
    const store::Site back = store.get_site(made.id).value().value();
    EXPECT_EQ(back.db_engine, "mariadb");
    EXPECT_EQ(back.db_version, "11.8.8");
    EXPECT_EQ(site_run::site_sql(**state, back, "SELECT COUNT(*) FROM kept;"), "20000\n");
    EXPECT_EQ(site_run::site_sql(**state, back, tables_query), tables);
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_FALSE(fs::exists(ops::intent_path(site_dir)));
    for (auto pid : orphans) EXPECT_FALSE(platform::process_exists(pid)) << pid;
    platform::SpawnOptions curl;
    curl.program = "curl";
    curl.args = {"-s", "-m", "30", "-o", "/dev/null", "-w", "%{http_code}",
                 "-H", "Host: " + made.domain, "http://127.0.0.1/"};
    auto page = platform::run(curl, 60s);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->stdout_bytes, "200") << logs();

    ASSERT_TRUE(store.insert_blueprint("release", "", "", "[]", "{}"));
    auto status = second->wait_until(std::chrono::steady_clock::now() + 120s);
    if (!status) second->signal_group(SIGKILL);
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_EQ(status->code, 0);

    const Json seen = Json::parse(vt::read_file(out));
    SCOPED_TRACE(seen.dump(2));
    EXPECT_FALSE(seen.contains("fault"));
    const std::string undone =
        "the move of the database to mariadb 11.4.8 was cut short, so the site was put back on "
        "mariadb 11.8.8 with its data as it was before the move";
    // The page's own list took the note, once, and showed it; later lists are quiet.
    EXPECT_EQ(seen["rows"], 1);
    EXPECT_NE(seen["toasts"].dump().find("kept-rows: " + undone), std::string::npos);
    EXPECT_EQ(seen["listed"],
              (Json{{"status", "stopped"}, {"db", "mariadb 11.8.8"}, {"warnings", Json::array()}}));
    EXPECT_EQ(seen["started"],
              (Json{{"status", "running"}, {"db", "mariadb 11.8.8"}, {"warnings", Json::array()}}));
    EXPECT_EQ(seen["again"]["warnings"], Json::array());
    if (HasFailure()) ADD_FAILURE() << logs();

    // The close sequence stopped the site's servers and the front proxy with the window.
    EXPECT_EQ(e2e::processes_mentioning(site_dir.string()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(instance_lock_path(paths.data_dir)));
}

}  // namespace
