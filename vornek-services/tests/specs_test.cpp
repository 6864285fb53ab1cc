// Launch records, program lookup, socket and client arguments, and the provisioning SQL.

#include "vornek/services/configs.hpp"
#include "vornek/services/site_services.hpp"
#include "vornek/services/specs.hpp"
#include "vornek/testing/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace fs = std::filesystem;
using namespace vornek::services;
using vornek::supervisor::ServiceSpec;
using vornek::testing::TempDir;
using vornek::testing::write_file;

namespace {

// Builds the sample site that most tests start from. The engine argument changes db_engine alone;
// db_version stays 10.11.6, so a test whose result depends on a MySQL version has to set it
// itself.
SiteServiceConfig site(std::string engine = "mariadb") {
    SiteServiceConfig c;
    c.name = "demo";
    c.domain = "demo.local";
    c.site_dir = "/srv/sites/demo";
    c.db_engine = std::move(engine);
    c.db_version = "10.11.6";
    c.db_name = "demo";
    c.db_user = "wordpress";
    c.db_password = "wordpress";
    c.web_server = "nginx";
    // Derives the other ports from the HTTP port: 10010 gives PHP 11010, database 12010, SMTP
    // 13010 and Mailpit web 14010. The literal ports expected further down rest on this base.
    set_ports_from_http(c, 10010);
    return c;
}

// Leaves php_cgi, apache, mailpit and db_lib_path unset. Those are the optional parts, and tests
// switch them on one by one to change which services service_specs returns and how they start.
SiteRuntimes programs() {
    SiteRuntimes r;
    r.db_server = "/rt/db/bin/mariadbd";
    r.db_install = "/rt/db/bin/mariadb-install-db";
    r.db_client = "/rt/db/bin/mariadb";
    r.db_dump = "/rt/db/bin/mariadb-dump";
    r.php_cli = "/rt/php/php";
    r.nginx = "/rt/nginx/nginx";
    return r;
}

// Needs a spec whose readiness is set and holds a Tcp check; with another kind of check std::get
// throws, which fails the test.
std::uint16_t tcp_port(const ServiceSpec& s) {
    return std::get<vornek::supervisor::readiness::Tcp>(*s.readiness).address.port;
}

TEST(ServicesSpecs, OneTableOfSites) {
    struct Case {
        std::string what;
        std::string engine, web_server;
        bool php_cgi, apache, mailpit;
        std::vector<std::string> names;
        // The database takes 2 arguments for MariaDB and 3 for MySQL, which adds --basedir. PHP
        // takes 4 as php-cgi (-c and -b with their values) and 7 as the built-in server, which
        // also gets -t and the router script.
        std::size_t db_args, php_args;
    };
    // Service names stay "mariadb" and "php-cgi" even when MySQL or PHP's built-in server runs
    // behind them. The rows also pin that engine and web server names match in any case, that
    // "mysqlx" is not MySQL, and that nginx serves the site when Apache is requested without a
    // runtime.
    const std::vector<Case> cases = {
        {"mariadb fastcgi nginx", "mariadb", "nginx", true, false, false,
         {"site:demo/mariadb", "site:demo/php-cgi", "site:demo/nginx"}, 2, 4},
        {"mysql builtin nginx mailpit", "MySQL", "nginx", false, false, true,
         {"site:demo/mariadb", "site:demo/php-cgi", "site:demo/nginx", "site:demo/mailpit"}, 3, 7},
        {"apache asked for but not installed", "mariadb", "Apache", true, false, false,
         {"site:demo/mariadb", "site:demo/php-cgi", "site:demo/nginx"}, 2, 4},
        {"apache installed", "mariadb", "HTTPD", true, true, false,
         {"site:demo/mariadb", "site:demo/php-cgi", "site:demo/apache"}, 2, 4},
        {"engine with a suffix is mariadb", "mysqlx", "nginx", true, false, false,
         {"site:demo/mariadb", "site:demo/php-cgi", "site:demo/nginx"}, 2, 4},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        auto c = site(tc.engine);
        c.web_server = tc.web_server;
        auto r = programs();
        // Setting this path is what selects FastCGI; without it the same service runs php_cli as a
        // web server.
        if (tc.php_cgi) r.php_cgi = "/rt/php/php-cgi";
        if (tc.apache) r.apache = vornek::runtime::ApacheLayout{"/rt/apache/httpd", "/rt/apache/modules", "/rt/apache/mime.types",
                                                           "/rt/apache", "/rt/apache/lib"};
        if (tc.mailpit) r.mailpit = "/rt/mailpit/mailpit";
        // The library path is given for MySQL rows alone, which is why the environment check at
        // the end of the loop expects variables for the database just there.
        if (is_mysql(tc.engine)) r.db_lib_path = "/rt/db/lib";
        auto specs = service_specs(c, r);

        std::vector<std::string> names;
        for (const auto& s : specs) names.push_back(s.name);
        // Must be an ASSERT: the checks below index specs by position (database, PHP, web server,
        // then Mailpit), so a missing entry would be read out of bounds.
        ASSERT_EQ(names, tc.names);
        EXPECT_EQ(specs[0].args.size(), tc.db_args);
        EXPECT_EQ(specs[1].args.size(), tc.php_args);
        for (const auto& s : specs) {
            EXPECT_EQ(s.working_dir, c.site_dir);
            ASSERT_TRUE(s.pid_file);
            EXPECT_EQ(s.pid_file->parent_path(), c.site_dir / "run");
            // Arguments must use forward slashes, including on a platform whose native path
            // separator is a backslash.
            for (const auto& a : s.args) EXPECT_EQ(a.find('\\'), std::string::npos) << a;
        }
        EXPECT_EQ(*specs[0].pid_file, c.site_dir / "run/mariadb.pid");
        EXPECT_EQ(*specs[1].pid_file, c.site_dir / "run/php.pid");
        EXPECT_EQ(tcp_port(specs[0]), c.db_port);
        EXPECT_EQ(std::get<vornek::supervisor::readiness::Tcp>(*specs[0].readiness).timeout, std::chrono::seconds(30));
        // php-cgi answers on the site's private socket; the built-in server on the php port.
        if (tc.php_cgi) {
            EXPECT_EQ(std::get<vornek::supervisor::readiness::UnixSocket>(*specs[1].readiness).path,
                      c.site_dir / "run/php.sock");
        } else {
            EXPECT_EQ(tcp_port(specs[1]), c.php_port);
        }
        // Index 2 is whichever web server was chosen; nginx and Apache are both probed on the
        // site's HTTP port.
        EXPECT_EQ(tcp_port(specs[2]), c.http_port);
        if (tc.mailpit) {
            EXPECT_EQ(tcp_port(specs[3]), c.mailpit_ui_port);
        }

        // PHP always loads the site's scan folder after the build's own; only php-cgi gets the
        // FastCGI variables.
        std::vector<std::string> php_env;
        for (const auto& [k, v] : specs[1].env) php_env.push_back(k + "=" + v);
        // The empty entry before the colon stands for PHP's compiled-in scan folder, so dropping
        // the colon would replace that folder instead of adding to it.
        std::vector<std::string> want_env = {"PHP_INI_SCAN_DIR=:/srv/sites/demo/conf/php/conf.d"};
        if (tc.php_cgi) {
            want_env.push_back("PHP_FCGI_CHILDREN=4");
            want_env.push_back("PHP_FCGI_MAX_REQUESTS=0");
        } else {
            want_env.push_back("PHP_CLI_SERVER_WORKERS=4");
        }
        // Compares whole vectors, so an extra variable or a changed order fails too.
        EXPECT_EQ(php_env, want_env);
        EXPECT_EQ(specs[0].env.empty(), !is_mysql(tc.engine));
    }
}

TEST(ServicesSpecs, ArgumentsOfEachProgram) {
    auto c = site("mysql");
    auto r = programs();
    // Moves the server so that --basedir can be traced: it is the folder two levels above the
    // binary, /rt/mysql for /rt/mysql/bin/mysqld.
    r.db_server = "/rt/mysql/bin/mysqld";
    auto specs = service_specs(c, r);
    EXPECT_EQ(specs[0].args, (std::vector<std::string>{"--defaults-file=/srv/sites/demo/conf/mariadb/my.cnf",
                                                       "--datadir=/srv/sites/demo/db", "--basedir=/rt/mysql"}));
    EXPECT_EQ(specs[1].program, "/rt/php/php");
    EXPECT_EQ(specs[1].args, (std::vector<std::string>{"-c", "/srv/sites/demo/conf/php", "-S", "127.0.0.1:11010", "-t",
                                                       "/srv/sites/demo/app", "/srv/sites/demo/app/router.php"}));
    EXPECT_EQ(specs[2].args, (std::vector<std::string>{"-p", "/srv/sites/demo", "-c", "/srv/sites/demo/conf/nginx/site.conf",
                                                       "-e", "/srv/sites/demo/logs/nginx-error.log"}));

    r.php_cgi = "/rt/php/php-cgi";
    r.mailpit = "/rt/mailpit/mailpit";
    // Uses a MariaDB site with the same runtimes, now with php-cgi and Mailpit, so PHP binds a
    // socket path instead of a port and a fourth spec appears.
    specs = service_specs(site(), r);
    EXPECT_EQ(specs[1].args, (std::vector<std::string>{"-c", "/srv/sites/demo/conf/php", "-b", "/srv/sites/demo/run/php.sock"}));
    EXPECT_EQ(specs[3].args, (std::vector<std::string>{"--smtp", "127.0.0.1:13010", "--listen", "127.0.0.1:14010",
                                                       "--database", "/srv/sites/demo/mailpit.db", "--disable-version-check"}));
}

TEST(ServicesSpecs, PortsWrapAt65536) {
    SiteServiceConfig c;
    // The sums are kept in 16 bits: 64000 + 2000 = 66000, and 66000 - 65536 = 464. PHP's 65000
    // still fits, while the SMTP and Mailpit ports wrap like the database port.
    set_ports_from_http(c, 64000);
    EXPECT_EQ(c.php_port, 65000);
    EXPECT_EQ(c.db_port, 464);
    EXPECT_EQ(c.smtp_port, 1464);
    EXPECT_EQ(c.mailpit_ui_port, 2464);
}

TEST(ServicesSpecs, LocateDbBinariesTakesTheFirstExistingCandidate) {
    TempDir d;
    // Nothing exists under the temporary folder yet, so each required program falls back to its
    // preferred path, present or not, while the optional ones stay empty.
    auto none = locate_db_binaries(d / "php", d / "db", "mariadb", d / "nginx");
    EXPECT_EQ(none.db_server, d / "db/bin/mariadbd");
    EXPECT_EQ(none.db_install, d / "db/bin/mariadb-install-db");
    EXPECT_EQ(none.php_cli, d / "php/php");
    EXPECT_EQ(none.nginx, d / "nginx/nginx");
    EXPECT_FALSE(none.php_cgi || none.apache || none.mailpit || none.db_lib_path);

    // Creates just the later candidates. Empty files are enough, because the lookup tests for
    // existence and does not run them.
    write_file(d / "db/bin/mysqld", "");
    write_file(d / "db/scripts/mariadb-install-db", "");
    write_file(d / "db/bin/mysql", "");
    write_file(d / "db/bin/mysqldump", "");
    auto found = locate_db_binaries(d / "php", d / "db", "mariadb", d / "nginx");
    EXPECT_EQ(found.db_server, d / "db/bin/mysqld");
    EXPECT_EQ(found.db_install, d / "db/scripts/mariadb-install-db");
    EXPECT_EQ(found.db_client, d / "db/bin/mysql");
    EXPECT_EQ(found.db_dump, d / "db/bin/mysqldump");
    // MySQL initialises its data folder with the server binary itself, so the install script
    // created above is passed over.
    EXPECT_EQ(db_install_tool(d / "db", "MySQL"), d / "db/bin/mysqld");
}

TEST(ServicesSpecs, SocketMovesOnlyPast100Bytes) {
    auto c = site();
    const std::string base = "/s/";
    // site_dir + "/run/db.sock" (12 bytes) of exactly 100 and 101 bytes.
    c.site_dir = base + std::string(100 - 12 - base.size(), 'a');
    // At the limit: 3 bytes of base, 85 of padding and 12 of suffix make 100, and the socket stays
    // in the site folder. Unix socket addresses hold only about a hundred bytes of path, hence the
    // limit.
    EXPECT_EQ(db_socket_path(c), c.site_dir / "run/db.sock");
    EXPECT_EQ(db_socket_path(c).string().size(), 100u);
    c.site_dir = base + std::string(101 - 12 - base.size(), 'a');
    // One byte more moves the socket to the shared fallback folder, where the site name and
    // database port in the file name keep sites apart. The PHP socket uses its own port and a
    // "-php" suffix.
    EXPECT_EQ(db_socket_path(c).filename(), "vornek-demo-12010.sock");
    EXPECT_EQ(db_socket_path(c).parent_path(), db_socket_fallback_dir());
    // php-cgi's socket follows the same rule ("/run/php.sock" is 13 bytes).
    c.site_dir = base + std::string(100 - 13 - base.size(), 'a');
    EXPECT_EQ(php_socket_path(c), c.site_dir / "run/php.sock");
    c.site_dir = base + std::string(101 - 13 - base.size(), 'a');
    EXPECT_EQ(php_socket_path(c), db_socket_fallback_dir() / "vornek-demo-11010-php.sock");
}

TEST(ServicesSpecs, ClientArgumentsStartWithTheRootOptionFile) {
    std::vector<std::string> maria;
    db_client_args(site(), maria);
    // MariaDB is reached over TCP on the database port, whereas MySQL below goes through the
    // site's socket.
    EXPECT_EQ(maria, (std::vector<std::string>{"--defaults-file=/srv/sites/demo/conf/mariadb/root.cnf",
                                               "--host=127.0.0.1", "--port=12010"}));
    // Arguments already there stay behind the option file.
    std::vector<std::string> my = {"--batch"};
    db_client_args(site("mysql"), my);
    // The client programs accept --defaults-file only as their first option, so the connection
    // arguments are inserted before "--batch" rather than appended.
    EXPECT_EQ(my, (std::vector<std::string>{"--defaults-file=/srv/sites/demo/conf/mariadb/root.cnf",
                                            "--protocol=SOCKET", "--socket=/srv/sites/demo/run/db.sock", "--batch"}));
}

TEST(ServicesSpecs, WebServerNames) {
    // The whole name is compared without regard to case, so "apache2" and an empty name do not
    // count as Apache.
    for (auto [name, apache] : std::vector<std::pair<std::string, bool>>{
             {"apache", true}, {"Apache", true}, {"HTTPD", true}, {"nginx", false}, {"apache2", false}, {"", false}}) {
        EXPECT_EQ(is_apache(name), apache) << name;
    }
}

TEST(ServicesSql, QuotingAndStatements) {
    // Identifiers escape a backtick by doubling it; string literals put a backslash before quotes
    // and backslashes.
    EXPECT_EQ(sql_identifier("wp`db"), "`wp``db`");
    EXPECT_EQ(sql_string(R"(it's a \ test)"), R"('it\'s a \\ test')");
    auto c = site();
    c.db_name = "a`b";
    c.db_user = "wp";
    c.db_password = "p'w";
    EXPECT_EQ(provisioning_sql(c),
              "CREATE DATABASE IF NOT EXISTS `a``b` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;"
              "CREATE USER IF NOT EXISTS 'wp'@'%' IDENTIFIED BY 'p\\'w';"
              "GRANT ALL PRIVILEGES ON `a``b`.* TO 'wp'@'%';"
              "FLUSH PRIVILEGES;");
    // The grant names only this database: its wildcards and escape are escaped.
    auto wild = c;
    // In a GRANT, _ and % in the database name are wildcards, so an unescaped wp_a would also
    // cover wpxa. CREATE DATABASE takes the name literally and must keep it unescaped.
    wild.db_name = R"(wp_a%b\c)";
    EXPECT_NE(provisioning_sql(wild).find("CREATE DATABASE IF NOT EXISTS `wp_a%b\\c` "), std::string::npos);
    EXPECT_NE(provisioning_sql(wild).find("GRANT ALL PRIVILEGES ON `wp\\_a\\%b\\\\c`.* TO"), std::string::npos);
    auto my = c;
    my.db_engine = "mysql";
    // An 8.0 server gets mysql_native_password named explicitly; 9.x no longer has that plugin, so
    // the 9.1.0 case expects the plain form.
    my.db_version = "8.0.40";
    EXPECT_NE(provisioning_sql(my).find(" IDENTIFIED WITH mysql_native_password BY 'p\\'w';"), std::string::npos);
    my.db_version = "9.1.0";
    // The account is part of the searched text, so a WITH clause between it and BY would make the
    // match fail.
    EXPECT_NE(provisioning_sql(my).find("'wp'@'%' IDENTIFIED BY 'p\\'w';"), std::string::npos);
}

TEST(ServicesErrors, Texts) {
    EXPECT_EQ(ServiceError::provision(ServiceKind::MariaDb, "x").message(), "provisioning failed for MariaDb: x");
    EXPECT_EQ(ServiceError::unhealthy(ServiceKind::PhpCgi).message(), "PhpCgi did not become healthy");
    EXPECT_EQ(ServiceError::other("plain").message(), "plain");
    // Checks the prefix alone, since the rest is the system's own wording and differs between
    // platforms.
    EXPECT_TRUE(ServiceError::from_io(std::make_error_code(std::errc::permission_denied)).message().starts_with("io: "));
}

}  // namespace
