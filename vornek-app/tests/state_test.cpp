// The engine state on a fresh and on an existing profile, the single-instance lock judged from
// every kind of file it may find (and raced by several processes), and the start-up clean-up.

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app_fixture.hpp"
#include "vornek/app/state/instance_lock.hpp"
#include "vornek/app/state/lifecycle.hpp"
#include "vornek/supervisor/platform.hpp"

using namespace vornek;
using namespace vornek::app;
namespace platform = vornek::supervisor::platform;
namespace vt = vornek::testing;

namespace {

// Starts a process for a test to judge, with its output discarded. The default argument suits
// sleep, which then runs for 30 seconds. A failed spawn throws, which ends the test as a failure,
// so callers get a started child.
platform::Child start_program(const std::filesystem::path& program,
                              std::vector<std::string> args = {"30"}) {
    platform::SpawnOptions o;
    o.program = program;
    o.args = std::move(args);
    o.stdout_mode = platform::OutputMode::Null;
    o.stderr_mode = platform::OutputMode::Null;
    auto child = platform::spawn(o);
    if (!child) throw std::runtime_error(child.error().message());
    return std::move(*child);
}

// Gives a pid whose process has ended. The wait matters: a child that has exited but is not yet
// collected still occupies its pid and would look present.
std::uint32_t dead_pid() {
    auto child = start_program("true", {});
    auto pid = static_cast<std::uint32_t>(child.pid());
    (void)child.wait();
    return pid;
}

// Writes a pid file's text: pid, start time, program and, if given, the boot it belongs to, one a
// line. For example, record(42, 7) gives "42\n7\n\n".
std::string record(std::uint32_t pid, std::optional<std::uint64_t> start, std::string program = "",
                   std::optional<std::string> boot = std::nullopt) {
    // A missing start time leaves its line empty instead of dropping it, so the program stays on
    // the third line.
    auto text = fmt::format("{}\n{}\n{}\n", pid, start ? std::to_string(*start) : "", program);
    if (boot) text += *boot + "\n";
    return text;
}

// The same profile folder serves the whole test: the first opening fills it, and each case then
// replaces the settings file and opens it again.
TEST(AppEngine, FirstStartBuildsTheProfileAndLaterStartsKeepTheSettings) {
    vt::TempDir dir;
    auto paths = test::paths_under(dir.path());
    auto first = open_engine_at(paths);
    ASSERT_TRUE(first) << first.error().message;
    for (auto p : {paths.config_file(), paths.db_file(), paths.ca_dir() / "rootCA.pem",
                   paths.ca_dir() / "rootCA-key.pem", paths.router_dir(), paths.logs_dir()}) {
        EXPECT_TRUE(std::filesystem::exists(p)) << p;
    }
    // The program's path is built from the version in the settings, so the default shows up as a
    // folder name.
    EXPECT_EQ((*first)->router.bin(), paths.data_dir / "runtimes" / "nginx" / "1.30.4" / "nginx");
    EXPECT_FALSE((*first)->progress.installed());
    // Lets go of the first engine, so that the openings below act as later starts on the same
    // profile.
    first->reset();

    // An empty nginx is what marks a case that must fail to open. When error_starts is empty as
    // well, the failure is expected but its message is not compared.
    struct Case {
        std::string what;
        std::string config;
        std::string error_starts;  // empty: opens
        std::string nginx;
    };
    // The version becomes one folder below runtimes/nginx, so "../x", which would lead out of it,
    // has to be refused. The trailing remark in the first case would be lost if the settings were
    // ever written back.
    const std::vector<Case> cases = {
        {"another nginx version", "default_nginx = \"1.29.0\"\n# mine\n", "", "1.29.0"},
        {"a file that does not parse", "default_nginx = \n", "config parse error: ", ""},
        {"a version that is not one folder name", "default_nginx = \"../x\"\n", "", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        vt::write_file(paths.config_file(), tc.config);
        auto opened = open_engine_at(paths);
        // Compared before the outcome is looked at, so it covers refused settings as well as
        // accepted ones.
        EXPECT_EQ(vt::read_file(paths.config_file()), tc.config);  // never rewritten
        if (!tc.nginx.empty()) {
            ASSERT_TRUE(opened) << opened.error().message;
            EXPECT_EQ((*opened)->router.bin().parent_path().filename(), tc.nginx);
        } else {
            ASSERT_FALSE(opened);
            if (!tc.error_starts.empty()) {
                EXPECT_TRUE(opened.error().message.starts_with(tc.error_starts))
                    << opened.error().message;
            }
        }
    }
}

// A recorded owner counts as running when its pid exists and the recorded start time matches,
// whatever its program. Without a start time the program's name decides. Each row writes one file,
// tries to take the lock, and checks either the new record or the refusal.
TEST(AppInstanceLock, TableOfLockContents) {
    vt::TempDir dir;
    const auto own = static_cast<std::uint32_t>(::getpid());
    const auto own_start = platform::process_start_time(own);
    ASSERT_TRUE(own_start);
    // These processes must still be running when their rows are reached, so both are started
    // before the table and kept until the end.
    auto sleeper = start_program("sleep");
    const auto sleep_pid = static_cast<std::uint32_t>(sleeper.pid());
    // A program whose file name begins with "Vornek" counts as an instance when no start time
    // was recorded.
    std::filesystem::copy_file("/usr/bin/sleep", dir / "Vornek-renamed");
    auto renamed = start_program(dir / "Vornek-renamed");
    const auto renamed_pid = static_cast<std::uint32_t>(renamed.pid());
    std::error_code ec;
    const auto own_exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();

    struct Case {
        std::string what;
        std::string contents;
        bool taken;               // the start takes the lock over
        std::uint32_t owner = 0;  // AlreadyRunning: the pid named
    };
    // A start time one off stands for a pid that was given to another process since. A match from
    // another boot proves nothing, as both numbers start afresh. Our own pid with the right time
    // is refused like another owner's. The pid 4294967295 fits 32 unsigned bits but is -1 as a
    // pid_t, which kill takes to mean many processes, so it must not pass for a live one.
    const std::vector<Case> cases = {
        {"a dead pid", record(dead_pid(), 5), true},
        {"our pid with a wrong start time", record(own, *own_start + 1), true},
        {"our pid and start time", record(own, *own_start, own_exe), false, own},
        {"our pid and start time from another boot", record(own, *own_start, own_exe, "other-boot"),
         true},
        {"a sleep, pid only", record(sleep_pid, std::nullopt), true},
        {"a sleep with its start time", record(sleep_pid, platform::process_start_time(sleep_pid)),
         false, sleep_pid},
        {"a renamed program beginning with vornek", record(renamed_pid, std::nullopt), false,
         renamed_pid},
        {"an empty file", "", true},
        {"a garbled file", "pid=abc\n\x01\x02", true},
        {"init", record(1, std::nullopt), true},
        {"a pid past every pid_max", record(4294967295u, std::nullopt), true},
        {"a sign and blanks", fmt::format(" +{} \r\n{}\r\n", own, *own_start), false, own},
    };
    const auto data = dir / "data";
    const auto lock_path = instance_lock_path(data);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // Written afresh for each row, since a row that takes the lock ends by deleting the file.
        vt::write_file(lock_path, tc.contents);
        auto lock = acquire_instance_lock(data);
        if (tc.taken) {
            ASSERT_TRUE(lock) << lock.error().message();
            // The file is parsed again to show that the stale record was replaced by this
            // process's pid and start time.
            auto now = platform::parse_pid_file(vt::read_file(lock_path));
            ASSERT_TRUE(now);
            EXPECT_EQ(now->pid, own);
            EXPECT_EQ(now->start_time, own_start);
            EXPECT_TRUE(read_instance_lock(lock_path).alive);
            // Release deletes the file here because it still names this process.
            release_instance_lock(*lock);
            EXPECT_FALSE(std::filesystem::exists(lock_path));
        } else {
            ASSERT_FALSE(lock);
            EXPECT_EQ(lock.error().kind, InstanceLockError::Kind::AlreadyRunning);
            EXPECT_EQ(lock.error().pid, tc.owner);
            // The message takes the program from the running process: the sleep rows record none,
            // yet their path must appear.
            auto program = platform::process_image_path(tc.owner);
            ASSERT_TRUE(program);
            EXPECT_EQ(lock.error().message(),
                      fmt::format("Vornek is already running (pid {}, {}) and owns the sites. "
                                  "Close it and try again.",
                                  tc.owner, *program));
            EXPECT_EQ(vt::read_file(lock_path), tc.contents);  // a live owner's file is untouched
        }
    }
    // With no program known, the message names the pid alone, without the comma and path.
    EXPECT_EQ((InstanceLockError{InstanceLockError::Kind::AlreadyRunning, {}, 42, std::nullopt})
                  .message(),
              "Vornek is already running (pid 42) and owns the sites. Close it and try again.");
}

// Release looks at who the file names before deleting it, so a lock that has passed to another
// process survives a late release by its former holder.
TEST(AppInstanceLock, ReleaseLeavesAnotherOwnersFileAndAMissingRunFolderIsAnIoError) {
    vt::TempDir dir;
    auto lock = acquire_instance_lock(dir / "data");
    ASSERT_TRUE(lock);
    auto sleeper = start_program("sleep");
    const auto pid = static_cast<std::uint32_t>(sleeper.pid());
    const auto foreign = record(pid, platform::process_start_time(pid));
    // Puts a live process's record in place of ours while the lock object still believes it holds
    // the file.
    vt::write_file(lock->path, foreign);
    release_instance_lock(*lock);
    EXPECT_EQ(vt::read_file(lock->path), foreign);
    std::filesystem::remove(lock->path);
    release_instance_lock(*lock);  // nothing there: nothing happens

    // A plain file stands where the data folder should be, so no lock can be created beneath it.
    // That must be told apart from a running owner.
    vt::write_file(dir / "file", "x");
    auto blocked = acquire_instance_lock(dir / "file");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, InstanceLockError::Kind::Io);
    EXPECT_TRUE(blocked.error().message().starts_with("could not take the instance lock: "))
        << blocked.error().message();
}

// Separate processes are needed because the lock names a pid, which threads would share. The
// record they find is stale, so all eight may try to replace it, and exactly one must succeed.
TEST(AppInstanceLock, ProcessesRacingOnAStaleFileEndWithOneOwner) {
    vt::TempDir dir;
    const auto data = dir / "data";
    const auto lock_path = instance_lock_path(data);
    constexpr int kRacers = 8;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        vt::write_file(lock_path, record(dead_pid(), 7));
        // Closing go starts the racers, results carries one byte from each, and hold keeps them
        // alive. A winner that left early would leave a dead pid, which a slower racer would
        // rightly take over, giving two winners.
        int go[2], hold[2], results[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(hold), 0);
        ASSERT_EQ(::pipe(results), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kRacers; ++i) {
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            // The child first closes its own copies of the write ends, since a read sees the end
            // of a pipe only once no writer is left. It leaves through _exit so that it never runs
            // the rest of the test program.
            if (child == 0) {
                ::close(go[1]);
                ::close(hold[1]);
                char c;
                (void)::read(go[0], &c, 1);  // all start together when the pipe closes
                auto lock = acquire_instance_lock(data);
                // W is a lock taken, L a refusal naming a running owner and E another error. An E
                // adds to neither count, so it fails the round.
                char verdict =
                    lock ? 'W'
                         : (lock.error().kind == InstanceLockError::Kind::AlreadyRunning ? 'L'
                                                                                         : 'E');
                (void)::write(results[1], &verdict, 1);
                // Winners stay alive until every racer has judged the file.
                (void)::read(hold[0], &c, 1);
                ::_exit(0);
            }
            children.push_back(child);
        }
        ::close(go[0]);
        ::close(results[1]);
        ::close(go[1]);
        std::string verdicts;
        char c;
        while (verdicts.size() < kRacers && ::read(results[0], &c, 1) == 1) verdicts += c;
        ::close(results[0]);
        // Read while the racers are still held, so the file names a process that is alive.
        auto owner = platform::parse_pid_file(vt::read_file(lock_path));
        ::close(hold[0]);
        ::close(hold[1]);
        for (pid_t child : children) ::waitpid(child, nullptr, 0);
        EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), 'W'), 1) << verdicts;
        EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), 'L'), kRacers - 1) << verdicts;
        ASSERT_TRUE(owner);
        // Which racer wins is left to chance, so the owner need only be one of the children.
        EXPECT_NE(std::find(children.begin(), children.end(), static_cast<pid_t>(owner->pid)),
                  children.end());
    }
}

// One site is marked running and one failed, and both must end as stopped. The front proxy's pid
// file is then tried with unusable texts and with pids of other programs: the file goes each time,
// but a process is ended only when both its program and its start time match.
TEST(AppLeftovers, StaleStatusesAndFrontProxyPidFiles) {
    test::Engine engine;
    auto& state = *engine.state;
    auto a = engine.add_site("alpha");
    auto b = engine.add_site("beta");
    engine.add_site("gamma");
    ASSERT_TRUE(state.store.set_site_status(a.id, store::SiteStatus::Running));
    ASSERT_TRUE(state.store.set_site_status(b.id, store::SiteStatus::Error));
    // A service pid file naming a process that is gone is removed.
    auto php_pid = *state.paths.site_dir("alpha") / "run" / "php.pid";
    vt::write_file(php_pid, record(dead_pid(), 1));

    // A live process that is not the front proxy. It must outlast every pass, even the one whose
    // record gives its true start time.
    auto sleeper = start_program("sleep");
    const auto live = static_cast<std::uint32_t>(sleeper.pid());
    const auto pid_file = state.router.prefix() / "logs" / "nginx.pid";
    // 4294967296 is 2^32, one more than a 32-bit pid can hold.
    const std::vector<std::string> contents = {
        "+1234",
        "abc",
        "-5",
        "",
        "4294967296",
        "0",
        "1",
        std::to_string(live),
        record(live, platform::process_start_time(live), "/usr/bin/sleep"),
    };
    bool first = true;
    for (const auto& text : contents) {
        SCOPED_TRACE(text);
        vt::write_file(pid_file, text);
        auto report = reap_leftovers(state);
        EXPECT_TRUE(report.sites_read);
        EXPECT_FALSE(report.front_proxy_ended);
        EXPECT_FALSE(std::filesystem::exists(pid_file));
        EXPECT_TRUE(platform::process_exists(live));
        // The first pass resets alpha and beta, which makes two; later passes find nothing left to
        // reset.
        EXPECT_EQ(report.statuses_reset, first ? 2 : 0);
        first = false;
    }
    EXPECT_FALSE(std::filesystem::exists(php_pid));
    auto sites = state.store.list_sites();
    ASSERT_TRUE(sites);
    for (const auto& s : *sites) EXPECT_EQ(s.status, store::SiteStatus::Stopped) << s.name;

    // A process that runs the front proxy's own program, started when recorded, is ended.
    std::filesystem::create_directories(state.router.bin().parent_path());
    // A copy of sleep at the router's own path gives a process that passes for the front proxy
    // without nginx being installed.
    std::filesystem::copy_file("/usr/bin/sleep", state.router.bin());
    auto proxy = start_program(state.router.bin());
    const auto proxy_pid = static_cast<std::uint32_t>(proxy.pid());
    vt::write_file(pid_file, record(proxy_pid, platform::process_start_time(proxy_pid),
                                    state.router.bin().string()));
    EXPECT_TRUE(reap_leftovers(state).front_proxy_ended);
    // Waiting collects the child, which would otherwise keep its pid after ending. The limit of 5
    // seconds is well below the 30 it would sleep by itself, so success means it was stopped.
    EXPECT_TRUE(
        proxy.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5)).has_value());
    EXPECT_FALSE(std::filesystem::exists(pid_file));
    // The same program with another start time is a reused pid: left alone.
    auto proxy2 = start_program(state.router.bin());
    const auto proxy2_pid = static_cast<std::uint32_t>(proxy2.pid());
    vt::write_file(pid_file, record(proxy2_pid, *platform::process_start_time(proxy2_pid) + 1));
    EXPECT_FALSE(reap_leftovers(state).front_proxy_ended);
    EXPECT_TRUE(platform::process_exists(proxy2_pid));
}

// Without the list of sites the clean-up must change nothing. The text "abc" is one that the
// previous test sees deleted when the store can be read, so its survival shows that the pass
// stopped early.
TEST(AppLeftovers, AnUnreadableStoreTouchesNeitherThePidFileNorAnyStatus) {
    test::Engine engine;
    auto& state = *engine.state;
    const auto pid_file = state.router.prefix() / "logs" / "nginx.pid";
    vt::write_file(pid_file, "abc");
    // Another connection takes the sites table away, as a damaged database would.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(state.paths.db_file().c_str(), &db), SQLITE_OK);
    // Renaming the table makes the engine's own queries on sites fail while the database file
    // itself stays valid.
    ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE sites RENAME TO sites_gone", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    auto report = reap_leftovers(state);
    EXPECT_FALSE(report.sites_read);
    EXPECT_EQ(vt::read_file(pid_file), "abc");
}

// Three services run under the supervisor with no front proxy started. Closing must still end each
// process, forget its job and remove its pid file.
TEST(AppClose, EveryServiceStopsWhenNoFrontProxyRuns) {
    test::Engine engine;
    auto& state = *engine.state;
    std::vector<std::filesystem::path> pid_files;
    for (const char* site : {"alpha", "beta", "gamma"}) {
        supervisor::ServiceSpec spec;
        spec.name = fmt::format("site:{}/php-cgi", site);
        spec.program = "/bin/sh";
        // The printed line meets the readiness check below. The exec lets sleep take over the
        // shell's pid, so the supervised process is the one that lasts, and 600 seconds rules out
        // its ending by itself.
        spec.args = {"-c", "echo up; exec sleep 600"};
        spec.working_dir = engine.dir.path();
        spec.pid_file = *state.paths.site_dir(site) / "run" / "php.pid";
        spec.readiness = supervisor::readiness::LogLine{"up", std::chrono::milliseconds(5000)};
        spec.stop_grace = std::chrono::milliseconds(500);
        ASSERT_TRUE(state.supervisor.start(spec)) << site;
        pid_files.push_back(*spec.pid_file);
    }
    // Collected before closing, because the supervisor has no jobs left to ask about afterwards.
    std::vector<std::uint32_t> pids;
    for (const auto& name : state.supervisor.job_names())
        pids.push_back(*state.supervisor.pid_of(name));
    ASSERT_EQ(pids.size(), 3u);
    stop_all_on_close(state);
    EXPECT_TRUE(state.supervisor.job_names().empty());
    for (auto pid : pids) EXPECT_FALSE(platform::process_exists(pid)) << pid;
    for (const auto& f : pid_files) EXPECT_FALSE(std::filesystem::exists(f)) << f;
}

}  // namespace
