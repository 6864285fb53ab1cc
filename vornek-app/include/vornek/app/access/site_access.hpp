#pragma once

// Whether a site can be reached in a browser, and making it so: the front proxy's site list kept
// in step with the store (re-issuing site certificates that no longer hold), the hosts entry and
// the privileged-port grant obtained through the helper, and a report that says field by field
// why a site does or does not load. Nothing here fails: every problem is a warning line. Only
// the two commands fail, for an unknown site or a store failure.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vornek/app/commands/cmd_error.hpp"
#include "vornek/app/commands/records.hpp"
#include "vornek/app/elevate/elevate.hpp"
#include "vornek/router/router.hpp"
#include "vornek/store/store.hpp"
#include "vornek/tls/ca.hpp"

namespace vornek::app {
struct AppState;
}

namespace vornek::app::access {

/// Warning lines, in the order they arose.
using Warnings = std::vector<std::string>;

/// What site access works with; the engine state provides one (access_context), tests their own.
struct AccessContext {
    const store::Store& store;
    const tls::LocalCa& ca;
    std::filesystem::path ca_dir;
    router::Router& router;
    std::filesystem::path proxy_program;  ///< the bundled nginx of the front proxy
    const elevate::HelperRunner& helper;
};

/// The context of the engine state, with this process's helper runner; fails when the configured
/// nginx version is not a plain path component.
std::expected<AccessContext, CmdError> access_context(AppState& state);

/// Returns the root-owned copy the helper makes when it grants the port permission to program:
/// <grant folder>/<our uid>/<name>-<sha256 of program>; empty when program cannot be read.
std::filesystem::path granted_program_path(const std::filesystem::path& program);

/// Returns the program the front proxy should run: the granted copy when it exists and holds
/// the same bytes as program, else program itself.
std::filesystem::path front_proxy_binary(const std::filesystem::path& program);

/// Returns the front proxy's route for the site, first issuing its certificate again when the
/// pair is missing or no longer verifies against the current root (logged when that fails).
router::Route route_for_site(const AccessContext& ctx, const store::Site& site);

/// Returns one route per stored site in the store's order; fails with internal on a store error.
std::expected<std::vector<router::Route>, CmdError> load_router_routes(const AccessContext& ctx);

/// Applies every route to the front proxy; with allow_port_grant a missing port permission is
/// obtained through the helper and the routes applied once more. At most one warning.
Warnings refresh_front_proxy(const AccessContext& ctx, bool allow_port_grant);
/// The same for the engine state.
Warnings refresh_front_proxy(AppState& state, bool allow_port_grant);

/// Adds the site's hosts entry through the helper when the managed block lacks it, then
/// refreshes the front proxy without a grant. At most two warnings, the hosts one first.
Warnings ensure_site_access(const AccessContext& ctx, const store::Site& site);
/// The same for the engine state.
Warnings ensure_site_access(AppState& state, const store::Site& site);

/// The front proxy's ports, as the router listens on them.
struct ProxyPorts {
    std::uint16_t http = 80;
    std::uint16_t https = 443;
};

/// Returns the reachability report of the site, probing the front proxy on ports.
SiteAccess diagnose_site_access(const store::Site& site, ProxyPorts ports = {});

/// The command site_access: the report, after one refresh of a front proxy that should be up
/// but is not; fails with not_found "site {id}" or internal.
std::expected<SiteAccess, CmdError> site_access(const AccessContext& ctx, std::int64_t id);
/// The command fix_site_access: adds a missing hosts entry, refreshes the front proxy with the
/// port grant allowed and reports, the repairs' warnings first; fails as site_access does.
std::expected<SiteAccess, CmdError> fix_site_access(const AccessContext& ctx, std::int64_t id);

/// site_access for the engine state.
std::expected<SiteAccess, CmdError> site_access(AppState& state, std::int64_t id);
/// fix_site_access for the engine state.
std::expected<SiteAccess, CmdError> fix_site_access(AppState& state, std::int64_t id);

/// The hosts-entry arguments of the helper for the site.
std::vector<std::string> add_hosts_entry_args(const store::Site& site);

}  // namespace vornek::app::access
