/*
 * Tests the logger from directive text to the bytes on disk: which events a filter lets through,
 * how control characters are escaped, and how the sink formats lines, picks the day's file and
 * counts what it drops. Where a test checks a dated file, it sets a fake clock, so file names and
 * stamps are exact. Files are read after a flush or a shutdown, the points by which the lines are
 * expected to be there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "vornek/core/logging.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using vornek::log::Filter;
using vornek::log::Level;
using vornek::log::Sink;
using vornek::log::SinkOptions;
using vornek::testing::read_file;
using vornek::testing::TempDir;

// The parts are added as durations on top of midnight UTC, so an hour of 24 would roll into the
// next day instead of failing. The last argument is in microseconds: 6 prints as .000006.
sys_time<microseconds> at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int us) {
    return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss) +
           microseconds(us);
}

/// A settable clock shared between the test and the sink.
struct FakeClock {
    // Shared with the functions fn() returns, which copy the pointer: a later set() reaches a sink
    // that is already open. Atomic because the test may set the time while another thread reads
    // it.
    std::shared_ptr<std::atomic<system_clock::time_point>> now =
        std::make_shared<std::atomic<system_clock::time_point>>();
    vornek::log::Clock fn() const {
        return [now = now] { return now->load(); };
    }
    void set(system_clock::time_point t) const { now->store(t); }
};

TEST(CoreLogFilter, DirectivesDecideByTheMostSpecificTarget) {
    struct Case {
        const char* directives;
        Level level;
        const char* target;
        bool enabled;
    };
    // A bare level applies to all targets, while target=level covers that target and its children
    // after "::", so vornek_supervisorx is not matched by vornek_supervisor. The more specific
    // target wins: with vornek_store=debug,vornek_store::migrations=error, Info passes for
    // vornek_store but not for its migrations. With no matching directive the event is refused,
    // and a bare target name lets through even Trace.
    const std::vector<Case> cases = {
        {"info", Level::Info, "vornek_store", true},
        {"info", Level::Warn, "x", true},
        {"info", Level::Debug, "vornek_store", false},
        {"debug", Level::Debug, "vornek_supervisor", true},
        {"debug", Level::Trace, "vornek_supervisor", false},
        {"DEBUG", Level::Debug, "a", true},
        {"vornek_supervisor=debug", Level::Debug, "vornek_supervisor", true},
        {"vornek_supervisor=debug", Level::Debug, "vornek_supervisor::jobs", true},
        {"vornek_supervisor=debug", Level::Error, "vornek_store", false},
        {"vornek_supervisor=debug", Level::Debug, "vornek_supervisorx", false},
        {"warn,vornek_store=debug", Level::Info, "vornek_app", false},
        {"warn,vornek_store=debug", Level::Debug, "vornek_store::migrations", true},
        {"vornek_store=debug,vornek_store::migrations=error", Level::Info,
         "vornek_store::migrations", false},
        {"vornek_store=debug,vornek_store::migrations=error", Level::Info, "vornek_store", true},
        {"info,vornek_store=off", Level::Error, "vornek_store", false},
        {"off", Level::Error, "x", false},
        {" info , vornek_x=trace ", Level::Trace, "vornek_x", true},
        {"vornek_x", Level::Trace, "vornek_x", true},
        {"info,", Level::Info, "x", true},
    };
    for (const auto& c : cases) {
        auto f = Filter::parse(c.directives);
        ASSERT_TRUE(f) << c.directives;
        EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.directives << " / " << c.target;
    }
    // An empty piece is tolerated only beside a real directive: "info," parses above, "," alone
    // does not.
    for (const char* bad :
         {"", ",", "verbose=", "=debug", "a=loud", "a=b=c", "a b=info", "x[span]=debug"}) {
        EXPECT_FALSE(Filter::parse(bad)) << bad;
    }
}

TEST(CoreLogFilter, EnvironmentValueIsUsedWholeOrNotAtAll) {
    struct Case {
        std::optional<std::string> value;
        bool debug_passes;
        bool info_passes;
    };
    // An unset variable and an empty one both give info. The "error" row shows that a valid value
    // is really used, since the fallback would let Info through.
    const std::vector<Case> cases = {
        {std::nullopt, false, true},
        {"debug", true, true},
        {"debug,nonsense=loud", false,
         true},  // one bad directive: the whole value falls back to info
        {"", false, true},
        {"error", false, false},
    };
    for (const auto& c : cases) {
        vornek::testing::ScopedEnv env;
        if (c.value)
            env.set("VORNEK_LOG", *c.value);
        else
            env.unset("VORNEK_LOG");
        const Filter f = Filter::from_env();
        EXPECT_EQ(f.enabled(Level::Debug, "vornek_app"), c.debug_passes)
            << c.value.value_or("<unset>");
        EXPECT_EQ(f.enabled(Level::Info, "vornek_app"), c.info_passes)
            << c.value.value_or("<unset>");
    }
}

TEST(CoreLogFormat, ControlCharactersCannotBreakOrColourALine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain text", "plain text"},
        {"tab\tstays", "tab\tstays"},
        {"two\nlines", "two\\nlines"},
        {"cr\rlf\n", "cr\\rlf\\n"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"csi\xc2\x9b"
         "31m",
         "csi\\u{9b}31m"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        // Bytes outside well-formed UTF-8, a raw C1 CSI among them, are escaped one by one.
        {"csi\x9b"
         "31m",
         "csi\\x9b31m"},
        {"latin-1 caf\xe9", "latin-1 caf\\xe9"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"\xff\xfe\xf0\x9f\x98\x80", "\\xff\\xfe\xf0\x9f\x98\x80"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(vornek::log::escape_control(in), want);
}

TEST(CoreLogSink, WritesOneLinePerEventInTheFixedFormat) {
    TempDir tmp;
    FakeClock clock;
    clock.set(at(2026, 12, 24, 10, 11, 12, 123456));
    SinkOptions options;
    options.filter = Filter::parse("info").value();
    options.clock = clock.fn();
    auto sink = Sink::open(tmp / "logs", options);
    ASSERT_TRUE(sink) << sink.error().message();
    (*sink)->event(Level::Info, "vornek_store::migrations", "applied migration",
                   {vornek::log::field("version", 1)});
    (*sink)->event(Level::Debug, "vornek_supervisor", "filtered out", {});
    (*sink)->event(Level::Error, "vornek_app", "two\nlines\x1b[0m",
                   {vornek::log::field("file", "a\rb")});
    (*sink)->event(Level::Warn, "vornek_app", "w",
                   {vornek::log::field("a", "x"), vornek::log::field("b", 2.5)});
    (*sink)->flush();

    const fs::path file = tmp / "logs/vornek.log.2026-12-24";
    // Level names are right-aligned to five characters, which gives two spaces before INFO and
    // WARN. The Debug event leaves no line, and escaping covers message and field values alike, so
    // three events stay three lines.
    EXPECT_EQ(
        read_file(file),
        "2026-12-24T10:11:12.123456Z  INFO vornek_store::migrations: applied migration version=1\n"
        "2026-12-24T10:11:12.123456Z ERROR vornek_app: two\\nlines\\x1b[0m file=a\\rb\n"
        "2026-12-24T10:11:12.123456Z  WARN vornek_app: w a=x b=2.5\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CoreLogSink, EventsInsideSpansCarryThemBeforeTheTarget) {
    TempDir tmp;
    FakeClock clock;
    clock.set(at(2026, 1, 2, 3, 4, 5, 6));
    auto sink = Sink::open(tmp.path(), SinkOptions{Filter::info(), clock.fn()});
    ASSERT_TRUE(sink);
    {
        // Spans are not passed to the event; it picks up those open at that moment, outermost
        // first. Both end with the block, so "after" is written without them.
        vornek::log::Span job("job", {vornek::log::field("name", "site:blog/nginx")});
        vornek::log::Span step("start");
        (*sink)->event(Level::Info, "vornek_supervisor", "started",
                       {vornek::log::field("pid", 42)});
    }
    (*sink)->event(Level::Info, "vornek_supervisor", "after", {});
    (*sink)->flush();
    EXPECT_EQ(read_file(tmp / "vornek.log.2026-01-02"),
              "2026-01-02T03:04:05.000006Z  INFO job{name=site:blog/nginx}:start: "
              "vornek_supervisor: started pid=42\n"
              "2026-01-02T03:04:05.000006Z  INFO vornek_supervisor: after\n");
}

TEST(CoreLogSink, ChangesFileAtMidnightUtcAndNeverGoesBack) {
    TempDir tmp;
    FakeClock clock;
    clock.set(at(2026, 12, 31, 23, 59, 59, 999999));
    auto sink = Sink::open(tmp.path(), SinkOptions{Filter::info(), clock.fn()});
    ASSERT_TRUE(sink);
    (*sink)->event(Level::Info, "t", "before", {});
    (*sink)->flush();
    clock.set(at(2027, 1, 1, 0, 0, 0, 0));
    (*sink)->event(Level::Info, "t", "after", {});
    (*sink)->flush();
    // A line stamped before midnight but written after the change stays in the new file rather
    // than reopening yesterday's.
    clock.set(at(2026, 12, 31, 23, 59, 59, 999998));
    (*sink)->event(Level::Info, "t", "late", {});
    (*sink)->flush();

    EXPECT_EQ(read_file(tmp / "vornek.log.2026-12-31"),
              "2026-12-31T23:59:59.999999Z  INFO t: before\n");
    // The late line keeps its own earlier stamp, so lines in a file stand in the order written,
    // not in order of time.
    EXPECT_EQ(
        read_file(tmp / "vornek.log.2027-01-01"),
        "2027-01-01T00:00:00.000000Z  INFO t: after\n2026-12-31T23:59:59.999998Z  INFO t: late\n");
}

TEST(CoreLogSink, ADayWhoseFileWillNotOpenDropsItsLinesAndIsRetried) {
    TempDir tmp;
    FakeClock clock;
    clock.set(at(2026, 3, 1, 12, 0, 0, 0));
    auto sink = Sink::open(tmp.path(), SinkOptions{Filter::info(), clock.fn()});
    ASSERT_TRUE(sink);
    // A folder standing at the next day's file name makes its open fail even for root.
    fs::create_directory(tmp / "vornek.log.2026-03-02");
    // The sink is already open, so the blocked day cannot fail the open call; it shows in the
    // dropped count instead.
    clock.set(at(2026, 3, 2, 0, 0, 1, 0));
    (*sink)->event(Level::Info, "t", "lost", {});
    (*sink)->flush();
    EXPECT_EQ((*sink)->dropped(), 1u);

    // The clock does not move, so the retry must come with the next event and not wait for another
    // day. The lost line is not written afterwards.
    fs::remove(tmp / "vornek.log.2026-03-02");
    (*sink)->event(Level::Info, "t", "kept", {});
    (*sink)->flush();
    EXPECT_EQ(read_file(tmp / "vornek.log.2026-03-02"),
              "2026-03-02T00:00:01.000000Z  INFO t: kept\n");
}

TEST(CoreLogSink, OpenFailsWithIoWhenTheFolderOrTodaysFileCannotBeMade) {
    TempDir tmp;
    vornek::testing::write_file(tmp / "plain", "x");
    auto on_file = Sink::open(tmp / "plain");
    ASSERT_FALSE(on_file);
    EXPECT_EQ(on_file.error().kind, vornek::core::ConfigError::Kind::Io);
    EXPECT_TRUE(on_file.error().message().starts_with("io error: "));

    FakeClock clock;
    clock.set(at(2026, 5, 5, 5, 5, 5, 5));
    // The name must match the date set on the clock. The current day's file is opened at once, so
    // open() itself reports the obstacle, where the test before counts a dropped line.
    fs::create_directory(tmp / "vornek.log.2026-05-05");
    auto day_blocked = Sink::open(tmp.path(), SinkOptions{Filter::info(), clock.fn()});
    ASSERT_FALSE(day_blocked);
    EXPECT_EQ(day_blocked.error().kind, vornek::core::ConfigError::Kind::Io);
}

TEST(CoreLogSink, ManyThreadsLoseNoLineBelowTheQueueBound) {
    TempDir tmp;
    FakeClock clock;
    clock.set(at(2026, 6, 1, 0, 0, 0, 0));
    auto sink = Sink::open(tmp.path(), SinkOptions{Filter::info(), clock.fn()});
    ASSERT_TRUE(sink);
    // Eight threads with 2000 events make 16000 lines, a total that has to stay below the sink's
    // queue bound for a dropped count of zero to be certain.
    constexpr int kThreads = 8;
    constexpr int kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads run; the other captures
        // are references, which stay valid because the threads are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                (*sink)->event(Level::Info, "t", "m", {vornek::log::field("n", t * kEach + i)});
        });
    }
    // Joining first ensures that no thread is still sending events when shutdown starts. Shutdown
    // then has to write out what is queued, as no flush comes before the read.
    for (auto& th : threads) th.join();
    (*sink)->shutdown();
    const std::string text = read_file(tmp / "vornek.log.2026-06-01");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kThreads * kEach);
    EXPECT_EQ((*sink)->dropped(), 0u);
    // After shutdown nothing more is written.
    (*sink)->event(Level::Error, "t", "late", {});
    EXPECT_EQ(read_file(tmp / "vornek.log.2026-06-01").size(), text.size());
}

}  // namespace
