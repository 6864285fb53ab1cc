// The reaper's log lines. The process-wide sink can be installed only once, so these checks have
// their own test program and share one test.

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vornek/core/logging.hpp"
#include "vornek/supervisor/platform.hpp"
#include "vornek/supervisor/supervisor.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace vornek::supervisor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Joins whatever files the folder holds, so the test does not depend on the log file's name. Their
// order does not matter, because the checks look at single lines.
std::string log_text(const std::filesystem::path& dir) {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) all += testing::read_file(entry.path());
    return all;
}

// The one line of the log that holds message.
std::string line_with(const std::string& text, std::string_view message) {
    // For "a\nb pid=1\nc" and the message "pid", the match is at 4 and the line break before it at
    // 1, so begin is 2 and the result is "b pid=1". On a last line without a line break the length
    // is huge and substr stops at the end of the text.
    auto at = text.find(message);
    if (at == std::string::npos) return {};
    auto begin = text.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return text.substr(begin, text.find('\n', at) - begin);
}

TEST(ReapLog, EachDecisionIsLoggedWithPidAndFile) {
    testing::TempDir dir;
    testing::ScopedEnv env;
    // A value set in the shell that runs the tests must not influence what is logged here.
    env.unset("VORNEK_LOG");
    struct Case {
        const char* what;
        const char* level;
        std::string message;
        std::function<std::string(std::uint32_t pid, std::uint64_t start)> contents;
    };
    // The first row is off by 7 in the start time. The third has the right start time but a
    // foreign boot id, which must decide first.
    const std::vector<Case> cases = {
        {"other start time left alone", " WARN ", "pid file names a process that is no longer ours",
         [](auto pid, auto start) { return fmt::format("{}\n{}\n/bin/sh\n", pid, start + 7); }},
        {"matching identity killed", " INFO ", "reaping a service left over from an earlier run",
         [](auto pid, auto start) { return fmt::format("{}\n{}\n/bin/sh\n", pid, start); }},
        {"written in another boot", " INFO ", "pid file was written before the last boot",
         [](auto pid, auto start) {
             return fmt::format("{}\n{}\n/bin/sh\n00000000-0000-4000-8000-000000000000\n", pid, start);
         }},
    };
    std::vector<std::pair<std::uint32_t, std::string>> reaped;
    {
        // The guard ends with this block, and the log is read only after that.
        auto guard = log::init_logging(dir / "logs");
        ASSERT_TRUE(guard) << guard.error().message();
        for (const auto& c : cases) {
            platform::SpawnOptions o;
            o.program = "/bin/sh";
            o.args = {"-c", "exec sleep 600"};
            auto child = platform::spawn(o);
            ASSERT_TRUE(child);
            auto pid = static_cast<std::uint32_t>(child->pid());
            auto start = platform::process_start_time(pid);
            ASSERT_TRUE(start);
            // Numbering the files by the cases done so far gives case0.pid to case2.pid, so each
            // expected file= field belongs to one case only.
            auto file = dir / "run" / fmt::format("case{}.pid", reaped.size());
            testing::write_file(file, c.contents(pid, *start));
            reap_stale_service(file);
            reaped.emplace_back(pid, file.string());
        }
    }
    const std::string text = log_text(dir / "logs");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto line = line_with(text, c.message);
        ASSERT_FALSE(line.empty()) << c.what << "\n" << text;
        EXPECT_NE(line.find(c.level), std::string::npos) << c.what << ": " << line;
        // The leading blank keeps the search from matching the tail of a longer field name.
        EXPECT_NE(line.find(fmt::format(" pid={}", reaped[i].first)), std::string::npos) << c.what << ": " << line;
        EXPECT_NE(line.find(fmt::format(" file={}", reaped[i].second)), std::string::npos) << c.what << ": " << line;
    }
}

}  // namespace
}  // namespace vornek::supervisor
