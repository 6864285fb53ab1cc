#include "vornek/app/ops/runtimes.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "vornek/app/state/app_state.hpp"
#include "vornek/app/state/progress.hpp"
#include "vornek/core/log.hpp"
#include "vornek/core/text.hpp"
#include "vornek/runtime/install.hpp"
#include "vornek/runtime/manifests.hpp"
#include "vornek/runtime/version_lists.hpp"
#include "vornek/services/specs.hpp"
#include "vornek/supervisor/platform.hpp"

namespace vornek::app::ops {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "vornek_app::ops";

// The engine runs on the host's platform; the other platforms' rules live in the catalogue.
runtime::Platform platform() {
    return runtime::host_platform();
}

using core::trim_ascii_space;

// A folder for a version text; a text that is not one plain name gets a path that cannot
// exist, so the launcher later fails on the missing program instead of this code guessing.
fs::path versioned_dir(const std::expected<fs::path, core::ConfigError>& dir,
                       const fs::path& fallback_root, std::string_view version) {
    if (dir) return *dir;
    return fallback_root / fmt::format("invalid-version-{}", version.size());
}

std::uint32_t leading_number(std::string_view text) {
    std::uint32_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

}  // namespace

std::string site_db_login(const AppState& state) {
    return state.config.db_login.empty() ? core::GlobalConfig{}.db_login : state.config.db_login;
}

services::SiteServiceConfig site_service_config(const AppState& state, const store::Site& site) {
    services::SiteServiceConfig c;
    c.name = site.name;
    c.domain = site.domain;
    c.site_dir = versioned_dir(state.paths.site_dir(site.name), state.paths.sites_dir(), site.name);
    c.php_version = site.php_version;
    c.db_engine = site.db_engine;
    c.db_version = site.db_version;
    c.db_name = site.db_name;
    const std::string login = site_db_login(state);
    c.db_user = login;
    c.db_password = login;
    c.web_server = site.web_server;
    const auto php =
        runtime::php_layout(versioned_dir(state.paths.php_dir(site.php_version),
                                          state.paths.runtimes_dir(), site.php_version),
                            site.php_version, platform());
    c.php_ext_dir = php.ext_dir;
    c.has_php_cgi = php.cgi.has_value();
    services::set_ports_from_http(c, site.http_port);
    c.https = site.https;
    c.xdebug_enabled = site.xdebug_enabled;
    return c;
}

services::SiteRuntimes resolve_site_runtimes(const AppState& state, const store::Site& site) {
    const auto& paths = state.paths;
    const fs::path php_dir =
        versioned_dir(paths.php_dir(site.php_version), paths.runtimes_dir(), site.php_version);
    const bool mysql = services::is_mysql(site.db_engine);
    const fs::path db_dir =
        versioned_dir(mysql ? paths.mysql_dir(site.db_version) : paths.mariadb_dir(site.db_version),
                      paths.runtimes_dir(), site.db_version);
    const fs::path nginx_dir = versioned_dir(paths.nginx_dir(state.config.default_nginx),
                                             paths.runtimes_dir(), state.config.default_nginx);

    services::SiteRuntimes r =
        services::locate_db_binaries(php_dir, db_dir, site.db_engine, nginx_dir);
    const auto php = runtime::php_layout(php_dir, site.php_version, platform());
    r.php_cli = php.cli;
    r.php_lib_path = php.lib_path;
    r.php_cgi = php.cgi;

    std::error_code ec;
    if (auto apache_version = runtime::apache_bundle_version(platform())) {
        if (auto dir = paths.apache_dir(*apache_version);
            dir && fs::exists(*dir / ".complete", ec)) {
            if (auto layout = runtime::apache_layout(*dir)) r.apache = *layout;
        }
    }
    const fs::path mailpit = paths.mailpit_dir() / "1.28.0" / "mailpit";
    if (fs::exists(mailpit, ec)) r.mailpit = mailpit;
    if (mysql) r.db_lib_path = runtime::mysql_lib_path(db_dir);
    return r;
}

std::expected<fs::path, CmdError> ensure_runtime_with_progress(const AppState& state,
                                                               runtime::RuntimeKind kind,
                                                               std::string_view version) {
    const std::string label = fmt::format("{} {}", runtime::display_name(kind), version);
    bool downloaded = false;
    auto progress =
        runtime::DownloadProgress::start(label, [&state](const runtime::ProgressEvent& e) {
            emit_progress(state, ProgressEvent{e.action, e.label, e.percent, e.done});
        });
    // The command already runs on a pool worker of its own, so the install blocks right here.
    auto path = runtime::ensure_runtime(state.runtimes, kind, version, platform(),
                                        runtime::InstallProgress{downloaded, progress});
    if (downloaded) emit_progress(state, ProgressEvent{"Downloaded", label, std::nullopt, true});
    if (!path) return std::unexpected(CmdError::from_runtime_error(path.error()));
    return std::move(*path);
}

std::expected<void, CmdError> ensure_site_runtimes(const AppState& state, const store::Site& site) {
    using runtime::RuntimeKind;
    if (auto php = ensure_runtime_with_progress(state, RuntimeKind::Php, site.php_version); !php) {
        return std::unexpected(php.error());
    }
    const auto php =
        runtime::php_layout(versioned_dir(state.paths.php_dir(site.php_version),
                                          state.paths.runtimes_dir(), site.php_version),
                            site.php_version, platform());
    if (auto ok = check_binary_runs_once(state, php.cli, php.lib_path,
                                         fmt::format("PHP {}", site.php_version));
        !ok) {
        return ok;
    }
    const auto db_kind =
        services::is_mysql(site.db_engine) ? RuntimeKind::MySql : RuntimeKind::MariaDb;
    if (auto db = ensure_runtime_with_progress(state, db_kind, site.db_version); !db) {
        return std::unexpected(db.error());
    }
    const auto runtimes = resolve_site_runtimes(state, site);
    if (auto ok = check_binary_runs_once(state, runtimes.db_server, runtimes.db_lib_path,
                                         fmt::format("{} {}", site.db_engine, site.db_version));
        !ok) {
        return ok;
    }
    if (auto nginx =
            ensure_runtime_with_progress(state, RuntimeKind::Nginx, state.config.default_nginx);
        !nginx) {
        return std::unexpected(nginx.error());
    }
    if (services::is_apache(site.web_server)) {
        auto bundle = runtime::apache_bundle();
        if (!bundle) return std::unexpected(CmdError::from_runtime_error(bundle.error()));
        if (auto apache = ensure_runtime_with_progress(state, RuntimeKind::Apache, bundle->version);
            !apache) {
            return std::unexpected(apache.error());
        }
    }
    return {};
}

std::expected<void, CmdError> check_binary_runs(const fs::path& program,
                                                const std::optional<std::string>& library_path,
                                                std::string_view label, GlibcVersion host) {
    supervisor::platform::SpawnOptions options;
    options.program = program;
    options.args = {"--version"};
    if (library_path) options.env.emplace_back("LD_LIBRARY_PATH", *library_path);
    auto ran = supervisor::platform::run(options, std::chrono::seconds(30));
    if (!ran) {
        return std::unexpected(CmdError::runtime(fmt::format(
            "{} could not be started ({}): {}", label, program.string(), ran.error().message())));
    }
    if (ran->status.success()) return {};
    const std::string text =
        std::string(trim_ascii_space(core::decode_utf8_lossy(ran->stdout_bytes))) +
        std::string(trim_ascii_space(core::decode_utf8_lossy(ran->stderr_bytes)));
    const auto at = text.find("GLIBC_");
    if (at == std::string::npos) {
        return std::unexpected(
            CmdError::runtime(fmt::format("{} does not run on this system: {}", label, text)));
    }
    std::string_view rest = std::string_view(text).substr(at + 6);
    std::size_t n = 0;
    while (n < rest.size() && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '.')) ++n;
    const std::string required(rest.substr(0, n));
    const std::string have =
        host ? fmt::format("{}.{}", host->first, host->second) : std::string("an older version");
    return std::unexpected(CmdError::runtime(fmt::format(
        "{} needs glibc {} and this system has {}, so it cannot run here. Choose an older version, "
        "or MySQL, whose builds go back further.",
        label, required, have)));
}

std::expected<void, CmdError> check_binary_runs_once(const AppState& state, const fs::path& program,
                                                     const std::optional<std::string>& library_path,
                                                     std::string_view label) {
    std::error_code size_ec, time_ec;
    const auto size = fs::file_size(program, size_ec);
    const auto time = fs::last_write_time(program, time_ec);
    std::optional<std::string> key;
    if (!size_ec && !time_ec) {
        key = fmt::format("{}\n{}\n{}\n{}", program.string(), size, time.time_since_epoch().count(),
                          library_path.value_or(""));
        std::lock_guard lock(state.program_checks.mutex);
        if (state.program_checks.passed.contains(*key)) return {};
    }
    auto checked = check_binary_runs(program, library_path, label);
    if (checked && key) {
        std::lock_guard lock(state.program_checks.mutex);
        state.program_checks.passed.insert(*key);
    }
    return checked;
}

bool mariadb_too_new(std::string_view version, std::pair<std::uint32_t, std::uint32_t> host) {
    const auto dot = version.find('.');
    const std::uint32_t major = leading_number(version.substr(0, dot));
    const std::uint32_t minor =
        dot == std::string_view::npos ? 0 : leading_number(version.substr(dot + 1));
    const bool new_line = major > 11 || (major == 11 && minor >= 5);
    if (host.first < 2) return true;
    if (host.first > 2) return false;
    return host.second < (new_line ? 28u : 16u);
}

std::string pick_runnable_mariadb(const AppState& state, GlibcVersion host) {
    const std::string& configured = state.config.default_mariadb;
    if (!host || !mariadb_too_new(configured, *host)) return configured;
    auto versions = runtime::fetch_mariadb_versions(platform(), state.paths.cache_dir,
                                                    std::chrono::seconds(86400));
    std::string chosen = "11.4";
    if (versions && !versions->empty()) chosen = versions->front();
    log::info(kLogTarget, "the default MariaDB cannot run on this system",
              {log::field("configured", configured), log::field("chosen", chosen)});
    return chosen;
}

}  // namespace vornek::app::ops
