/*
 * Checks how Paths is resolved from the environment, what its accessors derive from the three base
 * folders, and what ensure_data_dirs leaves on disk. The resolve tests set or unset variables
 * through scoped guards before calling Paths::resolve. The accessor tests build Paths directly
 * from fixed roots, so the environment has no part in them. The folder tests work below a TempDir
 * and inspect the result with stat and std::filesystem, on success and after a failure halfway.
 */
#include "vornek/core/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vornek::core::ConfigError;
using vornek::core::Paths;
using vornek::testing::ScopedEnv;
using vornek::testing::ScopedHome;
using vornek::testing::TempDir;

// The mask drops the file-type bits that st_mode also carries; without it a 0700 folder would read
// as 040700 and the comparisons would fail.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(CorePathsResolve, FollowsHomeAndAbsoluteXdgValuesOnly) {
    struct Case {
        const char* what;
        const char* data;  // XDG_DATA_HOME, nullptr = unset
        const char* config;
        const char* cache;
        fs::path want_data, want_config, want_cache;  // relative to HOME unless absolute
    };
    const std::vector<Case> cases = {
        {"defaults", nullptr, nullptr, nullptr, ".local/share/vornek", ".config/vornek",
         ".cache/vornek"},
        {"absolute values", "/x/data", "/x/conf", "/x/cache", "/x/data/vornek", "/x/conf/vornek",
         "/x/cache/vornek"},
        {"empty values ignored", "", "", "", ".local/share/vornek", ".config/vornek",
         ".cache/vornek"},
        {"relative values ignored", "rel/data", "./conf", "cache", ".local/share/vornek",
         ".config/vornek", ".cache/vornek"},
    };
    TempDir tmp;
    for (const auto& c : cases) {
        // Both guards are rebuilt for each row, and env is destroyed before home. A null column
        // makes no set call, so that variable stays as it was once ScopedHome was built.
        ScopedHome home(tmp.path());
        ScopedEnv env;
        if (c.data) env.set("XDG_DATA_HOME", c.data);
        if (c.config) env.set("XDG_CONFIG_HOME", c.config);
        if (c.cache) env.set("XDG_CACHE_HOME", c.cache);
        auto paths = Paths::resolve();
        ASSERT_TRUE(paths) << c.what;
        // Joining with an absolute right-hand side replaces the left: tmp / "/x/data/vornek" is
        // "/x/data/vornek", while ".local/share/vornek" is appended to tmp. One expression
        // therefore serves both kinds of row.
        EXPECT_EQ(paths->data_dir, tmp.path() / c.want_data) << c.what;
        EXPECT_EQ(paths->config_dir, tmp.path() / c.want_config) << c.what;
        EXPECT_EQ(paths->cache_dir, tmp.path() / c.want_cache) << c.what;
    }
}

TEST(CorePathsResolve, FallsBackToThePasswordDatabaseWithoutHome) {
    ScopedEnv env;
    // The XDG variables go too, since an absolute XDG_CONFIG_HOME from the caller's session would
    // decide config_dir without any need for a home folder.
    env.unset("HOME").unset("XDG_DATA_HOME").unset("XDG_CONFIG_HOME").unset("XDG_CACHE_HOME");
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    auto paths = Paths::resolve();
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->config_dir, fs::path(pw->pw_dir) / ".config/vornek");
}

TEST(CorePathsAccessors, DeriveEveryWellKnownPath) {
    // Three different roots make a wrong base visible: /d is data, /c config and /k cache.
    const Paths p{"/d", "/c", "/k"};
    struct Case {
        std::function<std::expected<fs::path, ConfigError>()> get;
        fs::path want;
    };
    // Lifts accessors that return a bare path into the expected type of those that can refuse
    // their argument, so one table holds both.
    auto plain = [](fs::path v) { return std::expected<fs::path, ConfigError>(std::move(v)); };
    const std::vector<Case> cases = {
        {[&] { return p.php_dir("8.5.5"); }, "/d/runtimes/php/8.5.5"},
        {[&] { return p.mariadb_dir("11.8.8"); }, "/d/runtimes/mariadb/11.8.8"},
        {[&] { return p.mysql_dir("8.4.0"); }, "/d/runtimes/mysql/8.4.0"},
        {[&] { return p.nginx_dir("1.30.4"); }, "/d/runtimes/nginx/1.30.4"},
        {[&] { return p.apache_dir("2.4.62"); }, "/d/runtimes/apache/2.4.62"},
        {[&] { return plain(p.mailpit_dir()); }, "/d/runtimes/mailpit"},
        {[&] { return plain(p.sites_dir()); }, "/d/sites"},
        {[&] { return p.site_dir("blog"); }, "/d/sites/blog"},
        {[&] { return p.site_app_dir("blog"); }, "/d/sites/blog/app"},
        {[&] { return p.site_conf_dir("blog"); }, "/d/sites/blog/conf"},
        {[&] { return plain(p.ca_dir()); }, "/d/ca"},
        {[&] { return plain(p.router_dir()); }, "/d/run/router"},
        {[&] { return plain(p.logs_dir()); }, "/d/logs"},
        {[&] { return plain(p.db_file()); }, "/d/vornek.sqlite3"},
        {[&] { return plain(p.config_file()); }, "/c/config.toml"},
        {[&] { return plain(p.downloads_dir()); }, "/k/downloads"},
    };
    for (const auto& c : cases) {
        auto got = c.get();
        ASSERT_TRUE(got) << c.want;
        EXPECT_EQ(*got, c.want);
    }
}

TEST(CorePathsAccessors, RefuseAnythingButOnePlainComponent) {
    const Paths p{"/d", "/c", "/k"};
    using namespace std::string_literals;
    // The s suffix keeps the full length of "a\0b", three characters. As a plain C string it would
    // end at the NUL and test the harmless name "a".
    for (const std::string& bad : {""s, "."s, ".."s, "../../x"s, "/etc"s, "a/b"s, "x/"s, "a\0b"s}) {
        for (auto got : {p.php_dir(bad), p.nginx_dir(bad), p.site_dir(bad), p.site_app_dir(bad),
                         p.site_conf_dir(bad)}) {
            // got->string() is evaluated only when the assertion fails, which is when got holds a
            // path.
            ASSERT_FALSE(got) << bad << " gave " << got->string();
            EXPECT_EQ(got.error().kind, ConfigError::Kind::BadPathComponent);
            EXPECT_NE(got.error().message().find("is not a plain file name"), std::string::npos);
        }
    }
    // Names that merely look odd are one component and stay usable.
    for (const std::string& ok : {"..."s, ".hidden"s, "a..b"s, "8.5.5-rc1"s}) {
        EXPECT_TRUE(p.site_dir(ok)) << ok;
    }
}

const std::vector<fs::path> kSkeleton = {"runtimes", "sites", "ca", "run", "run/router", "logs"};

TEST(CoreEnsureDataDirs, MakesTheSkeletonWithPrivateBaseFoldersAndLeavesAnExistingTreeAlone) {
    TempDir tmp;
    // The parents home/data, home/config and home/cache do not exist yet, so the call has to make
    // whole chains of folders.
    const Paths p{tmp / "home/data/vornek", tmp / "home/config/vornek", tmp / "home/cache/vornek"};
    ASSERT_TRUE(vornek::core::ensure_data_dirs(p));
    for (const auto& base : {p.data_dir, p.config_dir, p.cache_dir})
        EXPECT_EQ(mode_of(base), 0700u) << base;
    for (const auto& rel : kSkeleton) EXPECT_TRUE(fs::is_directory(p.data_dir / rel)) << rel;
    EXPECT_TRUE(fs::is_directory(p.downloads_dir()));

    // A second run succeeds and does not undo the user's own choice of mode.
    fs::permissions(p.data_dir, fs::perms(0750));
    ASSERT_TRUE(vornek::core::ensure_data_dirs(p));
    EXPECT_EQ(mode_of(p.data_dir), 0750u);
}

TEST(CoreEnsureDataDirs, StopsAtAFileInTheWayAndKeepsWhatItMade) {
    TempDir tmp;
    const Paths p{tmp / "data", tmp / "config", tmp / "cache"};
    // Puts a plain file where the run folder belongs, which also means data_dir exists before the
    // call.
    vornek::testing::write_file(tmp / "data/run", "not a folder");
    auto made = vornek::core::ensure_data_dirs(p);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, ConfigError::Kind::Io);
    EXPECT_TRUE(made.error().message().starts_with("io error: ")) << made.error().message();
    // These folders must be made before run is reached, and logs after it, so the test fixes the
    // creation order: making logs earlier breaks the last check.
    for (const auto& dir : {p.data_dir, p.config_dir, p.cache_dir, p.runtimes_dir(),
                            p.downloads_dir(), p.sites_dir(), p.ca_dir()}) {
        EXPECT_TRUE(fs::is_directory(dir)) << dir;
    }
    EXPECT_FALSE(fs::exists(p.logs_dir()));
}

}  // namespace
