// Installs the process-wide log sink, so it is a test program of its own.

#include <gtest/gtest.h>

#include "vornek/core/logging.hpp"
#include "vornek/store/store.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Joins the contents of the folder's entries. The iteration order is unspecified, so a caller may
// search or count in the result but not rely on order between files.
std::string log_text(const fs::path& dir) {
    std::string all;
    for (const auto& entry : fs::directory_iterator(dir))
        all += vornek::testing::read_file(entry.path());
    return all;
}

TEST(StoreMigrationLog, EachAppliedMigrationIsLoggedOnceAndAReopenLogsNothing) {
    vornek::testing::TempDir tmp;
    vornek::testing::ScopedEnv env;
    // Must come before from_env(), so that a filter set in the caller's shell cannot hide the INFO
    // lines.
    env.unset("VORNEK_LOG");
    vornek::log::SinkOptions options;
    options.filter = vornek::log::Filter::from_env();
    auto guard = vornek::log::init_logging(tmp / "logs", options);
    ASSERT_TRUE(guard);

    ASSERT_TRUE(vornek::store::open_store(tmp / "data/vornek.sqlite3"));
    // Finds versions 1 to 3 already recorded, so it must add no line.
    ASSERT_TRUE(vornek::store::open_store(tmp / "data/vornek.sqlite3"));
    *guard = vornek::log::LogGuard{};  // flushes and stops the writer

    const std::string text = log_text(tmp / "logs");
    for (int v = 1; v <= 3; ++v) {
        const std::string line =
            fmt::format(" INFO vornek_store::migrations: applied migration version={}\n", v);
        const auto at = text.find(line);
        EXPECT_NE(at, std::string::npos) << text;
        // If the first search found nothing, at + 1 wraps to 0 and this search finds nothing
        // either, so only the check above fails.
        EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "logged twice: " << text;
    }
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
}

}  // namespace
