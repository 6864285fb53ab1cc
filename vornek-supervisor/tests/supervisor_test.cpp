/*
 * Drives a Supervisor with real shell, PHP and sleep processes and checks what can be seen from
 * outside: events, job names, pid files and the members of process groups. Tests usually subscribe
 * before start, because the expected events are those of the whole start, and then collect them
 * with drain. Most services run a leader plus a background member, so that ending only the leader
 * would be noticed. The Reap fixture starts such trees outside any supervisor and describes them
 * in pid files, which is how a later run finds what an earlier one left behind.
 */
#include "vornek/supervisor/supervisor.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "vornek/supervisor/platform.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace vornek::supervisor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = SupervisorEvent::Kind;

// Binding to port 0 lets the kernel choose an unused port. The socket is closed before the number
// is returned, so the service under test can bind it; tests that start no listener use it as a
// port where connections are refused.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The spec has no readiness rule and no pid file, so start does not wait unless a test adds one.
// The working folder is the shared temporary folder; tests whose scripts write files set a folder
// of their own.
ServiceSpec sh_spec(std::string name, std::string script) {
    ServiceSpec spec;
    spec.name = std::move(name);
    spec.program = "/bin/sh";
    spec.args = {"-c", std::move(script)};
    spec.working_dir = std::filesystem::temp_directory_path();
    return spec;
}

readiness::Tcp tcp(std::uint16_t port, std::chrono::milliseconds timeout) {
    return readiness::Tcp{timeout, SocketAddr{"127.0.0.1", port}};
}

// Polls every 10 ms and asks once more after the deadline, so a condition that came true during
// the last sleep still counts.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds patience = 3s) {
    auto until = Clock::now() + patience;
    while (Clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// A service leads its own group, so callers pass the leader's pid as the group id, even after the
// leader itself has ended.
bool group_gone(std::uint32_t pgid) {
    return wait_for([&] { return platform::group_members(pgid).empty(); });
}

// The deadline is renewed for every event, so this returns after a pause of that length and not
// after a fixed total time. An event that follows a longer pause is left for the next call.
std::vector<SupervisorEvent> drain(Subscription& sub, std::chrono::milliseconds quiet = 50ms) {
    std::vector<SupervisorEvent> events;
    while (auto received = sub.next(Clock::now() + quiet).event) events.push_back(*received);
    return events;
}

// Output lines may arrive at any point between the other events, so they are left out to give a
// sequence that can be compared exactly.
std::vector<Kind> kinds_except_output(const std::vector<SupervisorEvent>& events) {
    std::vector<Kind> kinds;
    for (const auto& e : events) {
        if (e.kind != Kind::Stdout && e.kind != Kind::Stderr) kinds.push_back(e.kind);
    }
    return kinds;
}

// A sleep tree: the leader and one background member, both in the leader's group.
constexpr const char* kSleepTree = "sleep 600 & exec sleep 600";

TEST(LineSplitter, SplitsAtLineFeedsAndKeepsTheLastLine) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    // In the third row the CR ends one chunk and its LF starts the next, so the CR has to be held
    // back until it is known to belong to a line ending. A CR inside a line stays. A byte that is
    // not valid UTF-8 becomes U+FFFD, written here as EF BF BD.
    const std::vector<Case> cases = {
        {{"a\r\nb\n"}, {"a", "b"}},
        {{"x\ny"}, {"x", "y"}},
        {{"par", "tial\r", "\nnext"}, {"partial", "next"}},
        {{"\n\n"}, {"", ""}},
        {{"bad \xFF byte\n"}, {"bad \xEF\xBF\xBD byte"}},
        {{"inner\rcr\n"}, {"inner\rcr"}},
        // A cut at the bound never splits a character: it goes whole into the next piece,
        // also when its first bytes came in an earlier chunk.
        {{std::string(LineSplitter::kMaxLine - 1, 'a') + "\xC3\xA9\n"},
         {std::string(LineSplitter::kMaxLine - 1, 'a'), "\xC3\xA9"}},
        {{std::string(LineSplitter::kMaxLine - 2, 'a') + "\xF0\x9F", "\x98\x80\n"},
         {std::string(LineSplitter::kMaxLine - 2, 'a'), "\xF0\x9F\x98\x80"}},
        // Stray continuation bytes at the bound are no character: the cut stays where it is.
        {{std::string(LineSplitter::kMaxLine - 1, 'a') + "\x80\x80\n"},
         {std::string(LineSplitter::kMaxLine - 1, 'a') + "\xEF\xBF\xBD", "\xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) {
        // Each row needs a fresh splitter, since unfinished text is carried from one feed to the
        // next.
        LineSplitter split;
        std::vector<std::string> lines;
        for (const auto& chunk : c.chunks) {
            for (auto& line : split.feed(chunk)) lines.push_back(line);
        }
        // finish hands out text that had no line feed, such as "y" in "x\ny". After "\n\n" nothing
        // is left, so that row yields two empty lines and not three.
        if (auto last = split.finish()) lines.push_back(*last);
        EXPECT_EQ(lines, c.lines) << c.chunks.front().substr(0, 40);
    }
    // A line without end is cut at the bound instead of growing without limit.
    LineSplitter split;
    auto lines = split.feed(std::string(LineSplitter::kMaxLine * 2 + 10, 'z'));
    // Twice the bound plus 10 bytes gives two full pieces at once, and the remaining 10 bytes wait
    // for finish.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), LineSplitter::kMaxLine);
    EXPECT_EQ(split.finish()->size(), 10u);
}

TEST(Supervisor, OutputBecomesLineEventsOfEachStream) {
    Supervisor sup;
    // Subscribed before the start, so that the first lines of a program that ends within
    // milliseconds are not missed.
    auto sub = sup.subscribe();
    ASSERT_TRUE(sup.start(
        sh_spec("site:a/php-cgi", "echo a; printf 'b\\r\\nc' ; printf 'err\\r\\nlast' >&2")));
    std::vector<std::string> out, err;
    // The two streams have no fixed order between them, so their lines are collected separately.
    // "c" and "last" have no line feed and arrive only because the end of the stream releases
    // them.
    while (out.size() < 2 || err.size() < 2) {
        auto e = sub.next(Clock::now() + 5s).event;
        ASSERT_TRUE(e) << "output did not arrive";
        EXPECT_EQ(e->name, "site:a/php-cgi");
        if (e->kind == Kind::Stdout) out.push_back(e->line);
        if (e->kind == Kind::Stderr) err.push_back(e->line);
    }
    // The first loop stops at two lines of each stream, which can leave the third line of stdout
    // still to come.
    while (out.size() < 3) {
        auto e = sub.next(Clock::now() + 5s).event;
        ASSERT_TRUE(e);
        if (e->kind == Kind::Stdout) out.push_back(e->line);
    }
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(err, (std::vector<std::string>{"err", "last"}));
}

TEST(Supervisor, RingKeepsTheLastTwentyLines) {
    Supervisor sup;
    auto sub = sup.subscribe();
    ASSERT_TRUE(sup.start(
        sh_spec("site:a/nginx",
                "i=1; while [ $i -le 25 ]; do echo line$i; i=$((i+1)); done; exec sleep 600")));
    // Without a readiness rule start returns while the loop in the script may still be printing.
    // Seeing the last line as an event shows that the ring has received it too.
    while (true) {
        auto e = sub.next(Clock::now() + 5s).event;
        ASSERT_TRUE(e);
        if (e->kind == Kind::Stdout && e->line == "line25") break;
    }
    std::string expected;
    // Of 25 lines the ring drops the first five, leaving 6 to 25. They are joined as "line6;
    // line7; ...; line25" with no separator in front.
    for (int i = 6; i <= 25; ++i) expected += fmt::format("{}line{}", i == 6 ? "" : "; ", i);
    EXPECT_EQ(sup.recent_output("site:a/nginx"), expected);
}

TEST(Readiness, NoRuleIsReadyAtOnce) {
    Supervisor sup;
    auto sub = sup.subscribe();
    ASSERT_TRUE(sup.start(sh_spec("site:a/mailpit", "exec sleep 600")));
    EXPECT_EQ(kinds_except_output(drain(sub)), (std::vector{Kind::Started, Kind::Ready}));
    EXPECT_EQ(sup.job_names(), std::vector<std::string>{"site:a/mailpit"});
}

TEST(Readiness, PortThatOpensLaterIsFoundWithinOneRetry) {
    Supervisor sup;
    auto port = free_port();
    // The delay makes the first connection attempts fail. exec lets php take over the shell's pid,
    // so the supervisor watches and stops the server itself.
    auto spec = sh_spec("site:a/php-cgi", fmt::format("sleep 1; exec php -S 127.0.0.1:{}", port));
    spec.readiness = tcp(port, 15s);
    auto start = Clock::now();
    auto started = sup.start(spec);
    auto took = Clock::now() - start;
    ASSERT_TRUE(started) << started.error().message();
    // Being ready any earlier would mean that readiness was reported while nothing could have been
    // listening.
    EXPECT_GE(took, 1s);
    // php -S listens within a few tens of milliseconds; then one pause of 150 ms at most (with
    // room for a loaded machine).
    EXPECT_LT(took, 1800ms);
}

TEST(Readiness, FailuresStopTheProgramAndSayWhy) {
    struct Case {
        const char* what;
        std::string script;
        std::optional<Readiness> rule;
        SupervisorError::Kind kind;
        std::string message;
        std::chrono::milliseconds at_least, at_most;
    };
    // Nothing listens here, so the rows with a TCP rule can end only by the program's exit or by
    // the timeout.
    auto closed = free_port();
    // The exit message ends with the recent output joined by "; ", so two echoed lines appear as
    // "one; two" and a silent program leaves nothing after the colon. The lower bound of 400 ms
    // for a script that sleeps 0.5 s shows that the exit was waited for, with some room in the
    // timing.
    const std::vector<Case> cases = {
        {"exit before ready", "echo one; echo two; sleep 0.5; exit 1", tcp(closed, 10s),
         SupervisorError::Kind::ExitedImmediately,
         "service site:f/nginx exited immediately (code Some(1)): one; two", 400ms, 2s},
        {"exit at once without output", "exit 3", tcp(closed, 10s),
         SupervisorError::Kind::ExitedImmediately,
         "service site:f/nginx exited immediately (code Some(3)): ", 0ms, 2s},
        {"port never opens", "exec sleep 600", tcp(closed, 500ms),
         SupervisorError::Kind::ReadyTimeout,
         "service site:f/nginx timed out waiting for readiness", 500ms, 2s},
        {"pattern does not compile", "exec sleep 600", readiness::LogLine{"([", 5s},
         SupervisorError::Kind::Other,
         "the readiness pattern \"([\" is not a valid regular expression: Unexpected character "
         "within '[...]' in "
         "regular expression",
         0ms, 2s},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        Supervisor sup;
        auto sub = sup.subscribe();
        auto spec = sh_spec("site:f/nginx", c.script);
        spec.working_dir = dir.path();
        spec.pid_file = dir / "run" / "nginx.pid";
        spec.readiness = c.rule;
        auto start = Clock::now();
        auto result = sup.start(spec);
        auto took = Clock::now() - start;
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().kind, c.kind) << c.what;
        EXPECT_EQ(result.error().message(), c.message) << c.what;
        EXPECT_GE(took, c.at_least) << c.what;
        EXPECT_LE(took, c.at_most) << c.what;

        EXPECT_TRUE(sup.job_names().empty()) << c.what;
        // The pid file must not outlive a failed start, or a later start would look for a leftover
        // that does not exist.
        EXPECT_FALSE(std::filesystem::exists(*spec.pid_file)) << c.what;
        auto events = drain(sub);
        ASSERT_FALSE(events.empty());
        // The job is no longer listed, so its pid is taken from the first event, which is Started.
        EXPECT_TRUE(group_gone(events.front().pid)) << c.what;
        // A pattern that does not compile gives this sequence as well, so a program that was
        // already started must be stopped again before the error is returned.
        EXPECT_EQ(kinds_except_output(events),
                  (std::vector{Kind::Started, Kind::Exited, Kind::Failed}))
            << c.what;
        // Subscribers learn the same reason as the caller of start.
        EXPECT_EQ(events.back().message, result.error().message()) << c.what;
    }
}

TEST(Supervisor, ProgramThatCannotStartLeavesNoTrace) {
    testing::TempDir dir;
    Supervisor sup;
    auto sub = sup.subscribe();
    ServiceSpec spec;
    spec.name = "site:m/mariadb";
    // The path lies in a new, empty folder, so it cannot exist on any machine.
    spec.program = dir / "bin" / "mariadbd";
    spec.working_dir = dir.path();
    spec.pid_file = dir / "run" / "mariadb.pid";
    spec.readiness = tcp(free_port(), 30s);
    auto result = sup.start(spec);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, SupervisorError::Kind::Io);
    EXPECT_EQ(result.error().io.value(), ENOENT);
    // Unlike a program that fails after its start, one that never ran produces no Started and no
    // Failed event. The caller learns of it only from the returned error.
    EXPECT_TRUE(drain(sub).empty());
    EXPECT_FALSE(std::filesystem::exists(*spec.pid_file));
    EXPECT_TRUE(sup.job_names().empty());
}

TEST(Readiness, LogLineOfAnyJobMeetsTheRule) {
    Supervisor sup;
    auto spec = sh_spec("site:a/mailpit", "echo 'server listening on 1234'; exec sleep 600");
    // The pattern needs to match only part of a line: the text in front of "listening" does not
    // get in the way.
    spec.readiness = readiness::LogLine{"listening on [0-9]+", 5s};
    ASSERT_TRUE(sup.start(spec));

    // A line written by another job that starts at the same time also counts.
    auto other = std::thread([&] {
        // The pause lets the start in the main thread begin waiting first. Both calls then overlap
        // on the same supervisor, so start must not keep other starts out while it waits.
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(sup.start(sh_spec("site:b/nginx", "echo ready-for-b; exec sleep 600")));
    });
    // This program prints nothing itself, so only the line of site:b/nginx can satisfy its rule.
    auto waiting = sh_spec("site:b/php-cgi", "exec sleep 600");
    waiting.readiness = readiness::LogLine{"ready-for-b", 5s};
    auto result = sup.start(waiting);
    // Joined before the result is checked, because the thread uses sup and must be finished before
    // the test can return.
    other.join();
    EXPECT_TRUE(result) << result.error().message();
}

TEST(Readiness, TcpAndLogLineNeedsBoth) {
    Supervisor sup;
    auto port = free_port();
    // The line is printed at once and the port opens after 0.3 s, so a start that returned sooner
    // would have been satisfied by the line alone.
    auto spec = sh_spec("site:a/php-cgi",
                        fmt::format("echo booting; sleep 0.3; exec php -S 127.0.0.1:{}", port));
    spec.readiness = readiness::TcpAndLogLine{"booting", 5s, SocketAddr{"127.0.0.1", port}};
    auto start = Clock::now();
    ASSERT_TRUE(sup.start(spec));
    EXPECT_GE(Clock::now() - start, 300ms);

    auto silent_port = free_port();
    // The reverse case: the port opens but the line never comes, so the rule has to run into its
    // 500 ms limit.
    auto silent = sh_spec("site:b/php-cgi", fmt::format("exec php -S 127.0.0.1:{}", silent_port));
    silent.readiness =
        readiness::TcpAndLogLine{"never printed", 500ms, SocketAddr{"127.0.0.1", silent_port}};
    auto result = sup.start(silent);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, SupervisorError::Kind::ReadyTimeout);
}

TEST(Readiness, ForeignListenerOnThePortRefusesTheStart) {
    // Someone else listens on the port: a connection would succeed although our program (here
    // one that would only sleep) never listened.
    platform::UniqueFd foreign(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(foreign.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The backlog lets the kernel complete connections without any accept call, so a plain
    // connection test would succeed here.
    ASSERT_EQ(::listen(foreign.get(), 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(foreign.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    const auto port = ntohs(addr.sin_port);
    // Both rules with a TCP part are covered. The script prints "up", so the log line could not be
    // what fails the second rule.
    const std::vector<Readiness> rules = {tcp(port, 5s),
                                          readiness::TcpAndLogLine{"up", 5s, {"127.0.0.1", port}}};
    for (const auto& rule : rules) {
        testing::TempDir dir;
        Supervisor sup;
        auto sub = sup.subscribe();
        auto spec = sh_spec("site:f/nginx", "echo up; exec sleep 600");
        spec.pid_file = dir / "run" / "nginx.pid";
        spec.readiness = rule;
        auto result = sup.start(spec);
        // The index tells which rule failed: 0 to n in the order of the variant's alternatives, as
        // rules have no printable name.
        ASSERT_FALSE(result) << rule.index();
        EXPECT_EQ(result.error().kind, SupervisorError::Kind::PortInUse);
        EXPECT_EQ(
            result.error().message(),
            fmt::format(
                "service site:f/nginx cannot start: port 127.0.0.1:{} is already in use by another "
                "program; stop that program or give the site other ports",
                port));
        // Nothing was started.
        EXPECT_TRUE(sup.job_names().empty());
        EXPECT_FALSE(std::filesystem::exists(*spec.pid_file));
        // No events at all means that the port was checked before the program was launched.
        EXPECT_TRUE(drain(sub).empty());
    }
}

TEST(Readiness, UnixSocketIsReadyOnceItAcceptsConnections) {
    testing::TempDir dir;
    Supervisor sup;
    auto socket = dir / "run" / "php.sock";
    // php-cgi creates the socket file but not the folder around it.
    std::filesystem::create_directories(socket.parent_path());
    ServiceSpec spec;
    spec.name = "site:u/php-cgi";
    spec.program = "/usr/bin/php-cgi";
    spec.args = {"-b", socket.string()};
    spec.working_dir = dir.path();
    spec.readiness = readiness::UnixSocket{15s, socket};
    auto started = sup.start(spec);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_TRUE(std::filesystem::is_socket(socket));

    // A socket nobody serves never becomes ready.
    auto silent = sh_spec("site:u/mailpit", "exec sleep 600");
    // The folder exists and only the socket is missing, so the wait ends by its time limit and a
    // socket that does not exist yet is not treated as an error.
    silent.readiness = readiness::UnixSocket{500ms, dir / "run" / "nobody.sock"};
    auto result = sup.start(silent);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, SupervisorError::Kind::ReadyTimeout);
}

TEST(Stop, UnknownNameSucceedsWithoutEvent) {
    Supervisor sup;
    auto sub = sup.subscribe();
    // Stopping is a request for an end state, so a name that is not running already meets it.
    EXPECT_TRUE(sup.stop("site:nobody/nginx"));
    EXPECT_TRUE(drain(sub).empty());
}

TEST(Stop, EndsTheWholeTreeRemovesThePidFileAndReportsTheCode) {
    testing::TempDir dir;
    Supervisor sup;
    auto spec = sh_spec("site:s/nginx", kSleepTree);
    spec.pid_file = dir / "run" / "nginx.pid";
    ASSERT_TRUE(sup.start(spec));
    auto pid = sup.pid_of("site:s/nginx");
    ASSERT_TRUE(pid);
    // The pid file is already in place when start returns and carries what a later run needs to
    // recognise the process.
    auto record = platform::parse_pid_file(testing::read_file(*spec.pid_file));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, *pid);
    EXPECT_EQ(record->start_time, platform::process_start_time(*pid));
    // The shell has replaced itself with sleep by exec, yet the record names the program of the
    // spec. The start time does not change with exec, so it still identifies the process.
    EXPECT_EQ(record->program, "/bin/sh");
    // Stopping before the background sleep exists would not test the end of a whole tree.
    ASSERT_TRUE(wait_for([&] { return platform::group_members(*pid).size() == 2; }));

    // Subscribed only now, so the events of the start are not seen and exactly one Exited is
    // expected.
    auto sub = sup.subscribe();
    ASSERT_TRUE(sup.stop("site:s/nginx"));
    // Checked without waiting: stop must not return before the whole group is gone.
    EXPECT_TRUE(platform::group_members(*pid).empty());
    EXPECT_FALSE(std::filesystem::exists(*spec.pid_file));
    auto events = drain(sub);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::Exited);
    // 128 + 15 = 143, the shell's way of reporting an end by SIGTERM.
    EXPECT_EQ(events[0].code, 128 + SIGTERM);

    // A program that already ended by itself is stopped just the same, with its own code.
    ASSERT_TRUE(sup.start(sh_spec("site:s/mailpit", "exit 5")));
    // Leaves time for the program to exit by itself, so that its own code 5 is reported and not
    // that of a signal.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(sup.stop("site:s/mailpit"));
    events = drain(sub);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, Kind::Exited);
    EXPECT_EQ(events.back().code, 5);
}

TEST(Stop, DescendantThatLeftTheGroupAndWritesForEverDoesNotHoldTheStop) {
    testing::TempDir dir;
    Supervisor sup;
    // The escaped writer records its pid so it can be cleaned up whatever happens.
    auto spec =
        sh_spec("site:e/php-cgi", "setsid sh -c 'echo $$ > escaped; exec yes' & exec sleep 600");
    // The script writes its "escaped" file to the current folder, so it needs one that belongs to
    // this test alone.
    spec.working_dir = dir.path();
    ASSERT_TRUE(sup.start(spec));
    std::optional<std::uint32_t> escaped;
    ASSERT_TRUE(wait_for([&] {
        // The shell creates the file before echo fills it. An empty file parses to no pid, and the
        // wait simply goes on.
        if (std::filesystem::exists(dir / "escaped"))
            escaped = platform::parse_pid(testing::read_file(dir / "escaped"));
        return escaped.has_value();
    }));
    // setsid gave the writer a session and group of its own, so signals to the job's group miss it
    // while it still holds the output pipe open.
    ASSERT_NE(platform::process_session(*escaped), sup.pid_of("site:e/php-cgi"))
        << "the writer did not leave";
    // Run in another thread so that the test can regain control and end the writer even if the
    // stop hangs.
    auto stopping = std::async(std::launch::async, [&] { return sup.stop("site:e/php-cgi"); });
    bool returned = stopping.wait_for(20s) == std::future_status::ready;
    platform::terminate_pid(*escaped);  // also lets a hanging stop return
    EXPECT_TRUE(returned) << "the stop waited for a writer outside the job's group";
    // get blocks until stop has returned, so it has to come after the writer has been ended.
    EXPECT_TRUE(stopping.get());
    EXPECT_TRUE(sup.job_names().empty());
}

TEST(Stop, DuplicateNameEndsTheOldTree) {
    Supervisor sup;
    ASSERT_TRUE(sup.start(sh_spec("site:d/nginx", kSleepTree)));
    auto old_pid = *sup.pid_of("site:d/nginx");
    // Starting under a name that is taken replaces the old job instead of failing, and the old
    // tree must not live on without an owner.
    ASSERT_TRUE(sup.start(sh_spec("site:d/nginx", kSleepTree)));
    auto new_pid = *sup.pid_of("site:d/nginx");
    EXPECT_NE(old_pid, new_pid);
    EXPECT_TRUE(group_gone(old_pid));
    EXPECT_TRUE(platform::process_exists(new_pid));
    EXPECT_EQ(sup.job_names().size(), 1u);
}

TEST(Stop, StopAllAndTheSupervisorsDropEndEveryTree) {
    std::vector<std::uint32_t> pids;
    {
        Supervisor sup;
        for (auto name : {"site:x/nginx", "site:x/php-cgi", "site:x/mariadb"}) {
            ASSERT_TRUE(sup.start(sh_spec(name, kSleepTree)));
            pids.push_back(*sup.pid_of(name));
        }
        sup.stop_all();
        EXPECT_TRUE(sup.job_names().empty());
        // No waiting here: stop_all promises that every group is already empty when it returns.
        for (auto pid : pids) EXPECT_TRUE(platform::group_members(pid).empty());

        // The pids collected so far are done with; from here on the list holds only the tree that
        // the supervisor's destructor has to end.
        pids.clear();
        ASSERT_TRUE(sup.start(sh_spec("site:y/nginx", kSleepTree)));
        pids.push_back(*sup.pid_of("site:y/nginx"));
    }
    // Runs after the block has destroyed the supervisor without any explicit stop.
    for (auto pid : pids) EXPECT_TRUE(group_gone(pid));
}

TEST(Stop, PhpCgiWithFourChildrenLeavesNothingBehind) {
    testing::TempDir dir;
    Supervisor sup;
    auto port = free_port();
    ServiceSpec spec;
    spec.name = "site:p/php-cgi";
    spec.program = "/usr/bin/php-cgi";  // a chain of links on Debian
    spec.args = {"-b", fmt::format("127.0.0.1:{}", port)};
    spec.working_dir = dir.path();
    // With PHP_FCGI_CHILDREN set to 4, php-cgi becomes a master that forks four workers, which
    // makes five processes in the group.
    spec.env = {{"PHP_FCGI_CHILDREN", "4"}, {"PHP_FCGI_MAX_REQUESTS", "0"}};
    spec.pid_file = dir / "run" / "php.pid";
    spec.readiness = tcp(port, 15s);
    auto started = sup.start(spec);
    ASSERT_TRUE(started) << started.error().message();
    auto pid = *sup.pid_of("site:p/php-cgi");
    // The port can accept connections before all the workers have been forked, so readiness alone
    // does not mean that the tree is complete.
    ASSERT_TRUE(wait_for([&] { return platform::group_members(pid).size() == 5; }))
        << platform::group_members(pid).size() << " processes in the group";
    ASSERT_TRUE(sup.stop("site:p/php-cgi"));
    EXPECT_TRUE(platform::group_members(pid).empty());
    EXPECT_FALSE(std::filesystem::exists(*spec.pid_file));
}

TEST(Stop, ProgramRunningAsAnotherUserIsStopped) {
    // Sites are served by an ordinary user; the folders must be reachable by that user.
    testing::TempDir dir;
    // Temporary folders are usually closed to other users, and the program could then neither
    // enter its working folder nor serve it.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    Supervisor sup;
    auto port = free_port();
    ServiceSpec spec;
    spec.name = "site:u/php-cgi";
    spec.program = "/usr/bin/php";
    spec.args = {"-S", fmt::format("127.0.0.1:{}", port), "-t", dir.path().string()};
    // Without root rights the user cannot be changed, and the test then runs the program as the
    // current user.
    if (::geteuid() == 0) {
        // Run as root: the program drops to nobody, so the stop signals another user's group.
        spec.args.insert(spec.args.begin(),
                         {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/php"});
        // The real program has moved to the arguments, right after setpriv's options. setpriv
        // changes the user and then executes php in the same process, so the pid and group the
        // supervisor knows stay valid.
        spec.program = "/usr/bin/setpriv";
    }
    spec.working_dir = dir.path();
    spec.pid_file = dir / "run" / "php.pid";
    spec.readiness = tcp(port, 15s);
    auto started = sup.start(spec);
    ASSERT_TRUE(started) << started.error().message();
    auto pid = *sup.pid_of("site:u/php-cgi");
    ASSERT_TRUE(sup.stop("site:u/php-cgi"));
    EXPECT_TRUE(platform::group_members(pid).empty());
}

TEST(Readiness, AConnectionToItselfIsRecognised) {
    // Linux lets a socket bound to 127.0.0.1:P connect to 127.0.0.1:P (simultaneous open).
    auto loopback = [](std::uint16_t port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        return addr;
    };
    auto bound = [&](std::uint16_t port) {
        platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        auto addr = loopback(port);
        // An EXPECT and not an ASSERT, because the lambda returns a value and ASSERT can only
        // leave a function that returns nothing.
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    };
    auto port_of = [](const platform::UniqueFd& fd) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    };

    auto self = bound(0);
    // The socket was bound to port 0, so the number the kernel chose has to be read back before it
    // can be connected to.
    auto port = port_of(self);
    auto target = loopback(port);
    ASSERT_EQ(::connect(self.get(), reinterpret_cast<sockaddr*>(&target), sizeof target), 0)
        << std::strerror(errno);
    // A readiness check that connects to a closed local port can be given that very port as its
    // own source port. The connection then succeeds although no program is listening, so it has to
    // be told apart from a real one.
    EXPECT_TRUE(is_self_connection(self.get()));

    // A real listener's connection has two different ends; an unconnected socket has no peer.
    auto listener = bound(0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    platform::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto listening = loopback(port_of(listener));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&listening), sizeof listening),
              0);
    EXPECT_FALSE(is_self_connection(client.get()));
    platform::UniqueFd lone(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The lookup of a peer fails on this socket, and that must count as false and not as two equal
    // addresses.
    EXPECT_FALSE(is_self_connection(lone.get()));
}

// ---- reaping ----

class Reap : public ::testing::Test {
  protected:
    // Starts a sleep tree outside any supervisor, as an earlier run of Vornek would have left it.
    platform::Child leftover() {
        platform::SpawnOptions o;
        o.program = "/bin/sh";
        o.args = {"-c", kSleepTree};
        auto child = platform::spawn(o);
        // The function returns a Child, so a fatal ASSERT is not possible here.
        EXPECT_TRUE(child);
        auto pid = static_cast<std::uint32_t>(child->pid());
        // Tests compare group sizes afterwards, so both the leader and its background sleep must
        // exist before the tree is handed over.
        EXPECT_TRUE(wait_for([&] { return platform::group_members(pid).size() == 2; }));
        // Ownership goes to the test: when its Child is destroyed, a tree that the reaper rightly
        // left alone is ended as well.
        return std::move(*child);
    }
    std::uint32_t pid_of(platform::Child& child) { return static_cast<std::uint32_t>(child.pid()); }

    testing::TempDir dir;
    // Initialised from dir and therefore declared after it, because members are initialised in the
    // order of their declaration.
    std::filesystem::path file = dir / "run" / "php.pid";
};

TEST_F(Reap, IdentityDecidesWhetherTheTreeIsEnded) {
    struct Case {
        const char* what;
        std::function<std::string(std::uint32_t pid, std::uint64_t start)> contents;
        bool killed;
    };
    // In the rows with /bin/sh the path does not match the running image, which is sleep after the
    // exec. That these trees are still killed shows that a matching start time is enough.
    const std::vector<Case> cases = {
        {"matching start time",
         [](auto pid, auto start) { return fmt::format("{}\n{}\n/bin/sh\n", pid, start); }, true},
        {"CRLF and blanks",
         [](auto pid, auto start) { return fmt::format(" {} \r\n {}\r\n/bin/sh\r\n", pid, start); },
         true},
        {"no start time, image path matches",
         [](auto pid, auto) {
             // The image path is read from the live process, so the row does not depend on where
             // sleep is installed or on links leading to it.
             return fmt::format("{}\n\n{}\n", pid, *platform::process_image_path(pid));
         },
         true},
        {"other start time",
         [](auto pid, auto start) { return fmt::format("{}\n{}\n/bin/sh\n", pid, start + 7); },
         false},
        {"no start time, other program",
         [](auto pid, auto) { return fmt::format("{}\n\n/usr/sbin/nginx\n", pid); }, false},
        // Start times restart at every boot: a file from before it proves nothing.
        {"matching start time, written in another boot",
         [](auto pid, auto start) {
             return fmt::format("{}\n{}\n/bin/sh\n00000000-0000-4000-8000-000000000000\n", pid,
                                start);
         },
         false},
        {"matching start time, written in this boot",
         [](auto pid, auto start) {
             return fmt::format("{}\n{}\n/bin/sh\n{}\n", pid, start, *platform::boot_id());
         },
         true},
    };
    // Checked first because a row of the table dereferences the boot id when it is built into a
    // file.
    ASSERT_TRUE(platform::boot_id());
    for (const auto& c : cases) {
        auto child = leftover();
        auto pid = pid_of(child);
        testing::write_file(file, c.contents(pid, *platform::process_start_time(pid)));
        reap_stale_service(file);
        // The file goes away in every row: either its process was ended or the file was found to
        // describe something else.
        EXPECT_FALSE(std::filesystem::exists(file)) << c.what;
        if (c.killed) {
            EXPECT_TRUE(group_gone(pid)) << c.what;
        } else {
            EXPECT_TRUE(platform::process_exists(pid)) << c.what;
            // Both members must be left, so a group signal sent by mistake would be noticed even
            // if only one of them had died.
            EXPECT_EQ(platform::group_members(pid).size(), 2u) << c.what;
        }
    }
}

TEST_F(Reap, FilesThatNameNoProcess) {
    struct Case {
        const char* what;
        std::string contents;
        bool removed;
    };
    // The row for pid 1 carries init's real start time when it can be read, so the identity check
    // alone would accept it and the refusal has to come from the pid. A file that is not valid
    // UTF-8 is the exception: it is kept.
    const std::vector<Case> cases = {
        {"first line not a number", "nginx\n1\n/bin/sh\n", true},
        {"pid 0", "0\n\n/bin/sh\n", true},
        {"pid 1", fmt::format("1\n{}\n/sbin/init\n", platform::process_start_time(1).value_or(0)),
         true},
        {"pid -1", "-1\n\n/bin/sh\n", true},
        {"empty file", "", true},
        {"pid above pid_max", fmt::format("{}\n\n/bin/sh\n", platform::pid_max() + 1), true},
        {"not UTF-8: left alone", "12\n\n/bin/\xFF\n", false},
    };
    for (const auto& c : cases) {
        // The same path is written again for each row, so a file that a row left behind cannot
        // affect the next one.
        testing::write_file(file, c.contents);
        reap_stale_service(file);
        EXPECT_EQ(std::filesystem::exists(file), !c.removed) << c.what;
    }
    // A missing file is nothing to do: nothing is made in its place, nothing beside it is touched.
    std::filesystem::remove(file);
    // A neighbour whose contents would be worth acting on: it must stay untouched because only the
    // given path is handled.
    testing::write_file(dir / "run" / "nginx.pid", "12\n\n/bin/sh\n");
    reap_stale_service(file);
    reap_stale_service(dir / "no-such-folder" / "x.pid");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
    EXPECT_EQ(testing::read_file(dir / "run" / "nginx.pid"), "12\n\n/bin/sh\n");
}

TEST_F(Reap, SurvivorsOfADeadLeaderAreEndedOnlyWhenTheyAreOurs) {
    // The leader exits while its background member lives on in its group, as php-cgi's children
    // or nginx's worker would after a crash of their master.
    platform::SpawnOptions o;
    o.program = "/bin/sh";
    // The 0.2 s keep the leader alive long enough for its start time to be read; after its exit
    // that value could no longer be taken.
    o.args = {"-c", "sleep 600 & sleep 0.2; exit 0"};
    auto child = platform::spawn(o);
    ASSERT_TRUE(child);
    auto pid = pid_of(*child);
    auto start = *platform::process_start_time(pid);
    ASSERT_TRUE(child->wait_until(Clock::now() + 5s));
    // The dead leader is not counted, so the one member is the background sleep, still in the
    // group that carries the leader's pid.
    ASSERT_EQ(platform::group_members(pid).size(), 1u);
    auto survivor = platform::group_members(pid).front();
    // The survivor runs sleep and not the leader's shell, so a row can match it only by recording
    // this image.
    const std::string sleep_image = *platform::process_image_path(survivor);
    const std::string boot = platform::boot_id().value_or("");

    struct Case {
        const char* what;
        std::string contents;
        bool ended;
    };
    // The order matters because all rows share one survivor: those that must leave it alone come
    // first, and the one that ends it comes last. In the second row the start time of 1 makes the
    // survivor younger than the leader, so only its program can be the reason for refusing it.
    const std::vector<Case> cases = {
        // Survivors older than the recorded leader cannot be ours.
        {"survivor older than the leader",
         fmt::format("{}\n{}\n{}\n", pid, start + 1000000, sleep_image), false},
        // A reused leader pid: the group now holds a stranger that runs another program.
        {"survivor runs another program", fmt::format("{}\n1\n/opt/old/nginx\n{}\n", pid, boot),
         false},
        {"no program recorded", fmt::format("{}\n{}\n\n", pid, start), false},
        {"same session, age and program", fmt::format("{}\n{}\n{}\n", pid, start, sleep_image),
         true},
    };
    for (const auto& c : cases) {
        testing::write_file(file, c.contents);
        reap_stale_service(file);
        // The file is removed even when the survivor is spared, since its leader is gone.
        EXPECT_FALSE(std::filesystem::exists(file)) << c.what;
        if (c.ended) {
            EXPECT_TRUE(group_gone(pid)) << c.what;
        } else {
            EXPECT_TRUE(platform::process_exists(survivor)) << c.what;
        }
    }
    // Ends the survivor if a check above failed. Normally the group is already empty and the
    // result does not matter.
    platform::signal_process_group(pid, SIGKILL);
}

TEST_F(Reap, SiteStopGivesEachLeftoverItsServicesGrace) {
    // A leftover that needs 4 s to shut down cleanly: a database gets its 10 s, any other
    // service the 3 s after which SIGKILL cuts it off.
    struct Case {
        const char* stem;
        bool finishes;
    };
    // 4 s lie between the two grace periods: below the 10 s for mariadb, so its marker gets
    // written, and above the 3 s for php, so SIGKILL comes before the marker.
    for (const auto& c : {Case{"mariadb", true}, Case{"php", false}}) {
        auto site = dir / "sites" / c.stem;
        auto marker = site / "shut-down-cleanly";
        std::filesystem::create_directories(site / "run");
        platform::SpawnOptions o;
        o.program = "/bin/sh";
        // With sh -c the first argument after the script becomes $0, so the marker path reaches
        // the script without being quoted into it. A shell runs its trap only after the current
        // command has ended, and the short sleeps in the loop keep that delay small.
        o.args = {"-c",
                  "trap 'sleep 4; echo yes > \"$0\"; exit 0' TERM; echo > \"$0.trap\"; while :; do "
                  "sleep 0.1; done",
                  marker.string()};
        auto child = platform::spawn(o);
        ASSERT_TRUE(child);
        auto pid = pid_of(*child);
        // The shutdown only counts once the shell has its trap.
        ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(marker.string() + ".trap"); }));
        testing::write_file(site / "run" / fmt::format("{}.pid", c.stem),
                            platform::pid_file_contents(pid, "/bin/sh"));
        // This supervisor has no jobs, so the leftover can be found only through its pid file,
        // whose name also selects the grace period.
        Supervisor sup;
        auto start = Clock::now();
        stop_site_services(sup, c.stem, site);
        auto took = Clock::now() - start;
        EXPECT_EQ(std::filesystem::exists(marker), c.finishes) << c.stem;
        // A lower time would mean that the program was cut off before its grace period was over.
        EXPECT_GE(took, c.finishes ? 4s : 3s) << c.stem;
        EXPECT_TRUE(group_gone(pid)) << c.stem;
    }
}

TEST_F(Reap, StartReapsTheOldProgramOfItsPidFile) {
    auto child = leftover();
    auto pid = pid_of(child);
    // The contents are built for the leftover's pid, so they hold its real start time and this
    // boot's id and identify it fully.
    testing::write_file(file, platform::pid_file_contents(pid, "/bin/sh"));
    Supervisor sup;
    auto spec = sh_spec("site:r/php-cgi", "exec sleep 600");
    spec.pid_file = file;
    ASSERT_TRUE(sup.start(spec));
    EXPECT_TRUE(group_gone(pid));
    // The old process is ended and its file removed before the new pid is written. In another
    // order the reaper could meet, or delete, the record of the new program.
    EXPECT_EQ(platform::parse_pid_file(testing::read_file(file))->pid,
              *sup.pid_of("site:r/php-cgi"));
}

TEST_F(Reap, SiteWideStop) {
    Supervisor sup;
    // Nothing running and no pid files: nothing happens.
    stop_site_services(sup, "empty", dir / "empty");

    auto site = dir / "sites" / "blog";
    auto leftover_php = leftover();
    auto php_pid = pid_of(leftover_php);
    // The php tree is unknown to the supervisor and can be found only by this file, while nginx
    // below is found as a job. One stop has to cover both.
    testing::write_file(site / "run" / "php.pid", platform::pid_file_contents(php_pid, "/bin/sh"));
    auto nginx = sh_spec("site:blog/nginx", kSleepTree);
    nginx.pid_file = site / "run" / "nginx.pid";
    ASSERT_TRUE(sup.start(nginx));
    // A job of another site with the same service name, to show that the stop selects by site.
    ASSERT_TRUE(sup.start(sh_spec("site:other/nginx", kSleepTree)));
    auto nginx_pid = *sup.pid_of("site:blog/nginx");

    stop_site_services(sup, "blog", site);
    EXPECT_TRUE(group_gone(php_pid));
    // Jobs of the supervisor are gone when the call returns, so no waiting is needed here.
    EXPECT_TRUE(platform::group_members(nginx_pid).empty());
    EXPECT_FALSE(std::filesystem::exists(site / "run" / "php.pid"));
    EXPECT_FALSE(std::filesystem::exists(site / "run" / "nginx.pid"));
    EXPECT_EQ(sup.job_names(), std::vector<std::string>{"site:other/nginx"});
}

TEST_F(Reap, SiteWideStopDuringAReadinessWaitEndsThatStart) {
    // The job is not in the map yet, but its pid file is: the stop reaps it and the start sees
    // its program end.
    Supervisor sup;
    auto site = dir / "sites" / "slow";
    auto spec = sh_spec("site:slow/nginx", kSleepTree);
    spec.pid_file = site / "run" / "nginx.pid";
    // Nothing will ever listen on this port, so the start stays in its wait for up to 30 s unless
    // the stop ends it.
    spec.readiness = tcp(free_port(), 30s);
    // Written by the other thread and read only after join, so it needs no lock.
    std::expected<void, SupervisorError> result;
    std::thread starting([&] { result = sup.start(spec); });
    // The pid file appears before readiness is reached and is the sign that the program is running
    // and can be stopped.
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(*spec.pid_file); }));
    auto pid = platform::parse_pid_file(testing::read_file(*spec.pid_file))->pid;
    stop_site_services(sup, "slow", site);
    starting.join();
    ASSERT_FALSE(result);
    // Must not be ReadyTimeout: the start has to notice the end of its program instead of waiting
    // out the 30 s.
    EXPECT_EQ(result.error().kind, SupervisorError::Kind::ExitedImmediately);
    EXPECT_TRUE(group_gone(pid));
    EXPECT_TRUE(sup.job_names().empty());
}

}  // namespace
}  // namespace vornek::supervisor
