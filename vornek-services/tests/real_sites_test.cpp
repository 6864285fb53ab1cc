// Real sites on Debian's server programs: MariaDB, PHP (php-cgi and the built-in server) and
// nginx start under the supervisor, a database-backed PHP page answers through nginx, and every
// process is gone after the stop. CMake runs these a second time as an unprivileged user.

#include "vornek/services/configs.hpp"
#include "vornek/services/site_services.hpp"
#include "vornek/services/specs.hpp"
#include "vornek/supervisor/platform.hpp"
#include "vornek/supervisor/supervisor.hpp"
#include "vornek/testing/seeded_runtimes.hpp"
#include "vornek/testing/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace vornek::services;
namespace platform = vornek::supervisor::platform;
using vornek::testing::read_file;
using vornek::testing::TempDir;
using vornek::testing::write_file;

namespace {

std::string php_single_quoted(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

/// Every process's command line, as one text per process with NULs turned into blanks.
std::vector<std::string> all_command_lines() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (auto& c : text) {
            if (c == '\0') c = ' ';
        }
        if (!text.empty()) out.push_back(text);
    }
    return out;
}

std::vector<std::string> processes_mentioning(const std::string& needle) {
    std::vector<std::string> found;
    for (auto& line : all_command_lines()) {
        if (line.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
}

class ServicesRealSite : public ::testing::Test {
protected:
    void SetUp() override {
        seeded = vornek::testing::seed_debian_runtimes(data / "runtimes");
        runtimes = locate_db_binaries(seeded.php_dir, seeded.mariadb_dir, "mariadb", seeded.nginx_dir);
        runtimes.php_cgi = seeded.php_dir / "php-cgi";

        config.name = "shop";
        config.domain = "shop.local";
        config.site_dir = data / "sites" / "shop";
        config.php_version = "8.2";
        config.db_engine = "mariadb";
        config.db_version = "10.11";
        // A back-quote and an underscore (a wildcard in grants) in the database name, a quote
        // and a backslash in the password.
        config.db_name = "wp`shop_db";
        config.db_user = "wordpress";
        config.db_password = R"(pa'ss\word)";
        config.web_server = "nginx";
        config.has_php_cgi = true;
        set_ports_from_http(config, vornek::testing::free_site_port());
    }

    void TearDown() override { stop_site_services(config, supervisor); }

    void write_db_page() {
        write_file(config.site_dir / "app" / "db.php",
                   fmt::format("<?php\n"
                               "$db = new mysqli('127.0.0.1', {}, {}, {}, {});\n"
                               "$row = $db->query('SELECT DATABASE() AS d, CURRENT_USER() AS u')->fetch_assoc();\n"
                               "echo 'db=', $row['d'], ' user=', $row['u'], ' sapi=', PHP_SAPI;\n",
                               php_single_quoted(config.db_user), php_single_quoted(config.db_password),
                               php_single_quoted(config.db_name), config.db_port));
    }

    httplib::Result get(const std::string& path) {
        httplib::Client client("127.0.0.1", config.http_port);
        client.set_read_timeout(20, 0);
        return client.Get(path.c_str());
    }

    std::vector<std::uint32_t> site_pids() {
        std::vector<std::uint32_t> pids;
        for (const auto& name : supervisor.job_names()) {
            if (auto pid = supervisor.pid_of(name)) pids.push_back(*pid);
        }
        return pids;
    }

    bool root_logs_in_without_password() {
        platform::SpawnOptions anonymous_root;
        anonymous_root.program = runtimes.db_client;
        anonymous_root.args = {"--no-defaults", "--host=127.0.0.1", fmt::format("--port={}", config.db_port),
                               "--user=root", "--execute=SELECT 1"};
        anonymous_root.stderr_mode = platform::OutputMode::Null;
        auto out = run_tool_output(anonymous_root);
        return out && out->exit_code == 0;
    }

    void expect_everything_stopped(const std::vector<std::uint32_t>& pids) {
        stop_site_services(config, supervisor);
        EXPECT_TRUE(supervisor.job_names().empty());
        for (auto pid : pids) EXPECT_FALSE(platform::process_exists(pid)) << pid;
        EXPECT_EQ(processes_mentioning(config.site_dir.string()), std::vector<std::string>{});
        for (const char* stem : {"mariadb", "php", "nginx"}) EXPECT_FALSE(fs::exists(pid_file_path(config.site_dir, stem)));
    }

    TempDir data;
    vornek::testing::SeededRuntimes seeded;
    SiteServiceConfig config;
    SiteRuntimes runtimes;
    vornek::supervisor::Supervisor supervisor;
};

TEST_F(ServicesRealSite, FastCgiSiteServesADatabasePageThroughNginxAndStopsClean) {
    // The client runs only for a moment, so a wrapper records every command line it is given.
    auto client_log = data / "client-args.log";
    auto wrapper = data / "client-wrapper";
    write_file(wrapper, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{}'\nexec '{}' \"$@\"\n", client_log.string(),
                                    runtimes.db_client.string()));
    fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    runtimes.db_client = wrapper;

    auto started = start_site_services(config, supervisor, runtimes);
    ASSERT_TRUE(started) << started.error().message();
    std::set<std::string> jobs;
    for (auto& n : supervisor.job_names()) jobs.insert(n);
    EXPECT_EQ(jobs, (std::set<std::string>{"site:shop/mariadb", "site:shop/php-cgi", "site:shop/nginx"}));

    write_db_page();
    auto res = get("/db.php");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->body, "db=wp`shop_db user=wordpress@% sapi=cgi-fcgi");

    // Neither the site's password nor root's may show in any process's command line.
    auto root_file = read_file(db_root_option_file(config.site_dir));
    auto at = root_file.find("password=\"");
    ASSERT_NE(at, std::string::npos);
    std::string root_password = root_file.substr(at + 10, root_file.find('"', at + 10) - at - 10);
    ASSERT_GE(root_password.size(), 32u);
    struct stat st {};
    ASSERT_EQ(::stat(db_root_option_file(config.site_dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto client_lines = all_command_lines();
    client_lines.push_back(read_file(client_log));
    EXPECT_NE(client_lines.back().find("--user=root"), std::string::npos);
    for (const auto& line : client_lines) {
        EXPECT_EQ(line.find(config.db_password), std::string::npos) << line;
        EXPECT_EQ(line.find(root_password), std::string::npos) << line;
    }

    // Root no longer logs in without its password over the loopback port.
    EXPECT_FALSE(root_logs_in_without_password());

    // The dump tool reaches the database with the same connection arguments.
    platform::SpawnOptions dump;
    dump.program = runtimes.db_dump;
    db_client_args(config, dump.args);
    dump.args.push_back("--user=root");
    dump.args.push_back("--databases");
    dump.args.push_back(config.db_name);
    dump.stderr_mode = platform::OutputMode::Null;
    auto dumped = run_tool_output(dump);
    ASSERT_TRUE(dumped) << dumped.error().message();
    EXPECT_EQ(dumped->exit_code, 0u);
    EXPECT_NE(dumped->stdout_bytes.find("CREATE DATABASE"), std::string::npos);

    expect_everything_stopped(site_pids());

    // The second start finds the data folder and keeps it; the login still works.
    auto marker = config.site_dir / "db" / "mysql" / "keep-me";
    write_file(marker, "");
    started = start_site_services(config, supervisor, runtimes);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_TRUE(fs::exists(marker));
    res = get("/db.php");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "db=wp`shop_db user=wordpress@% sapi=cgi-fcgi");
    expect_everything_stopped(site_pids());

    // A data folder made again (moved away, or removed by hand) gets root's kept password again.
    fs::remove_all(config.site_dir / "db");
    started = start_site_services(config, supervisor, runtimes);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(read_file(db_root_option_file(config.site_dir)), root_file);
    EXPECT_FALSE(root_logs_in_without_password());
    res = get("/db.php");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "db=wp`shop_db user=wordpress@% sapi=cgi-fcgi");
    expect_everything_stopped(site_pids());
}

TEST_F(ServicesRealSite, BuiltInServerSiteRoutesThroughRouterPhp) {
    runtimes.php_cgi.reset();
    config.has_php_cgi = false;
    config.https = true;
    config.xdebug_enabled = true;  // loads through the scan folder; a missing Xdebug only warns
    auto started = start_site_services(config, supervisor, runtimes);
    ASSERT_TRUE(started) << started.error().message();
    write_db_page();
    write_file(config.site_dir / "app" / "index.php",
               "<?php echo 'front ', $_SERVER['HTTPS'] ?? 'no', ' ', ini_get('memory_limit'), ' ',\n"
               "  (in_array('" + xdebug_ini_path(config.site_dir).string() + "',\n"
               "    array_map('trim', explode(',', (string) php_ini_scanned_files()))) ? 'xdebug.ini' : 'missing');\n");
    write_file(config.site_dir / "app" / "wp-admin" / "index.php", "<?php echo 'admin';\n");

    auto res = get("/db.php");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "db=wp`shop_db user=wordpress@% sapi=cli-server");
    res = get("/no/such/page");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "front on 512M xdebug.ini");
    res = get("/wp-admin");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 301);
    EXPECT_EQ(res->get_header_value("Location"), "/wp-admin/");
    res = get("/wp-admin/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "admin");
    expect_everything_stopped(site_pids());
}

TEST_F(ServicesRealSite, ApacheSiteServesTheSamePages) {
    // Apache refuses to keep root workers, so started by root they run as another user, who must
    // be able to reach the site.
    vornek::testing::open_for_others(data.path());
    auto seeded_apache = vornek::testing::seed_debian_apache(data / "runtimes");
    runtimes.apache = vornek::runtime::ApacheLayout{seeded_apache.exe, seeded_apache.modules_dir, seeded_apache.mime_types,
                                                     seeded_apache.root, ""};
    config.web_server = "apache";
    {
        // A blank in the folder's path must survive the rewrite targets.
        auto spaced = config;
        spaced.site_dir = data / "my sites" / "shop";
        ASSERT_TRUE(write_site_configs(spaced, runtimes));
        platform::SpawnOptions t;
        t.program = seeded_apache.exe;
        t.args = {"-t", "-f", (spaced.site_dir / "conf/apache/httpd.conf").string()};
        auto out = platform::run(t, std::chrono::seconds(20));
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->status.success()) << out->stderr_bytes << out->stdout_bytes;
    }
    for (bool cgi : {true, false}) {
        SCOPED_TRACE(cgi ? "php-cgi" : "built-in server");
        config.has_php_cgi = cgi;
        if (cgi) {
            runtimes.php_cgi = seeded.php_dir / "php-cgi";
        } else {
            runtimes.php_cgi.reset();
        }
        auto started = start_site_services(config, supervisor, runtimes);
        if (!started) {
            std::error_code ec;
            auto log = config.site_dir / "logs/apache-error.log";
            FAIL() << started.error().message() << "\n" << (fs::exists(log, ec) ? read_file(log) : "");
        }
        EXPECT_TRUE(supervisor.pid_of("site:shop/apache").has_value());
        write_db_page();
        write_file(config.site_dir / "app" / "index.php", "<?php echo 'front ', $_SERVER['REQUEST_URI'];\n");
        auto res = get("/db.php");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, std::string("db=wp`shop_db user=wordpress@% sapi=") + (cgi ? "cgi-fcgi" : "cli-server"));
        res = get("/some/pretty/permalink");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, "front /some/pretty/permalink");
        expect_everything_stopped(site_pids());
    }
}

TEST_F(ServicesRealSite, ServerLeavesTheSharedTemporaryFolderAlone) {
    // A server clears the "#sql" files of its temporary folder when it starts. In the shared
    // system folder those are another server's temporary tables (another site's initialisation
    // failed that way), so the site's server must keep to its own folder.
    auto probe = fs::temp_directory_path() / fmt::format("#sql-vornek-probe-{}-{}.MAD", ::getpid(), config.http_port);
    write_file(probe, "another server's temporary table");
    auto started = start_site_services(config, supervisor, runtimes);
    bool survived = fs::exists(probe);
    fs::remove(probe);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_TRUE(survived);
    expect_everything_stopped(site_pids());
}

TEST_F(ServicesRealSite, RenderedSiteConfPassesNginxTest) {
    for (bool cgi : {true, false}) {
        config.has_php_cgi = cgi;
        ASSERT_TRUE(write_site_configs(config, runtimes));
        platform::SpawnOptions t;
        t.program = runtimes.nginx;
        t.args = {"-t", "-p", config.site_dir.string(), "-c", (config.site_dir / "conf/nginx/site.conf").string(), "-e",
                  (config.site_dir / "logs/nginx-error.log").string()};
        auto out = platform::run(t, std::chrono::seconds(20));
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->status.success()) << out->stderr_bytes;
        EXPECT_NE(out->stderr_bytes.find("test is successful"), std::string::npos) << out->stderr_bytes;
    }
}

TEST_F(ServicesRealSite, WebServerThatNeverListensTimesOutAndLeavesEarlierServicesRunning) {
    // A "web server" that runs but never opens its port.
    auto fake = data / "fake-nginx";
    write_file(fake, "#!/bin/sh\nexec sleep 120\n");
    fs::permissions(fake, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    runtimes.nginx = fake;
    auto started = start_site_services(config, supervisor, runtimes);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, ServiceError::Kind::Other);
    EXPECT_EQ(started.error().message(), "service site:shop/nginx timed out waiting for readiness");
    std::set<std::string> jobs;
    for (auto& n : supervisor.job_names()) jobs.insert(n);
    EXPECT_EQ(jobs, (std::set<std::string>{"site:shop/mariadb", "site:shop/php-cgi"}));
    // The database left running already has a root password.
    EXPECT_TRUE(fs::exists(db_root_option_file(config.site_dir)));
    EXPECT_FALSE(root_logs_in_without_password());
    expect_everything_stopped(site_pids());
}

TEST_F(ServicesRealSite, FailedInitialisationReportsBothOutputsAndIsRetried) {
    auto fake = data / "fake-install-db";
    write_file(fake, "#!/bin/sh\nprintf ' out-A \\n'\nprintf '\\n err-B ' >&2\nexit 1\n");
    fs::permissions(fake, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    runtimes.db_install = fake;
    write_file(config.site_dir / "db" / "leftover", "from an earlier attempt");
    auto started = start_site_services(config, supervisor, runtimes);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "initialising the mariadb data directory failed: out-Aerr-B");
    EXPECT_TRUE(fs::is_directory(config.site_dir / "db"));
    EXPECT_FALSE(fs::exists(config.site_dir / "db" / "leftover"));
    EXPECT_TRUE(supervisor.job_names().empty());

    runtimes.db_install = data / "missing-tool";
    started = start_site_services(config, supervisor, runtimes);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().message().starts_with("database init: ")) << started.error().message();
}

TEST(ServicesRunTool, ExitCodeAndOutput) {
    platform::SpawnOptions piped;
    piped.program = "/bin/sh";
    piped.args = {"-c", "printf hello; exit 7"};
    auto out = run_tool_output(piped);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 7u);
    EXPECT_EQ(out->stdout_bytes, "hello");

    piped.stdout_mode = platform::OutputMode::Null;
    out = run_tool_output(piped);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 7u);
    EXPECT_EQ(out->stdout_bytes, "");

    piped.program = "/nonexistent/tool";
    auto missing = run_tool_output(piped);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ServiceError::Kind::Io);
}

}  // namespace
