// The start-up clean-up reports through the log only: the number of reset statuses, a front
// proxy that was ended, and a store that could not be read. This program installs the
// process-wide log, so it holds these cases alone.

#include <fmt/format.h>
#include <sqlite3.h>

#include "app_fixture.hpp"
#include "vornek/app/state/lifecycle.hpp"
#include "vornek/core/logging.hpp"
#include "vornek/supervisor/platform.hpp"

using namespace vornek;
using namespace vornek::app;
namespace platform = vornek::supervisor::platform;
namespace vt = vornek::testing;

namespace {

std::string read_logs(const std::filesystem::path& dir) {
    std::string text;
    for (const auto& f : std::filesystem::directory_iterator(dir)) text += vt::read_file(f.path());
    return text;
}

TEST(AppLeftoversLog, EventsOfTheStartUpCleanUp) {
    vt::TempDir logs;
    auto guard = log::init_logging(logs.path(), log::SinkOptions{});
    ASSERT_TRUE(guard);
    test::Engine engine;
    auto& state = *engine.state;

    reap_leftovers(state);  // nothing to do: nothing logged

    auto a = engine.add_site("alpha");
    auto b = engine.add_site("beta");
    ASSERT_TRUE(state.store.set_site_status(a.id, store::SiteStatus::Running));
    ASSERT_TRUE(state.store.set_site_status(b.id, store::SiteStatus::Starting));
    std::filesystem::create_directories(state.router.bin().parent_path());
    std::filesystem::copy_file("/usr/bin/sleep", state.router.bin());
    platform::SpawnOptions o;
    o.program = state.router.bin();
    o.args = {"30"};
    auto proxy = platform::spawn(o);
    ASSERT_TRUE(proxy);
    const auto pid = static_cast<std::uint32_t>(proxy->pid());
    vt::write_file(state.router.prefix() / "logs" / "nginx.pid",
                   platform::pid_file_contents(pid, state.router.bin()));
    reap_leftovers(state);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(state.paths.db_file().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE sites RENAME TO sites_gone", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    reap_leftovers(state);

    *guard = log::LogGuard();  // flushes the writer
    const auto text = read_logs(logs.path());
    EXPECT_NE(text.find("INFO vornek_app: reset stale running status at start-up sites=2"),
              std::string::npos)
        << text;
    EXPECT_NE(
        text.find(fmt::format(
            "INFO vornek_app: reaping a front proxy left over from an earlier run pid={}", pid)),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("WARN vornek_app: could not read sites at start-up: sqlite error: "),
              std::string::npos)
        << text;
    // One reset line only: the first clean-up had nothing to reset.
    EXPECT_EQ(text.find("reset stale running status"), text.rfind("reset stale running status"))
        << text;
}

}  // namespace
