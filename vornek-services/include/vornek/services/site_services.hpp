#pragma once

// Bringing all server programs of one site up, in order, and down again.

#include "vornek/services/error.hpp"
#include "vornek/services/site_config.hpp"
#include "vornek/supervisor/platform.hpp"
#include "vornek/supervisor/supervisor.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornek::services {

/// Stops whatever of the site runs, writes its configuration, initialises its data folder when it
/// is new (closing the accounts a new folder leaves open), starts the database server, PHP (on
/// its private FastCGI socket, php_socket_path), the web server and Mailpit (when installed) one
/// after the other, each once the previous accepts connections, and makes sure the site's
/// database and login exist. Holds the site's lock throughout, so overlapping starts and stops
/// of one site take turns. Fails with the configuration's error (nothing started), Io for a data
/// folder that cannot be made, Other naming the port when another program holds one of the
/// site's ports (nothing started), or Other; services started before a failure are left running.
std::expected<void, ServiceError> start_site_services(const SiteServiceConfig& config, supervisor::Supervisor& supervisor,
                                                      const SiteRuntimes& runtimes);

/// Returns the root password an option file's text gives in the form this system writes it
/// (password="..." of printable ASCII without quotes or backslashes, at most 128 bytes), or none.
std::optional<std::string> root_password_of(std::string_view option_file_text);

/// Writes the site's root option file (conf/mariadb/root.cnf, 0600) naming only the root user
/// and password; fails with Io.
std::expected<void, ServiceError> write_db_root_option_file(const std::filesystem::path& site_dir,
                                                            std::string_view password);

/// Stops and reaps the site's five possible services (nginx, apache, php-cgi, mariadb, mailpit)
/// under the site's lock. Never fails.
void stop_site_services(const SiteServiceConfig& config, supervisor::Supervisor& supervisor);

/// What a tool run to its end produced.
struct ToolOutput {
    std::uint32_t exit_code = 0;  ///< the exit code, or 128 plus the signal that ended it
    std::string stdout_bytes;     ///< empty unless standard output was a pipe
};

/// Runs a prepared command to its end and returns its exit code and standard output; fails with
/// Io when it cannot be started or waited for, and with Other when it outlives timeout.
std::expected<ToolOutput, ServiceError> run_tool_output(const supervisor::platform::SpawnOptions& command,
                                                        std::chrono::milliseconds timeout = std::chrono::hours(6));

/// Returns name as an SQL identifier between back-quotes, inner back-quotes doubled.
std::string sql_identifier(std::string_view name);

/// Returns text as an SQL string between single quotes, quotes and backslashes escaped.
std::string sql_string(std::string_view text);

/// Returns the four statements that create the site's database, login and grant when missing.
std::string provisioning_sql(const SiteServiceConfig& config);

}  // namespace vornek::services
