// The generated configuration files: golden texts for a table of sites, the rules inside them,
// and the folder and file handling of write_site_configs.

#include "vornek/services/configs.hpp"
#include "vornek/services/specs.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace vornek::services;
using vornek::testing::read_file;
using vornek::testing::TempDir;
using vornek::testing::write_file;

namespace {

// Checks the generated site configuration in three ways: whole rendered texts against golden
// files, single lines and blocks against tables of cases, and the files write_site_configs leaves
// in a temporary folder. Tests that need a site start from demo_site and change just what the case
// is about, so a difference points at the changed value. The disk tests share a fixture and
// compare what they read back with what the matching render function returns for the same config.
// No server is started here. The golden folder is fixed at compile time.
const fs::path kGoldenDir = fs::path(VORNEK_SERVICES_GOLDEN_DIR);

// The values are constants, so the rendered texts do not vary between machines or runs; changing
// one here changes golden texts too. The site folder is just a path that goes into the texts.
// Tests that write to disk first point site_dir at a temporary folder.
SiteServiceConfig demo_site() {
    SiteServiceConfig c;
    c.name = "demo";
    c.domain = "demo.local";
    c.site_dir = "/srv/vornek/sites/demo";
    c.php_version = "8.2.0";
    c.db_engine = "mariadb";
    c.db_version = "10.11.6";
    c.db_name = "demo";
    c.db_user = kDefaultDbUser;
    c.db_password = kDefaultDbPassword;
    c.web_server = "nginx";
    // The site's ports come from this one HTTP port; no other port is set by hand.
    set_ports_from_http(c, 10010);
    c.has_php_cgi = true;
    return c;
}

// Works on its own copy of text, from left to right. The searched text must not be empty: an empty
// string is found at every position, so the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. With "a" to "aa" in "ba", the match at 1 gives "baa" and the
    // next search starts at 3, finds nothing and ends the loop.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

/// Compares rendered text with its golden file. Updating is a step of its own: with
/// VORNEK_UPDATE_GOLDEN=1 a file that differs is rewritten and the test fails all the same, so a
/// run that updates can never count as a pass; the run after it checks the new texts.
void expect_golden(const std::string& name, const std::string& text) {
    // The name may hold a subfolder, as in "mariadb-fastcgi-http/site.conf".
    fs::path file = kGoldenDir / name;
    // What counts is that the variable exists: an empty value or "0" switches to updating as well.
    if (std::getenv("VORNEK_UPDATE_GOLDEN") != nullptr) {
        std::error_code ec;
        // The existence check comes first because a new golden file cannot be read yet. A file
        // that already matches is left untouched, so an update run changes nothing but the texts
        // that differ.
        if (!fs::exists(file, ec) || read_file(file) != text) write_file(file, text);
        // This failure does not end the test, so one update run goes on to the case's remaining
        // files.
        ADD_FAILURE() << "VORNEK_UPDATE_GOLDEN is set: golden file " << file
                      << " was brought up to date; review the change and run again without it";
        return;
    }
    // A fatal assertion leaves just this function, not the test that called it; the caller still
    // checks its other golden files.
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(read_file(file), text) << "golden file " << file;
}

// The name does double duty: it is the case's folder below the golden folder and, with hyphens
// replaced, part of the test's name. Renaming a case means moving its golden folder along.
struct GoldenCase {
    std::string name;
    std::string engine;
    std::string db_version;
    bool php_cgi;
    bool https;
    bool mailpit;
};

// Test names and failure lines show the case's name, not its bytes.
void PrintTo(const GoldenCase& c, std::ostream* out) { *out << c.name; }

class ServicesGoldenTest : public ::testing::TestWithParam<GoldenCase> {};

// Renders one site's four configuration files, and the router its scheme needs, from the same
// config. A mismatch in one text does not keep the others from being compared.
TEST_P(ServicesGoldenTest, EveryFileMatchesItsGoldenText) {
    const auto& p = GetParam();
    TempDir fixture;
    // An Apache installation with some of the modules, so only those get a LoadModule line.
    write_file(fixture / "apache/modules/mod_mpm_event.so", "");
    write_file(fixture / "apache/modules/mod_rewrite.so", "");
    write_file(fixture / "apache/modules/mod_proxy_fcgi.so", "");
    write_file(fixture / "apache/mime.types", "");
    // The httpd program is named but not created, since nothing here runs it.
    vornek::runtime::ApacheLayout apache{fixture / "apache/bin/httpd", fixture / "apache/modules",
                                         fixture / "apache/mime.types", fixture / "apache", ""};

    auto c = demo_site();
    c.db_engine = p.engine;
    c.db_version = p.db_version;
    c.has_php_cgi = p.php_cgi;
    c.https = p.https;
    // Stays empty for cases without Mailpit. When set, it is a fixed path, so php.ini reads the
    // same on any machine.
    std::optional<fs::path> mailpit;
    if (p.mailpit) mailpit = "/srv/vornek/runtimes/mailpit/1.28.0/mailpit";

    // The temporary folder's path differs from run to run, so it is turned into "{FIXTURE}" before
    // the comparison. Of the texts below, httpd.conf is the one rendered from paths inside the
    // fixture.
    auto unfixture = [&](std::string text) { return replace_all(std::move(text), fixture.path().string(), "{FIXTURE}"); };
    // Passing false leaves out the "user root;" line, so the golden text is the same whether or
    // not the tests run as root. The same goes for my.cnf below.
    expect_golden(p.name + "/site.conf", render_site_nginx_conf(c, false));
    expect_golden(p.name + "/httpd.conf", unfixture(render_httpd_conf(c, apache)));
    expect_golden(p.name + "/php.ini", render_php_ini(c, fs::path("/usr/bin"), mailpit));
    expect_golden(p.name + "/my.cnf", render_my_cnf(c, false));
    // The router depends on the scheme alone, so the cases share one golden text per scheme.
    expect_golden(c.https ? "router-https.php" : "router-http.php",
                  render_router_php(c.https, php_door_key_path(c.site_dir)));
}

// The MySQL rows take one version from each form of the authentication line: 8.0, 8.4, and 9.1,
// which gets none. "MySQL" in mixed case also checks that the engine's name is matched without
// regard to case.
INSTANTIATE_TEST_SUITE_P(Sites, ServicesGoldenTest,
                         ::testing::Values(GoldenCase{"mariadb-fastcgi-http", "mariadb", "10.11.6", true, false, false},
                                           GoldenCase{"mariadb-builtin-https-mailpit", "mariadb", "11.4.2", false, true, true},
                                           GoldenCase{"mysql80-fastcgi-https", "mysql", "8.0.40", true, true, false},
                                           GoldenCase{"mysql84-builtin-http-mailpit", "MySQL", "8.4.3", false, false, true},
                                           GoldenCase{"mysql91-fastcgi-http", "mysql", "9.1.0", true, false, false}),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "mysql80-fastcgi-https" becomes "mysql80_fastcgi_https". Case names
                             // must stay distinct after this change.
                             std::string n = info.param.name;
                             for (auto& ch : n) if (ch == '-') ch = '_';
                             return n;
                         });

// The text depends on the switch alone, so the two files lie directly in the golden folder and not
// in a case's subfolder.
TEST(ServicesXdebug, BothFormsMatchTheirGoldenText) {
    expect_golden("xdebug-on.ini", render_xdebug_ini(true));
    expect_golden("xdebug-off.ini", render_xdebug_ini(false));
}

// MySQL before 8.4 gets the default plugin line, 8.4 up to but not including 9.0 gets the "ON"
// form, and from 9.0 on there is none.
TEST(ServicesMyCnf, AuthenticationLineFollowsTheMysqlVersion) {
    struct Case {
        std::string engine, version, expected;  // expected: the auth line, or "" for none
    };
    // A version that gives no usable number, such as "latest" or "8.x", falls back to the oldest
    // form. "10.0" shows that numbers are compared, not text: as text it would sort before "9" and
    // wrongly get a line.
    const std::vector<Case> cases = {
        {"mysql", "8.0.40", "default_authentication_plugin=mysql_native_password"},
        {"mysql", "8.4.3", "mysql_native_password=ON"},
        {"mysql", "8.5", "mysql_native_password=ON"},
        {"mysql", "+8.+4.0", "mysql_native_password=ON"},
        {"mysql", "8", "default_authentication_plugin=mysql_native_password"},
        {"mysql", "8.x", "default_authentication_plugin=mysql_native_password"},
        {"mysql", "latest", "default_authentication_plugin=mysql_native_password"},
        {"MYSQL", "5.7.44", "default_authentication_plugin=mysql_native_password"},
        // 9.0 removed the plugin: naming it in any form would stop the server from starting.
        {"mysql", "9.1.0", ""},
        {"mysql", "10.0", ""},
        {"mariadb", "11.4.2", ""},
        {"mysql8", "8.0.40", ""},  // anything but "mysql" is MariaDB
    };
    for (const auto& tc : cases) {
        auto c = demo_site();
        c.db_engine = tc.engine;
        c.db_version = tc.version;
        auto text = render_my_cnf(c, false);
        // The two searches cannot hit the same line: the default form ends in the plugin's name,
        // without "=ON".
        bool has_default = text.find("default_authentication_plugin") != std::string::npos;
        bool has_on = text.find("mysql_native_password=ON") != std::string::npos;
        SCOPED_TRACE(tc.engine + " " + tc.version);
        if (tc.expected.empty()) {
            EXPECT_FALSE(has_default || has_on) << text;
        } else {
            // The line breaks on both sides demand a whole line, so a commented-out or prefixed
            // setting does not count as a match.
            EXPECT_NE(text.find("\n" + tc.expected + "\n"), std::string::npos) << text;
        }
        // Lists the exact spellings used in the table. A new row with another spelling of MySQL
        // has to be added here too.
        bool mariadb = tc.engine != "mysql" && tc.engine != "MYSQL";
        // True exactly when log-error is present for MySQL and absent for MariaDB. For "mysql"
        // 9.1.0 the line is found, so both sides are false.
        EXPECT_EQ(text.find("log-error") == std::string::npos, mariadb);
        EXPECT_EQ(text.find("named_pipe"), std::string::npos);
    }
}

// With the flag set, the exact line is required; without it, the looser search rules out a user
// line with any value. The nginx search even covers the word "user" followed by a blank inside a
// comment of the template.
TEST(ServicesRunAsRoot, RootKeepsTheServersWorkersAsRootOnly) {
    auto c = demo_site();
    EXPECT_NE(render_my_cnf(c, true).find("\nuser=root\n"), std::string::npos);
    EXPECT_EQ(render_my_cnf(c, false).find("user="), std::string::npos);
    EXPECT_NE(render_site_nginx_conf(c, true).find("\nuser root;\n"), std::string::npos);
    EXPECT_EQ(render_site_nginx_conf(c, false).find("user "), std::string::npos);
}

TEST(ServicesPhpIni, ExtensionBlockFollowsWhatIsOnDisk) {
    TempDir dir;
    struct Case {
        std::string name;
        std::vector<std::string> files;  // relative to the fixture
        bool bundle;                     // php_ext_dir set to fixture/ext
        std::string expected_block;      // lines between the title and cgi.fix_pathinfo
    };
    // The block follows a fixed order, not that of the files: mysqli, curl and openssl on disk
    // come out as openssl, curl, mysqli. Unknown files such as php_xyz.dll are left out. Without
    // mysqli the folder is not used at all, even if curl is there. opcache is loaded as a
    // zend_extension, after the others.
    const std::vector<Case> cases = {
        {"windows-list-order",
         {"php/ext/php_mysqli.dll", "php/ext/php_curl.dll", "php/ext/php_openssl.dll", "php/ext/php_xyz.dll"},
         false,
         "extension_dir = \"{D}/php/ext\"\nextension=php_openssl.dll\nextension=php_curl.dll\nextension=php_mysqli.dll\n"},
        {"windows-without-mysql", {"php/ext/php_curl.dll"}, false,
         "; extensions statically compiled into the bundled PHP.\n"},
        {"no-ext-folder", {"php/php"}, false, "; extensions statically compiled into the bundled PHP.\n"},
        {"bundle-with-opcache", {"ext/mysqli.so", "ext/phar.so", "ext/opcache.so", "ext/other.so"}, true,
         "extension_dir = \"{D}/ext\"\nextension=phar.so\nextension=mysqli.so\nzend_extension=opcache.so\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TempDir d;
        for (const auto& f : tc.files) write_file(d / f, "");
        auto c = demo_site();
        if (tc.bundle) c.php_ext_dir = d / "ext";
        auto text = render_php_ini(c, d / "php", std::nullopt);
        // The block starts behind the title line. If the closing cgi.fix_pathinfo line were
        // missing, the cut would run to the end of the text and the comparison would fail.
        auto start = text.find('\n') + 1;
        auto end = text.find("cgi.fix_pathinfo=1\n");
        EXPECT_EQ(replace_all(text.substr(start, end - start), d.path().string(), "{D}"), tc.expected_block);
    }
}

// The expected part names the value or character at fault, so a case passes only if the right rule
// refused it, not just some rule.
TEST(ServicesValidation, RefusesValuesThatWouldBreakOrInjectIntoFiles) {
    struct Case {
        std::string what;
        std::function<void(SiteServiceConfig&)> change;
        std::string expected_part;  // "" means accepted
    };
    // These characters have a meaning in the files: a semicolon ends an nginx directive, so the
    // rest of "demo.local; include /etc/passwd" would become a directive of its own. Upper case is
    // accepted in a domain but not in a name, and "MySQL" shows that reserved schemas are matched
    // without regard to case.
    const std::vector<Case> cases = {
        {"plain site", [](auto&) {}, ""},
        {"upper-case domain", [](auto& c) { c.domain = "Demo.Local"; }, ""},
        {"upper-case name", [](auto& c) { c.name = "Demo"; }, "site name"},
        {"name with a blank", [](auto& c) { c.name = "my site"; }, "site name"},
        {"name with a slash", [](auto& c) { c.name = "../x"; }, "site name"},
        {"empty name", [](auto& c) { c.name = ""; }, "site name"},
        {"domain with a semicolon", [](auto& c) { c.domain = "demo.local; include /etc/passwd"; }, "domain"},
        {"domain without a dot", [](auto& c) { c.domain = "demo"; }, "domain"},
        {"domain with a leading hyphen label", [](auto& c) { c.domain = "-demo.local"; }, "domain"},
        {"domain with an empty label", [](auto& c) { c.domain = "demo..local"; }, "domain"},
        {"domain with a newline", [](auto& c) { c.domain = "demo.local\nlisten 80"; }, "domain"},
        {"folder with a double quote", [](auto& c) { c.site_dir = "/srv/a\"b/demo"; }, "character \""},
        {"folder with a single quote", [](auto& c) { c.site_dir = "/srv/o'neil/demo"; }, "character '"},
        {"folder with a dollar", [](auto& c) { c.site_dir = "/srv/$HOME/demo"; }, "character $"},
        {"folder with a semicolon", [](auto& c) { c.site_dir = "/srv/a;b/demo"; }, "character ;"},
        {"folder with a backslash", [](auto& c) { c.site_dir = "/srv/a\\b/demo"; }, "backslash"},
        {"folder with a newline", [](auto& c) { c.site_dir = "/srv/a\nb/demo"; }, "line break"},
        {"folder with a colon", [](auto& c) { c.site_dir = "/srv/a:b/demo"; }, "character :"},
        {"folder with a percent sign", [](auto& c) { c.site_dir = "/srv/100%1/demo"; }, "character %"},
        {"folder with blanks", [](auto& c) { c.site_dir = "/home/jo smith/sites/demo"; }, ""},
        {"the server's own schema as database", [](auto& c) { c.db_name = "MySQL"; }, "keeps for itself"},
        {"the server's performance schema as database", [](auto& c) { c.db_name = "performance_schema"; },
         "keeps for itself"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        auto c = demo_site();
        tc.change(c);
        auto r = validate_site_config(c);
        if (tc.expected_part.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().message();
        } else {
            // Fatal, because the error may be read only from a failed result; it also skips the
            // rows after this one.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, ServiceError::Kind::Other);
            EXPECT_NE(r.error().message().find(tc.expected_part), std::string::npos) << r.error().message();
        }
    }
}

// GoogleTest builds a new fixture object for each test, so files left by one test are not seen by
// the next.
class ServicesWriteConfigs : public ::testing::Test {
protected:
    TempDir data;
    // Must stay declared after data: members are initialised in the order of their declaration,
    // and this initialiser uses data.
    SiteServiceConfig config = [this] {
        auto c = demo_site();
        c.site_dir = data / "sites/demo";
        return c;
    }();
    // No Apache layout is set, so a test that wants Apache's configuration adds one itself.
    SiteRuntimes runtimes = [] {
        SiteRuntimes r;
        r.php_cli = "/usr/bin/php";
        return r;
    }();
};

// The steps build on each other: a first write, a second that must change nothing, then three
// spoilt key files, each of which must give way to a good one.
TEST_F(ServicesWriteConfigs, WritesEveryFileAndRewritesThemTheSame) {
    config.has_php_cgi = false;  // the built-in server's form, which carries the door key
    ASSERT_TRUE(write_site_configs(config, runtimes));
    // The order matters: the checks below pick texts by position, such as 0 for site.conf, 4 for
    // router.php, 5 for the key and 6 for door.conf.
    const std::vector<std::string> files = {"conf/nginx/site.conf", "conf/php/php.ini", "conf/php/conf.d/xdebug.ini",
                                            "conf/mariadb/my.cnf", "app/router.php", "conf/php-door.key",
                                            "conf/nginx/door.conf"};
    std::vector<std::string> first;
    for (const auto& f : files) first.push_back(read_file(config.site_dir / f));
    for (const char* dir : {"logs", "temp", "run"}) EXPECT_TRUE(fs::is_directory(config.site_dir / dir)) << dir;
    // The Apache folder is made only when a layout is given, and writing the configuration does
    // not create the database's data folder.
    EXPECT_FALSE(fs::exists(config.site_dir / "conf/apache"));
    EXPECT_FALSE(fs::exists(config.site_dir / "db"));
    EXPECT_EQ(first[0], render_site_nginx_conf(config));

    // The door key is the site's own, for its user alone, and the web server's header carries it.
    const std::string key = first[5].substr(0, first[5].size() - 1);
    // The file holds 64 characters and a line break, which is why the last character was cut off
    // above and the whole file is 65 long below.
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(first[6], "proxy_set_header X-Vornek-Door \"" + key + "\";\n");
    for (const char* secret : {"conf/php-door.key", "conf/nginx/door.conf"}) {
        EXPECT_EQ(fs::status(config.site_dir / secret).permissions(), fs::perms::owner_read | fs::perms::owner_write)
            << secret;
    }
    // site.conf refers to the key's file by its full path, so neither it nor the router has to
    // contain the key, as the next two checks confirm.
    EXPECT_NE(first[0].find("include \"" + (config.site_dir / "conf/nginx/door.conf").string() + "\";"), std::string::npos);
    EXPECT_EQ(first[0].find(key), std::string::npos);
    EXPECT_EQ(first[4].find(key), std::string::npos);

    // A valid key must be reused here: a new one would change both the key file and door.conf.
    ASSERT_TRUE(write_site_configs(config, runtimes));
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(read_file(config.site_dir / files[i]), first[i]) << files[i];

    // A key file that holds no key, or that others could read, is replaced by a new key.
    write_file(config.site_dir / "conf/php-door.key", "short\n");
    ASSERT_TRUE(write_site_configs(config, runtimes));
    const std::string fresh = read_file(config.site_dir / "conf/php-door.key");
    EXPECT_EQ(fresh.size(), 65u);
    EXPECT_NE(fresh, first[5]);
    // The key itself is still well formed; the wider permissions alone must cause a new one.
    fs::permissions(config.site_dir / "conf/php-door.key", fs::perms(0644));
    ASSERT_TRUE(write_site_configs(config, runtimes));
    EXPECT_NE(read_file(config.site_dir / "conf/php-door.key"), fresh);
    EXPECT_EQ(fs::status(config.site_dir / "conf/php-door.key").permissions(), fs::perms(0600));
    // A pipe at the name is never waited on: it is replaced by a key file like any other non-key.
    fs::remove(config.site_dir / "conf/php-door.key");
    // Opening a pipe for reading normally blocks until a writer appears, so a plain read of the
    // key would hang this test.
    ASSERT_EQ(::mkfifo((config.site_dir / "conf/php-door.key").c_str(), 0600), 0);
    ASSERT_TRUE(write_site_configs(config, runtimes));
    // symlink_status looks at the name itself, so a link to a regular file would not pass.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(config.site_dir / "conf/php-door.key")));
    EXPECT_EQ(read_file(config.site_dir / "conf/php-door.key").size(), 65u);
    // No temporary file is left beside the configuration.
    for (const auto& entry : fs::recursive_directory_iterator(config.site_dir)) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << entry.path();
        EXPECT_EQ(name.find(".vornek-tmp-"), std::string::npos) << entry.path();
    }
}

TEST_F(ServicesWriteConfigs, XdebugFollowsTheStoredSwitch) {
    config.xdebug_enabled = true;
    ASSERT_TRUE(write_site_configs(config, runtimes));
    EXPECT_EQ(read_file(xdebug_ini_path(config.site_dir)), render_xdebug_ini(true));
    config.xdebug_enabled = false;
    ASSERT_TRUE(write_site_configs(config, runtimes));
    EXPECT_EQ(read_file(xdebug_ini_path(config.site_dir)), "; Xdebug disabled\n");
    // The stored switch is still false here: this function follows its argument and not the
    // config.
    ASSERT_TRUE(write_xdebug_ini(config.site_dir, true));
    EXPECT_EQ(read_file(xdebug_ini_path(config.site_dir)), render_xdebug_ini(true));
}

TEST_F(ServicesWriteConfigs, ApacheLayoutAddsItsFolder) {
    // The paths need not exist on the machine, since the file is compared with a direct rendering
    // of the same layout.
    runtimes.apache = vornek::runtime::ApacheLayout{"/usr/sbin/apache2", "/usr/lib/apache2/modules", "/etc/mime.types",
                                                     "/usr/lib/apache2", ""};
    ASSERT_TRUE(write_site_configs(config, runtimes));
    EXPECT_EQ(read_file(config.site_dir / "conf/apache/httpd.conf"), render_httpd_conf(config, *runtimes.apache));
}

TEST_F(ServicesWriteConfigs, FailuresAreReportedAndNothingIsWrittenForBadInput) {
    // A file where the conf folder should be: the folder cannot be made.
    write_file(config.site_dir / "conf", "not a folder");
    // The config is valid, so this gets past validation and fails at the disk, which gives the
    // kind Io; a refused value gives Other.
    auto r = write_site_configs(config, runtimes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ServiceError::Kind::Io);
    EXPECT_TRUE(r.error().message().starts_with("io: ")) << r.error().message();

    auto bad = config;
    // A folder of its own, not yet made, so that its absence afterwards proves the value was
    // refused before anything was created.
    bad.site_dir = data / "sites/it's";
    bad.name = "demo";
    auto refused = write_site_configs(bad, runtimes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ServiceError::Kind::Other);
    EXPECT_FALSE(fs::exists(bad.site_dir));
}

// The address of a Unix socket has room for about a hundred bytes of path, so a site in a deep
// folder needs its socket elsewhere. This follows the fallback from a good folder to one open to
// others and one that is itself too long.
TEST_F(ServicesWriteConfigs, LongSocketPathGoesToAPrivateFolder) {
    TempDir runtime_dir;
    ASSERT_EQ(::chmod(runtime_dir.path().c_str(), 0700), 0);
    vornek::testing::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", runtime_dir.path().string());
    // One folder name of 120 characters is legal on disk but already longer than a socket path may
    // be.
    config.site_dir = data / std::string(120, 'x') / "demo";
    auto socket = db_socket_path(config);
    // The fallback folder is not the site's own, so the file's name carries the site's name and
    // database port to tell sites apart.
    EXPECT_EQ(socket, runtime_dir / "vornek" / fmt::format("vornek-demo-{}.sock", config.db_port));
    ASSERT_TRUE(write_site_configs(config, runtimes));
    struct stat st {};
    // lstat does not follow links, so the mode read is that of the entry itself.
    ASSERT_EQ(::lstat((runtime_dir / "vornek").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(read_file(config.site_dir / "conf/mariadb/my.cnf").find(socket.string()), std::string::npos);

    // A folder of that name that others may write into is refused rather than used.
    ASSERT_EQ(::chmod((runtime_dir / "vornek").c_str(), 0777), 0);
    auto r = write_site_configs(config, runtimes);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("not a private folder"), std::string::npos);

    // A fallback folder too long for a socket is named in the error instead of failing the
    // database later with an unclear message.
    TempDir deep;
    // The 100 characters are followed by "/vornek/vornek-demo-", the port and ".sock", which makes
    // at least 125 before the temporary folder's own path is counted.
    auto long_runtime = deep / std::string(100, 'r');
    ASSERT_TRUE(fs::create_directories(long_runtime));
    env.set("XDG_RUNTIME_DIR", long_runtime.string());
    r = write_site_configs(config, runtimes);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("longer than a socket path may be"), std::string::npos) << r.error().message();
}

}  // namespace
