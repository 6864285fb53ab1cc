#pragma once

// One-click administrator login: a must-use plugin in every site turns a single-use token into
// a signed-in session, and two commands list the administrators and mint a link for one. The
// token is 128 random bits; only its SHA-256 digest is stored, as a five-minute transient in the
// site's own database, and the plugin accepts it only from a loopback client.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornek/app/commands/cmd_error.hpp"

namespace vornek::app {
struct AppState;
}

namespace vornek::app::ops {

/// The plugin's file name in wp-content/mu-plugins.
inline constexpr std::string_view kMagicLoginPluginName = "vornek-magic-login.php";

/// Returns the text of the must-use login plugin (CRLF line ends, PHP 5.2 syntax).
std::string magic_login_plugin();

/// Writes the login plugin into the site's wp-content/mu-plugins folder below app_dir; fails with
/// provision "io: {}" naming the folder or file that could not be written.
std::expected<void, CmdError> write_magic_login_plugin(const std::filesystem::path& app_dir);

/// Returns a fresh token: 32 lower-case hexadecimal digits of 128 bits from the system's random
/// generator; throws std::system_error when the generator fails.
std::string mint_login_token();

/// Returns the lower-case hexadecimal SHA-256 digest of text.
std::string sha256_hex(std::string_view text);

/// Returns the PHP code that stores the token's digest for the user with login for 300 seconds
/// and prints "ok", or "no-user" when no such user exists.
std::string login_token_code(std::string_view token, std::string_view login);

/// Returns "{url without trailing /}/?vornek_magic={token}".
std::string login_url(std::string_view site_url, std::string_view token);

/// Returns the site's administrator logins, starting the site first when it is not running and
/// may_start (conflict when it may not); not_found for an unknown id, provision for a WP-CLI
/// failure, the start's or the download's own error.
std::expected<std::vector<std::string>, CmdError> list_admin_users(AppState& state,
                                                                   std::int64_t id,
                                                                   bool may_start = true);

/// Returns a single-use login URL for the administrator user (the first one when none is
/// given); not_found when user is not an administrator, otherwise as list_admin_users.
std::expected<std::string, CmdError> wp_admin_login(AppState& state, std::int64_t id,
                                                    const std::optional<std::string>& user,
                                                    bool may_start = true);

}  // namespace vornek::app::ops
