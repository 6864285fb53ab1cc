// A site's whole life through the real engine: runtimes and WordPress downloaded from a mirror
// tree built from Debian's packages (scripts/debian-mirror), the real services, the front proxy
// on free ports, the real helper on a fixture hosts file (as root), WP-CLI's stand-in, curl for
// the browser and openssl for the certificate. The same test runs again as nobody.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "vornek/app/ops/create.hpp"
#include "vornek/app/ops/lifecycle.hpp"
#include "vornek/app/ops/login.hpp"
#include "vornek/app/ops/runtimes.hpp"
#include "vornek/app/ops/site_views.hpp"
#include "vornek/app/state/app_state.hpp"
#include "vornek/supervisor/platform.hpp"
#include "vornek/testing/http_server.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/seeded_runtimes.hpp"
#include "vornek/testing/temp_dir.hpp"
#include "vornek/testing/unprivileged.hpp"

namespace {

using e2e::mirror_tree;
using e2e::processes_mentioning;
using e2e::Ran;
using e2e::serve_tree;
using e2e::sh;
using e2e::write_default_theme;

namespace fs = std::filesystem;
using namespace vornek;
using vornek::testing::TempDir;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

std::uint16_t free_port() {
    const std::uint16_t p = vornek::testing::free_site_port();
    return p;
}

// The pids recorded in a site's pid files.
std::vector<std::uint32_t> site_pids(const fs::path& site_dir) {
    std::vector<std::uint32_t> pids;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(site_dir / "run", ec)) {
        if (e.path().extension() != ".pid") continue;
        std::istringstream in(read_file(e.path()));
        std::uint32_t pid = 0;
        if (in >> pid) pids.push_back(pid);
    }
    return pids;
}

struct Progress {
    std::mutex mutex;
    std::vector<app::ProgressEvent> events;
    std::size_t count(std::string_view action) {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& e : events) n += e.action == action;
        return n;
    }
};

class SitesEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::permissions(dir_.path(), static_cast<fs::perms>(0755));
        serve_tree(mirror_, mirror_tree());
        env_.set("VORNEK_MIRROR", mirror_.mirror_url());
        env_.set("WP_CLI_CACHE_DIR", (dir_ / "wp-cli-cache").string());
        env_.set("HOME", dir_.path().string());
        write_file(hosts_, "127.0.0.1 localhost\n");
        env_.set("VORNEK_HOSTS_PATH", hosts_.string());
        if (vornek::testing::running_as_root()) {
            env_.set("VORNEK_HELPER", VORNEK_TEST_HELPER);
        } else {
            // Without root the helper would need the desktop's password prompt; a missing helper
            // turns the hosts entry into a warning at once.
            env_.set("VORNEK_HELPER", (dir_ / "no-helper").string());
            env_.set("PATH", "/usr/bin:/bin");
        }
        const std::uint16_t base = free_port();
        router_http_ = static_cast<std::uint16_t>(base + 500);
        router_https_ = static_cast<std::uint16_t>(base + 1500);
        auto paths = core::Paths{dir_ / "data", dir_ / "config", dir_ / "cache"};
        auto opened = app::open_engine_at(paths, router_http_, router_https_);
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        state_ = *opened;
        // Sites must not collide with the ports of other tests running at the same time.
        state_->config.http_port_base = free_port();
        state_->config.https_port_base =
            static_cast<std::uint16_t>(state_->config.http_port_base + 5);
        app::install_progress_sink(*state_, [this](app::ProgressEvent e) {
            std::lock_guard lock(progress_.mutex);
            progress_.events.push_back(std::move(e));
        });
    }
    void TearDown() override {
        if (!state_) return;
        if (auto sites = state_->store.list_sites()) {
            for (const auto& s : *sites) (void)app::ops::delete_site(*state_, s.id);
        }
        router::stop_front_proxy_at_close(state_->router);
    }

    app::CreateSiteOpts opts(const std::string& name) {
        app::CreateSiteOpts o;
        o.name = name;
        o.title = "Vornek End To End";
        o.admin_user = "admin";
        o.admin_password = "s3cret pass";
        o.admin_email = "admin@example.test";
        return o;
    }

    // curl through the front proxy, the name resolved to 127.0.0.1 the way the hosts entry does.
    // The Host header carries no port, as a browser on port 80 sends it, so WordPress does not
    // redirect to its canonical address.
    Ran curl(const std::string& domain, const std::string& path, const std::string& extra = "") {
        return sh(fmt::format(
            "curl -s -m 30 {} -H 'Host: {}' --resolve '{}:{}:127.0.0.1' 'http://{}:{}{}'", extra,
            domain, domain, router_http_, domain, router_http_, path));
    }

    std::size_t archive_requests() {
        std::size_t n = 0;
        for (const auto& e : fs::recursive_directory_iterator(mirror_tree())) {
            if (!e.is_regular_file()) continue;
            n += mirror_.requests_for("https://" +
                                      fs::relative(e.path(), mirror_tree()).generic_string());
        }
        return n -
               mirror_.requests_for("https://api.wordpress.org/core/stable-check/1.0/index.html");
    }

    TempDir dir_{"vornek-sites"};
    vornek::testing::MirrorServer mirror_;
    vornek::testing::ScopedEnv env_;
    fs::path hosts_ = dir_ / "hosts";
    std::uint16_t router_http_ = 0;
    std::uint16_t router_https_ = 0;
    std::shared_ptr<app::AppState> state_;
    Progress progress_;
};

TEST_F(SitesEndToEnd, CreateServeLoginStopStartDeleteAndRecreate) {
    const bool root = vornek::testing::running_as_root();
    auto created = app::ops::create_site(*state_, opts("My Blog!"));
    ASSERT_TRUE(created.has_value()) << created.error().text();
    const app::SiteView view = *created;
    EXPECT_EQ(view.name, "my-blog");
    EXPECT_EQ(view.domain, "my-blog.local");
    EXPECT_EQ(view.status, "running");
    EXPECT_EQ(view.url, "http://my-blog.local");
    EXPECT_NE(view.wp_version, app::ops::kNoVersion);
    if (root) {
        EXPECT_TRUE(view.warnings.empty()) << fmt::format("{}", fmt::join(view.warnings, " | "));
    }
    // Each of the four runtimes and the WordPress archive was downloaded and said so.
    EXPECT_GE(progress_.count("Downloaded"), 4u);
    if (root) {
        EXPECT_NE(
            read_file(hosts_).find("127.0.0.1 my-blog.local # site:" + std::to_string(view.id)),
            std::string::npos)
            << read_file(hosts_);
    }

    // Debian's WordPress comes without themes, and a site without its default theme answers an
    // empty page; a minimal theme under the default theme's name renders the stored title.
    write_default_theme(state_->paths.site_app_dir(view.name).value());
    Ran page = curl(view.domain, "/", "-i");
    EXPECT_NE(page.out.find("Vornek End To End"), std::string::npos) << page.out.substr(0, 2000);

    const fs::path ca = state_->paths.ca_dir();
    Ran verify = sh(fmt::format("openssl verify -x509_strict -CAfile '{}' '{}'",
                                (ca / "rootCA.pem").string(),
                                (ca / "sites" / view.domain / "cert.pem").string()));
    EXPECT_EQ(verify.status, 0) << verify.out;

    auto users = app::ops::list_admin_users(*state_, view.id);
    ASSERT_TRUE(users.has_value()) << users.error().text();
    EXPECT_EQ(*users, std::vector<std::string>{"admin"});
    auto link = app::ops::wp_admin_login(*state_, view.id, std::nullopt);
    ASSERT_TRUE(link.has_value()) << link.error().text();
    const std::string prefix = "http://my-blog.local/?vornek_magic=";
    ASSERT_TRUE(link->starts_with(prefix)) << *link;
    const std::string path = link->substr(std::string("http://my-blog.local").size());
    Ran first = curl(view.domain, path, "-o /dev/null -D -");
    EXPECT_NE(first.out.find(" 302"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("/wp-admin/"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("wordpress_logged_in_"), std::string::npos) << first.out;
    Ran second = curl(view.domain, path, "-o /dev/null -w '%{http_code}'");
    EXPECT_EQ(second.out, "403");
    auto stranger = app::ops::wp_admin_login(*state_, view.id, std::string("Admin"));
    ASSERT_FALSE(stranger.has_value());
    EXPECT_EQ(stranger.error().text(), "not found: Admin is not an administrator of this site");

    const fs::path site_dir = state_->paths.site_dir(view.name).value();
    const auto pids = site_pids(site_dir);
    EXPECT_GE(pids.size(), 3u);
    auto stopped = app::ops::stop_site(*state_, view.id);
    ASSERT_TRUE(stopped.has_value()) << stopped.error().text();
    EXPECT_EQ(stopped->status, "stopped");
    for (auto pid : pids) EXPECT_FALSE(supervisor::platform::process_exists(pid)) << pid;
    EXPECT_TRUE(site_pids(site_dir).empty());
    EXPECT_EQ(processes_mentioning(site_dir.string()), std::vector<std::string>{});

    // The user list lives in the site's database, so asking for it starts a stopped site.
    auto listed = app::ops::list_admin_users(*state_, view.id);
    ASSERT_TRUE(listed.has_value()) << listed.error().text();
    EXPECT_EQ(state_->store.get_site(view.id).value()->status, store::SiteStatus::Running);
    ASSERT_TRUE(app::ops::stop_site(*state_, view.id).has_value());

    auto started = app::ops::start_site(*state_, view.id);
    ASSERT_TRUE(started.has_value()) << started.error().text();
    EXPECT_EQ(started->status, "running");
    EXPECT_NE(curl(view.domain, "/").out.find("Vornek End To End"), std::string::npos);

    const std::size_t downloads = archive_requests();
    auto deleted = app::ops::delete_site(*state_, view.id);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().text();
    EXPECT_FALSE(fs::exists(site_dir));
    EXPECT_FALSE(fs::exists(ca / "sites" / view.domain));
    EXPECT_FALSE(state_->store.get_site(view.id).value().has_value());
    EXPECT_EQ(read_file(hosts_).find("my-blog.local"), std::string::npos) << read_file(hosts_);

    // The same versions again come from what the first creation left in the caches.
    auto again = app::ops::create_site(*state_, opts("Second"));
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(again->status, "running");
    EXPECT_EQ(archive_requests(), downloads);
}

// A database that cannot start fails the creation with the service error after one
// "Cleaning up", and leaves no process, record, site folder, certificate or hosts entry.
TEST_F(SitesEndToEnd, ADatabaseThatCannotStartLeavesNothingBehind) {
    const std::string version = state_->config.default_mariadb;
    auto installed =
        app::ops::ensure_runtime_with_progress(*state_, runtime::RuntimeKind::MariaDb, version);
    ASSERT_TRUE(installed.has_value()) << installed.error().text();
    const fs::path mariadbd = state_->paths.mariadb_dir(version).value() / "bin" / "mariadbd";
    const std::string real = read_file(mariadbd);
    const std::size_t cleanups = progress_.count("Cleaning up");
    write_file(mariadbd, "#!/bin/sh\necho 'cannot start' >&2\nexit 1\n");
    auto failed = app::ops::create_site(*state_, opts("broken"));
    write_file(mariadbd, real);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, app::CmdError::Kind::Service) << failed.error().text();
    EXPECT_EQ(progress_.count("Cleaning up"), cleanups + 1);
    EXPECT_TRUE(state_->store.list_sites().value().empty());
    EXPECT_FALSE(fs::exists(state_->paths.site_dir("broken").value()));
    EXPECT_FALSE(fs::exists(state_->paths.ca_dir() / "sites" / "broken.local"));
    EXPECT_EQ(read_file(hosts_).find("broken.local"), std::string::npos);
    EXPECT_EQ(processes_mentioning((state_->paths.sites_dir() / "broken").string()),
              std::vector<std::string>{});
}

TEST_F(SitesEndToEnd, RunsAsAnUnprivilegedUser) {
    if (!vornek::testing::running_as_root()) GTEST_SKIP() << "already unprivileged";
    // The build folder may be out of nobody's reach, so the rerun gets its own copy of the tree.
    TempDir copy("vornek-mirror");
    fs::permissions(copy.path(), static_cast<fs::perms>(0755));
    ASSERT_EQ(sh(fmt::format("cp -a '{}' '{}/tree' && chmod -R a+rX '{}'", mirror_tree().string(),
                             copy.path().string(), copy.path().string()))
                  .status,
              0);
    vornek::testing::ScopedEnv env;
    env.set("VORNEK_TEST_MIRROR", (copy / "tree").string());
    auto run = vornek::testing::rerun_as_nobody(
        "SitesEndToEnd.CreateServeLoginStopStartDeleteAndRecreate");
    EXPECT_TRUE(run.ran) << run.output;
}

}  // namespace
