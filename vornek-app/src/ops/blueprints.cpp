/*
 * Hands blueprint reads and inserts to the store and turns a store error into a CmdError.
 */
#include "vornek/app/ops/blueprints.hpp"

#include "vornek/app/state/app_state.hpp"

namespace vornek::app::ops {

std::expected<std::vector<store::Blueprint>, CmdError> list_blueprints(const AppState& state) {
    auto rows = state.store.list_blueprints();
    if (!rows) return std::unexpected(CmdError::from_store_error(rows.error()));
    return std::move(*rows);
}

std::expected<std::int64_t, CmdError> create_blueprint(AppState& state, const std::string& name,
                                                       const std::string& php_version,
                                                       const std::string& wp_version) {
    // A new blueprint starts with an empty JSON array and an empty JSON object; name and versions
    // go to the store as given, unchecked here.
    auto id = state.store.insert_blueprint(name, php_version, wp_version, "[]", "{}");
    if (!id) return std::unexpected(CmdError::from_store_error(id.error()));
    return *id;
}

}  // namespace vornek::app::ops
