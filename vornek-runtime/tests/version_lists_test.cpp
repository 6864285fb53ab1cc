/*
 * Exercises the way of a version list from a download page to the caller's answer: scan the page,
 * store the versions with their fetch time in a JSON cache file, and filter them for platform and
 * host. The first tests run the scanners, the cache reader and writer, and the filters alone on
 * fixed text. VersionFetchTest then runs whole fetches against a loopback mirror, with the clock,
 * the glibc version and the bundled PHP versions supplied through VersionListEnv. There a fresh
 * cache saves the request, and a stale one answers when the download fails or lists nothing.
 */
#include "vornek/runtime/version_lists.hpp"

#include "vornek/testing/http_server.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/temp_dir.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace vornek::runtime {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Versions = std::vector<std::string>;

// These addresses serve both as the keys under which pages are added to the mirror and as the text
// expected in error messages, which name the public address even while the mirror is in use.
constexpr std::string_view kPhpWindowsIndex = "https://windows.php.net/downloads/releases/archives/";
constexpr std::string_view kPhpStaticIndex = "https://dl.static-php.dev/static-php-cli/bulk/";
constexpr std::string_view kMySqlIndex = "https://downloads.mysql.com/archives/community/";
constexpr std::string_view kMariaDbIndex = "https://archive.mariadb.org/";
// Passed to the fetch functions as the cache age limit; a cache of exactly this age is already
// stale.
constexpr auto kDay = std::chrono::seconds(86400);

// A listing in the shape of the PHP for Windows archive: each file twice (link and text), with
// thread-safe, debug, development and source packages beside the plain builds.
const std::string kPhpWindowsPage = R"(<html><body><pre>
<a href="/downloads/releases/archives/php-5.2.17-nts-Win32-VC6-x86.zip">php-5.2.17-nts-Win32-VC6-x86.zip</a>
<a href="/downloads/releases/archives/php-7.4.33-nts-Win32-vc15-x64.zip">php-7.4.33-nts-Win32-vc15-x64.zip</a>
<a href="/downloads/releases/archives/php-7.4.33-Win32-vc15-x64.zip">php-7.4.33-Win32-vc15-x64.zip</a>
<a href="/downloads/releases/archives/php-debug-pack-8.3.9-nts-Win32-vs16-x64.zip">php-debug-pack-8.3.9-nts-Win32-vs16-x64.zip</a>
<a href="/downloads/releases/archives/php-devel-pack-8.3.9-nts-Win32-vs16-x64.zip">php-devel-pack-8.3.9-nts-Win32-vs16-x64.zip</a>
<a href="/downloads/releases/archives/php-8.3.9-nts-Win32-vs16-x64.zip">php-8.3.9-nts-Win32-vs16-x64.zip</a>
<a href="/downloads/releases/archives/php-8.3.9-nts-Win32-vs16-x86.zip">php-8.3.9-nts-Win32-vs16-x86.zip</a>
<a href="/downloads/releases/archives/php-8.3.10-nts-Win32--x64.zip">php-8.3.10-nts-Win32--x64.zip</a>
<a href="/downloads/releases/archives/php-8.3.9-src.zip">php-8.3.9-src.zip</a>
</pre></body></html>)";

// Only cli builds for x86_64 count, so 8.3.30, present just as a micro build, must not show up.
// 8.10.1 tests the ordering: it is above 8.5.5 by number but below it as text.
const std::string kPhpStaticPage = R"(<html><body>
<a href="php-8.4.20-cli-linux-x86_64.tar.gz">php-8.4.20-cli-linux-x86_64.tar.gz</a>
<a href="php-8.4.20-cli-linux-aarch64.tar.gz">php-8.4.20-cli-linux-aarch64.tar.gz</a>
<a href="php-8.4.20-fpm-linux-x86_64.tar.gz">php-8.4.20-fpm-linux-x86_64.tar.gz</a>
<a href="php-8.3.30-micro-linux-x86_64.tar.gz">php-8.3.30-micro-linux-x86_64.tar.gz</a>
<a href="php-8.5.5-cli-linux-x86_64.tar.gz">php-8.5.5-cli-linux-x86_64.tar.gz</a>
<a href="php-8.10.1-cli-linux-x86_64.tar.gz">php-8.10.1-cli-linux-x86_64.tar.gz</a>
</body></html>)";

const std::string kMySqlPage = R"(<select id="version"><option value="9.1.0">9.1.0</option>
<option value="8.0.36">8.0.36</option><option value="8.0.36" selected>8.0.36</option>
<option value="8.0.36.1">x</option><option value="1234.5678.901">y</option>
<option value="5.7.44">5.7.44</option><option value="8.4">8.4</option></select>)";

// The version has to follow "mariadb-" directly and end in a slash, which rules out the galera and
// connector folders and the trailing 11.9.9.
const std::string kMariaDbPage = R"(<a href="mariadb-10.3.39/">mariadb-10.3.39/</a>
<a href="mariadb-10.4.34/">mariadb-10.4.34/</a>
<a href="mariadb-11.4.2/">mariadb-11.4.2/</a>
<a href="mariadb-galera-25.3.37/">mariadb-galera-25.3.37/</a>
<a href="mariadb-connector-c-3.3.8/">x</a>
trailing mariadb-11.9.9 without a slash)";

TEST(VersionScanTest, EachListingYieldsItsVersionsOnceInPageOrder) {
    // The scanners do not sort: 8.3.9 stays ahead of 8.3.10 as on the page, and ordering happens
    // later in the fetch. The empty field in Win32--x64 does not keep 8.3.10 out; it is absent
    // from the x86 list below because the page has no x86 build of it.
    EXPECT_THAT(scan_php_windows_index(kPhpWindowsPage, Platform::WindowsX64), ElementsAre("7.4.33", "8.3.9", "8.3.10"));
    EXPECT_THAT(scan_php_windows_index(kPhpWindowsPage, Platform::WindowsX86), ElementsAre("5.2.17", "8.3.9"));
    EXPECT_TRUE(scan_php_windows_index(kPhpWindowsPage, Platform::LinuxX64).empty());
    EXPECT_THAT(scan_php_static_index(kPhpStaticPage), ElementsAre("8.4.20", "8.5.5", "8.10.1"));
    EXPECT_THAT(scan_mysql_index(kMySqlPage), ElementsAre("9.1.0", "8.0.36", "5.7.44"));
    EXPECT_THAT(scan_mariadb_index(kMariaDbPage), ElementsAre("10.3.39", "10.4.34", "11.4.2"));
    // The pieces before the first and after the last quote count too.
    EXPECT_THAT(scan_mysql_index(R"(1.2.3"x"4.5.6)"), ElementsAre("1.2.3", "4.5.6"));
    // An empty page is an empty list at this level; the fetch functions are the ones that treat it
    // as a failure.
    EXPECT_TRUE(scan_mysql_index("").empty());
}

TEST(CachedIndexTest, ReaderIsStrictAboutEveryRule) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<CachedIndex> want;
    };
    const CachedIndex two{.fetched_at = 5, .versions = {"8.3.9", "8.2.1"}};
    // Keys may come in either order and unknown keys are skipped; the array form must hold exactly
    // the time and then the list. The time has to be a plain unsigned 64-bit integer:
    // 18446744073709551615 is the largest that fits, and one more is refused instead of wrapping.
    // An empty list is readable here, though a fetch never treats it as fresh.
    const std::vector<Case> cases{
        {"compact object", R"({"fetched_at":5,"versions":["8.3.9","8.2.1"]})", two},
        {"keys reversed", R"({"versions":["8.3.9","8.2.1"],"fetched_at":5})", two},
        {"extra key skipped", R"({"fetched_at":5,"note":{"a":[1,2]},"versions":["8.3.9","8.2.1"]})", two},
        {"array form", R"([5,["8.3.9","8.2.1"]])", two},
        {"white space after", "{\"fetched_at\":5,\"versions\":[\"8.3.9\",\"8.2.1\"]} \t\r\n", two},
        {"empty list", R"({"fetched_at":0,"versions":[]})", CachedIndex{}},
        {"largest time", R"({"fetched_at":18446744073709551615,"versions":[]})",
         CachedIndex{.fetched_at = 18446744073709551615ull, .versions = {}}},
        {"fraction", R"({"fetched_at":1.5,"versions":[]})", std::nullopt},
        {"exponent", R"({"fetched_at":1e3,"versions":[]})", std::nullopt},
        {"negative", R"({"fetched_at":-1,"versions":[]})", std::nullopt},
        {"overflow", R"({"fetched_at":18446744073709551616,"versions":[]})", std::nullopt},
        {"string time", R"({"fetched_at":"5","versions":[]})", std::nullopt},
        {"missing versions", R"({"fetched_at":5})", std::nullopt},
        {"missing time", R"({"versions":[]})", std::nullopt},
        {"duplicate time", R"({"fetched_at":5,"fetched_at":6,"versions":[]})", std::nullopt},
        {"duplicate versions", R"({"fetched_at":5,"versions":[],"versions":[]})", std::nullopt},
        {"number in versions", R"({"fetched_at":5,"versions":["8.3.9",8]})", std::nullopt},
        {"versions not a list", R"({"fetched_at":5,"versions":"8.3.9"})", std::nullopt},
        {"comma after brace", R"({"fetched_at":5,"versions":[]},)", std::nullopt},
        {"array of three", R"([5,[],1])", std::nullopt},
        {"array in wrong order", R"([["8.3.9"],5])", std::nullopt},
        {"not JSON", "fetched_at=5", std::nullopt},
        {"empty file", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_cached_index(c.text), c.want) << c.name;
    }
    // The written form is fixed, compact with the time first, and the fetch tests below compare
    // cache files with it character by character.
    EXPECT_EQ(render_cached_index(two), R"({"fetched_at":5,"versions":["8.3.9","8.2.1"]})");
}

TEST(VersionFilterTest, DatabaseVersionsByPlatformAndGlibc) {
    // Windows x64 drops 5.7.44. On x86 the range runs from 5.5.5 to 5.7.44 with both ends
    // included, as the refused neighbours 5.5.4 and 5.7.45 show.
    EXPECT_THAT(filter_mysql_versions(Platform::WindowsX64, {"9.1.0", "8.4.3", "5.7.44"}), ElementsAre("9.1.0", "8.4.3"));
    EXPECT_THAT(filter_mysql_versions(Platform::WindowsX86, {"9.1.0", "5.7.45", "5.7.44", "5.6.1", "5.5.5", "5.5.4"}),
                ElementsAre("5.7.44", "5.6.1", "5.5.5"));
    // The two Windows ranges leave a gap: x64 keeps 10.4.34 but not 10.3.39, x86 keeps 10.1.48 but
    // not 10.1.49, so 10.3.39 is offered on neither.
    EXPECT_THAT(filter_mariadb_versions(Platform::WindowsX64, {"11.4.2", "10.4.34", "10.3.39"}, std::nullopt),
                ElementsAre("11.4.2", "10.4.34"));
    EXPECT_THAT(filter_mariadb_versions(Platform::WindowsX86, {"11.4.2", "10.4.34", "10.3.39"}, std::nullopt),
                ElementsAre());
    EXPECT_THAT(filter_mariadb_versions(Platform::WindowsX86, {"10.2.0", "10.1.49", "10.1.48", "10.0.38"}, std::nullopt),
                ElementsAre("10.1.48", "10.0.38"));

    // On linux-x64 the host's glibc decides: 2.16 below 11.5, 2.28 from 11.5 on.
    struct Case {
        std::optional<GlibcVersion> glibc;
        Versions want;
    };
    // The list straddles the 11.5 boundary. A 2.27 host loses 11.8.8 and 11.5.0 but keeps the
    // lower two, a 2.15 host loses all four, and an unknown glibc filters nothing.
    const Versions listed{"11.8.8", "11.5.0", "11.4.9", "10.6.12"};
    const std::vector<Case> cases{
        {std::nullopt, listed},
        {GlibcVersion{3, 0}, listed},
        {GlibcVersion{2, 36}, listed},
        {GlibcVersion{2, 28}, listed},
        {GlibcVersion{2, 27}, {"11.4.9", "10.6.12"}},
        {GlibcVersion{2, 16}, {"11.4.9", "10.6.12"}},
        {GlibcVersion{2, 15}, {}},
        {GlibcVersion{1, 99}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filter_mariadb_versions(Platform::LinuxX64, listed, c.glibc), c.want)
            << (c.glibc ? fmt::format("{}.{}", c.glibc->first, c.glibc->second) : "none");
    }
    // Only linux-x64 applies the glibc rule.
    EXPECT_THAT(filter_mariadb_versions(Platform::WindowsX64, {"11.8.8"}, GlibcVersion{2, 15}), ElementsAre("11.8.8"));
}

// ---------------------------------------------------------------------------------------------
// Fetching through a loopback mirror

class VersionFetchTest : public ::testing::Test {
protected:
    // Members are built before this body runs, so the mirror already has its address when the
    // variable is set. Without the variable the fetches would go to the real sites.
    VersionFetchTest() { env_.set("VORNEK_MIRROR", mirror->mirror_url()); }

    // Builds an environment with a fixed clock and glibc version and no bundled PHP versions, so
    // results do not depend on the machine running the tests.
    VersionListEnv at(std::uint64_t now, std::optional<GlibcVersion> glibc = std::nullopt) {
        VersionListEnv e;
        // Captured by value, because the function objects outlive this call and a reference to the
        // parameter would dangle.
        e.now = [now] { return now; };
        e.glibc = [glibc] { return glibc; };
        e.manifest_php_versions = [] { return Versions{}; };
        return e;
    }

    // Held by pointer so that a test can stop the server with reset() while the cache folder and
    // the environment live on. After that the pointer is null and must not be used.
    std::unique_ptr<testing::MirrorServer> mirror = std::make_unique<testing::MirrorServer>();
    // GoogleTest builds a new fixture for each test, so every test starts with its own cache
    // folder.
    TempDir cache;
    testing::ScopedEnv env_;
};

TEST_F(VersionFetchTest, CacheIsFreshForJustUnderADay) {
    mirror->add(kMySqlIndex, kMySqlPage);
    struct Case {
        const char* name;
        std::string cache;
        std::uint64_t now;
        bool fetches;
    };
    // Age is now minus fetched_at, and 86399 seconds is the last fresh one. A time ahead of the
    // clock counts as fresh; a plain unsigned 1000 - 99999999 would wrap to a huge age and force a
    // request.
    const std::vector<Case> cases{
        {"86399 seconds old", R"({"fetched_at":1000,"versions":["8.4.3"]})", 1000 + 86399, false},
        {"86400 seconds old", R"({"fetched_at":1000,"versions":["8.4.3"]})", 1000 + 86400, true},
        {"from the future", R"({"fetched_at":99999999,"versions":["8.4.3"]})", 1000, false},
        {"empty list is never fresh", R"({"fetched_at":1000,"versions":[]})", 1000, true},
        {"malformed counts as none", R"({"fetched_at":1000,"versions":["8.4.3"]},)", 1000, true},
    };
    for (const auto& c : cases) {
        // Rewritten in each round, since a case that fetches leaves its own result in the file.
        write_file(cache / "mysql-versions.json", c.cache);
        // The mirror's count runs on through the whole test, so each case compares it with the
        // value before its call.
        const std::size_t before = mirror->requests_for(kMySqlIndex);
        auto got = fetch_mysql_versions(Platform::WindowsX64, cache.path(), kDay, at(c.now));
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        EXPECT_EQ(mirror->requests_for(kMySqlIndex) - before, c.fetches ? 1u : 0u) << c.name;
        if (c.fetches) {
            // The answer is filtered but the file is not: 5.7.44 is missing here and present in
            // the cache below, because the same file serves other platforms too.
            EXPECT_EQ(*got, (Versions{"9.1.0", "8.0.36"})) << c.name;
            EXPECT_EQ(read_file(cache / "mysql-versions.json"),
                      fmt::format(R"({{"fetched_at":{},"versions":["9.1.0","8.0.36","5.7.44"]}})", c.now))
                << c.name;
        } else {
            // 8.4.3 is not on the mirrored page, so this answer can only have come from the cache.
            EXPECT_EQ(*got, Versions{"8.4.3"}) << c.name;
        }
    }
}

TEST_F(VersionFetchTest, StoppedServerServesAStaleCacheFilteredPerPlatform) {
    write_file(cache / "mysql-versions.json", R"({"fetched_at":1,"versions":["9.1.0","8.4.3","5.7.44"]})");
    mirror.reset();  // nothing listens on the mirror's port any more
    // The cache is 863999 seconds old, well past the limit, so a download is tried first and its
    // failure leads back to the file.
    auto x64 = fetch_mysql_versions(Platform::WindowsX64, cache.path(), kDay, at(10 * 86400));
    ASSERT_TRUE(x64) << x64.error().message();
    EXPECT_THAT(*x64, ElementsAre("9.1.0", "8.4.3"));
    // The same file gives a different list, since the platform filter is applied after the cache
    // is read.
    auto x86 = fetch_mysql_versions(Platform::WindowsX86, cache.path(), kDay, at(10 * 86400));
    ASSERT_TRUE(x86);
    EXPECT_THAT(*x86, ElementsAre("5.7.44"));

    // Without a cache each list reports the fetch error itself.
    auto maria = fetch_mariadb_versions(Platform::WindowsX64, cache.path(), kDay, at(1));
    ASSERT_FALSE(maria);
    // Only the start is compared; the rest describes the connection failure and may vary between
    // systems.
    EXPECT_THAT(maria.error().message(), ::testing::StartsWith(fmt::format("fetch {}: ", kMariaDbIndex)));
    auto php = fetch_php_versions(Platform::WindowsX64, cache.path(), kDay, at(1));
    ASSERT_FALSE(php);
    EXPECT_THAT(php.error().message(), ::testing::StartsWith(fmt::format("fetch {}: ", kPhpWindowsIndex)));
}

TEST_F(VersionFetchTest, EmptyIndexFallsBackToTheCacheOrFails) {
    // The download itself succeeds here. A page without versions is handled like a failed fetch,
    // not as a valid empty list.
    for (auto index : {kMySqlIndex, kMariaDbIndex, kPhpWindowsIndex}) mirror->add(index, "<html>nothing here</html>");
    auto mysql = fetch_mysql_versions(Platform::WindowsX64, cache.path(), kDay, at(1));
    ASSERT_FALSE(mysql);
    EXPECT_EQ(mysql.error().message(), "upstream listed no versions");
    auto maria = fetch_mariadb_versions(Platform::WindowsX64, cache.path(), kDay, at(1));
    ASSERT_FALSE(maria);
    EXPECT_EQ(maria.error().message(), "upstream listed no versions");
    auto php = fetch_php_versions(Platform::WindowsX64, cache.path(), kDay, at(1));
    ASSERT_FALSE(php);
    EXPECT_EQ(php.error().message(), fmt::format("no PHP versions found in the index at {}", kPhpWindowsIndex));
    // Nothing may be saved after an empty page, or the empty list could take the place of a usable
    // cache.
    EXPECT_TRUE(fs::is_empty(cache.path()));

    // With a stale cache the cached list comes back; an empty PHP cache is taken as it is.
    write_file(cache / "mariadb-versions.json", R"({"fetched_at":1,"versions":["11.4.2"]})");
    write_file(cache / "php-versions-windows-x64.json", R"({"fetched_at":1,"versions":[]})");
    // The age is 431999 seconds, so the index is asked again; it still lists nothing and the stale
    // list is returned.
    auto maria_cached = fetch_mariadb_versions(Platform::WindowsX64, cache.path(), kDay, at(5 * 86400));
    ASSERT_TRUE(maria_cached);
    EXPECT_THAT(*maria_cached, ElementsAre("11.4.2"));
    auto php_cached = fetch_php_versions(Platform::WindowsX64, cache.path(), kDay, at(5 * 86400));
    ASSERT_TRUE(php_cached);
    // This is a success holding an empty list, unlike the error the same page gave above when
    // there was no cache file.
    EXPECT_TRUE(php_cached->empty());
}

TEST_F(VersionFetchTest, MacPhpListIsEmptyWithoutARequest) {
    // No page was added to the mirror, so a download attempt would not have found a list.
    auto got = fetch_php_versions(Platform::MacArm64, cache.path(), kDay, at(1));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    EXPECT_EQ(mirror->request_count(), 0u);
    EXPECT_TRUE(fs::is_empty(cache.path()));
}

TEST_F(VersionFetchTest, AllListsThroughTheMirrorAreCachedAndServedWhenItStops) {
    mirror->add(kPhpWindowsIndex, kPhpWindowsPage);
    mirror->add(kPhpStaticIndex, kPhpStaticPage);
    mirror->add(kMySqlIndex, kMySqlPage);
    mirror->add(kMariaDbIndex, kMariaDbPage);
    // A fixed time lets the stored fetched_at be compared exactly.
    const std::uint64_t now = 1'800'000'000;
    auto linux_env = at(now, GlibcVersion{2, 36});
    // 8.4.20 is also on the static page while 7.4.33 is not, so the merge has one duplicate to
    // drop and one version to add.
    linux_env.manifest_php_versions = [] { return Versions{"7.4.33", "8.4.20"}; };

    struct Case {
        const char* file;
        // The environment is a parameter so that each case can run twice, first with the mirror up
        // and later with it gone.
        std::function<std::expected<Versions, RuntimeError>(const VersionListEnv&)> fetch;
        Versions want;
        // The list as stored: sorted, but before the platform filter and before bundle versions
        // are merged in.
        std::string cached;
    };
    // Lists are sorted newest first by number, so 8.10.1 precedes 8.5.5, and the MariaDB page,
    // which runs oldest first, is turned round. The Linux PHP file lacks 7.4.33, which shows that
    // bundle versions join the answer and not the cache. MariaDB's 10.3.39 is the reverse: stored,
    // but filtered from the answer.
    const std::vector<Case> cases{
        {"php-versions-windows-x64.json",
         [&](const VersionListEnv& e) { return fetch_php_versions(Platform::WindowsX64, cache.path(), kDay, e); },
         {"8.3.10", "8.3.9", "7.4.33"},
         R"(["8.3.10","8.3.9","7.4.33"])"},
        // On linux-x64 the bundle versions are merged in; 8.4.20 is listed once.
        {"php-versions-linux-x64.json",
         [&](const VersionListEnv& e) { return fetch_php_versions(Platform::LinuxX64, cache.path(), kDay, e); },
         {"8.10.1", "8.5.5", "8.4.20", "7.4.33"},
         R"(["8.10.1","8.5.5","8.4.20"])"},
        {"mysql-versions.json",
         [&](const VersionListEnv& e) { return fetch_mysql_versions(Platform::LinuxX64, cache.path(), kDay, e); },
         {"9.1.0", "8.0.36"},
         R"(["9.1.0","8.0.36","5.7.44"])"},
        {"mariadb-versions.json",
         [&](const VersionListEnv& e) { return fetch_mariadb_versions(Platform::LinuxX64, cache.path(), kDay, e); },
         {"11.4.2", "10.4.34"},
         R"(["11.4.2","10.4.34","10.3.39"])"},
    };
    for (const auto& c : cases) {
        auto got = c.fetch(linux_env);
        ASSERT_TRUE(got) << c.file << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.file;
        // In the format text the doubled braces print as the object's own, and the two single
        // pairs take the time and the stored list.
        EXPECT_EQ(read_file(cache / c.file), fmt::format(R"({{"fetched_at":{},"versions":{}}})", now, c.cached));
    }
    // One request for each list: a single index page is enough for an answer.
    EXPECT_EQ(mirror->request_count(), 4u);
    // The files were written through temporary names; none is left beside them.
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(cache.path())) files.push_back(entry.path().filename().string());
    // directory_iterator gives entries in no fixed order, so the names are sorted before
    // comparing.
    std::sort(files.begin(), files.end());
    EXPECT_THAT(files, ElementsAre("mariadb-versions.json", "mysql-versions.json", "php-versions-linux-x64.json",
                                   "php-versions-windows-x64.json"));

    // A week later with the mirror gone, every list still comes from its cache.
    mirror.reset();
    auto later = linux_env;
    // 604800 seconds exceeds kDay, so the caches are stale and serve only because the download
    // fails. The expected lists stay the same, so the bundle merge and the filters are applied to
    // cached data as well.
    later.now = [now] { return now + 7 * 86400; };
    for (const auto& c : cases) {
        auto got = c.fetch(later);
        ASSERT_TRUE(got) << c.file << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.file;
    }
}

TEST_F(VersionFetchTest, UnwritableCacheFolderStillAnswers) {
    mirror->add(kMariaDbIndex, kMariaDbPage);
    // A folder cannot be made where a plain file stands, so saving the list has to fail.
    write_file(cache / "blocked", "a file where the cache folder should be");
    auto got = fetch_mariadb_versions(Platform::WindowsX64, cache / "blocked", kDay, at(1));
    // The failed save does not spoil the result; the downloaded list is still sorted, filtered and
    // returned.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_THAT(*got, ElementsAre("11.4.2", "10.4.34"));
}

}  // namespace
}  // namespace vornek::runtime
