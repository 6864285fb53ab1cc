// Changing a real site: one site is created once through the real engine (runtimes and
// WordPress from the mirror tree built from Debian's packages, the real services, the front
// proxy on free ports, WP-CLI's stand-in) and every test changes it and checks what a browser
// and the site's own programs then see. Each test begins with the site running on nginx at its
// first domain over HTTP, and leaves it so.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "vornek/app/ops/changes.hpp"
#include "vornek/app/ops/create.hpp"
#include "vornek/app/ops/intent.hpp"
#include "vornek/app/ops/lifecycle.hpp"
#include "vornek/app/ops/runtimes.hpp"
#include "vornek/app/ops/site_views.hpp"
#include "vornek/app/ops/tools.hpp"
#include "vornek/app/ops/wp_version.hpp"
#include "vornek/app/state/app_state.hpp"
#include "vornek/provision/install.hpp"
#include "vornek/provision/wordpress.hpp"
#include "vornek/provision/wp_cli.hpp"
#include "vornek/services/configs.hpp"
#include "vornek/testing/http_server.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/seeded_runtimes.hpp"
#include "vornek/testing/small_tmpfs.hpp"
#include "vornek/testing/temp_dir.hpp"
#include "vornek/testing/unprivileged.hpp"

namespace {

using e2e::default_theme_name;
using e2e::mirror_tree;
using e2e::processes_mentioning;
using e2e::Ran;
using e2e::serve_tree;
using e2e::sh;
using e2e::write_default_theme;

namespace fs = std::filesystem;
using namespace vornek;
using vornek::testing::TempDir;

// A file that cannot be opened gives an empty string, with no error. Checks that a text is absent
// therefore also pass for a missing file, so the tests pair them with a check that something is
// present or with an existence check.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole file. The stream closes on return, so the text is on disk before the caller
// sets a mode or starts a program that reads it. The parent folder must exist, because an ofstream
// creates none and a failed write is silent here.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A test input: the environment's value when set (an unprivileged rerun hands copies), else the
// build's own path.
fs::path env_path(const char* name, const char* fallback) {
    // A variable that is set but empty counts as unset, so the fallback also covers an environment
    // that blanks the name.
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? fs::path(value) : fs::path(fallback);
}

std::string slash_path(const fs::path& p) {
    return p.generic_string();
}

// Everything one test run shares: the engine, its mirror and the one site.
struct World {
    // Declared first, so it is destroyed last: the engine state, the mirror and the environment
    // settings are gone before the folder holding their files. The hosts path below is built from
    // it and must stay after it.
    TempDir dir{"vornek-changes"};
    vornek::testing::MirrorServer mirror;
    vornek::testing::ScopedEnv env;
    fs::path hosts = dir / "hosts";
    std::uint16_t router_http = 0;
    std::uint16_t router_https = 0;
    std::shared_ptr<app::AppState> state;
    // Guards events. The progress sink appends under this lock while tests read and clear the
    // list, so code that touches events directly must take it too.
    std::mutex mutex;
    std::vector<app::ProgressEvent> events;
    std::int64_t id = 0;
    std::string domain;
    vornek::testing::SeededApache apache;
};

// Set by SetUpTestSuite and owned until TearDownTestSuite deletes it. The progress sink reads this
// pointer rather than a captured one, so the engine must not report progress once the world is
// deleted.
World* world = nullptr;

// All tests share one site, so each has to end with it running on nginx under its first domain.
// Most bodies therefore close with start_site or a change back, and SetUp checks part of that
// state before the next test.
class SiteChanges : public ::testing::Test {
  protected:
    // Order matters here. The world pointer is set before the steps that can throw, so
    // TearDownTestSuite can release a half-built world. The environment, manifest and mirror files
    // are ready before open_engine_at, and the progress sink is installed before the site is
    // created.
    static void SetUpTestSuite() {
        world = new World();
        World& w = *world;
        // Mode 0755 lets accounts other than the owner enter the folder and read it, whatever mode
        // it was created with. A service that runs under another user needs that to reach its
        // files.
        fs::permissions(w.dir.path(), static_cast<fs::perms>(0755));
        serve_tree(w.mirror, mirror_tree());
        w.env.set("VORNEK_MIRROR", w.mirror.mirror_url());
        w.env.set("WP_CLI_CACHE_DIR", (w.dir / "wp-cli-cache").string());
        // Programs started from here that write to a home folder write below the temporary one, so
        // a run neither reads nor changes the settings of the user who started it.
        w.env.set("HOME", w.dir.path().string());
        write_file(w.hosts, "127.0.0.1 localhost\n");
        w.env.set("VORNEK_HOSTS_PATH", w.hosts.string());
        // As root the built helper is used, so the hosts file can be changed and tests may require
        // an empty warning list. Otherwise the helper path names a file that this set-up does not
        // create, and those checks are skipped in the tests.
        if (vornek::testing::running_as_root()) {
            w.env.set("VORNEK_HELPER", VORNEK_TEST_HELPER);
        } else {
            w.env.set("VORNEK_HELPER", (w.dir / "no-helper").string());
            w.env.set("PATH", "/usr/bin:/bin");
        }
        // Apache is offered once a bundle with packages is known; the bundle itself is Debian's
        // apache2, seeded where an installed bundle lies, so nothing is downloaded.
        fs::create_directories(w.dir / "manifests");
        // The raw string stops just after an opening quote. The 64 letters then fill the digest,
        // the length of a SHA-256 in hex, and the last piece closes the string and both objects.
        // The digest key has to repeat the address listed under debs.
        write_file(w.dir / "manifests" / "apache.json",
                   R"({"version":"2.4","exe":"usr/sbin/apache2","modules":"usr/lib/apache2/modules",
                       "mime_types":"etc/mime.types","debs":["http://h/a/apache2-bin_2.4_amd64.deb"],
                       "sha256":{"http://h/a/apache2-bin_2.4_amd64.deb":")" +
                       std::string(64, 'a') + "\"}}");
        w.env.set("VORNEK_BUNDLE_MANIFESTS", (w.dir / "manifests").string());
        // Mailpit is the stand-in, packed as the upstream archive is; Adminer is the stub engine.
        fs::create_directories(w.dir / "mailpit-pack");
        // The quoted name is the environment variable and the bare one a macro holding the build's
        // path. RunsAsAnUnprivilegedUser sets the variable to a copy that the other account can
        // read.
        fs::copy_file(env_path("VORNEK_TEST_MAILPIT", VORNEK_TEST_MAILPIT),
                      w.dir / "mailpit-pack" / "mailpit");
        // With -C the archive holds mailpit at its top level, not under mailpit-pack. The quotes
        // keep a temporary path with spaces as one argument.
        if (sh(fmt::format("tar -C '{}' -czf '{}' mailpit", (w.dir / "mailpit-pack").string(),
                           (w.dir / "mailpit.tar.gz").string()))
                .status != 0) {
            throw std::runtime_error("cannot pack the Mailpit stand-in");
        }
        // The version in this address matches the 1.28.0 folder that the mail test looks for below
        // mailpit_dir; change both together.
        w.mirror.add_file(
            "https://github.com/axllent/mailpit/releases/download/v1.28.0/"
            "mailpit-linux-amd64.tar.gz",
            w.dir / "mailpit.tar.gz");
        fs::copy_file(env_path("VORNEK_TEST_ADMINER", VORNEK_TEST_ADMINER),
                      w.dir / "adminer-stub.php");
        w.mirror.add_file(
            "https://github.com/vrana/adminer/releases/download/v5.4.2/adminer-5.4.2.php",
            w.dir / "adminer-stub.php");
        // Both proxy ports come from one free port: a base of 20000 gives 20500 for HTTP and 21500
        // for HTTPS. The sums are computed as int and cast back to 16 bits, so a base above 64035
        // would wrap the second one.
        const std::uint16_t base = vornek::testing::free_site_port();
        w.router_http = static_cast<std::uint16_t>(base + 500);
        w.router_https = static_cast<std::uint16_t>(base + 1500);
        auto opened =
            app::open_engine_at(core::Paths{w.dir / "data", w.dir / "config", w.dir / "cache"},
                                w.router_http, w.router_https);
        if (!opened) throw std::runtime_error(opened.error().message);
        w.state = *opened;
        // The site's own ports start from a second free port, apart from the proxy's. With 20010
        // for HTTP the HTTPS base is 20015. It is set before create_site, which picks the ports
        // the tests later read from the site's record.
        w.state->config.http_port_base = vornek::testing::free_site_port();
        w.state->config.https_port_base =
            static_cast<std::uint16_t>(w.state->config.http_port_base + 5);
        // The event arrives by value and is moved into the list under the lock. Events of the
        // site's creation land here too, and SetUp drops them before the first test compares a
        // list.
        app::install_progress_sink(*w.state, [](app::ProgressEvent e) {
            std::lock_guard lock(world->mutex);
            world->events.push_back(std::move(e));
        });
        app::CreateSiteOpts o;
        o.name = "Changing";
        o.title = "Vornek Changes";
        o.admin_user = "admin";
        o.admin_password = "s3cret pass";
        o.admin_email = "admin@example.test";
        auto created = app::ops::create_site(*w.state, o);
        if (!created) throw std::runtime_error(created.error().text());
        w.apache = vornek::testing::seed_debian_apache(w.state->paths.runtimes_dir());
        w.id = created->id;
        w.domain = created->domain;
        const fs::path app_dir = w.state->paths.site_app_dir(created->name).value();
        const fs::path themes = app_dir / "wp-content" / "themes";
        // Without a theme folder WordPress has no template for the front page, where the tests
        // look for the site title. A theme that the release already brought is left alone.
        if (!fs::exists(themes / default_theme_name(app_dir)))
            write_default_theme(themes, default_theme_name(app_dir));
    }
    // The site is deleted while the engine still exists, then the proxy is stopped, and the world
    // goes last because both steps use its state. The result of the deletion is ignored, so a
    // failure there does not keep the proxy running. An engine that never opened skips both.
    static void TearDownTestSuite() {
        if (world == nullptr) return;
        if (world->state) {
            (void)app::ops::delete_site(*world->state, world->id);
            router::stop_front_proxy_at_close(world->state->router);
        }
        delete world;
        world = nullptr;
    }

    // A fatal failure here keeps the test body from running, so a test that left the site stopped,
    // in error or on Apache shows up at the start of the next one. Clearing the events last drops
    // what earlier tests reported while restoring the site.
    void SetUp() override {
        ASSERT_NE(world, nullptr);
        auto site = this->site();
        ASSERT_EQ(site.status, store::SiteStatus::Running);
        ASSERT_EQ(site.web_server, "nginx");
        std::lock_guard lock(world->mutex);
        world->events.clear();
    }

    app::AppState& state() { return *world->state; }
    // Reads the record anew on each call, so a result taken before a change keeps the old values.
    // The first value() unwraps the store's answer and the second the row itself; either throws
    // when there is nothing to unwrap.
    store::Site site() { return state().store.get_site(world->id).value().value(); }

    // The actions reported since the test began, in order, without download reports.
    std::vector<std::string> actions() {
        // Works on the list under the lock and returns a copy, so a test can compare it while the
        // engine goes on reporting. Whether a runtime is downloaded depends on what earlier tests
        // fetched; leaving those two actions out makes the exact comparisons independent of test
        // order.
        std::lock_guard lock(world->mutex);
        std::vector<std::string> out;
        for (const auto& e : world->events) {
            if (e.action == "Downloading" || e.action == "Downloaded") continue;
            out.push_back(e.action);
        }
        return out;
    }
    // Used in the middle of a test, so that the next actions() shows one operation alone.
    void clear_events() {
        std::lock_guard lock(world->mutex);
        world->events.clear();
    }

    // A page through the front proxy, as a browser on ports 80 and 443 asks for it.
    Ran page(const std::string& domain, const std::string& path, bool https = false,
             const std::string& extra = "") {
        if (https) {
            return sh(fmt::format(
                "curl -s -m 30 {} --cacert '{}' -H 'Host: {}' --resolve '{}:{}:127.0.0.1' "
                "'https://{}:{}{}'",
                extra, (state().paths.ca_dir() / "rootCA.pem").string(), domain, domain,
                world->router_https, domain, world->router_https, path));
        }
        return sh(fmt::format(
            "curl -s -m 30 {} -H 'Host: {}' --resolve '{}:{}:127.0.0.1' 'http://{}:{}{}'", extra,
            domain, domain, world->router_http, domain, world->router_http, path));
    }

    // The page once it holds needle: nginx hands a reloaded configuration to new workers while
    // the old ones finish, so a request right after a reload may still meet the old routes.
    Ran page_with(const std::string& needle, const std::string& domain, const std::string& path,
                  bool https = false) {
        // Up to 50 tries with 100 ms between them, so about five seconds of waiting plus the
        // requests themselves. When the needle never shows up, the last answer is returned without
        // an error, so callers have to search it again. The answer includes the headers because of
        // -i.
        Ran got;
        for (int i = 0; i < 50; ++i) {
            got = page(domain, path, https, "-i");
            if (got.out.find(needle) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return got;
    }

    // Runs WP-CLI's stand-in on the site with the site's own PHP and returns what it printed.
    std::string wp(const std::vector<std::string>& args) {
        // The site is read at call time, so after a PHP or domain change the command runs with the
        // current version and address.
        const store::Site s = site();
        auto phar =
            app::ops::ensure_runtime_with_progress(state(), runtime::RuntimeKind::WpCli, "2.12.0");
        EXPECT_TRUE(phar.has_value());
        const fs::path app_dir = state().paths.site_app_dir(s.name).value();
        auto cli =
            provision::wp_cli_for_site(state().paths, s, *phar, app::ops::read_wp_version(app_dir),
                                       provision::wp_cli_cache_dir());
        EXPECT_TRUE(cli.has_value());
        auto out =
            provision::wp_cli_run(*cli, provision::wp_cli_base_args(*cli, app_dir, args));
        EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().output);
        // A failed run is already recorded as a test failure above; the empty string lets the
        // caller continue. On success the output is unchanged, including WP-CLI's trailing
        // newline, which is why callers compare with a text ending in \n.
        return out ? *out : std::string();
    }

    // The php-cgi programs serving the site right now.
    std::vector<std::string> php_processes() {
        // Starts from every process whose command line names the site's folder, which includes its
        // web server, and keeps those that also contain "php". An empty result therefore means
        // that no PHP serves this site, even if others run on the machine.
        std::vector<std::string> found;
        for (auto& p : processes_mentioning(state().paths.site_dir(site().name).value().string())) {
            if (p.find("php") != std::string::npos) found.push_back(p);
        }
        return found;
    }
};

TEST_F(SiteChanges, PhpVersionOfARunningAndAStoppedSite) {
    const std::string first = site().php_version;
    // Picks whichever of the two versions the site does not use, so the change is a real one: from
    // 8.5.5 it goes to 8.4.20, from anything else to 8.5.5.
    const std::string second = first == "8.5.5" ? "8.4.20" : "8.5.5";

    auto moved = app::ops::change_php_version(state(), world->id, second);
    ASSERT_TRUE(moved.has_value()) << moved.error().text();
    EXPECT_EQ(moved->php_version, second);
    EXPECT_EQ(moved->status, "running");
    EXPECT_EQ(actions(), (std::vector<std::string>{"Switching to PHP", "Stopping", "Applying PHP",
                                                   "Now running"}));
    // The record alone would not prove the switch, so the running processes are searched for the
    // new version's folder. An old php-cgi still serving would show the other path.
    const std::string php_dir = state().paths.php_dir(second).value().string();
    const auto serving = php_processes();
    EXPECT_TRUE(std::any_of(serving.begin(), serving.end(), [&](const std::string& p) {
        return p.find(php_dir) != std::string::npos;
    })) << fmt::format("{}", fmt::join(serving, "\n"));
    EXPECT_NE(page(world->domain, "/").out.find("Vornek Changes"), std::string::npos);

    // A stopped site stays stopped and is not stopped again.
    ASSERT_TRUE(app::ops::stop_site(state(), world->id).has_value());
    clear_events();
    auto back = app::ops::change_php_version(state(), world->id, first);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(back->status, "stopped");
    EXPECT_EQ(back->php_version, first);
    // The list differs from the running case by the missing "Stopping" alone. The final "Now
    // running" is reported for a stopped site too, so the status has to be read from the returned
    // view, not from the events.
    EXPECT_EQ(actions(),
              (std::vector<std::string>{"Switching to PHP", "Applying PHP", "Now running"}));
    ASSERT_TRUE(app::ops::start_site(state(), world->id).has_value());

    // A PHP that does not start leaves the new version stored and the site in the error state.
    const fs::path cgi = state().paths.php_dir(second).value() / "php";
    // The real program is renamed within its own folder, so putting it back is a plain rename on
    // the same file system. The script in its place prints one line and exits with 3, which makes
    // the service start fail.
    const fs::path saved = cgi.string() + ".real";
    fs::rename(cgi, saved);
    write_file(cgi, "#!/bin/sh\necho broken >&2\nexit 3\n");
    fs::permissions(cgi, static_cast<fs::perms>(0755));
    auto broken = app::ops::change_php_version(state(), world->id, second);
    // The real program returns before any assertion, because ASSERT_FALSE leaves the test at once
    // and would otherwise keep the broken script in place for the tests that follow.
    fs::remove(cgi);
    fs::rename(saved, cgi);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind, app::CmdError::Kind::Service) << broken.error().text();
    EXPECT_EQ(site().status, store::SiteStatus::Error);
    EXPECT_EQ(site().php_version, second);

    // The change itself succeeds from the error state but does not start the site. The start_site
    // that follows is what brings it back to running, as SetUp requires.
    auto restored = app::ops::change_php_version(state(), world->id, first);
    ASSERT_TRUE(restored.has_value()) << restored.error().text();
    EXPECT_EQ(restored->status, "error") << "a site that is not running keeps its status";
    ASSERT_TRUE(app::ops::start_site(state(), world->id).has_value());
}

TEST_F(SiteChanges, HttpsOnAndOffRewritesTheLinksInContent) {
    const std::string domain = world->domain;
    // The PHP code echoes the id of the new post and eval adds no newline, so the output can go
    // straight into the get_post call below.
    const std::string post =
        wp({"eval", fmt::format("echo wp_insert_post(array('post_title' => 'Links', "
                                "'post_content' => '<a href=\"http://{}/about/\">about</a>', "
                                "'post_status' => 'publish'));",
                                domain)});
    ASSERT_FALSE(post.empty());
    const std::string read_post = fmt::format("echo get_post({})->post_content;", post);

    auto on = app::ops::set_site_https(state(), world->id, true);
    ASSERT_TRUE(on.has_value()) << on.error().text();
    EXPECT_TRUE(on->https);
    EXPECT_EQ(on->status, "running");
    EXPECT_EQ(on->url, "https://" + domain);
    if (vornek::testing::running_as_root()) {
        EXPECT_TRUE(on->warnings.empty()) << fmt::format("{}", fmt::join(on->warnings, " | "));
    }
    // The whole list is compared, so an extra restart or a missing rewrite step would fail here as
    // well as a wrong order.
    EXPECT_EQ(actions(),
              (std::vector<std::string>{"Turning HTTPS on for",
                                        "Updating the URL WordPress records for", "Now serving"}));
    const std::string content = wp({"eval", read_post});
    EXPECT_NE(content.find("https://" + domain + "/about/"), std::string::npos) << content;
    EXPECT_EQ(content.find("http://" + domain), std::string::npos) << content;
    Ran secure = page_with("Vornek Changes", domain, "/", true);
    // Status 0 also covers the certificate: curl verifies it against the engine's root and exits
    // with an error if the chain or the name does not fit.
    EXPECT_EQ(secure.status, 0) << secure.out;
    EXPECT_NE(secure.out.find("Vornek Changes"), std::string::npos) << secure.out.substr(0, 2000);

    clear_events();
    auto off = app::ops::set_site_https(state(), world->id, false);
    ASSERT_TRUE(off.has_value()) << off.error().text();
    EXPECT_FALSE(off->https);
    EXPECT_EQ(off->url, "http://" + domain);
    const std::string plain = wp({"eval", read_post});
    EXPECT_NE(plain.find("http://" + domain + "/about/"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("https://"), std::string::npos) << plain;
    EXPECT_NE(page_with("Vornek Changes", domain, "/").out.find("Vornek Changes"),
              std::string::npos);

    // A stopped site is started for the change and ends stopped.
    ASSERT_TRUE(app::ops::stop_site(state(), world->id).has_value());
    // Both switches run from the stopped state, so the second also proves that the first left a
    // site which can be changed again. The test must end with HTTPS off, since the others expect
    // plain HTTP.
    auto stopped_on = app::ops::set_site_https(state(), world->id, true);
    ASSERT_TRUE(stopped_on.has_value()) << stopped_on.error().text();
    EXPECT_TRUE(stopped_on->https);
    EXPECT_EQ(stopped_on->status, "stopped");
    auto stopped_off = app::ops::set_site_https(state(), world->id, false);
    ASSERT_TRUE(stopped_off.has_value()) << stopped_off.error().text();
    ASSERT_TRUE(app::ops::start_site(state(), world->id).has_value());
}

TEST_F(SiteChanges, DomainMovesCertificateHostsEntryAndContent) {
    const std::string old_domain = world->domain;
    const fs::path certs = state().paths.ca_dir() / "sites";
    ASSERT_TRUE(fs::exists(certs / old_domain));

    // The mixed-case input shows that the name is stored in lower case. The certificate folder,
    // the hosts entry and WordPress's home address must all use that form.
    auto moved = app::ops::change_domain(state(), world->id, "Renamed.Test");
    ASSERT_TRUE(moved.has_value()) << moved.error().text();
    EXPECT_EQ(moved->domain, "renamed.test");
    EXPECT_EQ(moved->status, "running");
    EXPECT_EQ(actions(), (std::vector<std::string>{
                             "Moving", "Updating the URL WordPress records for", "Now serving"}));
    if (vornek::testing::running_as_root()) {
        EXPECT_TRUE(moved->warnings.empty())
            << fmt::format("{}", fmt::join(moved->warnings, " | "));
        EXPECT_NE(read_file(world->hosts).find("renamed.test"), std::string::npos)
            << read_file(world->hosts);
        EXPECT_EQ(read_file(world->hosts).find(old_domain), std::string::npos)
            << read_file(world->hosts);
    }
    EXPECT_TRUE(fs::exists(certs / "renamed.test" / "cert.pem"));
    // Certificates lie in one folder per domain. A move has to remove the old folder as well as
    // write the new one, or each rename would leave a certificate behind.
    EXPECT_FALSE(fs::exists(certs / old_domain));
    EXPECT_EQ(wp({"option", "get", "home"}), "http://renamed.test\n");
    Ran renamed = page_with("Vornek Changes", "renamed.test", "/");
    EXPECT_NE(renamed.out.find("Vornek Changes"), std::string::npos) << renamed.out.substr(0, 1500);

    // A public name works, with a warning that it now points at this computer.
    auto public_name = app::ops::change_domain(state(), world->id, "changing.dev");
    ASSERT_TRUE(public_name.has_value()) << public_name.error().text();
    ASSERT_FALSE(public_name->warnings.empty());
    EXPECT_NE(public_name->warnings.front().find("changing.dev is not a reserved development name"),
              std::string::npos)
        << public_name->warnings.front();
    // The view can carry several warnings, and their order counts: the one about the public name
    // comes first and the one about browsers forcing HTTPS comes last. The second applies because
    // the site is on plain HTTP at this point.
    EXPECT_EQ(public_name->warnings.back(),
              "browsers force HTTPS on .dev domains, and this site is served over HTTP, so it will "
              "not load \u2014 "
              "turn HTTPS on for it, or use a .local or .test domain");

    // Moving back restores the address that world->domain holds, which the other tests use for
    // every request. It also has to clear away the certificate folder of changing.dev.
    auto back = app::ops::change_domain(state(), world->id, old_domain);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(back->domain, old_domain);
    EXPECT_FALSE(fs::exists(certs / "changing.dev"));
    Ran again = page_with("Vornek Changes", old_domain, "/");
    EXPECT_NE(again.out.find("Vornek Changes"), std::string::npos) << again.out.substr(0, 1500);
}

// A change whose certificate or wp-config.php cannot be written (a file that a mount pins
// cannot be renamed over) ends with that error and leaves the site as it was: the record on
// its old address, wp-config.php and WordPress untouched, no crash record for the next start
// to finish, and a site that was stopped stopped again.
TEST_F(SiteChanges, AnAddressChangeThatCannotWriteIsPutBack) {
    // The site is stopped first, so each case must also undo the start that the change needs: the
    // loop below expects the stopped status and no PHP process after every failure.
    ASSERT_TRUE(app::ops::stop_site(state(), world->id).has_value());
    const fs::path site_dir = state().paths.site_dir(site().name).value();
    const fs::path config = site_dir / "app" / "wp-config.php";
    const fs::path cert = state().paths.ca_dir() / "sites" / world->domain / "cert.pem";
    const std::string original = read_file(config);
    // Only definitions of the address make the change write wp-config.php at all.
    std::string before = original;
    // Replaces the five characters of the opening tag by the same tag and two definitions, so they
    // come before the rest of the file. {0} puts the same domain into both lines.
    before.replace(before.find("<?php"), 5,
                   fmt::format("<?php\ndefine('WP_HOME', 'http://{0}');\n"
                               "define('WP_SITEURL', 'http://{0}');",
                               world->domain));
    write_file(config, before);
    // The change is stored as a function so that it runs only once the file is pinned. The lambdas
    // capture by reference and are used within this test, while the fixture is alive.
    struct Case {
        const char* what;
        fs::path pinned;
        app::CmdError::Kind kind;
        std::function<std::expected<app::SiteView, app::CmdError>()> change;
    };
    // The pinned file decides the kind of error: wp-config.php gives Internal and the certificate
    // gives Tls. The third case pins the certificate of the current domain, since an HTTPS switch
    // keeps the address.
    const std::vector<Case> cases = {
        {"an HTTPS switch", config, app::CmdError::Kind::Internal,
         [&] { return app::ops::set_site_https(state(), world->id, true); }},
        {"a domain change", config, app::CmdError::Kind::Internal,
         [&] { return app::ops::change_domain(state(), world->id, "pinned.test"); }},
        {"an HTTPS switch without its certificate", cert, app::CmdError::Kind::Tls,
         [&] { return app::ops::set_site_https(state(), world->id, true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Stays empty until the callback runs, so the has_value check after it proves that the
        // change was really called. The inner value then tells whether it succeeded, which it must
        // not.
        std::optional<std::expected<app::SiteView, app::CmdError>> changed;
        ASSERT_EQ(vornek::testing::with_pinned_file(c.pinned, [&] { changed = c.change(); }), "");
        ASSERT_TRUE(changed.has_value());
        ASSERT_FALSE(changed->has_value());
        EXPECT_EQ(changed->error().kind, c.kind) << changed->error().text();
        EXPECT_NE(changed->error().detail.find(c.pinned.filename().string()), std::string::npos)
            << changed->error().text();
        const store::Site now = site();
        EXPECT_FALSE(now.https);
        EXPECT_EQ(now.domain, world->domain);
        EXPECT_EQ(now.status, store::SiteStatus::Stopped);
        EXPECT_EQ(php_processes(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(app::ops::intent_path(site_dir)));
        // Compares with the text that has the two definitions, not with the original. Each case
        // must leave exactly this content, because the next one starts from it.
        EXPECT_EQ(read_file(config), before);
    }
    // The definitions must go before the last check: WP_HOME overrides the stored option, so with
    // it in place "option get home" would show the constant and hide a changed address in the
    // database.
    write_file(config, original);
    ASSERT_TRUE(app::ops::start_site(state(), world->id).has_value());
    EXPECT_EQ(wp({"option", "get", "home"}), "http://" + world->domain + "\n");
}

// The status line and Location header of an answer.
std::string head_of(const std::string& answer) {
    std::string out;
    std::istringstream in(answer);
    std::string line;
    // getline removes the \n but leaves the \r, so a line of just \r is the blank one that ends
    // the headers. The body is never searched, and a page that merely mentions wp-login.php does
    // not count as a redirect.
    while (std::getline(in, line) && line != "\r") {
        // Header names may arrive in either case depending on the server, so both spellings are
        // accepted. The kept lines are joined without a separator, which is enough for a substring
        // search.
        if (line.starts_with("HTTP/") || line.starts_with("Location:") ||
            line.starts_with("location:"))
            out += line;
    }
    return out;
}

TEST_F(SiteChanges, WebServerNginxApacheNginxServesEveryTime) {
    const std::string domain = world->domain;
    // /wp-admin/ is a folder: WordPress must answer it (a redirect to the login page for a
    // visitor), never the front page.
    const auto check_served = [&](const char* server) {
        SCOPED_TRACE(server);
        // The retrying request comes first and waits until the proxy's new routes answer. The
        // request for /wp-admin/ is then made once, without a retry of its own.
        Ran front = page_with("Vornek Changes", domain, "/");
        EXPECT_NE(front.out.find("Vornek Changes"), std::string::npos) << front.out.substr(0, 1500);
        Ran admin = page(domain, "/wp-admin/", false, "-i");
        EXPECT_NE(head_of(admin.out).find("wp-login.php"), std::string::npos)
            << admin.out.substr(0, 1500);
        EXPECT_EQ(admin.out.find("Vornek Changes</title>"), std::string::npos)
            << admin.out.substr(0, 1500);
    };
    check_served("nginx");

    // Spaces, capitals and the other name are all accepted: "  HTTPD " is stored as "apache".
    auto apache = app::ops::change_web_server(state(), world->id, "  HTTPD ");
    ASSERT_TRUE(apache.has_value()) << apache.error().text();
    EXPECT_EQ(apache->web_server, "apache");
    EXPECT_EQ(apache->status, "running");
    EXPECT_EQ(actions(), (std::vector<std::string>{"Switching to", "Stopping",
                                                   "Writing configuration for", "Now served by"}));
    const fs::path site_dir = state().paths.site_dir(site().name).value();
    // Both servers return the same pages, so the process list is what tells them apart. Apache
    // must run with this site's own httpd.conf now, and that process must be gone after the change
    // back.
    EXPECT_FALSE(processes_mentioning(slash_path(site_dir / "conf/apache/httpd.conf")).empty());
    check_served("Apache");

    auto nginx = app::ops::change_web_server(state(), world->id, "nginx");
    ASSERT_TRUE(nginx.has_value()) << nginx.error().text();
    EXPECT_EQ(nginx->web_server, "nginx");
    EXPECT_TRUE(processes_mentioning(slash_path(site_dir / "conf/apache/httpd.conf")).empty());
    check_served("nginx again");

    // A stopped site is started on the new server and stopped again.
    ASSERT_TRUE(app::ops::stop_site(state(), world->id).has_value());
    auto stopped = app::ops::change_web_server(state(), world->id, "apache");
    ASSERT_TRUE(stopped.has_value()) << stopped.error().text();
    EXPECT_EQ(stopped->status, "stopped");
    EXPECT_EQ(stopped->web_server, "apache");
    ASSERT_TRUE(app::ops::change_web_server(state(), world->id, "nginx").has_value());
    ASSERT_TRUE(app::ops::start_site(state(), world->id).has_value());
}

// Swaps a runtime's file for a stand-in for one scope and puts the real one back.
class Swapped {
  public:
    // saved_ is built from path_, not from the parameter, which has been moved from by then. This
    // relies on path_ being declared before saved_. An empty text puts an empty folder in place of
    // the original, which suits a modules folder; other text becomes an executable file.
    Swapped(fs::path path, const std::string& text)
        : path_(std::move(path)), saved_(path_.string() + ".saved") {
        fs::rename(path_, saved_);
        fs::create_directories(path_.parent_path());
        if (!text.empty()) {
            write_file(path_, text);
            fs::permissions(path_, static_cast<fs::perms>(0755));
        } else {
            fs::create_directory(path_);
        }
    }
    // The replacement is removed first, because a rename cannot replace a non-empty folder. The
    // error codes keep the destructor from throwing when a test leaves early through a failed
    // assertion.
    ~Swapped() {
        std::error_code ec;
        fs::remove_all(path_, ec);
        fs::rename(saved_, path_, ec);
    }

  private:
    fs::path path_;
    fs::path saved_;
};

TEST_F(SiteChanges, WebServerRollback) {
    const std::string domain = world->domain;
    {
        // An Apache without its modules cannot read the site's configuration.
        Swapped modules(world->apache.modules_dir, "");
        auto failed = app::ops::change_web_server(state(), world->id, "apache");
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().kind, app::CmdError::Kind::Service);
        // The message ends its fixed part with an opening bracket, after which the cause follows.
        // Only the fixed part is compared, since the cause depends on what Apache prints.
        EXPECT_TRUE(failed.error().detail.starts_with(
            "apache could not serve this site, so it was left on nginx. ("))
            << failed.error().detail;
    }
    // Rollback means more than the record: the old server has to be running again, which the page
    // request after this confirms.
    EXPECT_EQ(site().web_server, "nginx");
    EXPECT_EQ(site().status, store::SiteStatus::Running);
    Ran front = page_with("Vornek Changes", domain, "/");
    EXPECT_NE(front.out.find("Vornek Changes"), std::string::npos) << front.out.substr(0, 1500);

    {
        // When the old server does not come back either, the site is not shown as running.
        Swapped modules(world->apache.modules_dir, "");
        // nginx was serving when the change began, so this replacement matters only when the
        // rollback starts it again. Both starts then fail and the site ends in the error state,
        // with nginx still recorded.
        Swapped nginx(state().paths.nginx_dir(state().config.default_nginx).value() / "nginx",
                      "#!/bin/sh\necho 'nginx: broken' >&2\nexit 1\n");
        auto failed = app::ops::change_web_server(state(), world->id, "apache");
        ASSERT_FALSE(failed.has_value());
        EXPECT_TRUE(failed.error().detail.starts_with(
            "apache could not serve this site, so it was left on nginx. ("))
            << failed.error().detail;
        EXPECT_EQ(site().status, store::SiteStatus::Error);
        EXPECT_EQ(site().web_server, "nginx");
    }
    // Both replacements were undone at the end of the block, so this start finds the real nginx.
    // Inside the block it would meet the failing script.
    auto started = app::ops::start_site(state(), world->id);
    ASSERT_TRUE(started.has_value()) << started.error().text();
}

TEST_F(SiteChanges, MailFromWordPressReachesMailpitAndNothingLeavesWithoutIt) {
    const store::Site s = site();
    const fs::path site_dir = state().paths.site_dir(s.name).value();
    const std::string send =
        "var_dump(wp_mail('someone@example.test', 'Hello from WordPress', 'Body text'));";
    const std::string ini = read_file(site_dir / "conf/php/php.ini");
    // Mailpit may already be there when this test begins, so the checks for a first installation
    // depend on this flag. It is read before open_mailpit, after which the answer would be
    // different.
    const bool installed = fs::exists(state().paths.mailpit_dir() / "1.28.0" / "mailpit");
    if (!installed) {
        // Without Mailpit the message goes nowhere: no system mailer is ever named.
        EXPECT_NE(ini.find("sendmail_path=\"\""), std::string::npos) << ini;
        EXPECT_EQ(ini.find("/usr/sbin/sendmail"), std::string::npos) << ini;
        (void)wp({"eval", send});
    }

    auto address = app::ops::open_mailpit(state(), world->id);
    ASSERT_TRUE(address.has_value()) << address.error().text();
    // Mailpit's port follows from the site's: an HTTP port of 20010 gives 24010. Two sites with
    // different HTTP ports therefore get different mail ports.
    EXPECT_EQ(*address, fmt::format("http://127.0.0.1:{}", s.http_port + 4000));
    if (!installed) {
        EXPECT_EQ(actions(), (std::vector<std::string>{"Starting mail capture for",
                                                       "Now capturing mail for"}));
    }
    clear_events();
    auto again = app::ops::open_mailpit(state(), world->id);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(*again, *address);
    EXPECT_TRUE(actions().empty()) << "a Mailpit that answers is left alone";

    const fs::path db = site_dir / "mailpit.db";
    // The database size before sending is the baseline. The growth check and the search for
    // subject and recipient together show that this message arrived, not one sent earlier.
    const std::string before = read_file(db);
    EXPECT_NE(wp({"eval", send}).find("bool(true)"), std::string::npos);
    const std::string after = read_file(db);
    ASSERT_GT(after.size(), before.size());
    EXPECT_NE(after.find("Subject: Hello from WordPress"), std::string::npos) << after;
    EXPECT_NE(after.find("someone@example.test"), std::string::npos) << after;
    EXPECT_NE(sh("curl -s -m 10 '" + *address + "/'").out.find("messages: "), std::string::npos);

    ASSERT_TRUE(app::ops::stop_mailpit(state(), world->id).has_value());
    // curl prints 000 as the code when nothing accepts the connection, so anything but 200 shows
    // that the mail page is gone.
    EXPECT_NE(sh("curl -s -m 10 -o /dev/null -w '%{http_code}' '" + *address + "/'").out, "200");
    EXPECT_NE(wp({"eval", send}).find("bool(false)"), std::string::npos);
    // Equal content before and after the second send shows that the failed message was not stored,
    // in addition to wp_mail returning false.
    EXPECT_EQ(read_file(db), after) << "no mail leaves once Mailpit is stopped";
    ASSERT_TRUE(app::ops::stop_mailpit(state(), world->id).has_value())
        << "stopping it twice is no error";
}

TEST_F(SiteChanges, AdminerOpensOnceWithItsTokenAndRefusesEverythingElse) {
    const store::Site s = site();
    const fs::path site_dir = state().paths.site_dir(s.name).value();
    const fs::path app_dir = site_dir / "app";
    // Plants an engine file in the served folder, so that the later absence check proves a removal
    // and does not pass merely because nothing was there.
    write_file(app_dir / "adminer-engine.php", "<?php echo 'Adminer stub: an old copy';\n");
    auto url = app::ops::enable_adminer(state(), world->id);
    ASSERT_TRUE(url.has_value()) << url.error().text();
    const std::string prefix = "http://" + world->domain + "/adminer.php?vornek_token=";
    ASSERT_TRUE(url->starts_with(prefix)) << *url;
    const std::string token = url->substr(prefix.size());
    EXPECT_EQ(token.size(), 32u);
    // The engine sits beside the secrets, not in the served folder; a copy an earlier version
    // left there is gone.
    EXPECT_TRUE(fs::exists(site_dir / "adminer" / "adminer-engine.php"));
    EXPECT_FALSE(fs::exists(app_dir / "adminer-engine.php"));
    for (const char* secret : {"token.sha256", "login.key"}) {
        SCOPED_TRACE(secret);
        const auto mode = fs::status(site_dir / "adminer" / secret).permissions();
        // Masking with perms::all leaves the permission bits to compare. Both files must have
        // exactly mode 0600: read and write for the owner, nothing for group or others.
        EXPECT_EQ(mode & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        // The token appears in the returned address alone. Neither file may contain it as plain
        // text.
        EXPECT_EQ(read_file(site_dir / "adminer" / secret).find(token), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(app_dir / "token.sha256"));
    const std::string key = read_file(site_dir / "adminer" / "login.key");

    const std::string path = url->substr(std::string("http://" + world->domain).size());
    // Direct to the site's own port under another name, as a rebinding page would.
    const auto direct = [&](const std::string& host, const std::string& p) {
        // The doubled braces are for fmt and reach curl as %{http_code}. Where the option is
        // passed to page() as plain text it has single braces, because arguments are not parsed as
        // a format.
        return sh(fmt::format("curl -s -m 20 -o /dev/null -w '%{{http_code}}' -H 'Host: {}' "
                              "'http://127.0.0.1:{}{}'",
                              host, s.http_port, p))
            .out;
    };
    // The site's web server itself refuses a foreign name; the wrapper refuses 127.0.0.1.
    EXPECT_EQ(direct("attacker.example", path), "421");
    // These refused requests carry the real token, and they must not use it up: the exchange
    // further down opens with the same path and expects it to work.
    EXPECT_EQ(direct("127.0.0.1", path), "403");
    EXPECT_EQ(page(world->domain, "/adminer.php", false, "-o /dev/null -w '%{http_code}'").out,
              "403");
    // A value of the right length that was never issued, so the refusal rests on the comparison
    // and not on a malformed token.
    EXPECT_EQ(page(world->domain, "/adminer.php?vornek_token=0123456789abcdef0123456789abcdef",
                   false, "-o /dev/null -w '%{http_code}'")
                  .out,
              "403");
    EXPECT_EQ(page(world->domain, "/adminer.php", false,
                   "-o /dev/null -w '%{http_code}' -b 'vornek_adminer=guess'")
                  .out,
              "403");

    // Asked for by its own name, through the front proxy or the site's port, the engine does
    // not run: the name is just another address of the site.
    EXPECT_EQ(page(world->domain, "/adminer-engine.php").out.find("Adminer stub"), std::string::npos);
    EXPECT_EQ(sh(fmt::format("curl -s -m 20 -H 'Host: {}' 'http://127.0.0.1:{}/adminer-engine.php'",
                             world->domain, s.http_port))
                  .out.find("Adminer stub"),
              std::string::npos);

    const fs::path jar = world->dir / "adminer-cookies";
    // The first request trades the token for a cookie: -c stores it in the jar, and the answer is
    // a redirect. The next request sends the jar with -b and has no token in its address.
    Ran exchange = page(world->domain, path, false, fmt::format("-i -c '{}'", jar.string()));
    EXPECT_NE(exchange.out.find(" 302"), std::string::npos) << exchange.out.substr(0, 1500);
    Ran signed_in =
        page(world->domain, "/adminer.php", false, fmt::format("-b '{}'", jar.string()));
    const auto config = app::ops::site_service_config(state(), s);
    // The page names the database user and the database, which shows that the session reached the
    // site's own login and that the connection was made.
    EXPECT_NE(signed_in.out.find(
                  fmt::format("signed in as {} to {}, connected", config.db_user, s.db_name)),
              std::string::npos)
        << signed_in.out.substr(0, 1500);
    EXPECT_NE(signed_in.out.find("key of 32 characters"), std::string::npos)
        << signed_in.out.substr(0, 1500);
    EXPECT_EQ(page(world->domain, path, false, "-o /dev/null -w '%{http_code}'").out, "403")
        << "the token is spent";

    // A second call issues a new token and ends the old session, yet login.key stays the same. The
    // last request uses the old cookie jar and must be refused.
    auto second = app::ops::enable_adminer(state(), world->id);
    ASSERT_TRUE(second.has_value()) << second.error().text();
    EXPECT_TRUE(second->starts_with(prefix));
    EXPECT_NE(*second, *url);
    EXPECT_EQ(read_file(site_dir / "adminer" / "login.key"), key) << "the site keeps its login key";
    EXPECT_EQ(page(world->domain, "/adminer.php", false,
                   fmt::format("-o /dev/null -w '%{{http_code}}' -b '{}'", jar.string()))
                  .out,
              "403")
        << "a new token ends the earlier session";
}

TEST_F(SiteChanges, XdebugReachesTheRunningPhp) {
    const store::Site s = site();
    const fs::path site_dir = state().paths.site_dir(s.name).value();
    write_file(site_dir / "app" / "xdebug-probe.php",
               "<?php echo extension_loaded('xdebug') ? 'xdebug-on' : 'xdebug-off';\n");
    const fs::path php = state().paths.php_dir(s.php_version).value() / "php";
    // The leading colon in PHP_INI_SCAN_DIR keeps PHP's built-in scan folder and adds the site's.
    // With -m the program lists its modules, so this checks the ini files themselves, apart from
    // the process that serves pages.
    const std::string modules = fmt::format("PHP_INI_SCAN_DIR=':{}' '{}' -c '{}' -m",
                                            services::php_scan_dir(site_dir).string(), php.string(),
                                            (site_dir / "conf/php/php.ini").string());
    // On comes before off, so the site ends without Xdebug. Each round checks the stored flag, the
    // PHP behind the web server and a freshly started PHP, since any one of them could lag behind.
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        ASSERT_TRUE(app::ops::apply_xdebug(state(), world->id, on).has_value());
        EXPECT_EQ(site().xdebug_enabled, on);
        EXPECT_EQ(site().status, store::SiteStatus::Running);
        Ran probe = page_with(on ? "xdebug-on" : "xdebug-off", world->domain, "/xdebug-probe.php");
        EXPECT_NE(probe.out.find(on ? "xdebug-on" : "xdebug-off"), std::string::npos)
            << probe.out.substr(0, 1500);
        Ran listed = sh(modules);
        EXPECT_EQ(listed.out.find("Xdebug") != std::string::npos, on) << listed.out;
    }
    fs::remove(site_dir / "app" / "xdebug-probe.php");
    // The suite creates a single site, so an id 1000 higher belongs to none. The call has to
    // succeed without doing anything.
    auto unknown = app::ops::apply_xdebug(state(), world->id + 1000, true);
    EXPECT_TRUE(unknown.has_value()) << "an unknown site is no error";
}

// A second release made from the site's own: its archive with another version text in
// wp-includes/version.php, placed in WP-CLI's core cache as a download would leave it.
std::string make_second_release(const fs::path& core_dir, const std::string& first,
                                const fs::path& work) {
    // Replaces the last part of the version: 6.8.3 becomes 6.8.99, and 6.8 becomes 6.99. The
    // result differs from the first version unless that already ends in .99.
    const std::string second = first.substr(0, first.rfind('.')) + ".99";
    const fs::path tree = work / ("release-" + second);
    fs::create_directories(tree);
    const fs::path archive = core_dir / ("wordpress-" + first + "-en_US.tar.gz");
    if (sh(fmt::format("tar -C '{}' -xzf '{}'", tree.string(), archive.string())).status != 0) {
        throw std::runtime_error("cannot unpack " + archive.string());
    }
    const fs::path version_php = tree / "wordpress/wp-includes/version.php";
    std::string text = read_file(version_php);
    const std::string from = "$wp_version = '" + first + "';";
    const auto at = text.find(from);
    // Without this check a release whose version line is written differently would be packed
    // unchanged, and the change would appear to move to a version it never reached.
    if (at == std::string::npos) throw std::runtime_error("no version line in version.php");
    text.replace(at, from.size(), "$wp_version = '" + second + "';");
    write_file(version_php, text);
    // The release ships the default theme, so the change has a theme to refresh.
    const fs::path release = tree / "wordpress";
    write_default_theme(release / "wp-content" / "themes", default_theme_name(release));
    // The archive must have wordpress as its top folder and follow the same file name pattern as
    // the first one, as WP-CLI finds it in the cache by version and locale.
    if (sh(fmt::format("tar -C '{}' -czf '{}' wordpress", tree.string(),
                       (core_dir / ("wordpress-" + second + "-en_US.tar.gz")).string()))
            .status != 0) {
        throw std::runtime_error("cannot pack the second release");
    }
    fs::remove_all(tree);
    return second;
}

TEST_F(SiteChanges, WordPressVersionChangeBetweenTwoReleases) {
    const store::Site s = site();
    const fs::path site_dir = state().paths.site_dir(s.name).value();
    const fs::path app_dir = site_dir / "app";
    const std::string first = app::ops::read_wp_version(app_dir);
    const fs::path core_dir = provision::wp_cli_cache_dir();
    const std::string second = make_second_release(core_dir, first, world->dir.path());
    const std::string theme = default_theme_name(app_dir);
    const fs::path theme_css = app_dir / "wp-content/themes" / theme / "style.css";
    const std::string released_css = "/*\nTheme Name: Minimal\nVersion: 1.0\n*/\n";
    // The appended comment marks a local edit. After the change the file must equal released_css
    // again, so the test fails if the theme is skipped or merged.
    write_file(theme_css, released_css + "/* edited on the site */\n");
    ASSERT_TRUE(fs::exists(app_dir / "wp-content/mu-plugins/vornek-magic-login.php"));

    auto moved = app::ops::change_wp_version(state(), world->id, second);
    ASSERT_TRUE(moved.has_value()) << moved.error().text();
    EXPECT_EQ(moved->wp_version, second);
    EXPECT_EQ(moved->status, "running");
    // Equality with a one-element list means that the overwrite warning must be there and that
    // nothing else may be reported.
    EXPECT_EQ(moved->warnings, std::vector<std::string>{app::ops::core_overwrite_warning(second)});
    EXPECT_EQ(actions(),
              (std::vector<std::string>{
                  "Moving to WordPress",
                  "Replacing WordPress core and migrating the database \u2014", "Now running"}));
    EXPECT_EQ(read_file(theme_css), released_css)
        << "the archive's default theme is back as released";
    // Replacing core must leave the must-use plugin alone: it belongs to the site and does not
    // come with the archive.
    EXPECT_TRUE(fs::exists(app_dir / "wp-content/mu-plugins/vornek-magic-login.php"));
    EXPECT_EQ(wp({"theme", "list", "--status=active", "--field=name"}), theme + "\n");
    EXPECT_NE(read_file(app_dir / "wp-config.php").find("AUTOMATIC_UPDATER_DISABLED"),
              std::string::npos);
    EXPECT_NE(page_with("Vornek Changes", world->domain, "/").out.find("Vornek Changes"),
              std::string::npos);

    // A stopped site is started for the change and stopped again.
    ASSERT_TRUE(app::ops::stop_site(state(), world->id).has_value());
    // Returns to the first release, so later tests meet the version the site was created with. Its
    // archive is in the cache already, as make_second_release unpacked it from there.
    auto back = app::ops::change_wp_version(state(), world->id, first);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(back->wp_version, first);
    EXPECT_EQ(back->status, "stopped");
    ASSERT_TRUE(app::ops::start_site(state(), world->id).has_value());

    // The database upgrade script of older PHP versions lives outside the served folder and is
    // gone afterwards, whether it ran or not.
    auto phar =
        app::ops::ensure_runtime_with_progress(state(), runtime::RuntimeKind::WpCli, "2.12.0");
    ASSERT_TRUE(phar.has_value());
    auto cli = provision::wp_cli_for_site(state().paths, site(), *phar, first, core_dir);
    ASSERT_TRUE(cli.has_value());
    auto upgraded = app::ops::upgrade_by_script(*cli, app_dir, site_dir);
    EXPECT_TRUE(upgraded.has_value()) << upgraded.error().message();
    EXPECT_FALSE(fs::exists(site_dir / "vornek-upgrade.php"));
    EXPECT_FALSE(fs::exists(app_dir / "vornek-upgrade.php"));
    // A copy whose PHP is /bin/false, which exits with 1 and prints nothing. The script is written
    // but cannot run, so this covers its removal on the failure path; the original settings stay
    // usable.
    provision::WpCli broken = *cli;
    broken.php = "/bin/false";
    auto failed = app::ops::upgrade_by_script(broken, app_dir, site_dir);
    EXPECT_FALSE(failed.has_value());
    EXPECT_FALSE(fs::exists(site_dir / "vornek-upgrade.php"));
}

TEST_F(SiteChanges, RunsAsAnUnprivilegedUser) {
    // Without root the other tests already run unprivileged, so a rerun would prove nothing new.
    if (!vornek::testing::running_as_root()) GTEST_SKIP() << "already unprivileged";
    TempDir copy("vornek-mirror");
    fs::permissions(copy.path(), static_cast<fs::perms>(0755));
    // cp -a keeps the original modes, which may shut out other accounts. a+rX then adds read for
    // all, and execute only on folders and on files that are already executable.
    ASSERT_EQ(sh(fmt::format("cp -a '{}' '{}/tree' && chmod -R a+rX '{}'", mirror_tree().string(),
                             copy.path().string(), copy.path().string()))
                  .status,
              0);
    fs::copy_file(VORNEK_TEST_MAILPIT, copy / "mailpit");
    fs::copy_file(VORNEK_TEST_ADMINER, copy / "adminer-stub.php");
    // The first chmod ran before these two files were copied, so the modes are opened once more.
    ASSERT_EQ(sh(fmt::format("chmod -R a+rX '{}'", copy.path().string())).status, 0);
    // Holds the three paths for the reruns, where env_path and mirror_tree pick them up. Both this
    // object and the copied folder have to outlive the loop.
    vornek::testing::ScopedEnv env;
    env.set("VORNEK_TEST_MIRROR", (copy / "tree").string());
    env.set("VORNEK_TEST_MAILPIT", (copy / "mailpit").string());
    env.set("VORNEK_TEST_ADMINER", (copy / "adminer-stub.php").string());
    // Tests are rerun by exact name, so a new or renamed one must be entered here or it is not
    // tried without root. Each rerun names one test, which therefore has to work as the first test
    // on a new site.
    for (const char* test :
         {"SiteChanges.PhpVersionOfARunningAndAStoppedSite",
          "SiteChanges.HttpsOnAndOffRewritesTheLinksInContent",
          "SiteChanges.DomainMovesCertificateHostsEntryAndContent",
          "SiteChanges.WebServerNginxApacheNginxServesEveryTime", "SiteChanges.WebServerRollback",
          "SiteChanges.MailFromWordPressReachesMailpitAndNothingLeavesWithoutIt",
          "SiteChanges.AdminerOpensOnceWithItsTokenAndRefusesEverythingElse",
          "SiteChanges.XdebugReachesTheRunningPhp",
          "SiteChanges.WordPressVersionChangeBetweenTwoReleases"}) {
        auto run = vornek::testing::rerun_as_nobody(test);
        EXPECT_TRUE(run.ran) << test << "\n" << run.output;
    }
}

}  // namespace
