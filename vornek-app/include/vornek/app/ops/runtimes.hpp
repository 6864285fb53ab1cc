#pragma once

// What a site's services need before they start: the service settings built from the stored
// site, the paths of the programs that serve it, the runtimes made present with progress
// reports, and the check that a downloaded program runs on this machine at all.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vornek/app/commands/cmd_error.hpp"
#include "vornek/runtime/kind.hpp"
#include "vornek/runtime/version.hpp"
#include "vornek/services/site_config.hpp"
#include "vornek/store/store.hpp"

namespace vornek::app {
struct AppState;
}

namespace vornek::app::ops {

/// Returns the database login (user and password alike) of every site's WordPress: the setting
/// db_login, or its default when the setting is empty.
std::string site_db_login(const AppState& state);

/// Returns the service settings of a site: its names, folders, the database login of the
/// settings and its five loopback ports. Never fails.
services::SiteServiceConfig site_service_config(const AppState& state, const store::Site& site);

/// Returns where the programs serving a site lie (the configured nginx for every site); only
/// builds paths and looks at the disk. Never fails.
services::SiteRuntimes resolve_site_runtimes(const AppState& state, const store::Site& site);

/// Makes one runtime present, reporting its download as "Downloading" and, when it was
/// downloaded, one "Downloaded" report; returns its main file or runtime with the runtime's
/// message.
std::expected<std::filesystem::path, CmdError> ensure_runtime_with_progress(
    const AppState& state, runtime::RuntimeKind kind, std::string_view version);

/// Makes PHP, the database and nginx (and Apache for an Apache site) present for a site and
/// checks that PHP and the database server run here; the first failure is returned.
std::expected<void, CmdError> ensure_site_runtimes(const AppState& state, const store::Site& site);

/// The C library version of this host, or none where it is unknown.
using GlibcVersion = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

/// Runs program --version (with LD_LIBRARY_PATH when a library path is given) and succeeds when
/// it exits 0; runtime "could not be started", "does not run on this system" or, for a missing
/// GLIBC_ symbol, the message naming the needed and the host's C library version.
std::expected<void, CmdError> check_binary_runs(
    const std::filesystem::path& program, const std::optional<std::string>& library_path,
    std::string_view label, GlibcVersion host = runtime::detected_glibc_version());

/// As check_binary_runs, but a program that passed before in this engine and has not changed
/// since (same size and modification time) is not run again.
std::expected<void, CmdError> check_binary_runs_once(const AppState& state,
                                                     const std::filesystem::path& program,
                                                     const std::optional<std::string>& library_path,
                                                     std::string_view label);

/// True when MariaDB version cannot run on a host with the C library host: major below 2, or 2
/// with a minor below 16 (before 11.5) or below 28 (11.5 and later).
bool mariadb_too_new(std::string_view version, std::pair<std::uint32_t, std::uint32_t> host);

/// Returns the MariaDB version for a new site: the setting default_mariadb, or, when this host's
/// C library is too old for it, the newest listed version ("11.4" when no list can be had).
std::string pick_runnable_mariadb(const AppState& state,
                                  GlibcVersion host = runtime::detected_glibc_version());

}  // namespace vornek::app::ops
