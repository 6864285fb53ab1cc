#include "vornek/services/specs.hpp"

#include "vornek/services/configs.hpp"
#include "vornek/services/nginx_common.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

namespace vornek::services {

namespace fs = std::filesystem;
using supervisor::ServiceSpec;
using supervisor::SocketAddr;
using supervisor::readiness::Tcp;

namespace {

constexpr std::size_t kMaxSocketPathBytes = 100;

bool exists_following_links(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

/// Linux builds keep their programs in bin, and MariaDB's tarballs keep the scripts in scripts;
/// neither carries an extension, so the Windows form's third candidate would repeat the second.
std::vector<fs::path> candidates(const fs::path& db_dir, std::initializer_list<std::string_view> names) {
    std::vector<fs::path> out;
    for (auto name : names) {
        out.push_back(db_dir / "bin" / name);
        out.push_back(db_dir / "scripts" / name);
    }
    return out;
}

fs::path first_existing_path(const std::vector<fs::path>& list) {
    for (const auto& p : list) {
        if (exists_following_links(p)) return p;
    }
    return list.front();
}

Tcp tcp(std::uint16_t port, std::chrono::seconds timeout) {
    return Tcp{std::chrono::duration_cast<std::chrono::milliseconds>(timeout), SocketAddr{"127.0.0.1", port}};
}

std::string job(const SiteServiceConfig& config, std::string_view service) {
    return fmt::format("site:{}/{}", config.name, service);
}

std::string loopback(std::uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

std::string absolute_env_dir(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value != '/') return {};
    return value;
}

}  // namespace

std::string to_forward_slashes(const fs::path& path) {
    // A backslash is an ordinary file-name character here, so replacing it would name another
    // file; generated files refuse such folders instead (validate_site_config).
    return path.string();
}

fs::path pid_file_path(const fs::path& site_dir, std::string_view stem) {
    return site_dir / "run" / fmt::format("{}.pid", stem);
}

fs::path db_install_tool(const fs::path& db_dir, std::string_view engine) {
    if (is_mysql(engine)) return first_existing_path(candidates(db_dir, {"mysqld"}));
    return first_existing_path(candidates(db_dir, {"mariadb-install-db", "mysql_install_db"}));
}

SiteRuntimes locate_db_binaries(const fs::path& php_dir, const fs::path& db_dir, std::string_view engine,
                                const fs::path& nginx_dir) {
    SiteRuntimes r;
    r.db_server = first_existing_path(candidates(db_dir, {"mariadbd", "mysqld"}));
    r.db_install = db_install_tool(db_dir, engine);
    r.db_client = first_existing_path(candidates(db_dir, {"mariadb", "mysql"}));
    r.db_dump = first_existing_path(candidates(db_dir, {"mariadb-dump", "mysqldump"}));
    r.php_cli = php_dir / "php";
    r.nginx = nginx_dir / "nginx";
    return r;
}

fs::path db_socket_fallback_dir() {
    if (auto runtime = absolute_env_dir("XDG_RUNTIME_DIR"); !runtime.empty()) return fs::path(runtime) / "vornek";
    if (auto cache = absolute_env_dir("XDG_CACHE_HOME"); !cache.empty()) return fs::path(cache) / "vornek" / "run";
    if (auto home = absolute_env_dir("HOME"); !home.empty()) return fs::path(home) / ".cache" / "vornek" / "run";
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
        return fs::path(pw->pw_dir) / ".cache" / "vornek" / "run";
    }
    // Without any home the user still gets a folder of their own; it is created 0700 and checked.
    return fs::temp_directory_path() / fmt::format("vornek-run-{}", ::getuid());
}

fs::path db_socket_path(const SiteServiceConfig& config) {
    fs::path own = config.site_dir / "run" / "db.sock";
    if (own.string().size() <= kMaxSocketPathBytes) return own;
    return db_socket_fallback_dir() / fmt::format("vornek-{}-{}.sock", config.name, config.db_port);
}

fs::path php_socket_path(const SiteServiceConfig& config) {
    fs::path own = config.site_dir / "run" / "php.sock";
    if (own.string().size() <= kMaxSocketPathBytes) return own;
    return db_socket_fallback_dir() / fmt::format("vornek-{}-{}-php.sock", config.name, config.php_port);
}

void db_client_args(const SiteServiceConfig& config, std::vector<std::string>& args) {
    // The option file must come first: the client tools read it only there, so these go in
    // front of whatever the caller has already put in. --defaults-file (rather than an extra
    // file) keeps a user's ~/.my.cnf and the system's client settings from overriding the root
    // login or redirecting the connection.
    std::vector<std::string> connection;
    connection.push_back(fmt::format("--defaults-file={}", to_forward_slashes(db_root_option_file(config.site_dir))));
    if (is_mysql(config.db_engine)) {
        connection.push_back("--protocol=SOCKET");
        connection.push_back(fmt::format("--socket={}", to_forward_slashes(db_socket_path(config))));
    } else {
        connection.push_back("--host=127.0.0.1");
        connection.push_back(fmt::format("--port={}", config.db_port));
    }
    args.insert(args.begin(), connection.begin(), connection.end());
}

bool is_apache(std::string_view web_server) {
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (auto& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    };
    auto name = lower(web_server);
    return name == "apache" || name == "httpd";
}

bool needs_data_dir_init(const SiteServiceConfig& config) {
    std::error_code ec;
    auto st = fs::status(config.site_dir / "db" / "mysql", ec);
    return ec || !fs::exists(st);
}

std::vector<ServiceSpec> service_specs(const SiteServiceConfig& config, const SiteRuntimes& runtimes) {
    using namespace std::chrono_literals;
    const fs::path& site = config.site_dir;
    const fs::path conf = site / "conf";
    std::vector<ServiceSpec> specs;

    ServiceSpec db;
    db.name = job(config, "mariadb");
    db.program = runtimes.db_server;
    db.args = {fmt::format("--defaults-file={}", to_forward_slashes(conf / "mariadb/my.cnf")),
               fmt::format("--datadir={}", to_forward_slashes(site / "db"))};
    if (is_mysql(config.db_engine) && runtimes.db_server.has_parent_path() &&
        runtimes.db_server.parent_path().has_parent_path()) {
        db.args.push_back(fmt::format("--basedir={}", to_forward_slashes(runtimes.db_server.parent_path().parent_path())));
    }
    if (runtimes.db_lib_path) db.env.emplace_back("LD_LIBRARY_PATH", *runtimes.db_lib_path);
    db.working_dir = site;
    db.pid_file = pid_file_path(site, "mariadb");
    db.readiness = tcp(config.db_port, 30s);
    specs.push_back(std::move(db));

    ServiceSpec php;
    php.name = job(config, "php-cgi");
    if (runtimes.php_cgi) {
        php.program = *runtimes.php_cgi;
        // FastCGI lets its client name the script to run, so php-cgi listens only on a socket in
        // a folder of the site's user, never on a port any local user can reach.
        php.args = {"-c", to_forward_slashes(conf / "php"), "-b", to_forward_slashes(php_socket_path(config))};
    } else {
        php.program = runtimes.php_cli;
        php.args = {"-c", to_forward_slashes(conf / "php"), "-S", loopback(config.php_port), "-t",
                    to_forward_slashes(site / "app"), to_forward_slashes(site / "app" / "router.php")};
    }
    if (runtimes.php_lib_path) php.env.emplace_back("LD_LIBRARY_PATH", *runtimes.php_lib_path);
    // The leading empty entry keeps the build's own scan folder (where Linux packages enable their
    // extensions); the site's folder after it carries xdebug.ini.
    php.env.emplace_back("PHP_INI_SCAN_DIR", ":" + to_forward_slashes(php_scan_dir(site)));
    if (runtimes.php_cgi) {
        php.env.emplace_back("PHP_FCGI_CHILDREN", "4");
        php.env.emplace_back("PHP_FCGI_MAX_REQUESTS", "0");
    } else {
        // One built-in server answers one request at a time, so a page that asks its own site for
        // another (WordPress's loopback checks, WP-Cron, the editors' parallel REST calls) waits
        // for itself until it times out. The workers are the server's own children, in its
        // process group: the readiness rule and the stop stay as they are.
        php.env.emplace_back("PHP_CLI_SERVER_WORKERS", std::to_string(kPhpServerWorkers));
    }
    php.working_dir = site;
    php.pid_file = pid_file_path(site, "php");
    if (runtimes.php_cgi) {
        php.readiness = supervisor::readiness::UnixSocket{std::chrono::milliseconds(15s), php_socket_path(config)};
    } else {
        php.readiness = tcp(config.php_port, 15s);
    }
    specs.push_back(std::move(php));

    ServiceSpec web;
    if (is_apache(config.web_server) && runtimes.apache) {
        web.name = job(config, "apache");
        web.program = runtimes.apache->exe;
        web.args = {"-f", to_forward_slashes(conf / "apache/httpd.conf"), "-DFOREGROUND"};
        web.env.emplace_back("LD_LIBRARY_PATH", runtimes.apache->lib_path);
        web.pid_file = pid_file_path(site, "apache");
    } else {
        web.name = job(config, "nginx");
        web.program = runtimes.nginx;
        // -e moves nginx's start-up error log from its built-in /var path into the site.
        web.args = {"-p", to_forward_slashes(site), "-c", to_forward_slashes(conf / "nginx/site.conf")};
        for (auto& arg : nginx_error_log_args(site / "logs" / "nginx-error.log")) web.args.push_back(std::move(arg));
        web.pid_file = pid_file_path(site, "nginx");
    }
    web.working_dir = site;
    web.readiness = tcp(config.http_port, 15s);
    specs.push_back(std::move(web));

    if (runtimes.mailpit) {
        ServiceSpec mail;
        mail.name = job(config, "mailpit");
        mail.program = *runtimes.mailpit;
        mail.args = {"--smtp", loopback(config.smtp_port), "--listen", loopback(config.mailpit_ui_port), "--database",
                     to_forward_slashes(site / "mailpit.db"), "--disable-version-check"};
        mail.working_dir = site;
        mail.pid_file = pid_file_path(site, "mailpit");
        mail.readiness = tcp(config.mailpit_ui_port, 15s);
        specs.push_back(std::move(mail));
    }
    return specs;
}

}  // namespace vornek::services
