#pragma once

// A site's developer tools: the mail catcher (Mailpit, one more service of the site), the
// database browser (Adminer behind a wrapper page that signs in to the site's database, guarded
// by a one-time token) and the Xdebug switch of the site's PHP.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>
#include <string>
#include <string_view>

#include "vornek/app/commands/cmd_error.hpp"
#include "vornek/services/site_config.hpp"

namespace vornek::app {
struct AppState;
}

namespace vornek::app::ops {

/// The Mailpit version every site uses.
inline constexpr std::string_view kMailpitVersion = "1.28.0";
/// The Adminer version every site uses.
inline constexpr std::string_view kAdminerVersion = "5.4.2";
/// The query key that carries the one-time Adminer token.
inline constexpr std::string_view kAdminerTokenKey = "vornek_token";

/// Writes text through a new file only its owner may read (0600) in the same folder, fsynced
/// and renamed over path; internal naming the file when any step fails.
std::expected<void, CmdError> write_private_file(const std::filesystem::path& path,
                                                 std::string_view text);

/// Where the wrapper keeps its secrets, outside the served folder: <site>/adminer.
std::filesystem::path adminer_secret_dir(const services::SiteServiceConfig& config);

/// Returns text escaped for a PHP single-quoted string: backslashes doubled, then a backslash
/// before every single quote.
std::string php_quote(std::string_view text);

/// Returns the wrapper page: the guard (loopback client, the site's Host, the token exchanged
/// for a session cookie, checked against digests in secret_dir) followed by the Adminer subclass
/// that signs in with the site's database account; permanent_key is the site's login key.
std::string render_adminer_login(std::string_view server, const services::SiteServiceConfig& config,
                                 const std::filesystem::path& secret_dir,
                                 std::string_view permanent_key);

/// Returns "{site_url}/adminer.php".
std::string adminer_url(std::string_view site_url);

/// Makes Mailpit run for the site and answers its web address "http://127.0.0.1:{port}".
std::expected<std::string, CmdError> open_mailpit(AppState& state, std::int64_t id);

/// Stops the site's Mailpit alone; succeeds when it does not run.
std::expected<void, CmdError> stop_mailpit(AppState& state, std::int64_t id);

/// Removes the database browser's engine that earlier versions kept in the served folder app_dir,
/// where anyone reaching the site ran it without the wrapper's guard; returns the removal's error.
std::error_code remove_served_adminer_engine(const std::filesystem::path& app_dir);

/// Places Adminer and its wrapper in the site's folder and answers the wrapper's address with a
/// fresh one-time token.
std::expected<std::string, CmdError> enable_adminer(AppState& state, std::int64_t id);

/// Records the Xdebug switch, writes the site's xdebug.ini and restarts a running site's
/// services so that its PHP loads the change.
std::expected<void, CmdError> apply_xdebug(AppState& state, std::int64_t id, bool on);

}  // namespace vornek::app::ops
