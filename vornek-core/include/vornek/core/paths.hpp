#pragma once

// Where Vornek keeps its files: three per-user base folders (data, configuration, cache) and the
// well-known paths below them.
//
//   data_dir    $XDG_DATA_HOME/vornek   (default ~/.local/share/vornek)
//     runtimes/<kind>/<version>, sites/<name>/{app,conf}, ca, run/router, logs, vornek.sqlite3
//   config_dir  $XDG_CONFIG_HOME/vornek (default ~/.config/vornek)
//     config.toml
//   cache_dir   $XDG_CACHE_HOME/vornek  (default ~/.cache/vornek)
//     downloads
//
// Accessors never touch the file system. Those that take a version or a site name append it as
// one path component and refuse anything else (empty, ".", "..", containing "/" or NUL) with
// ConfigError::Kind::BadPathComponent, so a hostile version or name can never lead outside the
// data tree. Callers that have already validated the text may use `.value()`.

#include <expected>
#include <filesystem>
#include <string_view>

#include "vornek/core/error.hpp"

namespace vornek::core {

struct Paths {
    std::filesystem::path data_dir;
    std::filesystem::path config_dir;
    std::filesystem::path cache_dir;

    /// Returns the three base folders from HOME (else the password database) and the XDG
    /// variables (empty or relative values ignored); fails with NoProjectDirs when no home
    /// folder can be found. Creates nothing.
    static std::expected<Paths, ConfigError> resolve();

    /// Returns data_dir/runtimes/php/<version>; fails when version is not one plain component.
    std::expected<std::filesystem::path, ConfigError> php_dir(std::string_view version) const;
    /// Returns data_dir/runtimes/mariadb/<version>; fails when version is not one plain component.
    std::expected<std::filesystem::path, ConfigError> mariadb_dir(std::string_view version) const;
    /// Returns data_dir/runtimes/mysql/<version>; fails when version is not one plain component.
    std::expected<std::filesystem::path, ConfigError> mysql_dir(std::string_view version) const;
    /// Returns data_dir/runtimes/nginx/<version>; fails when version is not one plain component.
    std::expected<std::filesystem::path, ConfigError> nginx_dir(std::string_view version) const;
    /// Returns data_dir/runtimes/apache/<version>; fails when version is not one plain component.
    std::expected<std::filesystem::path, ConfigError> apache_dir(std::string_view version) const;
    /// Returns data_dir/runtimes/mailpit (no version component: the caller adds one).
    std::filesystem::path mailpit_dir() const;
    /// Returns data_dir/runtimes, the parent of every runtime kind's folder.
    std::filesystem::path runtimes_dir() const;

    /// Returns data_dir/sites.
    std::filesystem::path sites_dir() const;
    /// Returns data_dir/sites/<name>; fails when name is not one plain component.
    std::expected<std::filesystem::path, ConfigError> site_dir(std::string_view name) const;
    /// Returns data_dir/sites/<name>/app; fails when name is not one plain component.
    std::expected<std::filesystem::path, ConfigError> site_app_dir(std::string_view name) const;
    /// Returns data_dir/sites/<name>/conf; fails when name is not one plain component.
    std::expected<std::filesystem::path, ConfigError> site_conf_dir(std::string_view name) const;

    /// Returns data_dir/ca.
    std::filesystem::path ca_dir() const;
    /// Returns data_dir/run, the folder of the single-instance lock.
    std::filesystem::path run_dir() const;
    /// Returns data_dir/run/router, the front proxy's working folder.
    std::filesystem::path router_dir() const;
    /// Returns data_dir/logs.
    std::filesystem::path logs_dir() const;
    /// Returns data_dir/vornek.sqlite3.
    std::filesystem::path db_file() const;
    /// Returns config_dir/config.toml.
    std::filesystem::path config_file() const;
    /// Returns cache_dir/downloads.
    std::filesystem::path downloads_dir() const;

    bool operator==(const Paths&) const = default;
};

/// Returns success when text is one plain path component (not empty, not "." or "..", no "/"
/// and no NUL), else BadPathComponent naming it.
std::expected<void, ConfigError> check_path_component(std::string_view text);

/// Creates the folder skeleton (data, config and cache folders with mode 0700, then runtimes,
/// downloads, sites, ca, run/router and logs); returns success when all exist, else the first
/// Io failure, keeping what was made before it.
std::expected<void, ConfigError> ensure_data_dirs(const Paths& paths);

}  // namespace vornek::core
