#pragma once

// Saved blueprints, moved between the page and the store unchanged.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "vornek/app/commands/cmd_error.hpp"
#include "vornek/store/store.hpp"

namespace vornek::app {
struct AppState;
}

namespace vornek::app::ops {

/// Returns every blueprint in name order; internal when the store fails.
std::expected<std::vector<store::Blueprint>, CmdError> list_blueprints(const AppState& state);
/// Stores a blueprint with the texts as given, "[]" plugins and "{}" settings, and returns its
/// id; internal when the store fails (a name already in use included).
std::expected<std::int64_t, CmdError> create_blueprint(AppState& state, const std::string& name,
                                                       const std::string& php_version,
                                                       const std::string& wp_version);

}  // namespace vornek::app::ops
