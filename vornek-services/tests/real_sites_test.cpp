// Real sites on Debian's server programs: MariaDB, PHP (php-cgi and the built-in server) and
// nginx start under the supervisor, a database-backed PHP page answers through nginx, and every
// process is gone after the stop. CMake runs these a second time as an unprivileged user.

#include "vornek/router/router.hpp"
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

#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <sstream>
#include <string>

#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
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

/// Every process's command line, as one text per process with NULs turned into blanks. A process
/// that ends while it is read is passed over (its files then fail with ESRCH).
std::vector<std::string> all_command_lines() {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        int fd = ::open((it->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        for (auto& c : text) {
            if (c == '\0') c = ' ';
        }
        if (!text.empty()) out.push_back(text);
    }
    return out;
}

/// One FastCGI request for script, as any local client could send it: php-cgi runs the file the
/// client names.
std::string fastcgi_request(const std::string& script) {
    auto record = [](unsigned char type, std::string_view body) {
        std::string r = {1, static_cast<char>(type), 0, 1, static_cast<char>(body.size() >> 8),
                         static_cast<char>(body.size() & 0xff), 0, 0};
        return r + std::string(body);
    };
    auto pair = [](std::string_view name, std::string_view value) {
        std::string out;
        for (auto length : {name.size(), value.size()}) {
            if (length < 128) {
                out += static_cast<char>(length);
            } else {
                out += static_cast<char>(0x80 | (length >> 24));
                out += static_cast<char>(length >> 16);
                out += static_cast<char>(length >> 8);
                out += static_cast<char>(length);
            }
        }
        return out + std::string(name) + std::string(value);
    };
    std::string params = pair("SCRIPT_FILENAME", script) + pair("REQUEST_METHOD", "GET") +
                         pair("GATEWAY_INTERFACE", "CGI/1.1") + pair("SERVER_PROTOCOL", "HTTP/1.1") +
                         pair("REDIRECT_STATUS", "200");
    return record(1, std::string{0, 1, 0, 0, 0, 0, 0, 0}) + record(4, params) + record(4, "") + record(5, "");
}

/// What a FastCGI client gets from the socket: the raw answer, or "connect: <error>". With
/// as_uid set the client runs as that user (the test must be root for that).
std::string fastcgi_exchange(const fs::path& socket, const std::string& request, std::optional<uid_t> as_uid = {}) {
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only system calls from here: the test process has threads.
        ::close(out[0]);
        if (as_uid) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(*as_uid) != 0 || ::setuid(*as_uid) != 0) ::_exit(3);
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socket.c_str(), std::min(socket.native().size(), sizeof addr.sun_path - 1));
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            const char* text = ::strerror(errno);
            [[maybe_unused]] auto n = ::write(out[1], "connect: ", 9);
            n = ::write(out[1], text, ::strlen(text));
            ::_exit(0);
        }
        [[maybe_unused]] auto n = ::write(fd, request.data(), request.size());
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0) n = ::write(out[1], buffer, static_cast<std::size_t>(got));
        ::_exit(0);
    }
    ::close(out[1]);
    std::string answer;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return answer;
}

/// A socket listening on 127.0.0.1:port, as another program would hold it.
vornek::core::UniqueFd foreign_listener(std::uint16_t port) {
    vornek::core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 8) != 0) {
        throw std::runtime_error(fmt::format("cannot listen on port {}: {}", port, std::strerror(errno)));
    }
    return fd;
}

bool port_answers(std::uint16_t port) {
    vornek::core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

std::vector<std::string> processes_mentioning(const std::string& needle) {
    std::vector<std::string> found;
    for (auto& line : all_command_lines()) {
        if (line.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
}

struct Answer {
    int status = 0;
    std::string body;
};

/// One request with curl, as uid when given (the test must be root for that); the path is sent
/// exactly as written.
Answer curl_as(std::optional<uid_t> uid, const std::vector<std::string>& request) {
    platform::SpawnOptions o;
    std::vector<std::string> args = {"curl", "-sS", "--path-as-is", "--max-time", "15", "-o", "-", "-w", "\n%{http_code}"};
    args.insert(args.end(), request.begin(), request.end());
    if (uid) {
        o.program = "setpriv";
        o.args = {fmt::format("--reuid={}", *uid), fmt::format("--regid={}", *uid), "--clear-groups"};
        o.args.insert(o.args.end(), args.begin(), args.end());
    } else {
        o.program = args.front();
        o.args.assign(args.begin() + 1, args.end());
    }
    auto out = platform::run(o, std::chrono::seconds(30));
    if (!out) return {-1, out.error().message()};
    if (!out->status.success()) return {-1, out->stderr_bytes};
    auto nl = out->stdout_bytes.rfind('\n');
    return {std::stoi(out->stdout_bytes.substr(nl + 1)), out->stdout_bytes.substr(0, nl)};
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

    /// Runs SQL as the site's root and returns the rows, one per line.
    std::string root_query(const std::string& sql) {
        platform::SpawnOptions query;
        query.program = runtimes.db_client;
        db_client_args(config, query.args);
        query.args.insert(query.args.end(), {"--user=root", "--batch", "--skip-column-names", "--execute=" + sql});
        auto out = run_tool_output(query);
        if (!out || out->exit_code != 0) return "query failed";
        return out->stdout_bytes;
    }

    /// True when user (without a password) logs in over the loopback port or the socket.
    bool logs_in(const std::string& user, bool over_socket) {
        platform::SpawnOptions login;
        login.program = runtimes.db_client;
        login.args = {"--no-defaults", fmt::format("--user={}", user), "--execute=SELECT 1"};
        if (over_socket) {
            login.args.push_back(fmt::format("--socket={}", db_socket_path(config).string()));
            login.args.push_back("--protocol=SOCKET");
        } else {
            login.args.push_back("--host=127.0.0.1");
            login.args.push_back(fmt::format("--port={}", config.db_port));
        }
        login.stderr_mode = platform::OutputMode::Null;
        auto out = run_tool_output(login);
        return out && out->exit_code == 0;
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

    // A new data folder keeps only the accounts we made: no anonymous login, no root at the
    // machine's name or ::1, no grants on the "test" databases.
    EXPECT_EQ(root_query("SELECT CONCAT(User, '@', Host) FROM mysql.user WHERE is_role = 'N' AND User <> 'mariadb.sys' ORDER BY 1"),
              "root@127.0.0.1\nroot@localhost\nwordpress@%\n");
    EXPECT_EQ(root_query("SELECT COUNT(*) FROM mysql.db WHERE Db LIKE 'test%'"), "0\n");
    for (const char* user : {"", "anyone", "root"}) {
        for (bool over_socket : {false, true}) {
            EXPECT_FALSE(logs_in(user, over_socket)) << "user '" << user << "'" << (over_socket ? " over the socket" : "");
        }
    }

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

TEST_F(ServicesRealSite, FastCgiAnswersOnlyTheSitesOwnUser) {
    // Every folder on the way is open, so only the site's run/ folder can keep others out.
    for (auto dir = config.site_dir; dir != data.path().parent_path(); dir = dir.parent_path()) {
        fs::create_directories(dir);
        vornek::testing::open_for_others(dir);
    }
    auto started = start_site_services(config, supervisor, runtimes);
    ASSERT_TRUE(started) << started.error().message();
    write_file(config.site_dir / "app" / "secret.php", "<?php echo 'ran ', 'the script';\n");
    auto socket = php_socket_path(config);
    EXPECT_EQ(socket, config.site_dir / "run" / "php.sock");
    struct stat st {};
    ASSERT_EQ(::stat((config.site_dir / "run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The site serves through nginx, and the site's own user reaches php-cgi directly (so the
    // client below is a working one); the php port is no longer a FastCGI door.
    auto res = get("/secret.php");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "ran the script");
    auto request = fastcgi_request((config.site_dir / "app" / "secret.php").string());
    EXPECT_NE(fastcgi_exchange(socket, request).find("ran the script"), std::string::npos);
    EXPECT_FALSE(port_answers(config.php_port));

    // Another local user gets nothing: the socket's folder does not let them in.
    if (::geteuid() == 0) {
        EXPECT_EQ(fastcgi_exchange(socket, request, 65534), "connect: Permission denied");
    }
    expect_everything_stopped(site_pids());
}

TEST_F(ServicesRealSite, ForeignListenerOnAnyPortRefusesTheStartAndStartsNothing) {
    struct Case {
        const char* what;
        bool php_cgi;
        std::function<std::uint16_t(const SiteServiceConfig&)> port;
    };
    const std::vector<Case> cases = {
        {"database port", true, [](const auto& c) { return c.db_port; }},
        {"web server port", true, [](const auto& c) { return c.http_port; }},
        {"built-in PHP server port", false, [](const auto& c) { return c.php_port; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        config.has_php_cgi = c.php_cgi;
        if (c.php_cgi) {
            runtimes.php_cgi = seeded.php_dir / "php-cgi";
        } else {
            runtimes.php_cgi.reset();
        }
        auto port = c.port(config);
        auto listener = foreign_listener(port);
        auto started = start_site_services(config, supervisor, runtimes);
        ASSERT_FALSE(started);
        EXPECT_NE(started.error().message().find(fmt::format("port 127.0.0.1:{} is already in use", port)),
                  std::string::npos)
            << started.error().message();
        EXPECT_TRUE(supervisor.job_names().empty());
        EXPECT_EQ(processes_mentioning(config.site_dir.string()), std::vector<std::string>{});
    }
    // Once the port is free again the site starts.
    auto started = start_site_services(config, supervisor, runtimes);
    ASSERT_TRUE(started) << started.error().message();
    expect_everything_stopped(site_pids());
}

TEST_F(ServicesRealSite, OverlappingStartsAndStopsOfOneSiteTakeTurns) {
    // Two threads start (a restart when it runs), stop and start again one site, 50 operations
    // in all; every one must succeed and the site must end in one whole state.
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    auto worker = [&](int offset) {
        for (int i = 0; i < 25; ++i) {
            if ((i + offset) % 3 == 2) {
                stop_site_services(config, supervisor);
                continue;
            }
            if (auto r = start_site_services(config, supervisor, runtimes); !r) {
                std::lock_guard lock(failures_mutex);
                failures.push_back(r.error().message());
            }
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    EXPECT_EQ(failures, std::vector<std::string>{});

    std::set<std::string> jobs;
    for (auto& n : supervisor.job_names()) jobs.insert(n);
    if (jobs.empty()) {
        EXPECT_EQ(processes_mentioning(config.site_dir.string()), std::vector<std::string>{});
    } else {
        EXPECT_EQ(jobs, (std::set<std::string>{"site:shop/mariadb", "site:shop/php-cgi", "site:shop/nginx"}));
        for (const auto& [job, stem] : {std::pair{"site:shop/mariadb", "mariadb"}, std::pair{"site:shop/php-cgi", "php"},
                                        std::pair{"site:shop/nginx", "nginx"}}) {
            auto record = platform::parse_pid_file(read_file(pid_file_path(config.site_dir, stem)));
            ASSERT_TRUE(record) << stem;
            EXPECT_EQ(record->pid, supervisor.pid_of(job)) << stem;
            EXPECT_TRUE(platform::process_exists(record->pid)) << stem;
        }
        write_db_page();
        auto res = get("/db.php");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, "db=wp`shop_db user=wordpress@% sapi=cgi-fcgi");
    }
    // Every file is whole, and no temporary is left beside one.
    platform::SpawnOptions t;
    t.program = runtimes.nginx;
    t.args = {"-t", "-p", config.site_dir.string(), "-c", (config.site_dir / "conf/nginx/site.conf").string(), "-e",
              (config.site_dir / "logs/nginx-error.log").string()};
    auto out = platform::run(t, std::chrono::seconds(20));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->status.success()) << out->stderr_bytes;
    for (const auto& entry : fs::recursive_directory_iterator(config.site_dir / "conf")) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
    expect_everything_stopped(site_pids());
}

TEST_F(ServicesRealSite, ConcurrentConfigurationWritesNeverTearAFile) {
    std::atomic<int> failed{0};
    auto writer = [&](bool https) {
        auto mine = config;
        mine.https = https;
        for (int i = 0; i < 100; ++i) {
            if (!write_site_configs(mine, runtimes)) ++failed;
        }
    };
    std::thread a(writer, false), b(writer, true);
    a.join();
    b.join();
    EXPECT_EQ(failed.load(), 0);
    auto text = read_file(config.site_dir / "conf/nginx/site.conf");
    auto http = config, https = config;
    https.https = true;
    EXPECT_TRUE(text == render_site_nginx_conf(http) || text == render_site_nginx_conf(https)) << text;
    for (const auto& entry : fs::recursive_directory_iterator(config.site_dir / "conf")) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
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

    // The router sends every file other than a script itself, from the path it checked: its type
    // by extension (PHP adds the charset to text types), its length, and no body for HEAD. A
    // folder's redirect keeps the query and writes the address encoded again.
    const fs::path app = config.site_dir / "app";
    write_file(app / "style.css", "body{}");
    write_file(app / "Logo.PNG", std::string("\x89PNG\0\x01", 7));
    write_file(app / "notes.unknown", "plain bytes");
    write_file(app / "my file.txt", "spaced");
    write_file(app / "my admin" / "index.php", "<?php echo 'spaced admin';\n");
    struct Static {
        const char* method;
        const char* path;
        int status;
        std::string type;    // Content-Type, or for a redirect its Location
        std::string length;  // when given, the body is exactly the one below
        std::string body;    // else the body's start
    };
    const std::vector<Static> statics = {
        {"GET", "/style.css", 200, "text/css;charset=UTF-8", "6", "body{}"},
        {"HEAD", "/style.css", 200, "text/css;charset=UTF-8", "6", ""},
        {"GET", "/Logo.PNG", 200, "image/png", "7", std::string("\x89PNG\0\x01", 7)},
        {"GET", "/notes.unknown", 200, "application/octet-stream", "11", "plain bytes"},
        {"GET", "/my%20file.txt", 200, "text/plain;charset=UTF-8", "6", "spaced"},
        {"GET", "/style.css/", 200, "", "", "front on"},  // a file is no folder
        {"GET", "/wp-admin?a=1&b=2", 301, "/wp-admin/?a=1&b=2", "", ""},
        {"GET", "/my%20admin/", 200, "", "", "spaced admin"},
    };
    httplib::Client client("127.0.0.1", config.http_port);
    client.set_read_timeout(20, 0);
    for (const auto& c : statics) {
        SCOPED_TRACE(fmt::format("{} {}", c.method, c.path));
        auto answer = std::string(c.method) == "HEAD" ? client.Head(c.path) : client.Get(c.path);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        if (!c.type.empty()) {
            EXPECT_EQ(answer->get_header_value(c.status == 301 ? "Location" : "Content-Type"), c.type);
        }
        if (c.length.empty()) {
            EXPECT_TRUE(answer->body.starts_with(c.body)) << answer->body;
        } else {
            EXPECT_EQ(answer->get_header_value("Content-Length"), c.length);
            EXPECT_EQ(answer->body, c.body);
        }
    }
    // httplib decodes a Location it reads, so the header is read as sent.
    auto spaced = curl_as(std::nullopt, {"-D", "-", fmt::format("http://127.0.0.1:{}/my%20admin", config.http_port)});
    EXPECT_NE(spaced.body.find("Location: /my%20admin/\r\n"), std::string::npos) << spaced.body;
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
        // Apache has written every line by the time it has stopped; each shows its request in the
        // common format, which Apache knows only once the file has defined it.
        const std::regex line(fmt::format(R"((^|\n)127\.0\.0\.1 - - \[[^\]\n]+\] "GET /some/pretty/permalink HTTP/1\.1" 200 {}\n)",
                                          res->body.size()));
        const std::string log = read_file(config.site_dir / "logs/apache-access.log");
        EXPECT_TRUE(std::regex_search(log, line)) << log;
        fs::remove(config.site_dir / "logs/apache-access.log");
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

TEST_F(ServicesRealSite, EachWayInIsRefusedWhileTheSiteServes) {
    vornek::testing::open_for_others(data.path());  // Apache's workers serve the assets
    auto seeded_apache = vornek::testing::seed_debian_apache(data / "runtimes");
    runtimes.apache = vornek::runtime::ApacheLayout{seeded_apache.exe, seeded_apache.modules_dir, seeded_apache.mime_types,
                                                     seeded_apache.root, ""};
    const fs::path app = config.site_dir / "app";
    write_file(app / "index.php", "<?php echo 'front ', $_SERVER['REQUEST_URI'];\n");
    write_file(app / "wp-admin" / "index.php", "<?php echo 'admin';\n");
    write_file(app / "sub" / "page.php", "<?php echo 'sub page';\n");
    write_file(app / "style.css", "body{}");
    // A page that asks its own site for another page, as WordPress's loopback checks do; it gives
    // up after a second.
    write_file(app / "loop.php",
               fmt::format("<?php\n"
                           "$ctx = stream_context_create(array('http' => array('timeout' => 1, 'header' => \"Host: {}\\r\\n\")));\n"
                           "$got = @file_get_contents('http://127.0.0.1:{}/sub/page.php', false, $ctx);\n"
                           "echo $got === false ? 'timed out' : 'loop ' . $got;\n",
                           config.domain, config.http_port));
    // A script elsewhere on the machine, a file of the site's own beside its app folder, and the
    // database browser's engine beside its secrets.
    write_file(data / "outside" / "x.php", "<?php echo 'outside ran';\n");
    write_file(config.site_dir / "outside.css", "outside ran{}");
    write_file(config.site_dir / "adminer" / "adminer-engine.php", "<?php echo 'engine ran';\n");
    // A plugin the owner works on elsewhere and links into the site, as plugin developers do.
    // Beside it, outside the linked folder, lie files that no address may reach: through the
    // link, "lnk/.." is the folder around the plugin.
    write_file(data / "dev" / "plugin" / "style.css", "plugin-css{}");
    write_file(data / "dev" / "plugin" / "hello.php", "<?php echo 'plugin php';\n");
    write_file(data / "dev" / "sibling.php", "<?php echo 'sibling ran';\n");
    write_file(data / "dev" / "sibling.css", "sibling ran{}");
    fs::create_directories(app / "wp-content" / "plugins");
    fs::create_directory_symlink(data / "dev" / "plugin", app / "wp-content" / "plugins" / "lnk");
    std::string plain_up, encoded_up;
    for (int i = 0; i < 12; ++i) {
        plain_up += "/..";
        encoded_up += "/%2e%2e";
    }
    const std::string outside = (data / "outside" / "x.php").string();

    vornek::router::Router proxy(runtimes.nginx, data / "proxy", vornek::testing::free_site_port(),
                                 vornek::testing::free_site_port());
    vornek::router::Route route;
    route.server_name = config.domain;
    route.upstream_port = route.http_port = config.http_port;
    auto applied = vornek::router::router_apply(proxy, {route});
    ASSERT_TRUE(applied) << applied.error().message();

    enum class Door { Proxy, Site, Php, PhpWithKey, PhpWrongKey };
    enum class Expect {
        Exactly,
        // The address names nothing in the folder, so the front page answers; but nginx hands a
        // name ending in ".php" straight to php-cgi, which answers its own 404.
        FrontPage,
        // A climb above the folder or a NUL byte: each web server refuses it in its own way.
        Refused,
    };
    struct Way {
        std::string what;
        Door door;
        std::string path;
        std::string host;  // for the site's own port; empty: 127.0.0.1 with the port
        int status;
        std::string body;  // the answer's start
        Expect expect = Expect::Exactly;
    };
    std::vector<Way> ways = {
        // The site serves through the front proxy: pages, the admin, assets, a script in a folder,
        // pretty addresses, and a page that calls back into its own site.
        {"front page", Door::Proxy, "/", "", 200, "front /"},
        {"admin folder", Door::Proxy, "/wp-admin/", "", 200, "admin"},
        {"asset", Door::Proxy, "/style.css", "", 200, "body{}"},
        {"script in a folder", Door::Proxy, "/sub/page.php", "", 200, "sub page"},
        {"pretty permalink", Door::Proxy, "/2024/05/hello/", "", 200, "front /2024/05/hello/"},
        {"loopback request", Door::Proxy, "/loop.php", "", 200, "loop sub page"},
        // The linked plugin serves like any other: its stylesheet, and its script runs.
        {"linked plugin's stylesheet", Door::Proxy, "/wp-content/plugins/lnk/style.css", "", 200, "plugin-css{}"},
        {"linked plugin's script", Door::Proxy, "/wp-content/plugins/lnk/hello.php", "", 200, "plugin php"},
        {"linked plugin's stylesheet after //", Door::Site, "//wp-content/plugins/lnk/style.css", "", 200, "plugin-css{}"},
        {"linked plugin's stylesheet after ./ and ../", Door::Site, "/wp-content/./plugins/lnk/x/../style.css", "", 200,
         "plugin-css{}"},
        // The router itself runs no second time with the key spent.
        {"the router by its name", Door::Proxy, "/router.php", "", 403, "Forbidden"},
        // The engine is not in the served folder: its name is just another address.
        {"engine through the front proxy", Door::Proxy, "/adminer-engine.php", "", 200, "front /adminer-engine.php",
         Expect::FrontPage},
        {"engine on the site port", Door::Site, "/adminer-engine.php", config.domain, 200, "front /adminer-engine.php",
         Expect::FrontPage},
        {"engine by traversal on the site port", Door::Site, "/../adminer/adminer-engine.php", config.domain, 400, ""},
        // The site's own port answers its own names only.
        {"site port, its domain", Door::Site, "/sub/page.php", config.domain, 200, "sub page"},
        {"site port, a subdomain", Door::Site, "/sub/page.php", "www." + config.domain, 200, "sub page"},
        {"site port, localhost", Door::Site, "/sub/page.php", fmt::format("localhost:{}", config.http_port), 200, "sub page"},
        {"site port, 127.0.0.1", Door::Site, "/sub/page.php", "", 200, "sub page"},
        {"site port, a foreign name", Door::Site, "/sub/page.php", fmt::format("evil.example:{}", config.http_port), 421, ""},
        {"site port, the domain inside a foreign name", Door::Site, "/", config.domain + ".evil.example", 421, ""},
        {"site port, a name ending like the domain", Door::Site, "/", "evil" + config.domain, 421, ""},
        {"site port, traversal", Door::Site, plain_up + outside, config.domain, 400, ""},
        {"site port, encoded traversal", Door::Site, encoded_up + outside, config.domain, 400, ""},
        // PHP's own port answers nobody but the site's web server.
        {"php port without the key", Door::Php, "/sub/page.php", "", 403, "Forbidden"},
        {"php port with a wrong key", Door::PhpWrongKey, "/sub/page.php", "", 403, "Forbidden"},
        {"php port traversal without the key", Door::Php, plain_up + outside, "", 403, "Forbidden"},
        {"php port encoded traversal without the key", Door::Php, encoded_up + outside, "", 403, "Forbidden"},
        // Even with the key, nothing outside the document folder runs.
        {"php port with the key", Door::PhpWithKey, "/sub/page.php", "", 200, "sub page"},
        {"php port, linked plugin's stylesheet after //", Door::PhpWithKey, "//wp-content/plugins/lnk/style.css", "", 200,
         "plugin-css{}"},
        {"php port traversal with the key", Door::PhpWithKey, plain_up + outside, "", 400, "Bad Request"},
        {"php port encoded traversal with the key", Door::PhpWithKey, encoded_up + outside, "", 400, "Bad Request"},
        {"php port engine by traversal with the key", Door::PhpWithKey, "/../adminer/adminer-engine.php", "", 400,
         "Bad Request"},
    };
    // Every way of writing a climb out of the folder, or out of the linked plugin into the
    // folder around it, is tried on the site's port and, past the web server, on PHP's port. A
    // path is read as written: ".." takes back the segment before it, whatever that is a link
    // to, so a climb out of the link lands on a name in the folder that does not exist.
    struct Climb {
        std::string what;
        std::string path;
        bool refused;  // it climbs above the folder or holds a NUL byte
    };
    const std::vector<Climb> climbs = {
        {"../ out of the link", "/wp-content/plugins/lnk/../sibling.php", false},
        {"../ out of the link to a file", "/wp-content/plugins/lnk/../sibling.css", false},
        {"../ through the link to the site's folder", "/wp-content/plugins/lnk/../../sites/shop/outside.css", false},
        {"../ out of the folder", "/../outside.css", true},
        {"%2e%2e/ out of the link", "/wp-content/plugins/lnk/%2e%2e/sibling.php", false},
        {"%2e%2e/ out of the folder", "/%2e%2e/outside.css", true},
        // Decoded once, this is a folder named "%2e%2e".
        {"%252e%252e/ out of the link", "/wp-content/plugins/lnk/%252e%252e/sibling.php", false},
        {"%252e%252e/ out of the folder", "/%252e%252e/outside.css", false},
        {"// then ../ out of the link", "//wp-content/plugins/lnk/../sibling.php", false},
        {"// then ../ above the folder", "//wp-content/plugins/lnk/../../../../outside.css", true},
        {"//lnk/../../ form", "//lnk/../../outside.css", true},
        // A backslash is a character of a file's name here, not a separator.
        {"backslashes out of the link", "/wp-content/plugins/lnk/..\\sibling.php", false},
        {"backslashes out of the folder", "/..\\outside.css", false},
        {"encoded backslashes out of the link", "/wp-content/plugins/lnk/%5c..%5csibling.php", false},
        {"NUL after a stylesheet", "/wp-content/plugins/lnk/style.css%00.php", true},
        {"NUL after a climb", "/wp-content/plugins/lnk/../sibling.php%00", true},
        {"NUL in a climb out of the folder", "/..%00/outside.css", true},
    };
    for (const auto& climb : climbs) {
        if (climb.refused) {
            ways.push_back({"site port, " + climb.what, Door::Site, climb.path, "", 400, "", Expect::Refused});
            ways.push_back({"php port with the key, " + climb.what, Door::PhpWithKey, climb.path, "", 400, "Bad Request"});
        } else {
            ways.push_back({"site port, " + climb.what, Door::Site, climb.path, "", 200, "front ", Expect::FrontPage});
            ways.push_back(
                {"php port with the key, " + climb.what, Door::PhpWithKey, climb.path, "", 200, "front ", Expect::FrontPage});
        }
    }

    struct Serving {
        const char* web_server;
        bool php_cgi;
    };
    for (const auto& serving : {Serving{"nginx", false}, Serving{"nginx", true}, Serving{"apache", false},
                                Serving{"apache", true}}) {
        SCOPED_TRACE(fmt::format("{} with {}", serving.web_server, serving.php_cgi ? "php-cgi" : "the built-in server"));
        config.web_server = serving.web_server;
        config.has_php_cgi = serving.php_cgi;
        if (serving.php_cgi) {
            runtimes.php_cgi = seeded.php_dir / "php-cgi";
        } else {
            runtimes.php_cgi.reset();
        }
        auto started = start_site_services(config, supervisor, runtimes);
        ASSERT_TRUE(started) << started.error().message();
        const std::string key = read_file(php_door_key_path(config.site_dir)).substr(0, 64);
        std::vector<std::optional<uid_t>> users = {std::nullopt};
        if (::geteuid() == 0) users.push_back(65534);
        for (const auto& way : ways) {
            const bool php_port = way.door == Door::Php || way.door == Door::PhpWithKey || way.door == Door::PhpWrongKey;
            // php-cgi listens on a socket of the site's own: there is no PHP port to knock on.
            if (php_port && serving.php_cgi) continue;
            for (const auto& uid : users) {
                // Another user cannot read the key, so the rows with it are the owner's alone.
                if (uid && way.door == Door::PhpWithKey) continue;
                SCOPED_TRACE(way.what + (uid ? " as uid 65534" : " as the owner"));
                std::vector<std::string> request;
                switch (way.door) {
                    case Door::Proxy:
                        request = {"--resolve", fmt::format("{}:{}:127.0.0.1", config.domain, proxy.http_port()),
                                   fmt::format("http://{}:{}{}", config.domain, proxy.http_port(), way.path)};
                        break;
                    case Door::Site:
                        if (!way.host.empty()) request = {"-H", "Host: " + way.host};
                        request.push_back(fmt::format("http://127.0.0.1:{}{}", config.http_port, way.path));
                        break;
                    case Door::PhpWithKey:
                    case Door::PhpWrongKey:
                        request = {"-H", std::string(kPhpDoorHeader) + ": " +
                                             (way.door == Door::PhpWithKey ? key : std::string(64, 'a'))};
                        [[fallthrough]];
                    case Door::Php:
                        request.push_back(fmt::format("http://127.0.0.1:{}{}", config.php_port, way.path));
                        break;
                }
                auto answer = curl_as(uid, request);
                int status = way.status;
                std::string body = way.body;
                if (way.expect == Expect::FrontPage && serving.php_cgi && config.web_server == "nginx" &&
                    way.path.ends_with(".php")) {
                    status = 404;
                    body = "No input file specified.";
                }
                if (way.expect == Expect::Refused && config.web_server == "apache" &&
                    way.path.find("%00") != std::string::npos) {
                    status = 404;  // Apache refuses a NUL as a name that cannot exist
                }
                EXPECT_EQ(answer.status, status) << answer.body;
                EXPECT_TRUE(answer.body.starts_with(body)) << "[" << answer.body << "]";
                // Nothing from outside the folder, nor from around the linked plugin, ever shows.
                EXPECT_EQ(answer.body.find("ran"), std::string::npos) << answer.body;
            }
        }
        // An asset goes out with its type, or a browser would not apply a stylesheet.
        auto typed = curl_as(std::nullopt, {"-D", "-", "--resolve",
                                            fmt::format("{}:{}:127.0.0.1", config.domain, proxy.http_port()),
                                            fmt::format("http://{}:{}/wp-content/plugins/lnk/style.css",
                                                        config.domain, proxy.http_port())});
        EXPECT_NE(typed.body.find("Content-Type: text/css"), std::string::npos) << typed.body;
        // The key shows in no command line and in none of the site's logs.
        for (const auto& line : all_command_lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
        for (const auto& entry : fs::directory_iterator(config.site_dir / "logs")) {
            EXPECT_EQ(read_file(entry.path()).find(key), std::string::npos) << entry.path();
        }
        expect_everything_stopped(site_pids());
    }
    vornek::router::stop_front_proxy_at_close(proxy);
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
