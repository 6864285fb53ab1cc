#pragma once

// Reading and rewriting the definitions of a site's wp-config.php that name where the site is:
// DB_HOST (its database server) and WP_HOME and WP_SITEURL (its address). A hand-kept file
// spells a definition in any of PHP's forms, so the file is read as PHP code: a definition is
// found whatever its quotes, spacing, line breaks and comments, and never inside a comment or a
// string. What a rewrite cannot see (a value taken from an included file, a constant declared
// with const, a branch PHP never runs) is caught by asking WordPress itself afterwards.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornek/app/commands/cmd_error.hpp"
#include "vornek/store/store.hpp"

namespace vornek::app {
struct AppState;
}

namespace vornek::app::ops {

/// A wp-config.php text with some of its definitions replaced, and how many there were.
struct DefinitionRewrite {
    std::string text;
    std::size_t rewritten = 0;
};

/// The outcome of rewrite_db_host.
using DbHostRewrite = DefinitionRewrite;

/// Returns the text with LF line ends and every definition in its code of one of the named
/// constants (either quote, any spacing and comments inside the call, any case of "define", over
/// several lines) replaced by "define('{name}', '{value}');"; a definition that began its line
/// starts at column one. Comments, strings and bytes that are not UTF-8 stay as they are.
DefinitionRewrite rewrite_definitions(
    std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& values);

/// Returns rewrite_definitions of the text for DB_HOST alone.
DbHostRewrite rewrite_db_host(std::string_view text, std::string_view host);

/// Returns the text with every definition of WP_HOME and WP_SITEURL rewritten to url, as
/// rewrite_definitions writes them; none when it defines neither.
std::optional<std::string> rewrite_wp_config_urls(std::string_view text, std::string_view url);

/// Points the DB_HOST definitions of the site's wp-config.php at the site's database port; true
/// when a definition was rewritten, false (nothing written) when the file is missing or defines
/// none; internal when it cannot be written back.
std::expected<bool, CmdError> set_wp_config_db_host(const AppState& state, const store::Site& site);

/// Rewrites the WP_HOME and WP_SITEURL definitions of the site's wp-config.php to its URL;
/// true when it wrote the file, false when the file is missing, is not UTF-8 or defines
/// neither, internal when writing fails.
std::expected<bool, CmdError> set_wp_config_urls(const AppState& state, const store::Site& site);

}  // namespace vornek::app::ops
