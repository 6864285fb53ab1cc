// Root hides what an ordinary user meets (privileged ports, a helper that refuses to act), so
// the site-access and elevation test programs run once more as nobody. Each is copied into a
// folder nobody can reach first, since a checkout may lie under a private home.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vornek/supervisor/platform.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(AccessUnprivileged, SuitesPassAsNobody) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "already unprivileged: the suites run as this user anyway";
    const fs::path own_dir = fs::read_symlink("/proc/self/exe").parent_path();
    vornek::testing::TempDir dir("vornek-unprivileged");
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    struct Suite {
        std::string program;
        std::string filter;
    };
    // The resolver's namespace test and the grant flow set up their own users and namespaces.
    const std::vector<Suite> suites = {
        {"app_access_hosts_test", "*"},
        {"app_access_probe_test", "-AccessResolver.BoundedWhenTheResolverHangs"},
        {"app_access_site_test", "*"},
        {"app_access_trust_test", "*"},
        {"app_elevate_runner_test", "*"},
    };
    // The copies keep the build's layout, so the real helper is found beside them.
    for (const fs::path& sub : {fs::path("vornek-app"), fs::path("vornek-helper")}) {
        fs::create_directories(dir / sub);
        fs::permissions(dir / sub, fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
    }
    fs::copy_file(own_dir / ".." / "vornek-helper" / "vornek-helper",
                  dir / "vornek-helper" / "vornek-helper");
    for (const auto& suite : suites) {
        const fs::path copy = dir / "vornek-app" / suite.program;
        fs::copy_file(own_dir / suite.program, copy);
        vornek::supervisor::platform::SpawnOptions options;
        options.program = "setpriv";
        options.args = {"--reuid=65534", "--regid=65534", "--clear-groups", copy.string(),
                        "--gtest_filter=" + suite.filter};
        options.working_dir = "/tmp";
        options.env = {{"HOME", "/nonexistent"}};
        auto run = vornek::supervisor::platform::run(options, std::chrono::seconds(200));
        ASSERT_TRUE(run.has_value()) << suite.program;
        EXPECT_EQ(run->status.code, 0) << suite.program << "\n"
                                       << run->stdout_bytes << run->stderr_bytes;
    }
}

}  // namespace
