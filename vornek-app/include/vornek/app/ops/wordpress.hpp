#pragma once

// WordPress releases as the page and the site operations see them: the version list and the
// archive of one version in WP-CLI's shared download cache.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vornek/app/commands/cmd_error.hpp"
#include "vornek/provision/wordpress.hpp"

namespace vornek::app {
struct AppState;
}

namespace vornek::app::ops {

/// Returns the released WordPress versions, newest first, from the one-day cache in the cache
/// folder or from upstream; runtime with the fetch error when neither has a list, internal when
/// the listing itself breaks down.
std::expected<std::vector<std::string>, CmdError> list_wp_versions(
    const AppState& state, const provision::WpVersionEnv& env = {});

/// Makes an archive of version present in WP-CLI's core cache folder, reporting the download
/// on the state's progress slot, and returns that folder; validation when the version is not a
/// release number or neither format could be downloaded, internal when the folder cannot be made.
std::expected<std::filesystem::path, CmdError> fetch_wordpress_archive(const AppState& state,
                                                                       std::string_view version);

}  // namespace vornek::app::ops
