#include "vornek/app/ops/wordpress.hpp"

#include <exception>

#include "vornek/app/state/app_state.hpp"
#include "vornek/app/state/progress.hpp"

namespace vornek::app::ops {

std::expected<std::vector<std::string>, CmdError> list_wp_versions(
    const AppState& state, const provision::WpVersionEnv& env) {
    // The command already runs on a worker of its own, so the blocking fetch runs right here.
    try {
        auto versions = provision::list_wordpress_versions(state.paths.cache_dir,
                                                           provision::kVersionListMaxAge, env);
        if (!versions) return std::unexpected(CmdError::from_runtime_error(versions.error()));
        return std::move(*versions);
    } catch (const std::exception& e) {
        return std::unexpected(CmdError::internal(e.what()));
    }
}

std::expected<std::filesystem::path, CmdError> fetch_wordpress_archive(const AppState& state,
                                                                       std::string_view version) {
    auto reporter = [&state](const runtime::ProgressEvent& e) {
        emit_progress(state, ProgressEvent{e.action, e.label, e.percent, e.done});
    };
    auto dir = provision::fetch_wordpress_archive(provision::wp_cli_cache_dir(), version, reporter);
    if (!dir) {
        // A folder that cannot be made is the machine's fault; a version or download failure is
        // the request's.
        if (dir.error().kind == provision::ProvisionError::Kind::Io) {
            return std::unexpected(CmdError::internal(dir.error().io.message()));
        }
        return std::unexpected(CmdError::validation(dir.error().message()));
    }
    return std::move(*dir);
}

}  // namespace vornek::app::ops
