/*
 * Resolving picks three base folders for data, config and cache from the environment or the home
 * folder, and the accessors derive the other locations from them by joining names, without
 * touching the disk. Names supplied by a caller, such as a version or a site, pass
 * check_path_component before they are joined, which is why those accessors can fail while the
 * fixed ones cannot. Folders are created only by ensure_data_dirs, which takes an already resolved
 * Paths.
 */
#include "vornek/core/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace vornek::core {

namespace fs = std::filesystem;

namespace {

/// An environment value that names an absolute folder, else nothing (unset, empty or relative
/// values do not count, as the XDG base-directory rules require).
std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

std::optional<fs::path> home_dir() {
    if (auto home = absolute_env("HOME")) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 when there is no fixed limit, so 16384 bytes serves as the starting
    // size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the entry did not fit, so the buffer doubles until it does. Any other failure,
    // or a user with no entry, leaves found null and ends the loop.
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return std::nullopt;
    // pw_dir points into buffer, so the text is copied into a path before the buffer goes away.
    return fs::path(found->pw_dir);
}

/// Creates dir and its missing parents with the given mode; an existing folder is success and
/// keeps its mode.
std::expected<void, ConfigError> make_dirs(const fs::path& dir, mode_t mode) {
    // Filled from the deepest folder upwards until an existing one is met. For
    // /home/u/.local/share/vornek with only /home/u present it holds vornek, share, .local, and
    // the reverse walk below creates .local first.
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return std::unexpected(ConfigError::from_io(
                    std::make_error_code(std::errc::not_a_directory), p.string()));
            break;
        }
        if (errno != ENOENT)
            return std::unexpected(
                ConfigError::from_io(std::error_code(errno, std::generic_category()), p.string()));
        missing.push_back(p);
        // The root is its own parent, so without this stop the walk would never end there; a
        // relative path ends at the empty parent instead.
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Another process may create the same folder after the stat above, so EEXIST is not a
        // failure. New parents get the same mode as the folder itself, less whatever the umask
        // removes.
        if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) {
            return std::unexpected(ConfigError::from_io(
                std::error_code(errno, std::generic_category()), it->string()));
        }
    }
    return {};
}

std::expected<fs::path, ConfigError> join_checked(fs::path base, std::string_view component) {
    // The check must come before the join: appending an absolute path replaces the base, so "/etc"
    // would discard it entirely, while "8.3" simply becomes its child.
    if (auto ok = check_path_component(component); !ok) return std::unexpected(ok.error());
    base /= fs::path(std::string(component));
    return base;
}

}  // namespace

std::expected<void, ConfigError> check_path_component(std::string_view text) {
    // An empty name or "." would mean the base folder itself, ".." its parent, and "/" more than
    // one level. A NUL would cut the name short once it is passed to the system as a C string.
    if (text.empty() || text == "." || text == ".." || text.find('/') != std::string_view::npos ||
        text.find('\0') != std::string_view::npos) {
        return std::unexpected(ConfigError::bad_path_component(std::string(text)));
    }
    return {};
}

std::expected<Paths, ConfigError> Paths::resolve() {
    auto home = home_dir();
    // With XDG_DATA_HOME=/srv/d the data folder is /srv/d/vornek; with it unset and home /home/u
    // it is /home/u/.local/share/vornek. A missing home therefore matters only if at least one of
    // the three variables is unusable.
    auto base = [&](const char* xdg, const char* fallback) -> std::optional<fs::path> {
        if (auto dir = absolute_env(xdg)) return *dir / "vornek";
        if (!home) return std::nullopt;
        return *home / fallback / "vornek";
    };
    auto data = base("XDG_DATA_HOME", ".local/share");
    auto config = base("XDG_CONFIG_HOME", ".config");
    auto cache = base("XDG_CACHE_HOME", ".cache");
    if (!data || !config || !cache) return std::unexpected(ConfigError::no_project_dirs());
    return Paths{*data, *config, *cache};
}

std::expected<fs::path, ConfigError> Paths::php_dir(std::string_view version) const {
    return join_checked(runtimes_dir() / "php", version);
}
std::expected<fs::path, ConfigError> Paths::mariadb_dir(std::string_view version) const {
    return join_checked(runtimes_dir() / "mariadb", version);
}
std::expected<fs::path, ConfigError> Paths::mysql_dir(std::string_view version) const {
    return join_checked(runtimes_dir() / "mysql", version);
}
std::expected<fs::path, ConfigError> Paths::nginx_dir(std::string_view version) const {
    return join_checked(runtimes_dir() / "nginx", version);
}
std::expected<fs::path, ConfigError> Paths::apache_dir(std::string_view version) const {
    return join_checked(runtimes_dir() / "apache", version);
}
fs::path Paths::mailpit_dir() const {
    return runtimes_dir() / "mailpit";
}
fs::path Paths::runtimes_dir() const {
    return data_dir / "runtimes";
}
fs::path Paths::sites_dir() const {
    return data_dir / "sites";
}
std::expected<fs::path, ConfigError> Paths::site_dir(std::string_view name) const {
    return join_checked(sites_dir(), name);
}
std::expected<fs::path, ConfigError> Paths::site_app_dir(std::string_view name) const {
    auto dir = site_dir(name);
    // A rejected name leaves dir holding the error, which is returned unchanged.
    if (dir) *dir /= "app";
    return dir;
}
std::expected<fs::path, ConfigError> Paths::site_conf_dir(std::string_view name) const {
    auto dir = site_dir(name);
    if (dir) *dir /= "conf";
    return dir;
}
fs::path Paths::ca_dir() const {
    return data_dir / "ca";
}
fs::path Paths::run_dir() const {
    return data_dir / "run";
}
fs::path Paths::router_dir() const {
    return run_dir() / "router";
}
fs::path Paths::logs_dir() const {
    return data_dir / "logs";
}
fs::path Paths::db_file() const {
    return data_dir / "vornek.sqlite3";
}
fs::path Paths::config_file() const {
    return config_dir / "config.toml";
}
fs::path Paths::downloads_dir() const {
    return cache_dir / "downloads";
}

std::expected<void, ConfigError> ensure_data_dirs(const Paths& paths) {
    // The base folders hold the user's sites, keys and settings, so they (and any missing
    // parents, as the XDG rules ask) are private to the user; the folders below them inherit
    // that privacy through their parent.
    constexpr mode_t kPrivate = 0700;
    constexpr mode_t kInner = 0755;
    // The order matters, because make_dirs gives missing parents the mode of the folder asked for:
    // were runtimes_dir first, a missing data_dir would be created with 0755. The run folder has
    // no entry of its own and appears as the parent of router_dir.
    const std::pair<fs::path, mode_t> steps[] = {
        {paths.data_dir, kPrivate},      {paths.config_dir, kPrivate},
        {paths.cache_dir, kPrivate},     {paths.runtimes_dir(), kInner},
        {paths.downloads_dir(), kInner}, {paths.sites_dir(), kInner},
        {paths.ca_dir(), kPrivate},      {paths.router_dir(), kInner},
        {paths.logs_dir(), kInner},
    };
    for (const auto& [dir, mode] : steps) {
        // The first failure ends the work and leaves earlier folders in place; a later call passes
        // over them, since existing folders count as success.
        if (auto ok = make_dirs(dir, mode); !ok) return ok;
    }
    return {};
}

}  // namespace vornek::core
