// The WordPress version list through the real dispatcher, from a loopback mirror and from the
// cache, and the archive fetch's error kinds and progress reports.

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "app_fixture.hpp"
#include "vornek/app/ops/wordpress.hpp"
#include "vornek/app/state/progress.hpp"
#include "vornek/testing/http_server.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/wp_fixtures.hpp"

namespace vornek::app {
namespace {

using Json = nlohmann::json;

// Exercises the WordPress version list and the archive download against a loopback mirror. Each
// test builds its own engine and points VORNEK_MIRROR at its own mirror, so a URL gets a useful
// reply only after the test registers one. The list tests go through the command dispatcher and
// inspect its JSON, while the archive test calls the operation directly and collects its progress
// events.
TEST(AppWpVersions, TheListComesFromUpstreamThenFromTheCache) {
    test::Engine engine;
    testing::MirrorServer mirror;
    testing::ScopedEnv env;
    env.set("VORNEK_MIRROR", mirror.mirror_url());
    mirror.add(provision::wordpress_stable_check_url(),
               R"({"6.8.2":"latest","6.8.10":"outdated","6.9":"insecure"})");

    auto first = engine.call("list_wp_versions", "{}");
    ASSERT_TRUE(first.ok) << first.json;
    // Order is newest first by numeric part: 6.8.10 precedes 6.8.2 because 10 > 2, where plain
    // text order would reverse them. The status does not filter, so the "insecure" 6.9 stays
    // listed.
    EXPECT_EQ(Json::parse(first.json), Json::parse(R"(["6.9","6.8.10","6.8.2"])"));
    EXPECT_TRUE(std::filesystem::exists(engine.state->paths.cache_dir / "wordpress-versions.json"));

    auto again = engine.call("list_wp_versions", "{}");
    ASSERT_TRUE(again.ok) << again.json;
    EXPECT_EQ(again.json, first.json);
    // Still one request after two calls, so the second answer did not come from the mirror.
    EXPECT_EQ(mirror.requests_for(provision::wordpress_stable_check_url()), 1u);
}

TEST(AppWpVersions, OfflineWithoutACacheIsARuntimeError) {
    test::Engine engine;
    testing::MirrorServer mirror;  // serves nothing
    testing::ScopedEnv env;
    env.set("VORNEK_MIRROR", mirror.mirror_url());
    auto got = engine.call("list_wp_versions", "{}");
    ASSERT_FALSE(got.ok);
    auto error = Json::parse(got.json);
    EXPECT_EQ(error["kind"], "runtime");
    EXPECT_NE(error["detail"].get<std::string>().find("stable-check"), std::string::npos)
        << got.json;
}

TEST(AppWpVersions, ArchiveFetchErrorsAndProgress) {
    test::Engine engine;
    testing::MirrorServer mirror;
    testing::ScopedEnv env;
    env.set("VORNEK_MIRROR", mirror.mirror_url());
    // Puts the download cache under the engine's own folder; the path check after the successful
    // fetch relies on it.
    env.set("WP_CLI_CACHE_DIR", (engine.dir / "wp-cli").string());
    std::mutex mutex;
    std::vector<ProgressEvent> events;
    install_progress_sink(*engine.state, [&](ProgressEvent e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    });

    auto refused = ops::fetch_wordpress_archive(*engine.state, "6.8/../..");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CmdError::Kind::Validation);

    auto missing = ops::fetch_wordpress_archive(*engine.state, "6.8.2");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, CmdError::Kind::Validation);
    EXPECT_TRUE(
        missing.error().detail.starts_with("WordPress 6.8.2 could not be downloaded (tar.gz: "))
        << missing.error().detail;

    // Only the zip and its checksum are registered, not the tar.gz, so success here depends on the
    // zip being accepted instead.
    const auto& archives = testing::shared_wordpress_archives();
    mirror.add_file(provision::wordpress_archive_url(archives.version, "zip"), archives.zip);
    mirror.add(provision::wordpress_archive_url(archives.version, "zip") + ".sha1",
               archives.zip_sha1);
    auto got = ops::fetch_wordpress_archive(*engine.state, archives.version);
    ASSERT_TRUE(got) << got.error().detail;
    EXPECT_EQ(*got, engine.dir / "wp-cli" / "core");
    std::lock_guard lock(mutex);
    ASSERT_FALSE(events.empty());
    // Events from the two failed fetches are not cleared, so only the last one is compared.
    EXPECT_EQ(events.back(),
              (ProgressEvent{"Downloaded", "WordPress " + archives.version, std::nullopt, true}));
}

}  // namespace
}  // namespace vornek::app
