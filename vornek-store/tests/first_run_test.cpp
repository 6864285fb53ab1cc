// The engine's first start against an empty home folder: folders, settings file and store.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vornek/core/config.hpp"
#include "vornek/core/paths.hpp"
#include "vornek/store/store.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The three base folders are checked for exact mode, the subfolders only for being directories,
// and the settings file byte for byte.
TEST(StoreFirstRun, AnEmptyHomeGetsFoldersDefaultSettingsAndAStoreAtVersionThree) {
    vornek::testing::TempDir tmp;
    const fs::path home = tmp / "home";
    fs::create_directory(home);
    // Has to stand before resolve(), because the paths expected below all lie under this home.
    vornek::testing::ScopedHome scoped(home);

    // The start-up order: resolve, make the folders, load (and on a first run write) the
    // settings, open the store.
    auto paths = vornek::core::Paths::resolve();
    // Stops the test on failure, since each later step dereferences paths.
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->data_dir, home / ".local/share/vornek");
    EXPECT_EQ(paths->config_dir, home / ".config/vornek");
    EXPECT_EQ(paths->cache_dir, home / ".cache/vornek");
    ASSERT_TRUE(vornek::core::ensure_data_dirs(*paths));
    auto config = vornek::core::load_or_init_global_config(paths->config_file());
    ASSERT_TRUE(config) << config.error().message();
    auto store = vornek::store::open_store(paths->db_file());
    ASSERT_TRUE(store) << store.error().message();

    for (const auto& dir : {paths->data_dir, paths->config_dir, paths->cache_dir}) {
        // The word struct is needed here: a function named stat hides the type of the same name.
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        // The mask drops the file-type bits that st_mode also carries, leaving the permissions:
        // all for the owner, none for group and others.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    for (const auto& dir : {paths->runtimes_dir(), paths->sites_dir(), paths->ca_dir(),
                            paths->router_dir(), paths->logs_dir(), paths->downloads_dir()}) {
        EXPECT_TRUE(fs::is_directory(dir)) << dir;
    }
    // An exact comparison, so a changed default, another key order or a missing final newline
    // fails it.
    EXPECT_EQ(vornek::testing::read_file(home / ".config/vornek/config.toml"),
              "router_mode = \"site-domains\"\n"
              "default_php = \"8.5.5\"\n"
              "default_mariadb = \"11.8.8\"\n"
              "default_nginx = \"1.30.4\"\n"
              "mailpit_smtp_port = 1025\n"
              "mailpit_ui_port = 8025\n"
              "http_port_base = 10000\n"
              "https_port_base = 20000\n");
    EXPECT_EQ(*config, vornek::core::GlobalConfig::defaults());
    EXPECT_TRUE(fs::is_regular_file(home / ".local/share/vornek/vornek.sqlite3"));
    EXPECT_EQ(store->schema_version().value(), vornek::store::kSchemaVersion);
    // Pins the number itself; the line above would pass with whatever value the constant had, so a
    // new migration has to change this line.
    EXPECT_EQ(vornek::store::kSchemaVersion, 3);
}

}  // namespace
