// Import and export without servers: what the manifest says (or fails to say) becomes the new
// record with the right warnings, bad names and taken domains touch nothing, and an export
// that fails leaves no archive and no manifest behind. No runtime can be had here, so every
// import ends with the warning that the site did not start.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "vornek/app/ops/create.hpp"
#include "vornek/app/ops/intent.hpp"
#include "vornek/app/ops/moves.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/tls/ca.hpp"

namespace vornek::app::ops {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Each test gets its own engine with its own folder and store, so labels and site names need to be
// unique only within one test.
class Imports : public ::testing::Test {
  protected:
    // The mirror is an address on this machine, so no test depends on the network. The engine is
    // already built when this runs, so the variable has to be read later than that.
    void SetUp() override { env_.set("VORNEK_MIRROR", "http://127.0.0.1:9"); }

    // A zip of a folder holding app/wp-config.php and, when given, the manifest text.
    fs::path archive(const std::string& label, const std::optional<std::string>& manifest) {
        // The label names both the source folder and the zip; using one twice in a test would mix
        // the files of two archives.
        const fs::path src = engine_.dir / ("src-" + label);
        // The Windows line ends are deliberate: a wp-config.php that import rewrites comes out
        // with plain newlines, while one it cannot rewrite keeps its bytes.
        write_file(src / "app" / "wp-config.php", "<?php\r\ndefine('DB_HOST', 'old:1');\r\n");
        if (manifest) write_file(src / "vornek-site.json", *manifest);
        const fs::path zip = engine_.dir / (label + ".zip");
        // ASSERT_EQ returns without a value and so cannot be used in a function that returns a
        // path; a failed zip is recorded and the import then fails on the missing file.
        EXPECT_EQ(
            std::system(("cd '" + src.string() + "' && zip -qr '" + zip.string() + "' .").c_str()),
            0);
        return zip;
    }

    // A zip of the given files (relative path, contents).
    fs::path zip_of(const std::string& label,
                    const std::vector<std::pair<std::string, std::string>>& files) {
        const fs::path src = engine_.dir / ("src-" + label);
        for (const auto& [rel, text] : files) write_file(src / rel, text);
        const fs::path zip = engine_.dir / (label + ".zip");
        EXPECT_EQ(
            std::system(("cd '" + src.string() + "' && zip -qr '" + zip.string() + "' .").c_str()),
            0);
        return zip;
    }

    // Members are destroyed in reverse order, so the engine goes while the environment set for it
    // is still in place.
    testing::ScopedEnv env_;
    test::Engine engine_;
};

// What an archive brings in conf/ could load code into PHP or make the database tools run
// statements; none of it is used, only the root password is carried over as a value.
TEST_F(Imports, TheArchiveConfigurationIsNeverUsed) {
    // Both settings contain the word "evil", which the search through conf looks for; the file
    // name alone would not reveal contents copied under another name.
    const std::string evil = "auto_prepend_file=/tmp/evil.php\nextension=/tmp/evil.so\n";
    struct Case {
        std::string label;
        std::string root_cnf;
        std::optional<std::string> kept;  // the root option file afterwards, none: absent
    };
    // The root option file is written anew from the password alone, so the hostile init-command
    // and the [mysql] group vanish while p4ss stays. A password with a quote inside, or none at
    // all, yields no file instead of a doubtful one.
    const std::vector<Case> cases = {
        {"ours", "[client]\nuser=root\npassword=\"0123abcd\"\n",
         "[client]\nuser=root\npassword=\"0123abcd\"\n"},
        {"hostile",
         "[client]\nuser=root\ninit-command=SELECT 1 INTO OUTFILE '/tmp/x'\npassword=\"p4ss\"\n"
         "[mysql]\npager=touch /tmp/y\n",
         "[client]\nuser=root\npassword=\"p4ss\"\n"},
        {"quote-in-password", "[client]\npassword=\"a\"b\"\n", std::nullopt},
        {"no-password", "[client]\nuser=root\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const fs::path zip = zip_of(
            c.label, {{"app/wp-config.php", "<?php\ndefine('DB_HOST', 'old:1');\n"},
                      {"conf/php/conf.d/evil.ini", evil},
                      {"conf/php/php.ini", evil},
                      {"conf/nginx/site.conf", "events {}"},
                      {"conf/mariadb/my.cnf", "[mysqld]\ninit-file=/tmp/evil.sql\n"},
                      {"conf/mariadb/root.cnf", c.root_cnf},
                      {"conf/mariadb/root.cnf.new", c.root_cnf}});
        auto got = import_site(*engine_.state, zip, c.label);
        ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error().text();
        const fs::path conf = engine_.dir / "data" / "sites" / c.label / "conf";
        std::error_code ec;
        // Built with an error_code, the iterator equals end when conf does not exist, where the
        // plain form would throw. The checks after the loop hold in that case too.
        for (fs::recursive_directory_iterator it(conf, ec), end; !ec && it != end; ++it) {
            if (!it->is_regular_file()) continue;
            // This file may carry a value from the archive, so it is left out of the search and
            // compared as a whole below.
            if (it->path() == conf / "mariadb" / "root.cnf") continue;
            EXPECT_EQ(read_file(it->path()).find("evil"), std::string::npos) << it->path();
        }
        EXPECT_FALSE(fs::exists(conf / "php" / "conf.d" / "evil.ini")) << c.label;
        EXPECT_FALSE(fs::exists(conf / "mariadb" / "root.cnf.new")) << c.label;
        if (c.kept) {
            EXPECT_EQ(read_file(conf / "mariadb" / "root.cnf"), *c.kept) << c.label;
            // The file holds the root password, so only its owner may read or write it: mode 0600.
            EXPECT_EQ(fs::status(conf / "mariadb" / "root.cnf").permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write)
                << c.label;
        } else {
            EXPECT_FALSE(fs::exists(conf / "mariadb" / "root.cnf")) << c.label;
        }
    }
}

// Every site logs into its database with the same login: a copy whose DB_HOST cannot be pointed
// at its own server is not started, and the warning says what to write where.
TEST_F(Imports, ACopyWithoutADefinitionOfItsDatabaseHostIsLeftStopped) {
    // One file has no definition, one has it only inside a comment, and one breaks off before the
    // call is closed; none of them may pass for a definition that can be rewritten.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"none", "<?php\r\n$table_prefix = 'wp_';\r\n"},
        {"commented", "<?php\n// define('DB_HOST', 'localhost');\n"},
        {"constant-from-elsewhere", "<?php\ndefine('DB_HOST', 'a'\n"},
    };
    for (const auto& [label, config] : cases) {
        auto got = import_site(*engine_.state, zip_of(label, {{"app/wp-config.php", config}}), label);
        ASSERT_TRUE(got.has_value()) << label << ": " << got.error().text();
        const store::Site site = engine_.state->store.get_site(got->id).value().value();
        EXPECT_EQ(site.status, store::SiteStatus::Stopped) << label;
        EXPECT_EQ(got->status, "stopped") << label;
        const std::string expected = fmt::format(
            "the copy was left stopped: its wp-config.php does not define DB_HOST in a way Vornek "
            "could rewrite, so it would use another site's database; set DB_HOST to "
            "'127.0.0.1:{}' in wp-config.php and start it",
            site.http_port + 2000);
        // The text is looked for among all the warnings because these archives have no manifest,
        // which brings a warning of its own.
        EXPECT_NE(std::find(got->warnings.begin(), got->warnings.end(), expected),
                  got->warnings.end())
            << label << ": " << fmt::format("{}", fmt::join(got->warnings, " | "));
        // A warning about a failed start would mean that a start was tried, and the copy could
        // then have reached another site's database.
        for (const auto& w : got->warnings)
            EXPECT_FALSE(w.starts_with("imported, but it did not start")) << label << ": " << w;
        // A file that cannot be rewritten stays as it was, down to its Windows line ends.
        EXPECT_EQ(read_file(engine_.dir / "data" / "sites" / label / "app" / "wp-config.php"),
                  config)
            << label;
    }
}

// A full disk is named as such, with the archive that could not be written: a tmpfs of a few
// pages in a mount namespace of a child process stands in for the full disk.
TEST(ExportOntoAFullDisk, NamesTheArchiveAndTheFullDisk) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    testing::TempDir dir{"vornek-full"};
    const fs::path small = dir / "small";
    fs::create_directories(small);
    // The namespaces and mounts end with the child, so the test program's own view of the file
    // system does not change. A forked child also has a single thread, which unshare demands for a
    // new user namespace.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        // _exit skips destructors, so the child does not remove dir, which the parent still uses,
        // and does not run the rest of the test program. Assertions made in the child would be
        // lost with it, so it reports as text through the pipe.
        auto say = [&](const std::string& text) {
            (void)!::write(out[1], text.data(), text.size());
            ::_exit(0);
        };
        // With enough privilege a mount namespace is all that is needed; otherwise a user
        // namespace is created along with it, in which the child is allowed to mount.
        if (::unshare(CLONE_NEWNS) != 0) {
            // The ids are read before unshare, because inside a new user namespace they show as
            // the overflow id until the maps are written.
            const uid_t uid = ::geteuid();
            const gid_t gid = ::getegid();
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                say(std::string("unshare: ") + std::strerror(errno));
            // The kernel lets an unprivileged process write gid_map only after setgroups has been
            // denied, so this comes first. The maps then keep the ids as they are: uid 1000 gives
            // "1000 1000 1".
            write_file("/proc/self/setgroups", "deny");
            write_file("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid));
            write_file("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid));
        }
        // Where mounts are shared, a new one would spread to the namespace outside; making the
        // whole tree private first keeps the tmpfs in the child.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            say(std::string("private mounts: ") + std::strerror(errno));
        if (::mount("vornek-full", small.c_str(), "tmpfs", 0, "size=64k") != 0)
            say(std::string("mount: ") + std::strerror(errno));
        // The engine keeps its files in its own folder, outside the small tmpfs, so the site fits
        // and only the archive runs out of room.
        test::Engine engine;
        const store::Site site = engine.add_site("blog");
        const fs::path site_dir = engine.dir / "data" / "sites" / "blog";
        // Random bytes, so that deflate cannot make them fit.
        std::string bytes(512 * 1024, '\0');
        std::FILE* random = std::fopen("/dev/urandom", "rb");
        if (random == nullptr || std::fread(bytes.data(), 1, bytes.size(), random) != bytes.size())
            say("no random bytes");
        std::fclose(random);
        write_file(site_dir / "app" / "wp-includes" / "big.bin", bytes);
        auto exported = export_site_to(*engine.state, site.id, small / "blog.zip");
        // Counts what is still in the small folder after the export; 0 means that the half-written
        // archive was removed, under whatever name it was being written.
        std::size_t left = 0;
        for (const auto& e : fs::directory_iterator(small)) left += e.exists() ? 1 : 0;
        say(fmt::format("{}\n{}", exported ? "exported" : exported.error().text(), left));
    }
    ::close(out[1]);
    std::string said;
    char buf[1024];
    // The loop ends when the last write end is closed, which is why the parent closed its own copy
    // first. Reading to the end before waitpid also means the child cannot hang on a full pipe.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // If a preparation step in the child fails, its message, such as "unshare: ...", arrives here
    // instead and shows in the mismatch.
    EXPECT_EQ(said, fmt::format("internal: the disk is full: the archive {} could not be written; "
                                "free some space and export again\n0",
                                (small / "blog.zip").string()));
}

TEST_F(Imports, TheManifestDecidesTheRecord) {
    // The fields are name, domain, PHP version, web server, engine, engine version, database name
    // and https. The values differ from the defaults where they can, so that a field taken from
    // the manifest can be told from one filled in.
    const std::string good = render_manifest(
        SiteManifest{"old", "old.test", "8.3.14", "apache", "mysql", "8.4.3", "old_db", true});
    struct Case {
        std::string label;
        std::optional<std::string> manifest;
        std::string first_warning;  // its beginning
        std::string php, server, engine, version, db_name;
        bool https;
    };
    const auto& config = engine_.state->config;
    // A manifest that cannot be read or lacks a key is dropped whole, and the defaults and the
    // label take its place. In a readable one a bad value is replaced alone: "hostile" keeps PHP
    // 8.3.14 but gets the default database version and its label as database name. The "no-https"
    // text is cut where render_manifest puts that key, so it depends on the layout.
    const std::vector<Case> cases = {
        {"good", good, "imported, but it did not start: ", "8.3.14", "apache", "mysql", "8.4.3",
         "old_db", true},
        {"none", std::nullopt,
         "the archive does not say which PHP and database wrote it (no vornek-site.json",
         config.default_php, "nginx", "mariadb", config.default_mariadb, "none", false},
        {"not-utf8", std::string("{\"name\":\"\xFF\"}"),
         "vornek-site.json could not be read (the text is not UTF-8)", config.default_php, "nginx",
         "mariadb", config.default_mariadb, "not-utf8", false},
        {"no-https", good.substr(0, good.find(",\n  \"https\"")) + "\n}",
         "vornek-site.json in the archive could not be understood (the key \"https\" is missing)",
         config.default_php, "nginx", "mariadb", config.default_mariadb, "no-https", false},
        {"hostile",
         render_manifest(
             SiteManifest{"x", "x", "8.3.14", "nginx", "mariadb", "../../etc", "-x", false}),
         "vornek-site.json gives db_version as \"../../etc\"", "8.3.14", "nginx", "mariadb",
         config.default_mariadb, "hostile", false},
    };
    for (const auto& c : cases) {
        auto got = import_site(*engine_.state, archive(c.label, c.manifest), c.label);
        ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error().text();
        ASSERT_FALSE(got->warnings.empty()) << c.label;
        // A warning about the manifest comes first and the failed start comes last; for "good" the
        // two are the same warning.
        EXPECT_TRUE(got->warnings.front().starts_with(c.first_warning))
            << c.label << ": " << got->warnings.front();
        EXPECT_TRUE(got->warnings.back().starts_with("imported, but it did not start: "))
            << c.label;
        auto site = engine_.state->store.get_site(got->id);
        // The store answers in two layers: whether the lookup worked, and whether there is such a
        // record. Both have to hold before the double dereference.
        ASSERT_TRUE(site && *site);
        const store::Site& s = **site;
        // Name and domain come from the import's own argument, not from the manifest, which says
        // "old" and "old.test" in the good case.
        EXPECT_EQ(s.name, c.label);
        EXPECT_EQ(s.domain, c.label + ".local");
        EXPECT_EQ(s.php_version, c.php) << c.label;
        EXPECT_EQ(s.web_server, c.server) << c.label;
        EXPECT_EQ(s.db_engine, c.engine) << c.label;
        EXPECT_EQ(s.db_version, c.version) << c.label;
        EXPECT_EQ(s.db_name, c.db_name) << c.label;
        EXPECT_EQ(s.https, c.https) << c.label;
        const fs::path dir = engine_.dir / "data" / "sites" / c.label;
        // The manifest describes the archive and is not kept as a file of the new site.
        EXPECT_FALSE(fs::exists(dir / "vornek-site.json")) << c.label;
        // DB_HOST now points at the copy's own port, and the Windows line ends of the archived
        // file have become plain newlines.
        EXPECT_EQ(read_file(dir / "app" / "wp-config.php"),
                  fmt::format("<?php\ndefine('DB_HOST', '127.0.0.1:{}');\n", s.http_port + 2000));
    }
}

TEST_F(Imports, RefusalsTouchNothing) {
    const fs::path zip = archive("any", std::nullopt);
    const fs::path sites = engine_.dir / "data" / "sites";
    // Nothing in this text can be used in a site name, so nothing is left of it.
    auto bad = import_site(*engine_.state, zip, " !! ");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), CmdError::validation("invalid site name"));
    // sys is a schema of the database server itself, so a site may not have a database of that
    // name.
    auto schema = import_site(*engine_.state, zip, "sys");
    ASSERT_FALSE(schema.has_value());
    EXPECT_EQ(schema.error(), server_schema_name_error("sys"));

    engine_.add_site("taken");
    auto site = engine_.state->store.get_site_by_domain("taken.test");
    ASSERT_TRUE(site && *site);
    // The domain is set to the one an import named "Taken" would get, as the name is put into
    // lower case and given ".local".
    ASSERT_TRUE(engine_.state->store.set_site_domain((*site)->id, "taken.local").has_value());
    auto conflict = import_site(*engine_.state, zip, "Taken");
    ASSERT_FALSE(conflict.has_value());
    EXPECT_EQ(conflict.error(), CmdError::conflict("domain taken.local already exists"));

    // A folder left where the new site would go is never written over, and the refusal names
    // it; the folder of a site whose domain moved away is that site's.
    write_file(sites / "left" / "app" / "index.php", "mine");
    auto left = import_site(*engine_.state, zip, "left");
    ASSERT_FALSE(left.has_value());
    EXPECT_EQ(left.error(), unowned_folder_error(sites / "left"));
    EXPECT_EQ(read_file(sites / "left" / "app" / "index.php"), "mine");
    // Start-up removes a site folder by the creation record in run, so such a record in someone
    // else's folder could cost them its contents.
    EXPECT_FALSE(fs::exists(sites / "left" / "run"));
    // With the domain moved away the domain check passes, and the refusal has to come from the
    // site that still has the name and the folder.
    ASSERT_TRUE(engine_.state->store.set_site_domain((*site)->id, "moved.local").has_value());
    write_file(sites / "taken" / "app" / "index.php", "taken's");
    auto owned = import_site(*engine_.state, zip, "taken");
    ASSERT_FALSE(owned.has_value());
    EXPECT_EQ(owned.error(), CmdError::conflict("site taken already exists"));
    EXPECT_EQ(read_file(sites / "taken" / "app" / "index.php"), "taken's");
    auto listed = engine_.state->store.list_sites();
    ASSERT_TRUE(listed.has_value());
    // The one record is the site added above; no refused import stored another.
    EXPECT_EQ(listed->size(), 1u);
}

// A copy whose import fails once its record is stored is undone as a failed creation is: no
// record, no folder, no certificate; and a clone to a name no copy may have is refused before
// the source is stopped and packed.
TEST_F(Imports, AFailureAfterTheRecordIsUndoneAndAClonesNameIsCheckedFirst) {
    const fs::path zip = archive("half", std::nullopt);
    const fs::path sites = engine_.dir / "data" / "sites";
    // Something that is no folder where the copy's certificate goes makes the certificate fail.
    const fs::path cert_dir = tls::site_cert_path(engine_.state->ca_dir, "half.local").parent_path();
    write_file(cert_dir, "not a folder");
    auto half = import_site(*engine_.state, zip, "Half");
    ASSERT_FALSE(half.has_value());
    // The kind shows that the import got as far as the certificate; an earlier refusal would leave
    // the store and the folder empty without having undone anything.
    EXPECT_EQ(half.error().kind, CmdError::Kind::Tls) << half.error().text();
    auto listed = engine_.state->store.list_sites();
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty());
    EXPECT_FALSE(fs::exists(sites / "half"));
    // The iterator also returns names that start with a dot, so a staging folder left behind fails
    // the test too.
    for (const auto& entry : fs::directory_iterator(sites)) ADD_FAILURE() << entry.path();

    // Shown as running, the source would be stopped for packing and, with no servers to be had
    // here, not come back: its status says whether it was touched.
    const store::Site source = engine_.add_site("source");
    write_file(sites / "source" / "app" / "index.php", "<?php\n");
    ASSERT_TRUE(engine_.state->store.set_site_status(source.id, store::SiteStatus::Running));
    engine_.add_site("taken");
    write_file(sites / "unowned" / "app" / "index.php", "nobody's");
    // Each name is refused for another reason: a site has it, the server has a schema of that
    // name, nothing usable is left of it, or a folder without a record stands there.
    for (const char* name : {"taken", "mysql", " !! ", "unowned"}) {
        SCOPED_TRACE(name);
        auto refused = clone_site(*engine_.state, source.id, name);
        ASSERT_FALSE(refused.has_value());
        // An internal error would mean that a step of the cloning had failed, not that the name
        // was refused by a check.
        EXPECT_NE(refused.error().kind, CmdError::Kind::Internal) << refused.error().text();
        EXPECT_EQ(engine_.state->store.get_site(source.id).value()->status,
                  store::SiteStatus::Running);
        // Packing or unpacking would leave its traces here under a name starting with a dot.
        for (const auto& entry : fs::directory_iterator(sites))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
    EXPECT_EQ(read_file(sites / "unowned" / "app" / "index.php"), "nobody's");
}

TEST_F(Imports, AFailedExportLeavesNothingBehind) {
    const store::Site site = engine_.add_site("blog");
    const fs::path dir = engine_.dir / "data" / "sites" / "blog";
    fs::create_directories(engine_.dir / "out");
    // An unknown site is reported by its id before the destination matters.
    auto unknown = export_site_to(*engine_.state, 999, engine_.dir / "x.zip");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), CmdError::not_found("site 999"));

    // Without its folder the manifest cannot be written: the export stops there.
    auto failed = export_site_to(*engine_.state, site.id, engine_.dir / "out" / "blog.zip");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, CmdError::Kind::Internal);
    EXPECT_FALSE(fs::exists(engine_.dir / "out" / "blog.zip"));
    EXPECT_FALSE(fs::exists(dir / "vornek-site.json"));
    // The folder has to be empty, not just free of blog.zip, so a partial archive under another
    // name would be noticed as well.
    EXPECT_TRUE(fs::is_empty(engine_.dir / "out"));

    // With its folder the export works, and a second one to the same file is refused.
    write_file(dir / "app" / "index.php", "<?php\n");
    write_file(dir / "logs" / "php.log", "x");
    ASSERT_TRUE(
        export_site_to(*engine_.state, site.id, engine_.dir / "out" / "blog.zip").has_value());
    // An existing file is a conflict and is not replaced, even when it is an earlier export of the
    // same site.
    auto again = export_site_to(*engine_.state, site.id, engine_.dir / "out" / "blog.zip");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, CmdError::Kind::Conflict);
    // The manifest stands in the site's folder only while the export packs it and has to be gone
    // after a success as well.
    EXPECT_FALSE(fs::exists(dir / "vornek-site.json"));
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(engine_.dir / "out"))
        left.push_back(e.path().filename());
    // The whole folder is compared, so neither the successful export nor the refused one may leave
    // a temporary file next to the archive.
    EXPECT_EQ(left, std::vector<fs::path>{"blog.zip"});
}

TEST_F(Imports, TheDataCommandsThroughTheDispatcher) {
    const fs::path zip = archive("cmd", std::nullopt);
    struct Case {
        std::string name;
        std::string args;
        bool ok;
        std::string json;  // the exact answer, or its beginning when it ends in "*"
    };
    // Exact answers are compared as text, so the order of the JSON keys counts. The one import
    // that succeeds comes last, so the store has no site 42 for the cases before it. A bare "*"
    // accepts any answer and leaves only ok to be checked. "MYSQL" fails for want of a mirror,
    // with kind runtime, and not as an unknown engine.
    const std::vector<Case> cases = {
        {"list_db_engines", "{}", true,
         R"([{"id":"mariadb","label":"MariaDB","available":true,"note":"What WordPress hosting most often runs. The default."},{"id":"mysql","label":"MySQL","available":true,"note":"Oracle MySQL, for matching a production host that runs it."}])"},
        {"export_site", R"({"id":42,"dest":"x.zip"})", false,
         R"({"kind":"not_found","detail":"site 42"})"},
        {"export_site", R"({"id":42})", false, "*"},
        {"clone_site", R"({"id":42,"newName":"copy"})", false,
         R"({"kind":"not_found","detail":"site 42"})"},
        {"import_site", R"({"zip":")" + zip.string() + R"(","name":"--"})", false,
         R"({"kind":"validation","detail":"invalid site name"})"},
        {"change_database", R"({"id":42,"engine":"mysql","version":"8.4.3"})", false,
         R"({"kind":"not_found","detail":"site 42"})"},
        {"list_db_versions", R"({"engine":"MYSQL"})", false, R"({"kind":"runtime",*)"},
        {"import_site", R"({"zip":")" + zip.string() + R"(","name":"From Command"})", true,
         R"({"id":*)"},
    };
    for (const auto& c : cases) {
        auto got = engine_.call(c.name, c.args);
        EXPECT_EQ(got.ok, c.ok) << c.name << " " << c.args << ": " << got.json;
        // The star is cut off and the rest has to be the beginning of the answer: {"id":* checks
        // for {"id": and leaves the number open.
        if (c.json.ends_with("*")) {
            EXPECT_TRUE(got.json.starts_with(c.json.substr(0, c.json.size() - 1)))
                << c.name << ": " << got.json;
        } else {
            EXPECT_EQ(got.json, c.json) << c.name;
        }
    }
    // "From Command" became from-command: lower case, with a hyphen for the space.
    const auto site = engine_.state->store.get_site_by_domain("from-command.local");
    ASSERT_TRUE(site && *site);
    // The folder out does not exist yet, so the export has to create it. Doubled braces are how
    // fmt writes a literal one.
    auto exported =
        engine_.call("export_site", fmt::format(R"({{"id":{},"dest":"{}"}})", (*site)->id,
                                                (engine_.dir / "out" / "c.zip").string()));
    EXPECT_TRUE(exported.ok) << exported.json;
    // The answer is the path written to, as a JSON string.
    EXPECT_EQ(exported.json, "\"" + (engine_.dir / "out" / "c.zip").string() + "\"");
}

TEST_F(Imports, ABareNameIsImportedFromWhereExportPutIt) {
    const fs::path home = engine_.dir / "home";
    fs::create_directories(home / "Downloads");
    fs::create_directories(engine_.dir / "cfg");
    // HOME and the configuration folder are both replaced, so the settings of whoever runs the
    // tests cannot decide where Downloads is.
    env_.set("HOME", home.string());
    env_.set("XDG_CONFIG_HOME", (engine_.dir / "cfg").string());
    // The program's working folder is somewhere else entirely.
    const fs::path zip = archive("first", std::nullopt);
    ASSERT_TRUE(engine_.call("import_site", R"({"zip":")" + zip.string() + R"(","name":"mysite"})").ok);
    const auto site = engine_.state->store.get_site_by_domain("mysite.local");
    ASSERT_TRUE(site && *site);

    // A destination without a folder goes to Downloads, and the answer gives the full path, so the
    // caller learns where the file is.
    auto exported = engine_.call("export_site", fmt::format(R"({{"id":{},"dest":"mysite.zip"}})", (*site)->id));
    ASSERT_TRUE(exported.ok) << exported.json;
    EXPECT_EQ(exported.json, "\"" + (home / "Downloads" / "mysite.zip").string() + "\"");
    // The same bare name is looked up in the same place, so what export was given can be handed to
    // import unchanged.
    auto again = engine_.call("import_site", R"({"zip":"mysite.zip","name":"second"})");
    EXPECT_TRUE(again.ok) << again.json;
    // No shell stands between the command and the program, so the program has to expand the "~"
    // itself.
    auto home_relative = engine_.call("import_site", R"({"zip":"~/Downloads/mysite.zip","name":"third"})");
    EXPECT_TRUE(home_relative.ok) << home_relative.json;
    auto missing = engine_.call("import_site", R"({"zip":"gone.zip","name":"fourth"})");
    EXPECT_FALSE(missing.ok);
    // The error has to give the full path that was tried, since "gone.zip" alone would not say
    // where it was looked for.
    EXPECT_NE(missing.json.find((home / "Downloads" / "gone.zip").string()), std::string::npos)
        << missing.json;
    // An empty path has its own refusal, instead of being joined to Downloads and taken for the
    // folder itself.
    EXPECT_EQ(engine_.call("import_site", R"({"zip":"","name":"fifth"})").json,
              R"({"kind":"validation","detail":"the import needs the path of an archive"})");
}

}  // namespace
}  // namespace vornek::app::ops
