#include "vornek/services/site_services.hpp"

#include "vornek/core/files.hpp"
#include "vornek/core/log.hpp"
#include "vornek/services/configs.hpp"
#include "vornek/services/specs.hpp"
#include "site_lock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vornek::services {

namespace fs = std::filesystem;
namespace platform = supervisor::platform;

namespace {

constexpr const char* kTarget = "vornek_services";
constexpr auto kToolTimeout = std::chrono::minutes(5);

std::string trim(std::string_view s) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

std::string both_outputs(const platform::RunOutput& out) {
    return trim(platform::decode_utf8_lossy(out.stdout_bytes)) + trim(platform::decode_utf8_lossy(out.stderr_bytes));
}

platform::SpawnOptions tool(const fs::path& program, const SiteRuntimes& runtimes) {
    platform::SpawnOptions opts;
    opts.program = program;
    if (runtimes.db_lib_path) opts.env.emplace_back("LD_LIBRARY_PATH", *runtimes.db_lib_path);
    // The tools never get the desktop program's own standard input: SQL goes in as bytes.
    opts.stdin_mode = platform::StdinMode::Null;
    opts.stdout_mode = platform::OutputMode::Pipe;
    opts.stderr_mode = platform::OutputMode::Pipe;
    return opts;
}

std::expected<void, ServiceError> init_data_dir(const SiteServiceConfig& config, const SiteRuntimes& runtimes) {
    const fs::path db = config.site_dir / "db";
    std::error_code ec;
    // A folder without db/mysql is what an earlier, failed initialisation left; start afresh.
    fs::remove_all(db, ec);
    if (ec) return std::unexpected(ServiceError::from_io(ec, db.string()));
    fs::create_directories(db, ec);
    if (ec) return std::unexpected(ServiceError::from_io(ec, db.string()));

    auto opts = tool(runtimes.db_install, runtimes);
    opts.args.push_back(fmt::format("--defaults-file={}", to_forward_slashes(config.site_dir / "conf/mariadb/my.cnf")));
    fs::path basedir;
    if (runtimes.db_server.parent_path().has_parent_path()) basedir = runtimes.db_server.parent_path().parent_path();
    if (!basedir.empty()) opts.args.push_back(fmt::format("--basedir={}", to_forward_slashes(basedir)));
    if (is_mysql(config.db_engine)) {
        opts.args.push_back("--initialize-insecure");
    } else {
        // The Linux script finds the server and its share folder through --basedir, and gives
        // root an ordinary password login that start_site_services then closes with a password.
        opts.args.push_back(fmt::format("--datadir={}", to_forward_slashes(db)));
        opts.args.push_back("--auth-root-authentication-method=normal");
    }
    auto out = platform::run(opts, kToolTimeout);
    if (!out) return std::unexpected(ServiceError::other(fmt::format("database init: {}", out.error().message())));
    if (!out->status.success()) {
        return std::unexpected(ServiceError::other(
            fmt::format("initialising the {} data directory failed: {}", config.db_engine, both_outputs(*out))));
    }
    // A new folder's root has no password. An option file kept from the folder this one
    // replaces becomes the pending one, so the next step gives root that password again
    // instead of every later login failing.
    const fs::path option_file = db_root_option_file(config.site_dir);
    fs::path pending = option_file;
    pending += ".new";
    if (::rename(option_file.c_str(), pending.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(
            ServiceError::from_io(std::error_code(errno, std::generic_category()), option_file.string()));
    }
    return {};
}

std::string random_password() {
    std::array<unsigned char, 24> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // getrandom cannot fail on a kernel that has it once the pool is ready; a machine
            // without it still must not get a guessable password, so refuse loudly.
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

std::string option_file_text(std::string_view password) {
    return fmt::format("[client]\nuser=root\npassword=\"{}\"\n", password);
}

std::optional<std::string> read_option_password(const fs::path& file) {
    auto text = core::read_small_file(file, 64 * 1024, core::FinalLink::Follow);
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view kKey = "password=\"";
        if (line.starts_with(kKey) && line.size() > kKey.size() && line.back() == '"') {
            return line.substr(kKey.size(), line.size() - kKey.size() - 1);
        }
    }
    return std::nullopt;
}

std::expected<void, ServiceError> write_private_file(const fs::path& path, std::string_view text) {
    if (auto ec = core::replace_file(path, text, 0600)) {
        return std::unexpected(ServiceError::from_io(ec, path.string()));
    }
    return {};
}

/// The connection arguments without any option file, for the one login root makes before it has
/// a password.
void bare_connection_args(const SiteServiceConfig& config, std::vector<std::string>& args) {
    args.push_back("--no-defaults");
    if (is_mysql(config.db_engine)) {
        args.push_back("--protocol=SOCKET");
        args.push_back(fmt::format("--socket={}", to_forward_slashes(db_socket_path(config))));
    } else {
        args.push_back("--host=127.0.0.1");
        args.push_back(fmt::format("--port={}", config.db_port));
    }
    args.push_back("--user=root");
}

/// The statements that close what a new MariaDB data folder leaves open to every local user: the
/// anonymous accounts, every root account but the two our tools log in with (the socket's
/// localhost and the loopback address, both given the generated password), and the grants on
/// the "test" databases. They can run again without harm.
std::string close_open_accounts_sql() {
    return "SET @vornek_drop = (SELECT GROUP_CONCAT(CONCAT(QUOTE(User), '@', QUOTE(Host))) FROM mysql.user "
           "WHERE User = '' OR (User = 'root' AND Host NOT IN ('localhost', '127.0.0.1')));"
           "SET @vornek_drop = IF(@vornek_drop IS NULL, 'DO 0', CONCAT('DROP USER ', @vornek_drop));"
           "PREPARE vornek_drop FROM @vornek_drop;EXECUTE vornek_drop;DEALLOCATE PREPARE vornek_drop;"
           "DELETE FROM mysql.db WHERE Db = 'test' OR Db = 'test\\_%';"
           "FLUSH PRIVILEGES;";
}

std::string set_root_password_sql(const SiteServiceConfig& config, std::string_view password) {
    std::string pw = sql_string(password);
    if (is_mysql(config.db_engine)) return fmt::format("ALTER USER 'root'@'localhost' IDENTIFIED BY {};", pw);
    // A fresh MariaDB folder has root at these hosts (and at the machine's name), all without a
    // password; every one of them gets the generated one.
    std::vector<std::string> hosts = {"localhost", "127.0.0.1", "::1"};
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) == 0) {
        std::string host(name.data());
        if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
    }
    std::string sql = "ALTER USER IF EXISTS ";
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (i > 0) sql += ", ";
        sql += fmt::format("'root'@{} IDENTIFIED BY {}", sql_string(hosts[i]), pw);
    }
    sql += ";";
    sql += close_open_accounts_sql();
    return sql;
}

/// Makes sure the database root account has the password kept in the site's root option file.
/// A new data folder (or one from before root had a password) has none: a password is generated,
/// kept in a pending file, set through a password-less login and only then made the option file,
/// so an interruption at any point is finished by the next start.
std::expected<void, ServiceError> ensure_root_password(const SiteServiceConfig& config, const SiteRuntimes& runtimes) {
    const fs::path option_file = db_root_option_file(config.site_dir);
    std::error_code ec;
    if (fs::exists(option_file, ec)) return {};
    fs::path pending = option_file;
    pending += ".new";
    auto password = read_option_password(pending);
    if (!password) {
        password = random_password();
        if (auto r = write_private_file(pending, option_file_text(*password)); !r) return r;
    }

    auto set = tool(runtimes.db_client, runtimes);
    bare_connection_args(config, set.args);
    set.stdin_mode = platform::StdinMode::Bytes;
    set.stdin_bytes = set_root_password_sql(config, *password);
    auto out = platform::run(set, kToolTimeout);
    if (!out) {
        return std::unexpected(ServiceError::other(fmt::format("database provisioning failed: {}", out.error().message())));
    }
    if (!out->status.success()) {
        // An earlier start may have set the password and stopped before keeping the file.
        auto check = tool(runtimes.db_client, runtimes);
        check.args.push_back(fmt::format("--defaults-file={}", to_forward_slashes(pending)));
        std::vector<std::string> rest;
        bare_connection_args(config, rest);
        check.args.insert(check.args.end(), rest.begin() + 1, rest.end());
        check.stdin_mode = platform::StdinMode::Bytes;
        // The accounts may have stayed open too; closing them again costs nothing.
        check.stdin_bytes = is_mysql(config.db_engine) ? "SELECT 1;" : close_open_accounts_sql();
        auto again = platform::run(check, kToolTimeout);
        if (!again || !again->status.success()) {
            return std::unexpected(ServiceError::other(
                fmt::format("database provisioning failed: could not give the database root account its password: {}",
                            both_outputs(*out))));
        }
    }
    if (::rename(pending.c_str(), option_file.c_str()) != 0) {
        return std::unexpected(
            ServiceError::from_io(std::error_code(errno, std::generic_category()), option_file.string()));
    }
    return {};
}

}  // namespace

std::optional<std::string> root_password_of(std::string_view text) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        constexpr std::string_view kKey = "password=\"";
        if (!line.starts_with(kKey) || line.size() < kKey.size() + 2 || line.back() != '"') continue;
        const std::string_view value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
        const bool plain = value.size() <= 128 && std::all_of(value.begin(), value.end(), [](char c) {
                               return c > 0x20 && c < 0x7f && c != '"' && c != '\\';
                           });
        if (!plain) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

std::expected<void, ServiceError> write_db_root_option_file(const fs::path& site_dir, std::string_view password) {
    const fs::path file = db_root_option_file(site_dir);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(ServiceError::from_io(ec, file.parent_path().string()));
    return write_private_file(file, option_file_text(password));
}

std::string sql_identifier(std::string_view name) {
    std::string out = "`";
    for (char c : name) {
        if (c == '`') out += '`';
        out += c;
    }
    out += '`';
    return out;
}

std::string sql_string(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

std::string provisioning_sql(const SiteServiceConfig& config) {
    std::string clause;
    if (!is_mysql(config.db_engine)) {
        clause = fmt::format(" IDENTIFIED BY {}", sql_string(config.db_password));
    } else {
        // MySQL 9.0 removed mysql_native_password; its default plugin is the only one left.
        auto dot = config.db_version.find('.');
        auto major_text = std::string_view(config.db_version).substr(0, dot);
        if (!major_text.empty() && major_text.front() == '+') major_text.remove_prefix(1);
        unsigned major = 0;
        for (char c : major_text) {
            if (c < '0' || c > '9') {
                major = 0;
                break;
            }
            major = major * 10 + static_cast<unsigned>(c - '0');
            if (major > 1000) break;
        }
        if (major >= 9) {
            clause = fmt::format(" IDENTIFIED BY {}", sql_string(config.db_password));
        } else {
            clause = fmt::format(" IDENTIFIED WITH mysql_native_password BY {}", sql_string(config.db_password));
        }
    }
    const std::string db = sql_identifier(config.db_name);
    // In a GRANT the database name is a pattern: "_" and "%" would grant other databases too
    // (a name of "%" every one, the system's own included), so they and the escape itself are
    // escaped there.
    std::string pattern;
    for (char c : config.db_name) {
        if (c == '_' || c == '%' || c == '\\') pattern += '\\';
        pattern += c;
    }
    const std::string user = sql_string(config.db_user);
    return fmt::format(
        "CREATE DATABASE IF NOT EXISTS {} CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;"
        "CREATE USER IF NOT EXISTS {}@'%'{};"
        "GRANT ALL PRIVILEGES ON {}.* TO {}@'%';"
        "FLUSH PRIVILEGES;",
        db, user, clause, sql_identifier(pattern), user);
}

std::expected<void, ServiceError> start_site_services(const SiteServiceConfig& config, supervisor::Supervisor& supervisor,
                                                      const SiteRuntimes& runtimes) {
    // Overlapping operations on one site take turns: otherwise one start's reaper ends the
    // database another start has just made ready, or removes its data folder mid-initialisation.
    if (auto r = validate_site_config(config); !r) return r;
    {
        std::error_code ec;
        fs::create_directories(config.site_dir, ec);
        if (ec) return std::unexpected(ServiceError::from_io(ec, config.site_dir.string()));
        if (::mkdir((config.site_dir / "run").c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(ServiceError::from_io(std::error_code(errno, std::generic_category()),
                                                         (config.site_dir / "run").string()));
        }
    }
    SiteLock lock(config.site_dir);
    // A start of a running site is a restart: what runs (or what an earlier run left) stops
    // first, each service with its own grace, before the data folder or a port is looked at.
    supervisor::stop_site_services(supervisor, config.name, config.site_dir);
    if (auto r = write_site_configs(config, runtimes); !r) return r;

    if (needs_data_dir_init(config)) {
        if (auto r = init_data_dir(config, runtimes); !r) return r;
    }

    // A port another program holds would make its service look ready while ours failed; such a
    // start is refused before anything runs.
    auto specs = service_specs(config, runtimes);
    for (const auto& spec : specs) {
        if (auto free = supervisor::check_port_free(spec); !free) {
            return std::unexpected(ServiceError::other(free.error().message()));
        }
    }

    // The database comes first, and root gets its password as soon as it answers: the services
    // after it may fail and leave it running, and it must never run with an open root login.
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (auto r = supervisor.start(std::move(specs[i])); !r) {
            return std::unexpected(ServiceError::other(r.error().message()));
        }
        if (i == 0) {
            if (auto r = ensure_root_password(config, runtimes); !r) return r;
        }
    }

    // The statements carry the site's password, so they go in on standard input, never on the
    // command line where every local user can read them.
    auto opts = tool(runtimes.db_client, runtimes);
    db_client_args(config, opts.args);
    opts.args.push_back("--user=root");
    opts.stdin_mode = platform::StdinMode::Bytes;
    opts.stdin_bytes = provisioning_sql(config);
    auto out = platform::run(opts, kToolTimeout);
    if (!out) {
        return std::unexpected(ServiceError::other(fmt::format("database provisioning failed: {}", out.error().message())));
    }
    if (!out->status.success()) {
        return std::unexpected(ServiceError::other(fmt::format("database provisioning failed: {}", both_outputs(*out))));
    }
    log::debug(kTarget, "site services started", {log::field("site", config.name)});
    return {};
}

void stop_site_services(const SiteServiceConfig& config, supervisor::Supervisor& supervisor) {
    SiteLock lock(config.site_dir);
    supervisor::stop_site_services(supervisor, config.name, config.site_dir);
}

std::expected<ToolOutput, ServiceError> run_tool_output(const platform::SpawnOptions& command,
                                                        std::chrono::milliseconds timeout) {
    auto out = platform::run(command, timeout);
    if (!out) {
        if (out.error().kind == supervisor::SupervisorError::Kind::Io) {
            return std::unexpected(ServiceError::from_io(out.error().io, command.program.string()));
        }
        return std::unexpected(ServiceError::other(out.error().message()));
    }
    return ToolOutput{static_cast<std::uint32_t>(out->status.as_code()), std::move(out->stdout_bytes)};
}

}  // namespace vornek::services
