#pragma once

// Site views: a stored site turned into the record the page shows, and the site list.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "vornek/app/commands/cmd_error.hpp"
#include "vornek/app/commands/records.hpp"
#include "vornek/core/paths.hpp"
#include "vornek/store/store.hpp"

namespace vornek::app {
struct AppState;
}

namespace vornek::app::ops {

/// The text shown when a site's WordPress version cannot be read (U+2014 EM DASH).
inline constexpr std::string_view kNoVersion = "\xE2\x80\x94";

/// Returns "https://{domain}" when the site has HTTPS on, else "http://{domain}".
std::string site_url(const store::Site& site);
/// Returns the view of a site with wpVersion "—", no warnings and db_login as its database
/// user; reads no file.
SiteView base_site_view(const store::Site& site, std::string_view db_login);
/// Returns the version in app_dir/wp-includes/version.php, or "—" when it cannot be read.
std::string read_wp_version(const std::filesystem::path& app_dir);
/// Returns the base view with the configured database login and the version read from the
/// site's WordPress folder.
SiteView site_view(const AppState& state, const store::Site& site);
/// Returns every site as a view, in name order; internal when the store fails.
std::expected<std::vector<SiteView>, CmdError> load_site_views(const AppState& state);

}  // namespace vornek::app::ops
