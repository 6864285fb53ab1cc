// Deleting sites: which folders may be removed, links left alone, and the hosts entry removed
// through the helper only when the managed block names the site.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app_fixture.hpp"
#include "vornek/app/ops/lifecycle.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/temp_dir.hpp"
#include "vornek/testing/unprivileged.hpp"
#include "vornek/tls/ca.hpp"

namespace vornek::app {
namespace {

namespace fs = std::filesystem;
using test::Engine;

// A file that cannot be opened gives an empty string instead of a failure. The helper's log is
// read this way, and it does not exist when the helper was never started.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Inside means strictly below the base: the base itself is refused, however it is spelled. Dots
// are resolved first, so "/d/sites/a/.." counts as "/d/sites". The comparison goes by whole path
// parts, because a plain prefix test would accept "/d/sitesx/a".
TEST(OpsLifecycle, InsideTheBaseFolder) {
    struct Case {
        fs::path path;
        fs::path base;
        bool inside;
    };
    const std::vector<Case> cases = {
        {"/d/sites/a", "/d/sites", true},
        {"/d/sites/a/b", "/d/sites", true},
        {"/d/sites/a", "/d/sites/", true},
        {"/d/sites", "/d/sites", false},
        {"/d/sites/", "/d/sites", false},
        {"/d/sites/..", "/d/sites", false},
        {"/d/sites/a/..", "/d/sites", false},
        {"/d/sites/.", "/d/sites", false},
        {"/d/sitesx/a", "/d/sites", false},
        {"/d/other/a", "/d/sites", false},
        {"/d", "/d/sites", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ops::is_inside(c.path, c.base), c.inside) << c.path << " in " << c.base;
}

TEST(OpsLifecycle, DeleteSiteFilesRemovesOnlyInsideAndNeverFollowsLinks) {
    Engine engine;
    const auto& paths = engine.state->paths;
    // Joined to the sites folder, these names lead to its parent or to the folder itself, so
    // deleting them would take every site along.
    for (const std::string name : {"..", ".", ""}) {
        auto refused = ops::delete_site_files(*engine.state, name, "x.test");
        ASSERT_FALSE(refused.has_value()) << name;
        EXPECT_EQ(refused.error().kind, CmdError::Kind::Validation) << name;
        EXPECT_TRUE(refused.error().detail.ends_with(
            "is not inside the sites directory; refusing to delete it"))
            << refused.error().detail;
    }
    // The database in the data folder has to survive the three refused calls.
    EXPECT_TRUE(fs::exists(paths.data_dir / "vornek.sqlite3"));

    // A site folder holding a link to a folder of the user's: the link goes, the folder stays.
    const fs::path keep = engine.dir.path() / "keep";
    vornek::testing::write_file(keep / "precious.txt", "mine");
    const fs::path site = paths.site_dir("blog").value();
    vornek::testing::write_file(site / "app" / "index.php", "<?php");
    fs::create_directory_symlink(keep, site / "app" / "linked");
    // The name selects the site's folder and the domain selects the certificate's. The whole
    // folder around the certificate is expected to go, not just the file in it.
    const fs::path cert_dir = tls::site_cert_path(engine.state->ca_dir, "blog.test").parent_path();
    vornek::testing::write_file(cert_dir / "cert.pem", "x");
    ASSERT_TRUE(ops::delete_site_files(*engine.state, "blog", "blog.test").has_value());
    EXPECT_FALSE(fs::exists(site));
    EXPECT_FALSE(fs::exists(cert_dir));
    EXPECT_EQ(read_file(keep / "precious.txt"), "mine");

    // A missing folder is no error; a certificate "folder" outside the CA folder is left alone.
    ASSERT_TRUE(ops::delete_site_files(*engine.state, "blog", "blog.test").has_value());
    ASSERT_TRUE(ops::remove_dir_with_retries(engine.dir.path() / "never-made").has_value());
}

TEST(OpsLifecycle, DeleteAsksTheHelperOnlyWhenTheBlockNamesTheSite) {
    if (!vornek::testing::running_as_root()) {
        GTEST_SKIP() << "the helper is started directly only by root; others get a password prompt";
    }
    Engine engine;
    vornek::testing::TempDir dir;
    const fs::path log = dir / "helper.log";
    const fs::path helper = dir / "helper";
    vornek::testing::write_file(
        helper, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{}'\n"
                            "echo '{{\"status\":\"ok\",\"action\":\"'$1'\",\"changed\":true,"
                            "\"detail\":null}}'\n",
                            log.string()));
    fs::permissions(helper, fs::perms::owner_all);
    const fs::path hosts = dir / "hosts";
    vornek::testing::ScopedEnv env;
    // Both variables point into the temporary folder, so the deletion consults this hosts file and
    // starts this script, not the machine's own.
    env.set("VORNEK_HELPER", helper.string());
    env.set("VORNEK_HOSTS_PATH", hosts.string());

    struct Case {
        std::string what;
        std::string hosts;  // {} is the site's id
        bool asks;
    };
    const std::vector<Case> cases = {
        {"the block names the site",
         "127.0.0.1 localhost\n# BEGIN vornek managed block\n127.0.0.1 {name}.test # site:{id}\n# "
         "END vornek managed "
         "block\n",
         true},
        {"no block", "127.0.0.1 localhost\n", false},
        {"only a line of the user's", "127.0.0.1 {name}.test\n", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Every round needs a new site, s0 to s2, since the deletion under test removes its row.
        const auto site = engine.add_site(fmt::format("s{}", n++));
        // The template comes from the table and is known only at run time, so fmt::runtime is
        // needed. Cases that use only one placeholder, or neither, still work, because fmt ignores
        // unused named arguments.
        vornek::testing::write_file(hosts,
                                    fmt::format(fmt::runtime(c.hosts), fmt::arg("name", site.name),
                                                fmt::arg("id", site.id)));
        // The script appends, so without this the request logged in the first case would still be
        // there in the second and make it fail. Removing a log that does not exist is no error.
        fs::remove(log);
        auto deleted = ops::delete_site(*engine.state, site.id);
        ASSERT_TRUE(deleted.has_value()) << c.what << ": " << deleted.error().text();
        EXPECT_FALSE(engine.state->store.get_site(site.id).value().has_value()) << c.what;
        const std::string asked = read_file(log);
        if (c.asks) {
            EXPECT_NE(asked.find(fmt::format("remove-hosts-entry --site-id {}", site.id)),
                      std::string::npos)
                << c.what << ": " << asked;
        } else {
            // Only this request is ruled out; other calls to the helper would not fail the case.
            EXPECT_EQ(asked.find("remove-hosts-entry"), std::string::npos)
                << c.what << ": " << asked;
        }
    }

    // An id without a row removes nothing and still answers.
    const auto kept = engine.add_site("kept");
    // The file gives the remaining site something to lose if an unknown id were to match the wrong
    // folder.
    vornek::testing::write_file(kept.path + "/app/index.php", "<?php");
    auto unknown = ops::delete_site(*engine.state, 987654);
    ASSERT_TRUE(unknown.has_value()) << unknown.error().text();
    EXPECT_TRUE(fs::exists(kept.path + "/app/index.php"));
    // The sites from the loop are already deleted, so the count is the kept site alone.
    EXPECT_EQ(engine.state->store.list_sites().value().size(), 1u);
}

}  // namespace
}  // namespace vornek::app
