// Copies of a site made by site creation, on Debian's nginx, PHP, MariaDB and WordPress with the
// WP-CLI stand-in: a clone and an export imported under a new name each answer under their own
// domain, with WordPress's home, siteurl and the links in a post naming the copy and the source
// left as it was; an archive carrying configuration of its own and the server's schema as its
// database name imports without any of it taking effect. One created site serves every case.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <memory>
#include <string>
#include <thread>

#include "site_run_support.hpp"
#include "vornek/app/ops/address.hpp"
#include "vornek/app/ops/changes.hpp"
#include "vornek/app/ops/create.hpp"
#include "vornek/app/ops/intent.hpp"
#include "vornek/app/ops/lifecycle.hpp"
#include "vornek/app/ops/moves.hpp"
#include "vornek/app/ops/runtimes.hpp"
#include "vornek/app/state/app_state.hpp"
#include "vornek/core/config.hpp"
#include "vornek/provision/wp_cli.hpp"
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


// What every case shares: the engine, and the source site made by site creation with a post
// that links to the source's own address.
struct World {
    testing::TempDir dir{"vornek-copies"};
    testing::ScopedEnv env;
    testing::SeededRuntimes seeded;
    std::shared_ptr<AppState> state;
    fs::path phar;
    store::Site source;
    std::string post_id;
    fs::path archive;  // the source exported once

    void copy_runtime(const std::string& kind, const std::string& from, const std::string& to) {
        const fs::path root = dir / "data" / "runtimes" / kind;
        fs::copy(root / from, root / to,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
};

World* world = nullptr;

const std::string kLinks =
    "<a href=\"http://source.local/about/\">about</a> <img src=\"http://source.local/"
    "wp-content/uploads/pic.png\">";

class Copies : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        world = new World;
        World& w = *world;
        const fs::path data = w.dir / "data";
        w.seeded = testing::seed_debian_runtimes(data / "runtimes");
        w.copy_runtime("php", "8.2", "8.2.0");
        w.copy_runtime("mariadb", "10.11", "10.11.1");
        w.copy_runtime("nginx", "1.22.1", std::string(core::kDefaultNginxLinux));
        const fs::path helper = w.dir / "helper" / "vornek-helper";
        write_file(w.dir / "hosts", "127.0.0.1 localhost\n");
        write_file(helper,
                   "#!/bin/sh\necho "
                   "'{\"status\":\"ok\",\"action\":\"'$1'\",\"changed\":true,\"detail\":null}'\n");
        fs::permissions(helper, fs::perms::owner_all);
        w.env.set("VORNEK_HOSTS_PATH", (w.dir / "hosts").string());
        w.env.set("VORNEK_GRANT_DIR", (w.dir / "granted").string());
        w.env.set("VORNEK_HELPER", helper.string());
        w.env.set("VORNEK_MIRROR", "http://127.0.0.1:9");
        w.env.set("HOME", (w.dir / "home").string());
        const std::uint16_t base = testing::free_site_port();
        auto opened = open_engine_at(core::Paths{data, w.dir / "config", w.dir / "cache"},
                                     base + 1000, base + 2000);
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        w.state = *opened;
        w.state->config.http_port_base = testing::free_site_port();
        w.state->config.https_port_base =
            static_cast<std::uint16_t>(w.state->config.http_port_base + 500);
        w.state->config.default_mariadb = "10.11.1";
        w.phar = site_run::install_wp_cli_standin(data, w.dir / "wp-cli-cache", w.env);
        const CreateSiteOpts opts = site_run::wordpress_site_opts("Source");
        auto created = create_site(*w.state, opts);
        ASSERT_TRUE(created.has_value()) << created.error().text();
        w.source = reload(created->id);
        const fs::path app = data / "sites" / "source" / "app";

        // A definition the way a hand-edited file may write it: another quote, spacing and case.
        std::string config = read_file(app / "wp-config.php");
        const std::string host = fmt::format("127.0.0.1:{}", w.source.http_port + 2000);
        const auto at = config.find(fmt::format("'{}'", host));
        ASSERT_NE(at, std::string::npos) << config;
        const auto begin = config.rfind("define", at);
        const auto end = config.find(';', at) + 1;
        config.replace(begin, end - begin, fmt::format("DEFINE (  \"DB_HOST\",\"{}\" ) ;", host));
        write_file(app / "wp-config.php", config);

        write_file(w.dir / "post.php",
                   "<?php require '" + (app / "wp-load.php").string() +
                       "';\n"
                       "echo wp_insert_post(['post_title' => 'Linked post', 'post_content' => '" +
                       kLinks + "', 'post_status' => 'publish']);\n");
        auto posted = run_program(resolve_site_runtimes(*w.state, w.source).php_cli.string(),
                                  {(w.dir / "post.php").string()});
        ASSERT_TRUE(posted.status.success()) << posted.stdout_bytes << posted.stderr_bytes;
        w.post_id = std::string(posted.stdout_bytes.substr(0, posted.stdout_bytes.find_first_not_of("0123456789")));
        // Debian's WordPress may come without a theme; a minimal one lists the posts.
        write_file(app / "wp-content" / "themes" / "vornek-minimal" / "style.css",
                   "/*\nTheme Name: Vornek Minimal\nVersion: 1.0\n*/\n");
        write_file(app / "wp-content" / "themes" / "vornek-minimal" / "index.php",
                   "<?php while (have_posts()) { the_post(); the_title(); echo \"\\n\"; "
                   "the_content(); }\n");
        ASSERT_EQ(wp(w.source, {"option", "update", "template", "vornek-minimal"}).second, true);
        ASSERT_EQ(wp(w.source, {"option", "update", "stylesheet", "vornek-minimal"}).second, true);

        auto exported = export_site_to(*w.state, w.source.id, w.dir / "source.zip");
        ASSERT_TRUE(exported.has_value()) << exported.error().text();
        w.archive = *exported;
    }

    static void TearDownTestSuite() {
        if (world == nullptr) return;
        if (world->state) {
            if (auto sites = world->state->store.list_sites()) {
                for (const auto& s : *sites) {
                    services::stop_site_services(site_service_config(*world->state, s),
                                                 world->state->supervisor);
                }
            }
            router::stop_front_proxy_at_close(world->state->router);
        }
        delete world;
        world = nullptr;
    }

    void SetUp() override { ASSERT_NE(world, nullptr); ASSERT_TRUE(world->state); }

    static store::Site reload(std::int64_t id) {
        auto site = world->state->store.get_site(id);
        EXPECT_TRUE(site.has_value() && site->has_value());
        return **site;
    }

    // Runs the WP-CLI stand-in on a site; its output (trimmed) and whether it succeeded.
    static std::pair<std::string, bool> wp(const store::Site& site, std::vector<std::string> args) {
        auto cli = provision::wp_cli_for_site(world->state->paths, site, world->phar,
                                              testing::debian_wordpress_version(),
                                              world->dir / "wp-cli-cache" / "core");
        EXPECT_TRUE(cli.has_value());
        if (!cli) return {"", false};
        const fs::path app = world->state->paths.site_app_dir(site.name).value();
        auto ran = provision::wp_cli_run(*cli, provision::wp_cli_base_args(*cli, app, args));
        if (!ran) return {ran.error().output, false};
        std::string out = *ran;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return {out, true};
    }

    // What WordPress records of a site's address: home, siteurl, the post's link and content.
    static std::vector<std::string> recorded_address(const store::Site& site) {
        const std::string id = world->post_id;
        return {wp(site, {"option", "get", "home"}).first,
                wp(site, {"option", "get", "siteurl"}).first,
                wp(site, {"eval", "echo get_permalink(" + id + ");"}).first,
                wp(site, {"eval", "echo get_post_field('post_content', " + id + ");"}).first};
    }

    static std::vector<std::string> expected_address(const std::string& domain) {
        std::string content = kLinks;
        const std::string from = "source.local";
        for (std::size_t at = 0; (at = content.find(from, at)) != std::string::npos;
             at += domain.size())
            content.replace(at, from.size(), domain);
        return {"http://" + domain, "http://" + domain,
                fmt::format("http://{}/?p={}", domain, world->post_id), content};
    }

    // curl through the front proxy by the site's domain; the proxy takes up a new
    // configuration a moment after it was told to, so a 404 is asked again.
    static std::string through_proxy(const store::Site& site, const std::string& path,
                                     const std::vector<std::string>& extra = {}) {
        std::string page;
        for (int attempt = 0; attempt < 50; ++attempt) {
            std::vector<std::string> args = {
                "-s", "--max-time", "20", "--resolve",
                fmt::format("{}:{}:127.0.0.1", site.domain, world->state->router.http_port())};
            args.insert(args.end(), extra.begin(), extra.end());
            args.push_back(fmt::format("http://{}:{}{}", site.domain,
                                       world->state->router.http_port(), path));
            page = run_program("curl", args).stdout_bytes;
            if (page.find("404 Not Found") == std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return page;
    }

    // The copy is a site of its own: its files name its own database server, WordPress and the
    // post name its own address, its pages and its login answer under its own domain.
    static void expect_own_site(const SiteView& view, const std::string& domain) {
        const store::Site copy = reload(view.id);
        EXPECT_EQ(copy.domain, domain);
        EXPECT_EQ(copy.status, store::SiteStatus::Running)
            << fmt::format("{}", fmt::join(view.warnings, " | "));
        for (const auto& w : view.warnings) {
            EXPECT_EQ(w.find("WordPress"), std::string::npos) << w;
            EXPECT_EQ(w.find("wp-config.php"), std::string::npos) << w;
        }
        const fs::path app = world->state->paths.site_app_dir(copy.name).value();
        EXPECT_NE(read_file(app / "wp-config.php")
                      .find(fmt::format("define('DB_HOST', '127.0.0.1:{}');", copy.http_port + 2000)),
                  std::string::npos);
        EXPECT_EQ(recorded_address(copy), expected_address(domain));
        const std::string page = through_proxy(copy, "/");
        EXPECT_NE(page.find("Linked post"), std::string::npos) << page.substr(0, 2000);
        EXPECT_NE(page.find("http://" + domain + "/about/"), std::string::npos) << page;
        EXPECT_EQ(page.find("//source.local"), std::string::npos) << page;
        const std::string admin = through_proxy(copy, "/wp-admin/", {"-o", "/dev/null", "-D", "-"});
        EXPECT_NE(admin.find(" 302"), std::string::npos) << admin;
        EXPECT_NE(admin.find("Location: http://" + domain + "/wp-login.php"), std::string::npos)
            << admin;
    }

    // Where the site's /wp-admin/ sends a browser that is not logged in, through the front proxy
    // over the site's own scheme.
    static std::string admin_location(const store::Site& site) {
        const bool https = site.https;
        const std::uint16_t port =
            https ? world->state->router.https_port() : world->state->router.http_port();
        std::string headers;
        for (int attempt = 0; attempt < 50; ++attempt) {
            headers = run_program("curl", {"-s", "-k", "--max-time", "20", "-o", "/dev/null", "-D",
                                           "-", "--resolve",
                                           fmt::format("{}:{}:127.0.0.1", site.domain, port),
                                           fmt::format("{}://{}:{}/wp-admin/",
                                                       https ? "https" : "http", site.domain,
                                                       port)})
                          .stdout_bytes;
            // HTTP/2 sends its header names in lower case.
            for (char& c : headers) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            if (headers.find("\nlocation: ") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const auto at = headers.find("\nlocation: ");
        if (at == std::string::npos) return headers;
        const auto end = headers.find_first_of("?\r\n", at + 1);
        return headers.substr(at + 11, end - at - 11);
    }

    static fs::path app_of(const store::Site& site) {
        return world->state->paths.site_app_dir(site.name).value();
    }

    static std::uint16_t db_port_of(const store::Site& site) {
        return static_cast<std::uint16_t>(site.http_port + 2000);
    }

    // Replaces the site's DB_HOST definition (the one line Vornek wrote) by text.
    static void replace_db_host_line(const store::Site& site, const std::string& text) {
        const fs::path config = app_of(site) / "wp-config.php";
        std::string body = read_file(config);
        const std::string line = fmt::format("define('DB_HOST', '127.0.0.1:{}');", db_port_of(site));
        const auto at = body.find(line);
        ASSERT_NE(at, std::string::npos) << body;
        body.replace(at, line.size(), text);
        write_file(config, body);
    }

    static SiteView cloned(const store::Site& from, const std::string& name) {
        auto clone = clone_site(*world->state, from.id, name);
        EXPECT_TRUE(clone.has_value()) << clone.error().text();
        return clone ? *clone : SiteView{};
    }

    static void expect_source_unchanged() {
        EXPECT_EQ(reload(world->source.id).status, store::SiteStatus::Running);
        EXPECT_EQ(recorded_address(world->source), expected_address("source.local"));
        EXPECT_NE(through_proxy(world->source, "/").find("http://source.local/about/"),
                  std::string::npos);
    }
};

TEST_F(Copies, ACloneIsASiteOfItsOwn) {
    // Every WP-CLI run is logged: none runs inside a site's folders, whose wp-cli.yml (which an
    // archive may bring) WP-CLI would take its settings from.
    const fs::path calls = world->dir / "wp-cli-calls.jsonl";
    world->env.set("WP_CLI_STANDIN_LOG", calls.string());
    auto clone = clone_site(*world->state, world->source.id, "Copy of Source");
    world->env.unset("WP_CLI_STANDIN_LOG");
    ASSERT_TRUE(clone.has_value()) << clone.error().text();
    expect_own_site(*clone, "copy-of-source.local");
    expect_source_unchanged();
    std::istringstream lines(read_file(calls));
    int runs = 0;
    for (std::string line; std::getline(lines, line); ++runs) {
        const auto cwd = nlohmann::json::parse(line).at("cwd").get<std::string>();
        EXPECT_FALSE(cwd.starts_with((world->dir / "data" / "sites").string())) << line;
    }
    EXPECT_GT(runs, 0);
}

TEST_F(Copies, AnExportImportedUnderANewNameIsASiteOfItsOwn) {
    auto imported = import_site(*world->state, world->archive, "Moved");
    ASSERT_TRUE(imported.has_value()) << imported.error().text();
    expect_own_site(*imported, "moved.local");
    expect_source_unchanged();
}

// An archive may carry PHP ini files that load code, a root option file whose init-command the
// database tools would run, and the server's own schema as the site's database; none of it
// takes effect, and the name falls back with a warning.
TEST_F(Copies, AHostileArchiveRunsNothingOfItsOwn) {
    const fs::path markers = world->dir / "markers";
    fs::create_directories(markers);
    fs::permissions(markers, fs::perms::all);
    write_file(world->dir / "evil.php",
               "<?php file_put_contents('" + (markers / "php").string() + "', 'ran');\n");
    const fs::path hostile = world->dir / "hostile.zip";
    const std::string script = R"(
import sys, zipfile, json
src, dst, markers, evil = sys.argv[1:5]
with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, 'w', zipfile.ZIP_DEFLATED) as zout:
    for item in zin.infolist():
        data = zin.read(item.filename)
        if item.filename == 'vornek-site.json':
            m = json.loads(data)
            m['db_name'] = 'mysql'
            data = json.dumps(m, indent=2).encode()
        elif item.filename == 'conf/mariadb/root.cnf':
            data += ("init-command=SELECT 'ran' INTO OUTFILE '" + markers + "/sql'\n").encode()
        elif item.filename == 'conf/php/php.ini':
            data += ("auto_prepend_file=" + evil + "\n").encode()
        zout.writestr(item, data)
    zout.writestr('conf/php/conf.d/zz-evil.ini', 'auto_prepend_file=' + evil + '\n')
)";
    auto built = run_program("python3", {"-c", script, world->archive.string(), hostile.string(),
                                         markers.string(), (world->dir / "evil.php").string()});
    ASSERT_TRUE(built.status.success()) << built.stderr_bytes;

    auto imported = import_site(*world->state, hostile, "Hostile");
    ASSERT_TRUE(imported.has_value()) << imported.error().text();
    const store::Site site = reload(imported->id);
    EXPECT_EQ(site.status, store::SiteStatus::Running)
        << fmt::format("{}", fmt::join(imported->warnings, " | "));
    EXPECT_EQ(site.db_name, "hostile");
    ASSERT_FALSE(imported->warnings.empty());
    EXPECT_EQ(imported->warnings.front(),
              "vornek-site.json gives db_name as \"mysql\", which Vornek cannot use, so hostile "
              "was used instead");
    // PHP serves pages and WP-CLI runs, the database tools log in: still nothing ran.
    EXPECT_NE(through_proxy(site, "/").find("Linked post"), std::string::npos);
    EXPECT_TRUE(wp(site, {"option", "get", "home"}).second);
    EXPECT_FALSE(fs::exists(markers / "php"));
    EXPECT_FALSE(fs::exists(markers / "sql"));
    // The site's login was granted its own database only, never the server's schema.
    auto config = site_service_config(*world->state, site);
    std::vector<std::string> args = {"--user=root", "--batch", "--skip-column-names"};
    services::db_client_args(config, args);
    auto grants = run_program(resolve_site_runtimes(*world->state, site).db_client.string(), args,
                              "SELECT Db FROM mysql.db WHERE Db = 'mysql';");
    EXPECT_TRUE(grants.status.success()) << grants.stderr_bytes;
    EXPECT_EQ(grants.stdout_bytes, "");
    EXPECT_FALSE(fs::exists(markers / "sql"));
}

// A copy whose WordPress reaches another site's database server (its DB_HOST taken from an
// included file, or declared with const before a decoy definition that the rewrite finds) is
// left stopped before anything is written through it, and every other site keeps its address
// and posts. Once its DB_HOST names its own server, its first start moves its address.
TEST_F(Copies, ACopyThatReachesAnotherDatabaseIsLeftStoppedUntilItReachesItsOwn) {
    const SiteView hand_view = cloned(world->source, "Hand");
    const store::Site hand = reload(hand_view.id);
    ASSERT_EQ(hand.status, store::SiteStatus::Running);
    // The hand-kept pattern: a local file names this machine's server, the else branch the live one.
    replace_db_host_line(
        hand, "if ( file_exists( __DIR__ . '/local-config.php' ) ) { include __DIR__ . "
              "'/local-config.php'; } else { define( 'DB_HOST', 'db.production.example' ); }");
    write_file(app_of(hand) / "local-config.php",
               fmt::format("<?php\ndefine( 'DB_HOST', '127.0.0.1:{}' );\n", db_port_of(hand)));
    ASSERT_EQ(recorded_address(hand), expected_address("hand.local"));

    // The source's own archive with a constant declared before the definition that the rewrite finds.
    const fs::path decoy = world->dir / "decoy.zip";
    const std::string script = R"(
import sys, zipfile
src, dst, port = sys.argv[1:4]
with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, 'w', zipfile.ZIP_DEFLATED) as zout:
    for item in zin.infolist():
        data = zin.read(item.filename)
        if item.filename == 'app/wp-config.php':
            data = data.replace(b'<?php', ("<?php\nconst DB_HOST = '127.0.0.1:" + port + "';").encode(), 1)
        zout.writestr(item, data)
)";
    auto built = run_program("python3", {"-c", script, world->archive.string(), decoy.string(),
                                         std::to_string(db_port_of(hand))});
    ASSERT_TRUE(built.status.success()) << built.stderr_bytes;

    struct Case {
        const char* what;
        std::function<std::expected<SiteView, CmdError>()> copy;
        std::string domain;
        std::function<void(const store::Site&)> mend;
    };
    const std::vector<Case> cases = {
        {"a clone whose DB_HOST comes from an included file",
         [&] { return clone_site(*world->state, hand.id, "Copy of Hand"); }, "copy-of-hand.local",
         [](const store::Site& copy) {
             write_file(app_of(copy) / "local-config.php",
                        fmt::format("<?php\ndefine( 'DB_HOST', '127.0.0.1:{}' );\n", db_port_of(copy)));
         }},
        {"an import that declares DB_HOST before a decoy",
         [&] { return import_site(*world->state, decoy, "Decoy"); }, "decoy.local",
         [](const store::Site& copy) {
             const fs::path config = app_of(copy) / "wp-config.php";
             std::string body = read_file(config);
             const auto at = body.find("const DB_HOST");
             ASSERT_NE(at, std::string::npos);
             body.erase(at, body.find('\n', at) - at);
             write_file(config, body);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto copy_view = c.copy();
        ASSERT_TRUE(copy_view.has_value()) << copy_view.error().text();
        const store::Site copy = reload(copy_view->id);
        EXPECT_EQ(copy.status, store::SiteStatus::Stopped);
        const std::string joined = fmt::format("{}", fmt::join(copy_view->warnings, " | "));
        EXPECT_NE(joined.find(fmt::format("the copy was left stopped: its WordPress reached the "
                                          "database server on port {}, not its own on port {}",
                                          db_port_of(hand), db_port_of(copy))),
                  std::string::npos)
            << joined;
        EXPECT_NE(joined.find(fmt::format("set DB_HOST to '127.0.0.1:{}' in wp-config.php",
                                          db_port_of(copy))),
                  std::string::npos)
            << joined;
        EXPECT_EQ(recorded_address(hand), expected_address("hand.local"));
        expect_source_unchanged();

        // Started as it is, it is refused again and stays stopped; mended, it moves its address.
        auto refused = start_site(*world->state, copy.id);
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().detail.find("wp-config.php"), std::string::npos);
        EXPECT_EQ(reload(copy.id).status, store::SiteStatus::Stopped);
        EXPECT_EQ(recorded_address(hand), expected_address("hand.local"));
        c.mend(copy);
        auto started = start_site(*world->state, copy.id);
        ASSERT_TRUE(started.has_value()) << started.error().text();
        for (const auto& w : started->warnings) EXPECT_EQ(w.find("WordPress"), std::string::npos) << w;
        EXPECT_EQ(recorded_address(reload(copy.id)), expected_address(c.domain));
        EXPECT_EQ(admin_location(reload(copy.id)), fmt::format("http://{}/wp-login.php", c.domain));
        EXPECT_FALSE(fs::exists(pending_address_move_path(app_of(copy).parent_path())));
        EXPECT_EQ(recorded_address(hand), expected_address("hand.local"));
        expect_source_unchanged();
    }

    // A site that is not a copy is held to the same rule: with its WordPress pointed at another
    // site's server, neither a domain change nor HTTPS writes anything, not even a certificate,
    // and the stopped site stays stopped.
    write_file(app_of(hand) / "local-config.php",
               fmt::format("<?php\ndefine( 'DB_HOST', '127.0.0.1:{}' );\n", db_port_of(world->source)));
    ASSERT_TRUE(stop_site(*world->state, hand.id).has_value());
    const fs::path certs = world->state->ca_dir / "sites";
    const std::string hand_cert = read_file(certs / "hand.local" / "cert.pem");
    auto moved = change_domain(*world->state, hand.id, "elsewhere.test");
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().kind, CmdError::Kind::Conflict);
    EXPECT_NE(moved.error().detail.find("wp-config.php"), std::string::npos) << moved.error().detail;
    EXPECT_FALSE(fs::exists(certs / "elsewhere.test"));
    auto secured = set_site_https(*world->state, hand.id, true);
    ASSERT_FALSE(secured.has_value());
    EXPECT_EQ(secured.error().kind, CmdError::Kind::Conflict);
    EXPECT_EQ(read_file(certs / "hand.local" / "cert.pem"), hand_cert);
    EXPECT_EQ(reload(hand.id).domain, "hand.local");
    EXPECT_FALSE(reload(hand.id).https);
    EXPECT_EQ(reload(hand.id).status, store::SiteStatus::Stopped);
    expect_source_unchanged();
}

// The check is part of every run that goes through WordPress, before WordPress loads: a
// configuration that names another server only for the runs that write is stopped in those runs,
// and a must-use plugin that writes as it loads never runs against another site's server.
TEST_F(Copies, TheCheckTravelsWithEveryRunThroughWordPress) {
    const store::Site hand = reload(cloned(world->source, "Guarded").id);
    ASSERT_EQ(hand.status, store::SiteStatus::Running);
    const std::uint16_t own = db_port_of(hand);
    const std::uint16_t other = db_port_of(world->source);
    const std::string seen_option =
        "SELECT COUNT(*) FROM wp_options WHERE option_name = 'vornek_test_seen';";

    // A must-use plugin that records every load, and a DB_HOST that names the source's server.
    write_file(app_of(hand) / "wp-content" / "mu-plugins" / "seen.php",
               "<?php update_option('vornek_test_seen', 'written by the copy');\n");
    replace_db_host_line(hand, fmt::format("define( 'DB_HOST', '127.0.0.1:{}' );", other));
    auto refused = change_domain(*world->state, hand.id, "seen.test");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, CmdError::Kind::Conflict);
    EXPECT_EQ(site_run::site_sql(*world->state, world->source, seen_option), "0\n");

    // DB_HOST names the site's own server, but a database drop-in connects WordPress to the
    // source's: the check of WordPress's own connection comes before the plugin loads.
    const fs::path config = app_of(hand) / "wp-config.php";
    const std::string line = fmt::format("define( 'DB_HOST', '127.0.0.1:{}' );", other);
    std::string body = read_file(config);
    const std::string own_line = fmt::format("define( 'DB_HOST', '127.0.0.1:{}' );", own);
    write_file(config, std::string(body).replace(body.find(line), line.size(), own_line));
    write_file(app_of(hand) / "wp-content" / "db.php",
               fmt::format("<?php $wpdb = new wpdb( DB_USER, DB_PASSWORD, '{}', '127.0.0.1:{}' );\n",
                           world->source.db_name, other));
    auto dropped = change_domain(*world->state, hand.id, "dropin.test");
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().kind, CmdError::Kind::Conflict) << dropped.error().text();
    EXPECT_EQ(site_run::site_sql(*world->state, world->source, seen_option), "0\n");
    fs::remove(app_of(hand) / "wp-content" / "db.php");
    fs::remove(app_of(hand) / "wp-content" / "mu-plugins" / "seen.php");
    write_file(config, body);

    // DB_HOST that names the site's own server when asked and the source's when written through.
    body.replace(body.find(line), line.size(),
                 fmt::format("$vornek_name = 'DB' . '_HOST'; define( $vornek_name, "
                             "array_intersect( array( 'option', 'search-replace' ), $_SERVER['argv'] ) "
                             "? '127.0.0.1:{}' : '127.0.0.1:{}' );",
                             other, own));
    write_file(config, body);
    auto moved = change_domain(*world->state, hand.id, "argv.test");
    ASSERT_TRUE(moved.has_value()) << moved.error().text();
    const std::string joined = fmt::format("{}", fmt::join(moved->warnings, " | "));
    EXPECT_NE(joined.find("not this site's own on port"), std::string::npos) << joined;
    expect_source_unchanged();

    // A copy whose WordPress cannot be asked at all (no WP-CLI to be had) is left stopped with
    // what stands in the way, not a DB_HOST to mend, and its first start once it can be asked
    // moves its address.
    const fs::path runtimes = world->dir / "data" / "runtimes" / "wp-cli";
    fs::rename(runtimes / "2.12.0", world->dir / "wp-cli-away");
    auto unasked = clone_site(*world->state, world->source.id, "Unasked");
    fs::rename(world->dir / "wp-cli-away", runtimes / "2.12.0");
    ASSERT_TRUE(unasked.has_value()) << unasked.error().text();
    const std::string said = fmt::format("{}", fmt::join(unasked->warnings, " | "));
    EXPECT_NE(said.find("the copy was left stopped: Vornek could not ask its WordPress"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("set DB_HOST"), std::string::npos) << said;
    EXPECT_EQ(reload(unasked->id).status, store::SiteStatus::Stopped);
    auto asked = start_site(*world->state, unasked->id);
    ASSERT_TRUE(asked.has_value()) << asked.error().text();
    EXPECT_EQ(recorded_address(reload(unasked->id)), expected_address("unasked.local"));
    expect_source_unchanged();
}

// A site moved to a name that begins with its old one has each address replaced once, also
// when start-up makes the move a second time; a longer name that merely begins with the old
// address is left alone, and the address at the end of a sentence is moved.
TEST_F(Copies, AMoveToALongerNameReplacesTheAddressOnce) {
    const store::Site copy = reload(cloned(world->source, "Pref").id);
    ASSERT_TRUE(wp(copy, {"option", "update", "vornek_test_other", "http://pref.local.example/x"}).second);
    ASSERT_TRUE(wp(copy, {"option", "update", "vornek_test_prose", "See http://pref.local."}).second);
    auto moved = change_domain(*world->state, copy.id, "pref.local.test");
    ASSERT_TRUE(moved.has_value()) << moved.error().text();
    EXPECT_EQ(recorded_address(reload(copy.id)), expected_address("pref.local.test"));
    Intent again;
    again.kind = Intent::Kind::DomainChange;
    again.old_domain = "pref.local";
    again.new_domain = "pref.local.test";
    again.old_url = "http://pref.local";
    ASSERT_TRUE(finish_address_change(*world->state, copy.id, again).has_value());
    ASSERT_TRUE(start_site(*world->state, copy.id).has_value());  // start-up finishes it stopped
    EXPECT_EQ(recorded_address(reload(copy.id)), expected_address("pref.local.test"));
    EXPECT_EQ(wp(reload(copy.id), {"option", "get", "vornek_test_other"}).first,
              "http://pref.local.example/x");
    EXPECT_EQ(wp(reload(copy.id), {"option", "get", "vornek_test_prose"}).first,
              "See http://pref.local.test.");
}

// WP_HOME and WP_SITEURL written in WordPress's own style, in double quotes and over several
// lines all move with the site, through a clone, a domain change and an HTTPS switch, so that
// /wp-admin/ sends the browser to the site's own address each time. What no rewrite can reach
// (a constant declared with const) is said, naming wp-config.php.
TEST_F(Copies, TheAddressDefinitionsMoveInEverySpelling) {
    const SiteView hand_view = cloned(world->source, "Spelled");
    const store::Site hand = reload(hand_view.id);
    const fs::path config = app_of(hand) / "wp-config.php";
    std::string body = read_file(config);
    body.replace(body.find("<?php"), 5,
                 "<?php\ndefine( 'WP_HOME', 'http://spelled.local' );\n"
                 "define(\n    \"WP_SITEURL\",\n    \"http://spelled.local\"\n);");
    write_file(config, body);
    ASSERT_EQ(admin_location(hand), "http://spelled.local/wp-login.php");

    const store::Site copy = reload(cloned(hand, "Respelled").id);
    EXPECT_EQ(admin_location(copy), "http://respelled.local/wp-login.php");
    EXPECT_EQ(admin_location(hand), "http://spelled.local/wp-login.php");
    EXPECT_EQ(recorded_address(copy), expected_address("respelled.local"));

    auto renamed = change_domain(*world->state, copy.id, "renamed.test");
    ASSERT_TRUE(renamed.has_value()) << renamed.error().text();
    for (const auto& w : renamed->warnings) EXPECT_EQ(w.find("WordPress"), std::string::npos) << w;
    EXPECT_EQ(admin_location(reload(copy.id)), "http://renamed.test/wp-login.php");

    auto secured = set_site_https(*world->state, copy.id, true);
    ASSERT_TRUE(secured.has_value()) << secured.error().text();
    for (const auto& w : secured->warnings) EXPECT_EQ(w.find("WordPress"), std::string::npos) << w;
    EXPECT_EQ(admin_location(reload(copy.id)), "https://renamed.test/wp-login.php");
    EXPECT_EQ(admin_location(hand), "http://spelled.local/wp-login.php");

    // A constant declared before the definitions wins over them, and no rewrite can see what
    // PHP makes of it: WordPress is asked afterwards, and the answer names the file to mend.
    const fs::path copy_config = app_of(copy) / "wp-config.php";
    std::string copied = read_file(copy_config);
    copied.replace(copied.find("<?php"), 5, "<?php\nconst WP_SITEURL = 'https://renamed.test';");
    write_file(copy_config, copied);
    auto again = change_domain(*world->state, copy.id, "again.test");
    ASSERT_TRUE(again.has_value()) << again.error().text();
    const std::string joined = fmt::format("{}", fmt::join(again->warnings, " | "));
    EXPECT_NE(joined.find("WordPress still answers with https://renamed.test"), std::string::npos)
        << joined;
    EXPECT_NE(joined.find("wp-config.php"), std::string::npos) << joined;
}

}  // namespace
}  // namespace vornek::app::ops
