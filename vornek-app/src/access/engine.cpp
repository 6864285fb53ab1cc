// Site access as the engine state runs it: its store, CA, front proxy and the process's helper
// runner.

#include "vornek/app/access/site_access.hpp"
#include "vornek/app/state/app_state.hpp"

namespace vornek::app::access {

// Binds the site access operations to the engine state. The overloads taking an AppState build a
// fresh AccessContext here and pass it to their namesakes, which do the work. Without a front
// proxy program there is no context, and the failure becomes an internal error.
std::expected<AccessContext, CmdError> access_context(AppState& state) {
    auto program = router::front_proxy_program(state.paths, state.config.default_nginx);
    if (!program) return std::unexpected(CmdError::internal(program.error().message()));
    return AccessContext{state.store,         state.ca,
                         state.ca_dir,        state.router,
                         std::move(*program), elevate::process_helper_runner()};
}

Warnings refresh_front_proxy(AppState& state, bool allow_port_grant) {
    auto ctx = access_context(state);
    // A missing context is no hard failure here: its text comes back as the single warning, and
    // nothing is refreshed.
    if (!ctx) return {ctx.error().text()};
    return refresh_front_proxy(*ctx, allow_port_grant);
}

Warnings ensure_site_access(AppState& state, const store::Site& site) {
    auto ctx = access_context(state);
    if (!ctx) return {ctx.error().text()};
    // The AccessContext argument selects the other overload, so this does not recurse.
    return ensure_site_access(*ctx, site);
}

std::expected<SiteAccess, CmdError> site_access(AppState& state, std::int64_t id) {
    auto ctx = access_context(state);
    if (!ctx) return std::unexpected(ctx.error());
    return site_access(*ctx, id);
}

std::expected<SiteAccess, CmdError> fix_site_access(AppState& state, std::int64_t id) {
    auto ctx = access_context(state);
    // Fails before the id is used, so an unknown site goes unreported here.
    if (!ctx) return std::unexpected(ctx.error());
    return fix_site_access(*ctx, id);
}

}  // namespace vornek::app::access
