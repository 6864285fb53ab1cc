// The process-wide sink can be installed only once, so these checks share one test program and
// one test.

#include <gtest/gtest.h>

#include "vornek/core/logging.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vornek::testing::TempDir;

std::string only_log_text(const fs::path& dir) {
    std::string all;
    for (const auto& entry : fs::directory_iterator(dir)) {
        EXPECT_TRUE(entry.path().filename().string().starts_with("vornek.log."));
        all += vornek::testing::read_file(entry.path());
    }
    return all;
}

TEST(CoreLogGlobal, InitLoggingInstallsOneSinkForTheProcess) {
    TempDir tmp;
    vornek::testing::ScopedEnv env;
    env.unset("VORNEK_LOG");

    // Before set-up every event is discarded.
    EXPECT_FALSE(vornek::log::enabled(vornek::log::Level::Error, "vornek_app"));
    vornek::log::error("vornek_app", "nobody hears this");

    // A plain file where the logs folder should be: Io, and the program goes on without a sink.
    vornek::testing::write_file(tmp / "blocked", "x");
    auto blocked = vornek::log::init_logging(tmp / "blocked/logs");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, vornek::core::ConfigError::Kind::Io);
    EXPECT_FALSE(vornek::log::enabled(vornek::log::Level::Error, "vornek_app"));

    {
        auto guard = vornek::log::init_logging(tmp / "logs");
        ASSERT_TRUE(guard) << guard.error().message();
        vornek::log::info("vornek_app", "Vornek starting");
        vornek::log::debug("vornek_supervisor", "child output",
                           {vornek::log::field("service", "nginx")});
        vornek::log::warn("vornek_app", "warned");

        // A second set-up succeeds but its sink is discarded: nothing goes to its folder.
        auto second = vornek::log::init_logging(tmp / "other");
        ASSERT_TRUE(second);
        vornek::log::error("vornek_app", "still the first");
    }
    vornek::log::error("vornek_app", "after the guard is gone");

    const std::string text = only_log_text(tmp / "logs");
    EXPECT_NE(text.find(" INFO vornek_app: Vornek starting\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" WARN vornek_app: warned\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR vornek_app: still the first\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("child output"), std::string::npos) << text;
    EXPECT_EQ(text.find("after the guard"), std::string::npos) << text;
    EXPECT_EQ(text.find("nobody hears"), std::string::npos) << text;
    EXPECT_EQ(only_log_text(tmp / "other"), "");
}

}  // namespace
