#pragma once

// Moving a site to another WordPress release in place: the core files replaced from the
// release's archive, the database migrated, the default themes of the archive refreshed with a
// usable theme kept active, and automatic updates turned off.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornek/app/commands/cmd_error.hpp"
#include "vornek/app/commands/records.hpp"
#include "vornek/provision/error.hpp"
#include "vornek/provision/wp_cli.hpp"

namespace vornek::app {
struct AppState;
}

namespace vornek::app::ops {

/// The warning every change that unpacks an archive carries.
std::string core_overwrite_warning(std::string_view version);

/// Returns the theme to activate after the archive's themes were copied: the byte-wise greatest
/// of names when the active theme is empty, or is a default theme ("twenty...") the archive no
/// longer has; none when names is empty or the active theme stays.
std::optional<std::string> default_theme_choice(std::string_view active,
                                                const std::vector<std::string>& names);

/// Returns the database-upgrade script for the WordPress folder app_dir (it lives outside it).
std::string render_upgrade_script(const std::filesystem::path& app_dir);

/// Migrates the database of the WordPress in app_dir with a script written 0600 into
/// script_dir (outside the served folder) and run with the site's PHP; the script is removed
/// whatever happens.
std::expected<void, provision::ProvisionError> upgrade_by_script(
    const provision::WpCli& cli, const std::filesystem::path& app_dir,
    const std::filesystem::path& script_dir);

/// Moves a site to another WordPress version ("latest" or empty: the newest listed one) and
/// answers its view, with the warning that default themes and bundled plugins were replaced.
std::expected<SiteView, CmdError> change_wp_version(AppState& state, std::int64_t id,
                                                    std::string_view version);

}  // namespace vornek::app::ops
