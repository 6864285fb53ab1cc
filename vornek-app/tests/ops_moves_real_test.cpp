// Real sites on Debian's nginx, PHP and MariaDB: export, delete and import bring back the rows,
// the non-ASCII upload and a wp-config.php that names the new database port; a clone of a
// running site leaves the source serving; a database move between two version names keeps
// the rows and a failing restore puts everything back.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "site_run_support.hpp"
#include "vornek/app/ops/create.hpp"
#include "vornek/app/ops/database.hpp"
#include "vornek/app/ops/lifecycle.hpp"
#include "vornek/app/ops/moves.hpp"
#include "vornek/app/ops/runtimes.hpp"
#include "vornek/app/state/app_state.hpp"
#include "vornek/core/config.hpp"
#include "vornek/router/router.hpp"
#include "vornek/services/site_services.hpp"
#include "vornek/services/specs.hpp"
#include "vornek/supervisor/platform.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/seeded_runtimes.hpp"
#include "vornek/testing/temp_dir.hpp"
#include "vornek/testing/unprivileged.hpp"
#include "vornek/testing/wp_fixtures.hpp"

namespace vornek::app::ops {
namespace {

using site_run::run_program;

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

const std::string kUpload = "caf\xC3\xA9-\xC3\x9F.png";
const std::string kUploadBytes("\x89PNG\r\n\x1a\n\0\x01\x02 not really an image", 32);


class RealSites : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path data = dir_ / "data";
        seeded_ = testing::seed_debian_runtimes(data / "runtimes");
        // Sites name full versions; the seeded folders are copied under such names (their
        // programs are links, so this costs nothing).
        copy_runtime("php", "8.2", "8.2.0");
        copy_runtime("mariadb", "10.11", "10.11.1");
        copy_runtime("mariadb", "10.11", "10.11.2");
        copy_runtime("nginx", "1.22.1", std::string(core::kDefaultNginxLinux));
        write_file(hosts_, "127.0.0.1 localhost\n");
        write_file(helper_,
                   "#!/bin/sh\necho "
                   "'{\"status\":\"ok\",\"action\":\"'$1'\",\"changed\":true,\"detail\":null}'\n");
        fs::permissions(helper_, fs::perms::owner_all);
        env_.set("VORNEK_HOSTS_PATH", hosts_.string());
        env_.set("VORNEK_GRANT_DIR", (dir_ / "granted").string());
        env_.set("VORNEK_HELPER", helper_.string());
        env_.set("VORNEK_MIRROR", "http://127.0.0.1:9");
        const std::uint16_t base = testing::free_site_port();
        auto opened = open_engine_at(core::Paths{data, dir_ / "config", dir_ / "cache"},
                                     base + 1000, base + 2000);
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        state_ = *opened;
        // Imports search for ports from these; a free one picked here keeps parallel test runs
        // (and this test's own rerun as nobody) from racing for the same ports.
        state_->config.http_port_base = testing::free_site_port();
        state_->config.https_port_base =
            static_cast<std::uint16_t>(state_->config.http_port_base + 500);
    }

    void TearDown() override {
        if (!state_) return;
        if (auto sites = state_->store.list_sites()) {
            for (const auto& s : *sites)
                services::stop_site_services(site_service_config(*state_, s), state_->supervisor);
        }
        router::stop_front_proxy_at_close(state_->router);
    }

    void copy_runtime(const std::string& kind, const std::string& from, const std::string& to) {
        const fs::path root = dir_ / "data" / "runtimes" / kind;
        fs::copy(root / from, root / to,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    // A site with a page that lists the rows of its posts table, and an upload with a
    // non-ASCII name.
    store::Site add_site(const std::string& name) {
        store::NewSite n;
        n.name = name;
        n.domain = name + ".local";
        n.path = (dir_ / "data" / "sites" / name).string();
        n.php_version = "8.2.0";
        n.web_server = "nginx";
        n.db_engine = "mariadb";
        n.db_version = "10.11.1";
        n.db_name = name;
        n.http_port = testing::free_site_port();
        n.https_port = static_cast<std::uint16_t>(n.http_port + 1);
        auto site = state_->store.insert_site(n);
        EXPECT_TRUE(site.has_value());
        const fs::path app = fs::path(n.path) / "app";
        write_file(
            app / "wp-config.php",
            fmt::format("<?php\r\ndefine( 'DB_NAME', '{}' );\r\ndefine('DB_USER', 'wp');\r\n"
                        "define('DB_PASSWORD', 'wp');\r\n  define( 'DB_HOST', '127.0.0.1:{}' );\r\n"
                        "define('WP_HOME', 'http://{}');\r\ndefine('WP_SITEURL', 'http://{}');\r\n",
                        name, n.http_port + 2000, n.domain, n.domain));
        write_file(app / "index.php",
                   "<?php require __DIR__ . '/wp-config.php';\n"
                   "[$h, $p] = explode(':', DB_HOST);\n"
                   "$m = new mysqli($h, DB_USER, DB_PASSWORD, DB_NAME, (int) "
                   "$p);\n$m->set_charset('utf8mb4');\n"
                   "foreach ($m->query('SELECT body FROM posts ORDER BY id') as $r) echo "
                   "$r['body'], \"\\n\";\n"
                   "echo 'home=', WP_HOME, \"\\n\";\n");
        write_file(app / "wp-content" / "uploads" / kUpload, kUploadBytes);
        return *site;
    }

    std::string sql(const store::Site& site, const std::string& statements) {
        return site_run::site_sql(*state_, site, statements);
    }

    store::Site reload(std::int64_t id) {
        auto site = state_->store.get_site(id);
        EXPECT_TRUE(site.has_value() && site->has_value());
        return **site;
    }

    store::Site running_site_with_rows(const std::string& name) {
        const store::Site site = add_site(name);
        auto started = start_site(*state_, site.id);
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().text());
        sql(site,
            "CREATE TABLE posts (id INT PRIMARY KEY, body TEXT);"
            "INSERT INTO posts VALUES (1, 'first post'), (2, 'zweiter Beitrag \xC3\xBC');");
        return reload(site.id);
    }

    // The front page of a site, asked for through the front proxy by its domain. The proxy
    // takes up a new configuration a moment after it was told to, so a 404 is asked again.
    std::string front_page(const store::Site& site) {
        std::string page;
        for (int attempt = 0; attempt < 50; ++attempt) {
            page = front_page_once(site);
            if (page.find("404 Not Found") == std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return page;
    }

    std::string front_page_once(const store::Site& site) {
        auto out = run_program(
            "curl", {"-s", "--max-time", "10", "--resolve",
                     fmt::format("{}:{}:127.0.0.1", site.domain, state_->router.http_port()),
                     fmt::format("http://{}:{}/", site.domain, state_->router.http_port())});
        return out.stdout_bytes;
    }

    std::string backend_page(const store::Site& site) {
        auto out = run_program("curl", {"-s", "--max-time", "10", "-H", "Host: " + site.domain,
                                        fmt::format("http://127.0.0.1:{}/", site.http_port)});
        return out.stdout_bytes;
    }

    // The clone folders in the temporary folder that belong to this user.
    static std::set<std::string> own_clone_folders() {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec)) {
            struct stat st {};
            const std::string name = e.path().filename().string();
            if (name.starts_with("vornek-clone-") && ::lstat(e.path().c_str(), &st) == 0 &&
                st.st_uid == ::geteuid()) {
                names.insert(name);
            }
        }
        return names;
    }

    testing::TempDir dir_{"vornek-moves"};
    testing::ScopedEnv env_;
    fs::path hosts_ = dir_ / "hosts";
    fs::path helper_ = dir_ / "helper" / "vornek-helper";
    testing::SeededRuntimes seeded_;
    std::shared_ptr<AppState> state_;
};

const std::string kRows = "first post\nzweiter Beitrag \xC3\xBC\n";

TEST_F(RealSites, ExportDeleteImportAndARunningClone) {
    const store::Site source = running_site_with_rows("source");
    ASSERT_EQ(source.status, store::SiteStatus::Running);
    ASSERT_EQ(backend_page(source), kRows + "home=http://source.local\n");

    // Export of the running site: a relative name lands in the home's download folder.
    testing::ScopedHome home(dir_ / "home");
    fs::create_directories(dir_ / "home" / "Downloads");
    // The database browser's wrapper and its secrets belong to this site only.
    const fs::path source_dir = dir_ / "data" / "sites" / "source";
    testing::write_file(source_dir / "adminer" / "login.key", "secret");
    testing::write_file(source_dir / "app" / "adminer.php", "<?php");
    testing::write_file(source_dir / "app" / "adminer-engine.php", "<?php");
    // So does the key its web server passes to its PHP, where the site's form has none of its own.
    for (const char* door : {"conf/php-door.key", "conf/nginx/door.conf", "conf/apache/door.conf"}) {
        if (!fs::exists(source_dir / door)) testing::write_file(source_dir / door, "door");
    }
    auto exported = export_site(*state_, source.id, "source.zip");
    ASSERT_TRUE(exported.has_value()) << exported.error().text();
    EXPECT_EQ(*exported, dir_ / "home" / "Downloads" / "source.zip");
    struct stat st {};
    ASSERT_EQ(::stat(exported->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dir_ / "data" / "sites" / "source" / "vornek-site.json"));
    EXPECT_EQ(reload(source.id).status, store::SiteStatus::Running);
    EXPECT_EQ(backend_page(source), kRows + "home=http://source.local\n");
    // A second export to the same name never overwrites the first.
    auto again = export_site(*state_, source.id, "source.zip");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, CmdError::Kind::Conflict);

    // Other tools open it, and it holds nothing of the running processes.
    auto listed = run_program("bsdtar", {"-tf", exported->string()});
    ASSERT_TRUE(listed.status.success());
    EXPECT_NE(listed.stdout_bytes.find("app/wp-content/uploads/" + kUpload + "\n"),
              std::string::npos);
    EXPECT_NE(listed.stdout_bytes.find("vornek-site.json\n"), std::string::npos);
    EXPECT_NE(listed.stdout_bytes.find("db/"), std::string::npos);
    for (const char* left_out :
         {"\nrun/", "\nlogs/", "\ntemp/", "\nadminer/", "\napp/adminer.php", "\napp/adminer-engine.php",
          "\nconf/php-door.key", "\nconf/nginx/door.conf", "\nconf/apache/door.conf"}) {
        EXPECT_EQ(("\n" + listed.stdout_bytes).find(left_out), std::string::npos) << left_out;
    }
    auto python =
        run_program("python3", {"-c",
                                "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
                                "assert z.testzip() is None\n"
                                "sys.stdout.buffer.write(z.read('app/wp-content/uploads/" +
                                    kUpload + "'))",
                                exported->string()});
    EXPECT_TRUE(python.status.success()) << python.stderr_bytes;
    EXPECT_EQ(python.stdout_bytes, kUploadBytes);

    // A clone of the running site: the source keeps serving, the clone serves its own copy. The
    // clone's private folder goes into a temporary folder of this test's own, so clones that
    // other tests run at the same time never show in what is checked.
    fs::create_directories(dir_ / "tmp");
    env_.set("TMPDIR", (dir_ / "tmp").string());
    const auto clone_folders_before = own_clone_folders();
    auto clone = clone_site(*state_, source.id, "Copy of Source");
    // The private folder of the clone's archive is gone again.
    EXPECT_EQ(own_clone_folders(), clone_folders_before);
    ASSERT_TRUE(clone.has_value()) << clone.error().text();
    // As an ordinary user the hosts entry needs a password prompt and comes back as a warning.
    // This site is no WordPress: only its wp-config.php names its address, and nothing else
    // may be said.
    for (const auto& w : clone->warnings) {
        EXPECT_NE(w.find("will not resolve"), std::string::npos) << "clone warning: " << w;
    }
    const store::Site copy = reload(clone->id);
    EXPECT_EQ(copy.name, "copy-of-source");
    EXPECT_EQ(copy.status, store::SiteStatus::Running);
    EXPECT_EQ(reload(source.id).status, store::SiteStatus::Running);
    EXPECT_EQ(backend_page(source), kRows + "home=http://source.local\n");
    sql(copy, "INSERT INTO posts VALUES (3, 'only in the copy');");
    EXPECT_EQ(backend_page(copy), kRows + "only in the copy\nhome=http://copy-of-source.local\n");
    EXPECT_EQ(backend_page(source), kRows + "home=http://source.local\n");
    EXPECT_EQ(front_page(copy), kRows + "only in the copy\nhome=http://copy-of-source.local\n");

    // Delete the source and import its export under its old name.
    auto deleted = delete_site(*state_, source.id);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().text();
    auto imported = import_site(*state_, *exported, "source");
    ASSERT_TRUE(imported.has_value()) << imported.error().text();
    const store::Site back = reload(imported->id);
    EXPECT_EQ(back.status, store::SiteStatus::Running)
        << fmt::format("{}", fmt::join(imported->warnings, " | "));
    EXPECT_EQ(back.db_version, "10.11.1");
    EXPECT_EQ(back.db_name, "source");
    EXPECT_EQ(back.php_version, "8.2.0");
    EXPECT_NE(back.http_port, 0);
    const fs::path app = dir_ / "data" / "sites" / "source" / "app";
    EXPECT_EQ(read_file(app / "wp-content" / "uploads" / kUpload), kUploadBytes);
    EXPECT_NE(
        read_file(app / "wp-config.php")
            .find(fmt::format("\ndefine('DB_HOST', '127.0.0.1:{}');\n", back.http_port + 2000)),
        std::string::npos);
    EXPECT_EQ(sql(back, "SELECT body FROM posts ORDER BY id;"), kRows);
    EXPECT_EQ(front_page(back), kRows + "home=http://source.local\n");
    EXPECT_FALSE(fs::exists(dir_ / "data" / "sites" / "source" / "vornek-site.json"));

    // The same archive again under a taken name changes nothing.
    auto twice = import_site(*state_, *exported, "source");
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().kind, CmdError::Kind::Conflict);
    EXPECT_EQ(sql(back, "SELECT body FROM posts ORDER BY id;"), kRows);
}

TEST_F(RealSites, DatabaseMoveKeepsTheRowsAndAFailedRestoreRollsBack) {
    const store::Site site = running_site_with_rows("moved");
    auto stopped = stop_site(*state_, site.id);
    ASSERT_TRUE(stopped.has_value());

    // A link standing at db-export would carry the mode change and every row to wherever it
    // leads: it is refused, and the folder it names is left as it was.
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, static_cast<fs::perms>(0755));
    const fs::path export_dir = dir_ / "data" / "sites" / "moved" / "db-export";
    fs::create_directory_symlink(elsewhere, export_dir);
    auto refused = change_database(*state_, site.id, "mariadb", "10.11.2");
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().detail.find(export_dir.string() + " is a link"), std::string::npos)
        << refused.error().detail;
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(fs::status(elsewhere).permissions(), static_cast<fs::perms>(0755));
    EXPECT_EQ(reload(site.id).db_version, "10.11.1");
    EXPECT_EQ(reload(site.id).status, store::SiteStatus::Stopped);
    fs::remove(export_dir);

    // A stopped site is started for the dump and left stopped.
    auto moved = change_database(*state_, site.id, " MariaDB ", " 10.11.2 ");
    ASSERT_TRUE(moved.has_value()) << moved.error().text();
    store::Site after = reload(site.id);
    EXPECT_EQ(after.db_version, "10.11.2");
    EXPECT_EQ(after.status, store::SiteStatus::Stopped);
    const fs::path site_dir = dir_ / "data" / "sites" / "moved";
    const fs::path dump = site_dir / "db-export" / "mariadb-10.11.1.sql";
    struct stat st {};
    ASSERT_EQ(::stat(dump.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(site_dir / "db.mariadb-10.11.1.bak"));
    ASSERT_TRUE(start_site(*state_, site.id).has_value());
    EXPECT_EQ(sql(reload(site.id), "SELECT body FROM posts ORDER BY id;"), kRows);

    // A version whose client fails: the move is rolled back, the old folder, record and
    // status come back.
    copy_runtime("mariadb", "10.11", "10.11.3");
    const fs::path client = dir_ / "data" / "runtimes" / "mariadb" / "10.11.3" / "bin" / "mariadb";
    fs::remove(client);
    write_file(client, "#!/bin/sh\necho 'restore refused by the stand-in' >&2\nexit 1\n");
    fs::permissions(client, fs::perms::owner_all);
    auto failed = change_database(*state_, site.id, "mariadb", "10.11.3");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, CmdError::Kind::Service);
    EXPECT_TRUE(
        failed.error().detail.starts_with("the move to MariaDB 10.11.3 failed, so the site was "
                                          "left on mariadb 10.11.2. Its data was not touched. ("))
        << failed.error().detail;
    EXPECT_NE(failed.error().detail.find("restore refused by the stand-in"), std::string::npos);
    after = reload(site.id);
    EXPECT_EQ(after.db_version, "10.11.2");
    EXPECT_EQ(after.status, store::SiteStatus::Running);
    EXPECT_FALSE(fs::exists(site_dir / "db.mariadb-10.11.2.bak"));
    EXPECT_EQ(sql(after, "SELECT body FROM posts ORDER BY id;"), kRows);

    // Asking for what the site already runs changes nothing.
    auto same = change_database(*state_, site.id, "mariadb", "10.11.2");
    ASSERT_TRUE(same.has_value());
}

TEST_F(RealSites, RealWordPressSurvivesExportDeleteImport) {
    // WordPress from Debian's package, installed by site creation with the WP-CLI stand-in.
    state_->config.default_mariadb = "10.11.1";
    site_run::install_wp_cli_standin(dir_ / "data", dir_ / "wp-cli-cache", env_);
    const CreateSiteOpts opts = site_run::wordpress_site_opts("Press");
    auto created = create_site(*state_, opts);
    ASSERT_TRUE(created.has_value()) << created.error().text();
    const store::Site site = reload(created->id);
    const fs::path app = dir_ / "data" / "sites" / "press" / "app";

    write_file(dir_ / "post.php",
               "<?php require '" + (app / "wp-load.php").string() +
                   "';\n"
                   "echo wp_insert_post(['post_title' => 'Grüße aus dem Export', "
                   "'post_content' => 'body', 'post_status' => 'publish']);\n");
    auto posted = run_program(resolve_site_runtimes(*state_, site).php_cli.string(),
                              {(dir_ / "post.php").string()});
    ASSERT_TRUE(posted.status.success()) << posted.stdout_bytes << posted.stderr_bytes;
    write_file(app / "wp-content" / "uploads" / kUpload, kUploadBytes);
    // Debian's WordPress may come without any theme, and a site without one answers an empty
    // page; a minimal theme of our own that lists the posts' titles is switched on.
    write_file(app / "wp-content" / "themes" / "vornek-minimal" / "style.css",
               "/*\nTheme Name: Vornek Minimal\nVersion: 1.0\n*/\n");
    write_file(app / "wp-content" / "themes" / "vornek-minimal" / "index.php",
               "<?php while (have_posts()) { the_post(); the_title(); echo \"\\n\"; }\n");
    sql(site,
        "UPDATE wp_options SET option_value = 'vornek-minimal' WHERE option_name IN ('template', "
        "'stylesheet');");
    const std::string page = front_page(site);
    ASSERT_NE(page.find("Grüße aus dem Export"), std::string::npos) << page.substr(0, 3000) << [&] {
        std::string logs;
        for (const auto& e :
             fs::recursive_directory_iterator(dir_ / "data" / "sites" / "press" / "logs")) {
            if (e.is_regular_file())
                logs += e.path().string() + ":\n" + read_file(e.path()).substr(0, 2000);
        }
        return logs;
    }();

    testing::ScopedHome home(dir_ / "home");
    auto exported = export_site(*state_, site.id, (dir_ / "press.zip").string());
    ASSERT_TRUE(exported.has_value()) << exported.error().text();
    ASSERT_TRUE(delete_site(*state_, site.id).has_value());
    EXPECT_FALSE(fs::exists(app));
    auto imported = import_site(*state_, *exported, "press");
    ASSERT_TRUE(imported.has_value()) << imported.error().text();
    const store::Site back = reload(imported->id);
    EXPECT_EQ(back.status, store::SiteStatus::Running)
        << fmt::format("{}", fmt::join(imported->warnings, " | "));
    EXPECT_EQ(read_file(app / "wp-content" / "uploads" / kUpload), kUploadBytes);
    EXPECT_NE(
        read_file(app / "wp-config.php")
            .find(fmt::format("\ndefine('DB_HOST', '127.0.0.1:{}');\n", back.http_port + 2000)),
        std::string::npos);
    EXPECT_EQ(
        sql(back,
            "SELECT post_title FROM wp_posts WHERE post_type = 'post' AND post_status = 'publish' "
            "ORDER BY ID;"),
        "Hello world!\nGrüße aus dem Export\n");
    EXPECT_NE(front_page(back).find("Grüße aus dem Export"), std::string::npos);
}

// As root nothing stops a server reading another's files; the same flows as nobody show that a
// moved site's folders and the dump are usable by the user who owns them.
TEST(RealSitesUnprivileged, MovesWorkAsAnOrdinaryUser) {
    if (!testing::running_as_root()) GTEST_SKIP() << "already unprivileged";
    for (const char* name : {"RealSites.ExportDeleteImportAndARunningClone",
                             "RealSites.DatabaseMoveKeepsTheRowsAndAFailedRestoreRollsBack"}) {
        auto run = testing::rerun_as_nobody(name);
        EXPECT_TRUE(run.ran) << name << "\n" << run.output;
    }
}

}  // namespace
}  // namespace vornek::app::ops
