#pragma once

// Changing a running or stopped site in place: its PHP version, whether it is served over
// HTTPS, its domain and the web server in front of its document tree. Each change records the
// new value, brings the site's files and services in line and answers the reloaded view with
// the warnings met on the way.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornek/app/commands/cmd_error.hpp"
#include "vornek/app/commands/records.hpp"
#include "vornek/app/ops/intent.hpp"
#include "vornek/store/store.hpp"

namespace vornek::app {
struct AppState;
}

namespace vornek::app::ops {

/// True when text is one to four runs of decimal digits joined by single dots ("8", "8.3",
/// "6.8.1"): the only version texts that may become a folder name.
bool is_dotted_version(std::string_view text);

/// Returns the PHP version a request resolves to; validation when it is not a dotted version.
std::expected<std::string, CmdError> resolve_requested_php(std::string_view requested);

/// Switches a site to another PHP version, restarting it when it runs; answers its view.
std::expected<SiteView, CmdError> change_php_version(AppState& state, std::int64_t id,
                                                     std::string_view version);

/// Returns the PHP versions the release index lists, newest first; runtime when it cannot be had.
std::expected<std::vector<std::string>, CmdError> list_php_versions(const AppState& state);

/// Returns "nginx" or "apache" for a web-server text (trimmed, ASCII lower-cased; "httpd" is
/// Apache), or validation "{text} is not a web server Vornek can run".
std::expected<std::string, CmdError> parse_web_server(std::string_view text);

/// Returns "nginx" or "Apache" for a stored server id.
std::string web_server_label(std::string_view id);

/// Returns the two web-server choices: nginx at the configured version, and Apache with its
/// bundle version when one exists for this platform.
std::vector<WebServerOption> web_server_choices(const AppState& state);

/// Returns the domain checks that go beyond its syntax: validation when its last label is all
/// digits (an address, not a name); otherwise the warning for a name outside the reserved
/// development suffixes (.local, .test, .localhost, .example, .invalid), or none.
std::expected<std::optional<std::string>, CmdError> check_local_domain(std::string_view domain);

/// Turns HTTPS on or off for a site and answers its view with warnings.
std::expected<SiteView, CmdError> set_site_https(AppState& state, std::int64_t id, bool on);

/// Finishes a domain change or an HTTPS switch that was cut short, as its record says, with the
/// site's services not running: stores the new domain and scheme, points wp-config.php and
/// WordPress's records from the old URL to the new address (with the site's services started
/// for it and stopped again, and only once its WordPress is seen to reach the site's own
/// database server) and removes the certificate folder of a domain the site left; fails with
/// the first failing step's error.
std::expected<void, CmdError> finish_address_change(AppState& state, std::int64_t id,
                                                    const Intent& intent);

/// Moves a site to another domain and answers its view with warnings.
std::expected<SiteView, CmdError> change_domain(AppState& state, std::int64_t id,
                                                std::string_view domain);

/// Moves a site to another web server, back to the old one when the new one does not start.
std::expected<SiteView, CmdError> change_web_server(AppState& state, std::int64_t id,
                                                    std::string_view server);

}  // namespace vornek::app::ops
