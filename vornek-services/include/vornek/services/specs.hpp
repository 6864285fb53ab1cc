#pragma once

// How each of a site's server programs is launched, and where its files are.

#include "vornek/services/site_config.hpp"
#include "vornek/supervisor/spec.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vornek::services {

/// How many requests PHP's built-in server answers side by side (PHP_CLI_SERVER_WORKERS).
inline constexpr int kPhpServerWorkers = 4;

/// Returns the launch records of the site in start order: database server, PHP, web
/// server, then Mailpit when it is installed. Never fails.
std::vector<supervisor::ServiceSpec> service_specs(const SiteServiceConfig& config, const SiteRuntimes& runtimes);

/// Returns site_dir/run/{stem}.pid.
std::filesystem::path pid_file_path(const std::filesystem::path& site_dir, std::string_view stem);

/// Returns the first six programs of a site's runtimes, each as its first existing candidate
/// (or its first candidate when none exists); the optional fields are left empty.
SiteRuntimes locate_db_binaries(const std::filesystem::path& php_dir, const std::filesystem::path& db_dir,
                                std::string_view engine, const std::filesystem::path& nginx_dir);

/// Returns the program that initialises a new data folder of the engine.
std::filesystem::path db_install_tool(const std::filesystem::path& db_dir, std::string_view engine);

/// Returns the database server's socket: site_dir/run/db.sock, or, when that is longer than 100
/// bytes, "vornek-{name}-{db_port}.sock" in db_socket_fallback_dir.
std::filesystem::path db_socket_path(const SiteServiceConfig& config);

/// Returns php-cgi's FastCGI socket: site_dir/run/php.sock, or, when that is longer than 100
/// bytes, "vornek-{name}-{php_port}-php.sock" in db_socket_fallback_dir. Both folders are private
/// to the user running the site, so no other local user can hand php-cgi a script to run.
std::filesystem::path php_socket_path(const SiteServiceConfig& config);

/// Returns the private folder for sockets whose own path is too long: $XDG_RUNTIME_DIR/vornek,
/// else the cache folder's vornek/run. It is not created here.
std::filesystem::path db_socket_fallback_dir();

/// Puts the client tools' connection arguments in front of args: the root option file first
/// (the tools read it only as their first argument), then the socket (MySQL) or the loopback
/// TCP port (MariaDB).
void db_client_args(const SiteServiceConfig& config, std::vector<std::string>& args);

/// True when the web-server name is "apache" or "httpd" in any letter case.
bool is_apache(std::string_view web_server);

/// True when site_dir/db/mysql cannot be found, that is the data folder needs initialising.
bool needs_data_dir_init(const SiteServiceConfig& config);

/// Returns the path's text with every backslash replaced by "/"; on Linux a backslash is a legal
/// file-name character, so the text is returned unchanged.
std::string to_forward_slashes(const std::filesystem::path& path);

}  // namespace vornek::services
