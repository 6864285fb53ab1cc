// WordPress versions and archives: the stable-check parser, the one-day version cache on an
// injected clock, the version text rules, archive downloads from a loopback mirror (checksums,
// progress, failures of both formats, a killed download) and unpacking the fixture archives.

#include "vornek/provision/wordpress.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "vornek/runtime/version_lists.hpp"
#include "vornek/testing/http_server.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/temp_dir.hpp"
#include "vornek/testing/wp_fixtures.hpp"

namespace fs = std::filesystem;
using namespace vornek::provision;
using vornek::runtime::ProgressEvent;
using vornek::runtime::RuntimeError;
using vornek::testing::MirrorServer;
using vornek::testing::read_file;
using vornek::testing::ScopedEnv;
using vornek::testing::TempDir;
using vornek::testing::write_file;

namespace {

// In text order 6.8.2 would come before 6.8.10 reversed, so this list tells numeric sorting from
// textual. The newest number, 6.9, is not the one marked "latest"; the tests expect 6.9 to be
// chosen, so the status words do not count.
constexpr std::string_view kStableCheck =
    R"({"6.8.2":"latest","6.8.10":"outdated","6.9":"insecure","5.0":"insecure"})";

// Gives a fixed clock and a fixed answer. The optional counter is held by pointer and has to
// outlive the returned object; it tells whether the cache or the fetch was used.
WpVersionEnv env_at(std::uint64_t now, std::string body, int* fetches = nullptr) {
    WpVersionEnv env;
    env.now = [now] { return now; };
    env.fetch = [body = std::move(body), fetches]() -> std::expected<std::string, RuntimeError> {
        if (fetches) ++*fetches;
        return body;
    };
    return env;
}

// The same clock with a fetch that fails. The attempt is still counted when a counter is given.
WpVersionEnv offline_at(std::uint64_t now, int* fetches = nullptr) {
    WpVersionEnv env;
    env.now = [now] { return now; };
    env.fetch = [fetches]() -> std::expected<std::string, RuntimeError> {
        if (fetches) ++*fetches;
        return std::unexpected(
            RuntimeError::other("fetch https://api.wordpress.org/core/stable-check/1.0/: offline"));
    };
    return env;
}

TEST(WordPressVersions, StableCheckPiecesAreFilteredAndSortedNumerically) {
    // Both keys and values are candidates: from "v6.2":"7.0.0" the value is kept and the key
    // dropped. A text found twice is listed once, a lone "1" has no dot, and "1.2.3.4.5.6.7" is 13
    // bytes long. Versions that compare equal, such as 6.1 and 6.1.0, both stay because their
    // texts differ.
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> expected;
    } cases[] = {
        {"numeric order", std::string(kStableCheck), {"6.9", "6.8.10", "6.8.2", "5.0"}},
        {"not versions",
         R"({"latest":"1","1.2.3.4.5.6.7":"x","6.1":"6.1","v6.2":"7.0.0"})",
         {"7.0.0", "6.1"}},
        {"equal keys keep answer order",
         R"({"6.1":"","6.1.0":"","6.01":""})",
         {"6.1", "6.1.0", "6.01"}},
        {"twelve bytes is the limit",
         R"({"1.2.3.4.5.678":"","1.2.3.4.5.67":""})",
         {"1.2.3.4.5.67"}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_stable_check(c.body), c.expected) << c.name;
}

TEST(WordPressVersions, OnlyDottedReleaseNumbersAreVersions) {
    // This rule is stricter than the list parser: 1.2.3.4.5 has too many parts here, while the
    // parser keeps 1.2.3.4.5.67. The path-like rows matter because the version becomes part of a
    // file name and an address. Blanks are refused here; trimming is left to resolve_wp_version.
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"6.8.2", true},      {"6.8", true},           {"5.0.0.1", true}, {"6", false},
        {"6.8.", false},      {".6.8", false},         {"6..8", false},   {"6.8-RC1", false},
        {"../6.8", false},    {"6.8/../x", false},     {"latest", false}, {" 6.8", false},
        {"1.2.3.4.5", false}, {"1234567890.1", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_wordpress_version(c.text), c.ok) << c.text;
}

TEST(WordPressVersions, CacheIsFreshOnlyBelowTheMaximumAge) {
    TempDir dir;
    const auto file = dir / "cache" / std::string(kVersionCacheName);
    write_file(file, R"({"fetched_at":1000000,"versions":["6.0"]})");
    // The two clocks are one second apart around the limit. At an age of 86399 seconds the file
    // answers; at 86400 the age is no longer below the maximum and the list is fetched.
    struct Case {
        std::uint64_t now;
        bool fetched;
        std::vector<std::string> expected;
    } cases[] = {
        {1000000 + 86399, false, {"6.0"}},
        {1000000 + 86400, true, {"6.9", "6.8.10", "6.8.2", "5.0"}},
    };
    for (const auto& c : cases) {
        // Written anew for each case, because a case that fetches replaces the file.
        write_file(file, R"({"fetched_at":1000000,"versions":["6.0"]})");
        int fetches = 0;
        auto got = fetch_wordpress_versions(file, kVersionListMaxAge,
                                            env_at(c.now, std::string(kStableCheck), &fetches));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.expected) << c.now;
        EXPECT_EQ(fetches, c.fetched ? 1 : 0) << c.now;
        auto cached = vornek::runtime::parse_cached_index(read_file(file));
        ASSERT_TRUE(cached);
        // The time stamp moves only with a fetch. Reading a fresh list must not renew it, or a
        // cache in constant use would never expire.
        EXPECT_EQ(cached->fetched_at, c.fetched ? c.now : 1000000u);
    }
    // The written cache is one compact object with the keys in order.
    EXPECT_EQ(read_file(file),
              R"({"fetched_at":1086400,"versions":["6.9","6.8.10","6.8.2","5.0"]})");
}

TEST(WordPressVersions, OfflineUsesAStaleListOrFails) {
    TempDir dir;
    const auto file = dir / std::string(kVersionCacheName);
    write_file(file, R"({"fetched_at":10,"versions":["6.1","6.0"]})");
    // The list is ten days old, ten times the maximum age, and still serves when the fetch fails.
    auto stale = fetch_wordpress_versions(file, kVersionListMaxAge, offline_at(10 + 10 * 86400));
    ASSERT_TRUE(stale);
    EXPECT_EQ(*stale, (std::vector<std::string>{"6.1", "6.0"}));
    EXPECT_EQ(read_file(file),
              R"({"fetched_at":10,"versions":["6.1","6.0"]})");  // not written back

    // An answer without versions also falls back to the stale list.
    auto empty_answer =
        fetch_wordpress_versions(file, kVersionListMaxAge, env_at(10 + 10 * 86400, "{}"));
    // Here the fetch itself succeeds, but "{}" yields no version, and that is treated like a
    // failed fetch.
    ASSERT_TRUE(empty_answer);
    EXPECT_EQ(empty_answer->front(), "6.1");

    // With the file gone there is nothing to fall back on. The two calls below then fail
    // differently: a failed fetch passes its own message on, while an answer without versions gets
    // a message of its own.
    fs::remove(file);
    auto none = fetch_wordpress_versions(file, kVersionListMaxAge, offline_at(100));
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().message().find("offline"), std::string::npos);
    auto nothing_listed =
        fetch_wordpress_versions(file, kVersionListMaxAge, env_at(100, R"({"x":"y"})"));
    ASSERT_FALSE(nothing_listed);
    EXPECT_EQ(nothing_listed.error().message(), "upstream listed no versions");

    // A broken cache counts as none.
    write_file(file, R"({"fetched_at":10,"fetched_at":11,"versions":["6.1"]})");
    // The duplicate key is what spoils the file. By either time stamp it would be at most one
    // second old and fresh, so the failure shows that it was rejected and the offline fetch tried.
    EXPECT_FALSE(fetch_wordpress_versions(file, kVersionListMaxAge, offline_at(11)));
}

TEST(WordPressVersions, RequestsResolveToAVersionOrAreRefused) {
    TempDir dir;
    vornek::core::Paths paths{dir / "data", dir / "config", dir / "cache"};
    // Blanks around the request are trimmed, and an empty request means "latest", which is matched
    // by case. 6.4 is accepted though the served list lacks it, so an explicit version is checked
    // for form only. Offline and without a cache, "latest" still resolves, to 6.8.2.
    struct Case {
        const char* requested;
        bool online;
        std::optional<std::string> expected;  // none: refused
    } cases[] = {
        {"  latest ", true, "6.9"},
        {"", true, "6.9"},
        {"6.4", true, "6.4"},
        {" 6.4\n", true, "6.4"},
        {"latest", false, "6.8.2"},
        {"Latest", true, std::nullopt},
        {"6.4/../../x", true, std::nullopt},
        {"6.4 && rm -rf /", true, std::nullopt},
    };
    for (const auto& c : cases) {
        // The online rows may leave a cached list behind. If it stayed, the offline row would get
        // 6.9 from it instead of 6.8.2.
        fs::remove_all(paths.cache_dir);
        auto env = c.online ? env_at(5000, std::string(kStableCheck)) : offline_at(5000);
        auto got = resolve_wp_version(paths, c.requested, env);
        if (c.expected) {
            ASSERT_TRUE(got) << c.requested << ": " << got.error().message();
            EXPECT_EQ(*got, *c.expected) << c.requested;
        } else {
            ASSERT_FALSE(got) << c.requested;
            EXPECT_NE(got.error().message().find("is not a release number"), std::string::npos);
        }
    }
}

TEST(WordPressArchives, CacheFolderFollowsTheEnvironment) {
    // An empty variable counts as unset, for the cache folder and for HOME alike. With neither,
    // the path starts at the current folder, and "core" is appended in each case.
    struct Case {
        std::optional<std::string> cache;
        std::optional<std::string> home;
        fs::path expected;
    } cases[] = {
        {"/w/cache", "/home/u", "/w/cache/core"},
        {"", "/home/u", "/home/u/.wp-cli/cache/core"},
        {std::nullopt, "/home/u", "/home/u/.wp-cli/cache/core"},
        {std::nullopt, std::nullopt, "./.wp-cli/cache/core"},
        {std::nullopt, "", "./.wp-cli/cache/core"},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        // Each case sets or unsets both variables, so the values of the user running the test
        // never decide the outcome.
        if (c.cache)
            env.set("WP_CLI_CACHE_DIR", *c.cache);
        else
            env.unset("WP_CLI_CACHE_DIR");
        if (c.home)
            env.set("HOME", *c.home);
        else
            env.unset("HOME");
        EXPECT_EQ(wp_cli_cache_dir(), c.expected);
    }
}

TEST(WordPressArchives, CachedArchiveLookupPrefersTarGz) {
    TempDir dir;
    EXPECT_EQ(wordpress_archive_path(dir.path(), "6.1"), std::nullopt);
    write_file(dir / "wordpress-6.1-en_US.zip", "z");
    EXPECT_EQ(wordpress_archive_path(dir.path(), "6.1"), dir / "wordpress-6.1-en_US.zip");
    // Now both formats lie in the folder, and the answer changes from the zip to the tar.gz.
    write_file(dir / "wordpress-6.1-en_US.tar.gz", "t");
    EXPECT_EQ(wordpress_archive_path(dir.path(), "6.1"), dir / "wordpress-6.1-en_US.tar.gz");
    // The file exists under exactly the name that ".." would produce, so the empty result shows
    // that the version's form is checked and not just the file's presence.
    write_file(dir / "wordpress-..-en_US.zip", "z");
    EXPECT_EQ(wordpress_archive_path(dir.path(), ".."), std::nullopt);
}

// Downloads go to a local server, since VORNEK_MIRROR redirects the archive addresses to it. What
// a test does not register there is missing, which is how the tests make a format fail.
class WordPressDownload : public ::testing::Test {
  protected:
    void SetUp() override { env.set("VORNEK_MIRROR", mirror.mirror_url()); }

    // Registers an archive together with the digest file beside it. The digest is a parameter of
    // its own so that a test can serve one that does not belong to the archive.
    void serve(std::string_view ext, const fs::path& file, const std::string& sha1) {
        mirror.add_file(wordpress_archive_url(version(), ext), file);
        mirror.add(wordpress_archive_url(version(), ext) + ".sha1", sha1);
    }

    const vornek::testing::WordPressArchives& archives() {
        return vornek::testing::shared_wordpress_archives();
    }
    std::string version() { return archives().version; }
    fs::path core() { return dir / "core"; }

    TempDir dir;
    MirrorServer mirror;
    ScopedEnv env;
    std::vector<ProgressEvent> events;
    // Keeps the events in the order they arrive. The tests look at the first and the last one, and
    // expect none for an archive that is already cached.
    vornek::runtime::ProgressReporter reporter = [this](const ProgressEvent& e) {
        events.push_back(e);
    };
};

TEST_F(WordPressDownload, ArchiveIsDownloadedCheckedAndReported) {
    // The digest is served as sha1sum prints it, followed by two blanks, a file name and a
    // newline; the zip test serves the bare digest. Both forms have to be understood.
    serve("tar.gz", archives().tar_gz, archives().tar_gz_sha1 + "  wordpress.tar.gz\n");
    auto got = fetch_wordpress_archive(core(), version(), reporter);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, core());
    const auto file = core() / fmt::format("wordpress-{}-en_US.tar.gz", version());
    EXPECT_EQ(vornek::testing::sha1_file(file), archives().tar_gz_sha1);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().action, "Downloading");
    EXPECT_EQ(events.front().label, "WordPress " + version());
    EXPECT_EQ(events.back(),
              (ProgressEvent{"Downloaded", "WordPress " + version(), std::nullopt, true}));
    // Nothing but the archive is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(core()), fs::directory_iterator()), 1);

    // Cached now: no request and no event.
    const auto requests = mirror.request_count();
    events.clear();
    ASSERT_TRUE(fetch_wordpress_archive(core(), version(), reporter));
    EXPECT_EQ(mirror.request_count(), requests);
    EXPECT_TRUE(events.empty());
}

TEST_F(WordPressDownload, AZipAloneServesWhenTheTarGzFails) {
    // Nothing is registered for the tar.gz, so that attempt fails and the zip gets its turn. One
    // format that works is enough for success.
    serve("zip", archives().zip, archives().zip_sha1);
    auto got = fetch_wordpress_archive(core(), version(), reporter);
    ASSERT_TRUE(got) << got.error().message();
    // The lookup prefers a tar.gz, so getting the zip also shows that the failed attempt left no
    // tar.gz behind.
    EXPECT_EQ(wordpress_archive_path(core(), version()),
              core() / fmt::format("wordpress-{}-en_US.zip", version()));
}

TEST_F(WordPressDownload, FailuresOfBothFormatsAreReportedTogether) {
    // The tar.gz has a wrong digest; the zip is missing altogether.
    serve("tar.gz", archives().tar_gz, std::string(40, '0'));
    auto got = fetch_wordpress_archive(core(), version(), reporter);
    ASSERT_FALSE(got);
    // The one message has to name both attempts in the order they were made, tar.gz before zip,
    // each with its own reason, so that a user can tell a damaged archive from a missing one.
    const std::string text = got.error().message();
    EXPECT_TRUE(
        text.starts_with(fmt::format("WordPress {} could not be downloaded (tar.gz: checksum "
                                     "mismatch: expected {}, got {}; zip: ",
                                     version(), std::string(40, '0'), archives().tar_gz_sha1)))
        << text;
    EXPECT_NE(text.find("checksum unavailable"), std::string::npos) << text;
    EXPECT_TRUE(fs::is_empty(core()));  // no file under any name

    auto refused = fetch_wordpress_archive(core(), "6.1/../../etc", reporter);
    // The form of the version is checked before anything is requested: the request count for the
    // address it would have led to stays at zero.
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("is not a release number"), std::string::npos);
    EXPECT_EQ(
        mirror.request_count(mirror.mirror_path(wordpress_archive_url("6.1/../../etc", "tar.gz"))),
        0u);
}

TEST_F(WordPressDownload, AKilledDownloadLeavesNothingUnderTheFinalName) {
    // Ends the stalled transfer. It is atomic because the server's thread reads it while the test
    // sets it.
    std::atomic<bool> release{false};
    mirror.add(wordpress_archive_url(version(), "tar.gz") + ".sha1", archives().tar_gz_sha1);
    mirror.handle(mirror.mirror_path(wordpress_archive_url(version(), "tar.gz")),
                  [&](const httplib::Request&, httplib::Response& res) {
                      // Ten million bytes are announced but only the first 65536 are sent, so the
                      // client is held in the middle of the transfer for as long as the test
                      // needs.
                      res.set_content_provider(
                          10'000'000, "application/octet-stream",
                          [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                              if (offset == 0) {
                                  std::string part(65536, 'x');
                                  sink.write(part.data(), part.size());
                                  return true;
                              }
                              // Later calls send nothing and just wait. Returning true keeps the
                              // transfer open; once release is set, false makes the server give it
                              // up.
                              std::this_thread::sleep_for(std::chrono::milliseconds(50));
                              return !release.load();
                          });
                  });
    // The download runs in a process of its own so that it can be killed without any cleanup of
    // its own. The server's threads exist only in the parent, which goes on answering the child.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, which runs no destructors and no exit handlers, so it
    // neither removes the parent's temporary folder nor goes on with the tests.
    if (pid == 0) {
        (void)fetch_wordpress_archive(core(), version());
        ::_exit(0);
    }
    // Wait until the partial download holds bytes, then kill the run mid-transfer.
    bool partial = false;
    // Waits at most 400 times 25 ms, about ten seconds. Any file with bytes in it will do, so the
    // name of the partial file is not fixed here.
    for (int i = 0; i < 400 && !partial; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::error_code ec;
        // The folder may not exist until the child creates it; with the error code the loop is
        // then simply empty instead of throwing.
        for (const auto& entry : fs::directory_iterator(core(), ec)) {
            if (entry.file_size(ec) > 0) partial = true;
        }
    }
    ::kill(pid, SIGKILL);
    // Waiting for the child makes sure it has ended before the folder is examined, and leaves no
    // zombie.
    int status = 0;
    ::waitpid(pid, &status, 0);
    release = true;
    // Checked only after the child is gone and the transfer released, because a fatal failure
    // returns at once and would otherwise leave both running.
    ASSERT_TRUE(partial);
    EXPECT_EQ(wordpress_archive_path(core(), version()), std::nullopt);
    EXPECT_FALSE(fs::exists(core() / fmt::format("wordpress-{}-en_US.tar.gz", version())));

    // The next run downloads the archive afresh despite the leftover.
    MirrorServer good;
    // A second server takes over, since the archive handler of the first one never delivers a
    // complete file.
    ScopedEnv to_good;
    to_good.set("VORNEK_MIRROR", good.mirror_url());
    good.add_file(wordpress_archive_url(version(), "tar.gz"), archives().tar_gz);
    good.add(wordpress_archive_url(version(), "tar.gz") + ".sha1", archives().tar_gz_sha1);
    // The digest compared below would differ if the bytes left by the killed run had found their
    // way into the new file.
    ASSERT_TRUE(fetch_wordpress_archive(core(), version()));
    EXPECT_EQ(
        vornek::testing::sha1_file(core() / fmt::format("wordpress-{}-en_US.tar.gz", version())),
        archives().tar_gz_sha1);
}

TEST(WordPressUnpack, BothFormatsUnpackWithoutTheTopFolder) {
    const auto& archives = vornek::testing::shared_wordpress_archives();
    for (const auto& archive : {archives.tar_gz, archives.zip}) {
        TempDir dir;
        // An older file at the target must be replaced; the last check in the loop reads it again.
        write_file(dir / "app" / "index.php", "old");
        auto unpacked = unpack_wordpress(archive, dir / "app");
        ASSERT_TRUE(unpacked) << unpacked.error().message();
        EXPECT_TRUE(fs::is_regular_file(dir / "app" / "wp-load.php")) << archive;
        EXPECT_TRUE(fs::is_regular_file(dir / "app" / "wp-includes" / "version.php"));
        EXPECT_FALSE(fs::exists(dir / "app" / "wordpress"));
        // The archive brings no wp-config.php, so unpacking must not create one; writing it is a
        // separate step of the install.
        EXPECT_FALSE(fs::exists(dir / "app" / "wp-config.php"));
        EXPECT_NE(read_file(dir / "app" / "index.php"), "old");
    }
    TempDir dir;
    // For a file that is no archive the error has to begin with its path, so the user learns which
    // one to remove.
    write_file(dir / "broken.tar.gz", "not an archive");
    auto broken = unpack_wordpress(dir / "broken.tar.gz", dir / "app");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(
        broken.error().message().starts_with("unpack " + (dir / "broken.tar.gz").string() + ": "));
}

// A live site's folder may hold links the user made (a plugin folder kept elsewhere, a file
// shared with another site): unpacked over it, WordPress leaves each link as it is and writes
// nothing below it, and says which links it kept.
TEST(WordPressUnpack, OverALiveSiteALinkStaysALink) {
    const auto& archives = vornek::testing::shared_wordpress_archives();
    for (const auto& archive : {archives.tar_gz, archives.zip}) {
        TempDir dir;
        const fs::path app = dir / "app";
        // Three kinds of links are set up: to a folder outside the site, to a file outside it, and
        // a relative one to a folder within it. The archive has an entry at each of these places.
        write_file(dir / "mine" / "my-plugin" / "my-plugin.php", "<?php // mine");
        write_file(dir / "shared-index.php", "shared");
        write_file(app / "wp-admin-real" / "keep.txt", "inside");
        fs::create_directories(app / "wp-content");
        fs::create_directory_symlink(dir / "mine", app / "wp-content" / "plugins");
        fs::create_symlink(dir / "shared-index.php", app / "index.php");
        fs::create_directory_symlink("wp-admin-real", app / "wp-admin");

        auto kept = unpack_wordpress_over(archive, app);
        ASSERT_TRUE(kept) << kept.error().message();
        // The order of the returned paths is not part of the contract, so they are sorted before
        // comparing. They are relative to the site's folder.
        std::sort(kept->begin(), kept->end());
        EXPECT_EQ(*kept, (std::vector<fs::path>{"index.php", "wp-admin", "wp-content/plugins"}))
            << archive;
        for (const char* link : {"wp-content/plugins", "index.php", "wp-admin"})
            EXPECT_TRUE(fs::is_symlink(app / link)) << link << " " << archive;
        // Lists everything below the linked folder. Had the link been followed, the plugins from
        // the archive would appear beside the user's own.
        std::vector<fs::path> mine;
        for (const auto& e : fs::recursive_directory_iterator(dir / "mine"))
            mine.push_back(fs::relative(e.path(), dir / "mine"));
        std::sort(mine.begin(), mine.end());
        EXPECT_EQ(mine, (std::vector<fs::path>{"my-plugin", "my-plugin/my-plugin.php"})) << archive;
        EXPECT_EQ(read_file(dir / "shared-index.php"), "shared");
        // The same check for the link within the site: the archive's wp-admin files are skipped
        // altogether and not written into the folder the link leads to.
        std::vector<fs::path> admin;
        for (const auto& e : fs::directory_iterator(app / "wp-admin-real"))
            admin.push_back(e.path().filename());
        EXPECT_EQ(admin, std::vector<fs::path>{"keep.txt"}) << archive;
        // Everything else is unpacked as usual.
        EXPECT_TRUE(fs::is_regular_file(app / "wp-load.php"));
        EXPECT_TRUE(fs::is_regular_file(app / "wp-includes" / "version.php"));
    }
}

TEST(WordPressCopies, ContentsAndTreesAreCopied) {
    TempDir dir;
    // A missing source is no error: the result is an empty list, and the target folder is not even
    // created.
    auto none = copy_dir_contents(dir / "missing", dir / "out");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(fs::exists(dir / "out"));

    write_file(dir / "src" / "a.txt", "a");
    write_file(dir / "src" / "themes" / "t" / "style.css", "css");
    fs::create_symlink("/etc", dir / "src" / "outside");
    write_file(dir / "dst" / "a.txt", "old");
    // This folder exists on both sides. The copy has to merge into it, so keep.txt must survive
    // while the source's "t" folder is added.
    write_file(dir / "dst" / "themes" / "keep.txt", "keep");
    auto copied = copy_dir_contents(dir / "src", dir / "dst");
    ASSERT_TRUE(copied) << copied.error().message();
    // Only the names at the top level are returned: "themes" stands for everything below it, and
    // style.css is not listed.
    std::sort(copied->begin(), copied->end());
    EXPECT_EQ(*copied, (std::vector<std::string>{"a.txt", "outside", "themes"}));
    EXPECT_EQ(read_file(dir / "dst" / "a.txt"), "a");
    EXPECT_EQ(read_file(dir / "dst" / "themes" / "t" / "style.css"), "css");
    EXPECT_EQ(read_file(dir / "dst" / "themes" / "keep.txt"), "keep");
    // A link stays a link: the tree it leads to is not copied in.
    EXPECT_TRUE(fs::is_symlink(dir / "dst" / "outside"));

    // A link already at the target is the user's: neither replaced nor written through.
    write_file(dir / "users-theme" / "style.css", "users");
    // The real folder has to go first, as a link cannot be created where something already exists.
    fs::remove_all(dir / "dst" / "themes");
    fs::create_directory_symlink(dir / "users-theme", dir / "dst" / "themes");
    auto again = copy_dir_contents(dir / "src", dir / "dst");
    // Passing over the linked folder counts as success and not as an error, so one link of the
    // user's does not stop the rest of the copy.
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(fs::is_symlink(dir / "dst" / "themes"));
    EXPECT_FALSE(fs::exists(dir / "users-theme" / "t"));
    EXPECT_EQ(read_file(dir / "users-theme" / "style.css"), "users");
}

}  // namespace
