#pragma once

// Moving a site's database to another engine or version through SQL: a dump from the old
// server, the old data folder set aside, a fresh one made and started by the new server, the
// dump fed into it; any failure after the old folder was touched puts the site back as it was.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornek/app/commands/cmd_error.hpp"
#include "vornek/app/commands/records.hpp"
#include "vornek/services/site_config.hpp"
#include "vornek/store/store.hpp"
#include "vornek/supervisor/platform.hpp"

namespace vornek::app {
struct AppState;
}

namespace vornek::app::ops {

/// Returns the two engines a site can run, MariaDB first.
std::vector<DbEngineOption> db_engine_choices();

/// Returns "MySQL" for "mysql" and "MariaDB" for every other engine id.
std::string_view db_engine_display_name(std::string_view engine);

/// Returns the engine id for a requested text (trimmed, lower-cased; empty means "mariadb");
/// validation "{} is not a database engine Vornek can run" for any other engine.
std::expected<std::string, CmdError> parse_db_engine(std::string_view text);

/// Returns the trimmed version when it holds only digits and exactly two dots; validation
/// "{} is not a version" otherwise.
std::expected<std::string, CmdError> parse_db_version(std::string_view text);

/// Returns the command that dumps the site's database as root over the site's own connection
/// (the root option file first), standard output and error piped.
supervisor::platform::SpawnOptions db_dump_command(const services::SiteServiceConfig& config,
                                                   const services::SiteRuntimes& runtimes);

/// Returns the command that feeds a dump to the site's server as root, the dump on standard
/// input.
supervisor::platform::SpawnOptions db_restore_command(const services::SiteServiceConfig& config,
                                                      const services::SiteRuntimes& runtimes,
                                                      std::string dump);

/// Renames the data folder to the set-aside path, trying five times with waits of 200 ms times
/// the try's number (pause scales them); internal "could not set the old data directory aside:
/// {}" after the fifth failure.
std::expected<void, CmdError> set_aside_data_dir(
    const std::filesystem::path& from, const std::filesystem::path& to,
    std::chrono::milliseconds pause = std::chrono::milliseconds(200));

/// Puts a site back on its old engine and version after a failed move (new services stopped,
/// the old data folder back in place when it was moved, the record and status restored) and
/// returns the error that says what was put back.
CmdError rollback_database_move(AppState& state, const CmdError& error, const store::Site& old_site,
                                const std::filesystem::path& data_dir,
                                const std::filesystem::path& aside, std::string_view label,
                                const std::optional<services::SiteServiceConfig>& new_config,
                                bool was_running, bool moved_or_absent);

/// Moves a site's database to engine and version and answers its view; not_found, validation,
/// conflict when an earlier move's set-aside folder is still there, the runtime's or the
/// start's error, service for a failed dump (nothing changed, the site's status kept), and the
/// rollback's error once anything after the dump failed.
std::expected<SiteView, CmdError> change_database(AppState& state, std::int64_t id,
                                                  std::string_view engine,
                                                  std::string_view version);

/// Returns the versions of MySQL (for a text that is "mysql" in any letter case) or MariaDB,
/// newest first, from the one-day cache or upstream; runtime with the fetch error.
std::expected<std::vector<std::string>, CmdError> list_db_versions(const AppState& state,
                                                                   std::string_view engine);

}  // namespace vornek::app::ops
