/*
 * Makes a site reachable by its domain and reports what stands in the way. Three things have to
 * line up: the name resolves to loopback, the front proxy listens, and the site's own server
 * answers behind it. Routes are built from the stored sites and applied to the router, while
 * changes that need privileges go through the helper. Diagnosis only observes; the polled command
 * may refresh the proxy but does not request the port grant, which is left to the explicit fix.
 */
#include "vornek/app/access/site_access.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

#include "vornek/app/access/hosts.hpp"
#include "vornek/app/access/probe.hpp"
#include "vornek/core/log.hpp"
#include "vornek/core/text.hpp"
#include "vornek/runtime/archive.hpp"

namespace vornek::app::access {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "vornek_app::ops";
constexpr std::string_view kGrantDir = "/usr/local/libexec/vornek";

std::string display(const fs::path& path) {
    return core::decode_utf8_lossy(path.native());
}

ProxyPorts ports_of(const router::Router& router) {
    return {router.http_port(), router.https_port()};
}

std::uint16_t front_proxy_port(const store::Site& site, ProxyPorts ports) {
    return site.https ? ports.https : ports.http;
}

// The folder the helper keeps granted programs in. Test builds let a test point both sides at a
// scratch folder, as the helper's own test hooks do.
fs::path grant_root() {
#if defined(VORNEK_TEST_HOOKS)
    if (const char* dir = std::getenv("VORNEK_GRANT_DIR"); dir != nullptr && *dir != '\0')
        return dir;
#endif
    return fs::path(std::string(kGrantDir));
}

// Drops only the last extension and folds only ASCII letters, so "Proxy.Real.bin" becomes
// "proxy.real".
std::string lower_stem(const fs::path& program) {
    std::string stem = display(program.filename().stem());
    for (char& c : stem) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return stem;
}

// Keeps two failures apart: a store that could not be read, and a read that worked but found no
// such site.
std::expected<store::Site, CmdError> read_site(const AccessContext& ctx, std::int64_t id) {
    auto site = ctx.store.get_site(id);
    if (!site) return std::unexpected(CmdError::from_store_error(site.error()));
    if (!*site) return std::unexpected(CmdError::not_found(fmt::format("site {}", id)));
    return **site;
}

}  // namespace

std::vector<std::string> add_hosts_entry_args(const store::Site& site) {
    return {"add-hosts-entry", "--site-id", std::to_string(site.id),
            "--hostname",      site.domain, "--ip",
            "127.0.0.1"};
}

// The path is the grant root, the user id, then the stem and digest joined by a hyphen. Because
// the digest is part of the name, a changed program leads to a different path and an older copy
// stops matching. When no digest can be had the path is empty, which front_proxy_binary takes as
// "no granted copy".
fs::path granted_program_path(const fs::path& program) {
    auto digest = runtime::verify_sha256(program);
    if (!digest) return {};
    return grant_root() / std::to_string(::getuid()) / (lower_stem(program) + "-" + *digest);
}

fs::path front_proxy_binary(const fs::path& program) {
    const fs::path granted = granted_program_path(program);
    if (granted.empty()) return program;
    // The name carries the bundled program's digest; the copy is read again so one that no
    // longer holds those bytes is never run in its place.
    auto copy = runtime::verify_sha256(granted);
    const std::string name = granted.filename().native();
    if (copy && name.ends_with("-" + *copy)) return granted;
    return program;
}

// A certificate that cannot be issued is only logged, and the route is still returned with the
// paths where the pair belongs. One site's certificate trouble therefore does not stop
// load_router_routes from collecting the others.
router::Route route_for_site(const AccessContext& ctx, const store::Site& site) {
    if (site.https && !tls::site_certificate_current(ctx.ca, ctx.ca_dir, site.domain)) {
        // A pair that is missing, mismatched, expired or signed by an earlier root is issued anew.
        if (auto issued = tls::issue_site_certificate(ctx.ca, ctx.ca_dir, site.domain); !issued) {
            log::warn(kLogTarget,
                      fmt::format("{}: certificate is missing and could not be re-issued: {}",
                                  site.domain, issued.error().message()));
        }
    }
    router::Route route;
    route.server_name = site.domain;
    route.upstream_host = "127.0.0.1";
    route.upstream_port = site.http_port;
    route.http_port = site.http_port;
    route.site_id = site.id;
    route.cert_path = tls::site_cert_path(ctx.ca_dir, site.domain);
    route.key_path = tls::site_key_path(ctx.ca_dir, site.domain);
    route.https = site.https;
    return route;
}

// Takes in stored sites whatever their status, so a stopped site keeps its route.
std::expected<std::vector<router::Route>, CmdError> load_router_routes(const AccessContext& ctx) {
    auto sites = ctx.store.list_sites();
    if (!sites) return std::unexpected(CmdError::from_store_error(sites.error()));
    std::vector<router::Route> routes;
    routes.reserve(sites->size());
    for (const auto& site : *sites) routes.push_back(route_for_site(ctx, site));
    return routes;
}

// An empty result means the routes were applied, and site_access relies on that to decide whether
// to diagnose again. Only a missing port permission can lead to the helper; other router errors
// are returned as they are, since a grant would not cure them.
Warnings refresh_front_proxy(const AccessContext& ctx, bool allow_port_grant) {
    auto routes = load_router_routes(ctx);
    if (!routes) return {routes.error().text()};

    // Chosen before the first apply so that a copy granted in an earlier run is picked up without
    // asking for the password again.
    ctx.router.set_bin(front_proxy_binary(ctx.proxy_program));
    auto applied = router::router_apply(ctx.router, *routes);
    if (applied) return {};
    if (applied.error().kind != router::RouterError::Kind::NeedsPortPermission) {
        return {fmt::format("front proxy: {}", applied.error().message())};
    }
    if (!allow_port_grant) {
        return {fmt::format(
            "{} \u2014 use \u201cFix site access\u201d to grant it (asks for your password once)",
            applied.error().message())};
    }
    // The helper grants the permission to a root-owned copy of the bundled program, never to
    // the user's own file; the front proxy switches to that copy once it is there.
    auto granted = ctx.helper.run({"allow-port-bind", "--exe", display(ctx.proxy_program)});
    if (!granted)
        return {
            fmt::format("could not grant nginx the privileged ports: {}", granted.error().fmt())};
    // The first choice was made before the grant, so it has to be made again here; otherwise the
    // retry would start the same program that was just refused the ports.
    ctx.router.set_bin(front_proxy_binary(ctx.proxy_program));
    auto again = router::router_apply(ctx.router, *routes);
    if (again) return {};
    return {fmt::format("front proxy still cannot start: {}", again.error().message())};
}

// A hosts entry that could not be added does not stop the proxy refresh; the warnings of both
// steps are collected, hosts first.
Warnings ensure_site_access(const AccessContext& ctx, const store::Site& site) {
    Warnings warnings;
    if (!managed_block_has(site.domain)) {
        if (auto added = ctx.helper.run(add_hosts_entry_args(site)); !added) {
            warnings.push_back(
                fmt::format("{} will not resolve \u2014 {}", site.domain, added.error().fmt()));
        }
    }
    for (auto& warning : refresh_front_proxy(ctx, false)) warnings.push_back(std::move(warning));
    return warnings;
}

// Gathers the facts first and turns them into messages afterwards, from name resolution through
// the front proxy to the site's server. The two lookups and the two port probes do not depend on
// each other, so one failure does not hide another.
SiteAccess diagnose_site_access(const store::Site& site, ProxyPorts ports) {
    SiteAccess report;
    report.domain = site.domain;
    report.running = site.status == store::SiteStatus::Running;
    report.hosts_entry = managed_block_has(site.domain);
    report.resolves = resolves_to_loopback(site.domain);
    const std::uint16_t proxy_port = front_proxy_port(site, ports);
    report.router_up = probe_local_port(proxy_port);
    report.backend_up = probe_local_port(site.http_port);

    if (!report.hosts_entry) {
        report.messages.push_back(fmt::format(
            "{} is not in the hosts file, so the browser cannot resolve it", site.domain));
    } else if (!report.resolves) {
        report.messages.push_back(
            fmt::format("{} is in the hosts file but the system resolver has not picked it up yet",
                        site.domain));
    }
    if (auto line = find_unmanaged_hosts_entry(site.domain)) {
        report.messages.push_back(fmt::format(
            "the hosts file maps {} outside Vornek's block (\u201c{}\u201d) \u2014 that line is "
            "not ours to change, "
            "and while it is above Vornek's entries it is the one the resolver answers from",
            site.domain, *line));
    }
    // For a stopped site the report ends here: a silent backend is expected, and needs_port_grant
    // is not worked out.
    if (!report.running) {
        report.messages.push_back(fmt::format("{} is not started \u2014 press Start", site.name));
        return report;
    }
    if (!report.router_up) {
        // The plain-HTTP port is tried first, then the TLS one, whichever the site uses.
        report.needs_port_grant =
            router::trial_bind_port(ports.http) == router::BindProbe::PermissionDenied ||
            router::trial_bind_port(ports.https) == router::BindProbe::PermissionDenied;
        if (report.needs_port_grant) {
            report.messages.push_back(
                fmt::format("the front proxy is not serving on {} \u2014 \u201cFix site "
                            "access\u201d will grant it permission to "
                            "bind 80/443 (asks for your password once)",
                            proxy_port));
        } else {
            report.messages.push_back(
                fmt::format("the front proxy is not serving on {}", proxy_port));
        }
    }
    if (!report.backend_up)
        report.messages.push_back("the site itself is not running (start it first)");
    // hosts_entry is left out of the verdict, so a domain that reaches loopback by some other
    // source still passes. In that case the message about the missing entry, already added above,
    // is cleared along with the rest.
    report.ok = report.resolves && report.router_up && report.backend_up;
    if (report.ok) report.messages.clear();
    return report;
}

std::expected<SiteAccess, CmdError> site_access(const AccessContext& ctx, std::int64_t id) {
    auto site = read_site(ctx, id);
    if (!site) return std::unexpected(site.error());
    SiteAccess report = diagnose_site_access(*site, ports_of(ctx.router));
    // A stopped site or a missing port permission is excluded because a refresh without a grant
    // would not help either. The second diagnosis is needed because the first one was taken before
    // the proxy came up.
    if (report.running && !report.router_up && !report.needs_port_grant) {
        // The front proxy should be up and nothing stops it: one refresh, and the fresh state
        // when it worked. The page polls this command, so it never asks for a password.
        if (refresh_front_proxy(ctx, false).empty())
            return diagnose_site_access(*site, ports_of(ctx.router));
    }
    // Also reached when the refresh failed: its warnings are dropped and the first report stands.
    return report;
}

// Goes through the same two steps as ensure_site_access, but allows the port grant and then
// diagnoses the result.
std::expected<SiteAccess, CmdError> fix_site_access(const AccessContext& ctx, std::int64_t id) {
    auto site = read_site(ctx, id);
    if (!site) return std::unexpected(site.error());
    Warnings warnings;
    if (!managed_block_has(site->domain)) {
        if (auto added = ctx.helper.run(add_hosts_entry_args(*site)); !added) {
            warnings.push_back(fmt::format("hosts file: {}", added.error().fmt()));
        }
    }
    for (auto& warning : refresh_front_proxy(ctx, true)) warnings.push_back(std::move(warning));
    // Works on the record read at the start, so the running flag reflects the site's status at
    // that moment.
    SiteAccess report = diagnose_site_access(*site, ports_of(ctx.router));
    // When the site is reachable in the end, warnings from the steps above no longer matter and
    // are left out. Otherwise they come before the diagnosis messages, so the cause is listed
    // ahead of its symptoms.
    if (report.ok) return report;
    for (auto& message : report.messages) warnings.push_back(std::move(message));
    report.messages = std::move(warnings);
    return report;
}

}  // namespace vornek::app::access
