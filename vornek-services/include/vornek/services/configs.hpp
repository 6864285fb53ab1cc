#pragma once

// The configuration files of a site's database server, PHP and web server, and the request router
// of PHP's built-in web server. Renderers are pure; write_site_configs puts them on disk.

#include "vornek/runtime/apache_layout.hpp"
#include "vornek/services/error.hpp"
#include "vornek/services/site_config.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornek::services {

/// Returns whether name, in any case, is one of the database server's own schemas (mysql, sys,
/// performance_schema, information_schema), which no site's database may be.
bool is_server_schema(std::string_view name);

/// Checks that the site's name, domain and folder can be written into configuration files
/// unchanged; fails with Other naming the first offending value.
std::expected<void, ServiceError> validate_site_config(const SiteServiceConfig& config);

/// Creates the site's folders and writes all of its configuration files; fails with the first
/// validation error or with Io for the first folder or file that could not be made.
std::expected<void, ServiceError> write_site_configs(const SiteServiceConfig& config, const SiteRuntimes& runtimes);

/// Returns the text of conf/nginx/site.conf for a server started by root (whose workers then
/// stay root, since the site lives in root's private data folder) or by anyone else.
std::string render_site_nginx_conf(const SiteServiceConfig& config, bool running_as_root);

/// Returns the text of conf/nginx/site.conf for the server as this process would start it.
std::string render_site_nginx_conf(const SiteServiceConfig& config);

/// Returns the text of conf/apache/httpd.conf for the given Apache installation.
std::string render_httpd_conf(const SiteServiceConfig& config, const runtime::ApacheLayout& apache);

/// Returns the text of conf/php/php.ini; looks only at which extension files exist.
std::string render_php_ini(const SiteServiceConfig& config, const std::optional<std::filesystem::path>& php_dir,
                           const std::optional<std::filesystem::path>& mailpit);

/// Returns the text of xdebug.ini for the switch's state.
std::string render_xdebug_ini(bool on);

/// Returns the text of conf/mariadb/my.cnf (MySQL sites use the same file) for a server run by
/// root (which then names root as its user) or by anyone else.
std::string render_my_cnf(const SiteServiceConfig& config, bool running_as_root);

/// Returns the text of conf/mariadb/my.cnf for the server as this process would start it.
std::string render_my_cnf(const SiteServiceConfig& config);

/// The request header with which the site's web server proves to PHP's built-in server that a
/// request came through it; its value is the site's door key.
inline constexpr const char* kPhpDoorHeader = "X-Vornek-Door";
/// The same header as PHP names it in $_SERVER (after "HTTP_").
inline constexpr const char* kPhpDoorServerVariable = "X_VORNEK_DOOR";

/// Returns the text of app/router.php, which answers only requests carrying the key kept in
/// door_key and runs or serves only what the document folder joined with the request's path
/// names, once that path's "." and ".." are resolved as written; a ".." above the folder is refused.
std::string render_router_php(bool https, const std::filesystem::path& door_key);

/// Returns the 0600 file that holds the site's door key (conf/php-door.key).
std::filesystem::path php_door_key_path(const std::filesystem::path& site_dir);

/// Returns the 0600 nginx file, included by site.conf, that adds the door header.
std::filesystem::path nginx_door_conf_path(const std::filesystem::path& site_dir);

/// Returns the 0600 Apache file, included by httpd.conf, that adds the door header.
std::filesystem::path apache_door_conf_path(const std::filesystem::path& site_dir);

/// Returns the folder PHP scans for extra ini files besides the build's own (conf/php/conf.d).
std::filesystem::path php_scan_dir(const std::filesystem::path& site_dir);

/// Returns where the site's xdebug.ini lives (inside php_scan_dir, so PHP loads it).
std::filesystem::path xdebug_ini_path(const std::filesystem::path& site_dir);

/// Writes the site's xdebug.ini for the switch's state; fails with Io.
std::expected<void, ServiceError> write_xdebug_ini(const std::filesystem::path& site_dir, bool on);

/// Returns the 0600 client option file holding the database root password (conf/mariadb/root.cnf).
std::filesystem::path db_root_option_file(const std::filesystem::path& site_dir);

}  // namespace vornek::services
