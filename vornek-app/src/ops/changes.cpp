#include "vornek/app/ops/changes.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "vornek/app/access/site_access.hpp"
#include "vornek/app/ops/address.hpp"
#include "vornek/app/ops/wp_config.hpp"
#include "vornek/app/ops/create.hpp"
#include "vornek/app/ops/intent.hpp"
#include "vornek/app/ops/lifecycle.hpp"
#include "vornek/app/ops/runtimes.hpp"
#include "vornek/app/ops/site_views.hpp"
#include "vornek/app/state/app_state.hpp"
#include "vornek/app/state/progress.hpp"
#include "vornek/core/files.hpp"
#include "vornek/core/log.hpp"
#include "vornek/core/text.hpp"
#include "vornek/provision/install.hpp"
#include "vornek/provision/wordpress.hpp"
#include "vornek/provision/wp_cli.hpp"
#include "vornek/runtime/install.hpp"
#include "vornek/runtime/manifests.hpp"
#include "vornek/runtime/version_lists.hpp"
#include "vornek/services/configs.hpp"
#include "vornek/services/site_services.hpp"
#include "vornek/services/specs.hpp"
#include "vornek/supervisor/platform.hpp"
#include "vornek/tls/ca.hpp"

namespace vornek::app::ops {

namespace fs = std::filesystem;

namespace {

runtime::Platform platform() {
    return runtime::host_platform();
}

using core::trim_ascii_space;

SiteView view_with(const AppState& state, const store::Site& site,
                   std::vector<std::string> warnings = {}) {
    SiteView view = site_view(state, site);
    view.warnings = std::move(warnings);
    return view;
}

bool is_running(const store::Site& site) {
    return site.status == store::SiteStatus::Running;
}

// Rewrites a running site's configuration, restarts its services from the stored record and
// makes it reachable again; the access warnings are added to warnings.
std::expected<void, CmdError> restart_block(AppState& state, const store::Site& site,
                                            std::vector<std::string>& warnings) {
    const auto runtimes = resolve_site_runtimes(state, site);
    const auto config = site_service_config(state, site);
    if (auto written = services::write_site_configs(config, runtimes); !written) {
        return std::unexpected(CmdError::from_services_error(written.error()));
    }
    services::stop_site_services(config, state.supervisor);
    if (auto started = services::start_site_services(config, state.supervisor, runtimes);
        !started) {
        (void)state.store.set_site_status(site.id, store::SiteStatus::Error);
        return std::unexpected(CmdError::from_services_error(started.error()));
    }
    if (auto set = state.store.set_site_status(site.id, store::SiteStatus::Running); !set) {
        return std::unexpected(CmdError::from_store_error(set.error()));
    }
    auto fresh = reload_site(state, site.id);
    if (!fresh) return std::unexpected(fresh.error());
    for (auto& w : access::ensure_site_access(state, *fresh)) warnings.push_back(std::move(w));
    return {};
}

// Moves every recorded URL of a site from old_url to url: the links in its content, then the
// home and siteurl options; the first failure is answered.
std::expected<void, CmdError> migrate_urls(const OwnWordPress& wordpress, const std::string& old_url,
                                           const std::string& url) {
    if (auto replaced = wordpress.replace_url(old_url, url); !replaced) return replaced;
    return wordpress.set_url_options(url);
}

// Nothing of WordPress's is written before it has been seen to reach the site's own database
// server. A change whose WordPress does not pass that check is refused before anything is
// written, with what stands in the way: made without WordPress, it would leave the record and
// wp-config.php on the new address and WordPress on the old one. Only a folder without
// WordPress changes without it.
using Reach = std::expected<OwnWordPress, ReachRefusal>;

bool refuses_the_change(const Reach& reach) {
    return !reach && reach.error().kind != ReachRefusal::Kind::NoWordPress;
}

// A site folder without WordPress has nothing recorded to move, and nothing to warn about.
bool has_no_wordpress(const Reach& reach) {
    return !reach && reach.error().kind == ReachRefusal::Kind::NoWordPress;
}

// Stores the address a site moves to, its domain and its scheme, writing only what differs
// from the record.
std::expected<void, CmdError> store_address(AppState& state, const store::Site& site,
                                            const std::string& domain, bool https) {
    if (site.domain != domain) {
        if (auto set = state.store.set_site_domain(site.id, domain); !set)
            return std::unexpected(CmdError::from_store_error(set.error()));
    }
    if (site.https != https) {
        if (auto set = state.store.set_site_https(site.id, https); !set)
            return std::unexpected(CmdError::from_store_error(set.error()));
    }
    return {};
}

// A domain change or HTTPS switch under way, once the record names the new address and
// wp-config.php does too.
struct AddressMove {
    store::Site before;    // the site as the change found it
    store::Site after;     // the site as stored with its new address
    bool was_running = false;
    Reach wordpress;       // what the site's WordPress said before anything was written
    bool rewrote = false;  // wp-config.php's URL definitions were rewritten
    fs::path site_dir;
};

// Takes a change of the site's address up to the point where only WordPress's own records are
// left to move: starts a stopped site, asks its WordPress which database server it reached and
// refuses one that reached another, issues the certificate for certificate_for (when given),
// writes the crash record, stores the new address and rewrites wp-config.php. Every failure
// before the store write leaves nothing behind but what was there (a site started only for the
// change is stopped again), and so does a failed rewrite of wp-config.php, which puts the
// record back: record and WordPress then agree, and asking again does the whole change. The
// steps "{seams}.stored" and "{seams}.wp_config" are reached after the store write and after
// the rewrite.
std::expected<AddressMove, CmdError> begin_address_move(
    AppState& state, const store::Site& site, const Intent& intent, std::string_view seams,
    const std::optional<std::string>& certificate_for) {
    const bool was_running = is_running(site);
    if (!was_running) {
        if (auto started = start_site(state, site.id); !started)
            return std::unexpected(started.error());
    }
    auto give_up = [&](CmdError error) -> std::expected<AddressMove, CmdError> {
        if (!was_running) (void)stop_site(state, site.id);
        return std::unexpected(std::move(error));
    };
    // A site whose WordPress reaches another site's database server, or cannot be asked, is
    // refused before anything is written, a certificate included: moving the address there
    // would move the other site's.
    Reach wordpress = reach_own_wordpress(state, site);
    if (refuses_the_change(wordpress)) return give_up(wordpress.error().error);
    if (certificate_for) {
        if (auto cert = tls::issue_site_certificate(state.ca, state.ca_dir, *certificate_for);
            !cert) {
            return give_up(CmdError::from_ca_error(cert.error()));
        }
    }
    // From here the record and WordPress disagree until WordPress has moved too; should the
    // program die meanwhile, the next start finishes the change from this record.
    auto site_dir = state.paths.site_dir(site.name);
    if (!site_dir) return give_up(CmdError::internal(site_dir.error().message()));
    if (auto recorded = write_intent(*site_dir, intent); !recorded) return give_up(recorded.error());
    if (auto stored = store_address(state, site, intent.new_domain,
                                    intent.https.value_or(site.https));
        !stored) {
        remove_intent(*site_dir);
        return give_up(stored.error());
    }
    reached_step(state, fmt::format("{}.stored", seams));
    auto fresh = reload_site(state, site.id);
    if (!fresh) return std::unexpected(fresh.error());
    report_step(state, "Updating the URL WordPress records for", fresh->name);
    auto rewrote = set_wp_config_urls(state, *fresh);
    if (!rewrote) {
        // Nothing of WordPress has moved yet, so the record goes back to the old address. Should
        // that fail too, the crash record stays, and the next start finishes the change.
        if (store_address(state, *fresh, site.domain, site.https)) remove_intent(*site_dir);
        return give_up(rewrote.error());
    }
    reached_step(state, fmt::format("{}.wp_config", seams));
    return AddressMove{site, std::move(*fresh), was_running, std::move(wordpress), *rewrote,
                       std::move(*site_dir)};
}

// Ends an address change whose WordPress steps are through: the crash record goes, a running
// site is restarted on its new address, the certificate folder of a domain it left goes, and a
// site started only for the change is stopped again; answers the site as stored now.
std::expected<store::Site, CmdError> end_address_move(AppState& state, const AddressMove& move,
                                                      std::vector<std::string>& warnings) {
    remove_intent(move.site_dir);
    if (is_running(move.after)) {
        if (auto restarted = restart_block(state, move.after, warnings); !restarted)
            return std::unexpected(restarted.error());
    }
    // The domain the site left has no site any more; a failure to remove its certificate only
    // leaves files.
    if (move.before.domain != move.after.domain)
        (void)remove_certificate_folder(state, move.before.domain);
    if (!move.was_running) (void)stop_site(state, move.after.id);
    return reload_site(state, move.after.id);
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

bool is_dotted_version(std::string_view text) {
    if (text.empty()) return false;
    int parts = 0;
    while (true) {
        const auto dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        if (!all_digits(part) || part.size() > 9) return false;
        if (++parts > 4) return false;
        if (dot == std::string_view::npos) return true;
        text.remove_prefix(dot + 1);
    }
}

std::expected<std::string, CmdError> resolve_requested_php(std::string_view requested) {
    std::string resolved = runtime::resolve_php_version(requested, platform());
    if (!is_dotted_version(resolved)) {
        return std::unexpected(CmdError::validation(fmt::format(
            "\u201c{}\u201d is not a PHP version; choose one from the list, such as 8.3 or 8.3.30",
            requested)));
    }
    return resolved;
}

std::expected<SiteView, CmdError> change_php_version(AppState& state, std::int64_t id,
                                                     std::string_view version) {
    auto site = load_site(state, id);
    if (!site) return std::unexpected(site.error());
    // The version becomes a folder name below the runtimes folder, so only a version passes.
    auto resolved = resolve_requested_php(version);
    if (!resolved) return std::unexpected(resolved.error());
    report_step(state, "Switching to PHP", *resolved);
    if (auto php = ensure_runtime_with_progress(state, runtime::RuntimeKind::Php, *resolved);
        !php) {
        return std::unexpected(php.error());
    }
    const bool was_running = is_running(*site);
    if (was_running) {
        report_step(state, "Stopping", site->name);
        services::stop_site_services(site_service_config(state, *site), state.supervisor);
    }
    report_step(state, "Applying PHP", *resolved);
    if (auto set = state.store.set_site_php_version(id, *resolved); !set) {
        return std::unexpected(CmdError::from_store_error(set.error()));
    }
    if (was_running) {
        auto fresh = reload_site(state, id);
        if (!fresh) return std::unexpected(fresh.error());
        const auto runtimes = resolve_site_runtimes(state, *fresh);
        const auto config = site_service_config(state, *fresh);
        if (auto started = services::start_site_services(config, state.supervisor, runtimes);
            !started) {
            (void)state.store.set_site_status(id, store::SiteStatus::Error);
            return std::unexpected(CmdError::from_services_error(started.error()));
        }
        if (auto set = state.store.set_site_status(id, store::SiteStatus::Running); !set) {
            return std::unexpected(CmdError::from_store_error(set.error()));
        }
    }
    auto fresh = reload_site(state, id);
    if (!fresh) return std::unexpected(fresh.error());
    report_done(state, "Now running", fmt::format("PHP {}", *resolved));
    return view_with(state, *fresh);
}

std::expected<std::vector<std::string>, CmdError> list_php_versions(const AppState& state) {
    auto versions =
        runtime::fetch_php_versions(platform(), state.paths.cache_dir, std::chrono::seconds(86400));
    if (!versions) return std::unexpected(CmdError::from_runtime_error(versions.error()));
    return std::move(*versions);
}

std::expected<std::string, CmdError> parse_web_server(std::string_view text) {
    std::string id;
    for (char c : trim_ascii_space(text))
        id += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (id == "nginx") return id;
    if (id == "apache" || id == "httpd") return std::string("apache");
    return std::unexpected(
        CmdError::validation(fmt::format("{} is not a web server Vornek can run", id)));
}

std::string web_server_label(std::string_view id) {
    return id == "apache" ? "Apache" : "nginx";
}

std::vector<WebServerOption> web_server_choices(const AppState& state) {
    std::vector<WebServerOption> options;
    options.push_back({"nginx", "nginx", state.config.default_nginx, true,
                       "Fast, and what every site starts on. PHP runs behind it."});
    const auto apache = runtime::apache_bundle_version(platform());
    WebServerOption a;
    a.id = "apache";
    a.label = apache ? fmt::format("Apache {}", *apache) : "Apache";
    a.version = apache ? std::optional<std::string>(*apache) : std::nullopt;
    a.available = apache.has_value();
    a.note =
        apache
            ? "Serves the webroot itself, so the site's .htaccess applies. Downloaded on first use."
            : "Not bundled for this platform yet.";
    options.push_back(std::move(a));
    return options;
}

std::expected<std::optional<std::string>, CmdError> check_local_domain(std::string_view domain) {
    const auto dot = domain.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
    if (all_digits(last)) {
        return std::unexpected(CmdError::validation(fmt::format(
            "{} is an address, not a name; give the site a name such as mysite.local", domain)));
    }
    for (std::string_view reserved : {"local", "test", "localhost", "example", "invalid"}) {
        if (last == reserved) return std::optional<std::string>();
    }
    // The hosts entry and the trusted local certificate would then cover a real public name.
    return std::optional<std::string>(fmt::format(
        "{} is not a reserved development name: this computer will send it to this site instead of "
        "the real "
        "one, and trust a local certificate for it. Prefer a name ending in .local or .test",
        domain));
}

std::expected<SiteView, CmdError> set_site_https(AppState& state, std::int64_t id, bool on) {
    auto site = load_site(state, id);
    if (!site) return std::unexpected(site.error());
    if (site->https == on) return view_with(state, *site);
    report_step(state, on ? "Turning HTTPS on for" : "Turning HTTPS off for", site->name);
    Intent intent;
    intent.kind = Intent::Kind::HttpsSwitch;
    intent.old_domain = intent.new_domain = site->domain;
    intent.old_url = site_url(*site);
    intent.https = on;
    // Turning HTTPS off leaves the certificate files in place.
    auto move = begin_address_move(state, *site, intent, "https",
                                   on ? std::optional<std::string>(site->domain) : std::nullopt);
    if (!move) return std::unexpected(move.error());
    const Reach& wordpress = move->wordpress;
    const std::string url = site_url(move->after);
    std::vector<std::string> warnings;
    if (!move->rewrote && wordpress) {
        if (auto updated = wordpress->set_url_options(url); !updated) {
            warnings.push_back(
                fmt::format("WordPress still has the old URL recorded, so pages may redirect: {}",
                            updated.error().text()));
        }
    }
    // Posts and settings keep the links of the old scheme until they are replaced as well;
    // otherwise an HTTPS page loads its images and links over plain HTTP.
    if (wordpress) {
        if (auto replaced = wordpress->replace_url(intent.old_url, url); !replaced) {
            warnings.push_back(
                fmt::format("WordPress content still links to {} in places, so some links and "
                            "images may use the old "
                            "address: {}",
                            intent.old_url, replaced.error().text()));
        }
    }
    if (wordpress) {
        if (auto left = address_left_behind(*wordpress, url)) warnings.push_back(std::move(*left));
    }
    auto last = end_address_move(state, *move, warnings);
    if (!last) return std::unexpected(last.error());
    report_done(state, "Now serving", site_url(*last));
    return view_with(state, *last, std::move(warnings));
}

std::expected<void, CmdError> finish_address_change(AppState& state, std::int64_t id,
                                                    const Intent& intent) {
    auto site = load_site(state, id);
    if (!site) return std::unexpected(site.error());
    if (auto stored = store_address(state, *site, intent.new_domain,
                                    intent.https.value_or(site->https));
        !stored)
        return std::unexpected(stored.error());
    auto fresh = reload_site(state, id);
    if (!fresh) return std::unexpected(fresh.error());
    if (auto rewrote = set_wp_config_urls(state, *fresh); !rewrote)
        return std::unexpected(rewrote.error());
    // WordPress's records live in the site's database, which runs only for this.
    const auto config = site_service_config(state, *fresh);
    if (auto started = services::start_site_services(config, state.supervisor,
                                                     resolve_site_runtimes(state, *fresh));
        !started) {
        services::stop_site_services(config, state.supervisor);
        return std::unexpected(CmdError::from_services_error(started.error()));
    }
    auto migrated = [&]() -> std::expected<void, CmdError> {
        auto wordpress = reach_own_wordpress(state, *fresh);
        if (has_no_wordpress(wordpress)) return {};
        if (!wordpress) return std::unexpected(wordpress.error().error);
        auto moved = migrate_urls(*wordpress, intent.old_url, site_url(*fresh));
        if (auto left = address_left_behind(*wordpress, site_url(*fresh)))
            log::warn("vornek_app::ops", *left, {log::field("site", fresh->name)});
        return moved;
    }();
    services::stop_site_services(config, state.supervisor);
    if (!migrated) return std::unexpected(migrated.error());
    if (intent.old_domain != fresh->domain) (void)remove_certificate_folder(state, intent.old_domain);
    return {};
}

std::expected<SiteView, CmdError> change_domain(AppState& state, std::int64_t id,
                                                std::string_view domain) {
    auto site = load_site(state, id);
    if (!site) return std::unexpected(site.error());
    auto normalized = validate_domain(domain);
    if (!normalized) return std::unexpected(normalized.error());
    if (*normalized == site->domain) return view_with(state, *site);
    auto notice = check_local_domain(*normalized);
    if (!notice) return std::unexpected(notice.error());
    auto other = state.store.get_site_by_domain(*normalized);
    if (!other) return std::unexpected(CmdError::from_store_error(other.error()));
    if (*other)
        return std::unexpected(
            CmdError::conflict(fmt::format("domain {} already exists", *normalized)));

    report_step(state, "Moving", fmt::format("{} to {}", site->domain, *normalized));
    Intent intent;
    intent.kind = Intent::Kind::DomainChange;
    intent.old_domain = site->domain;
    intent.new_domain = *normalized;
    intent.old_url = site_url(*site);
    // The new domain's certificate is issued whether or not the site has HTTPS on, so turning
    // it on later needs nothing more.
    auto move = begin_address_move(state, *site, intent, "domain", *normalized);
    if (!move) return std::unexpected(move.error());
    const Reach& wordpress = move->wordpress;
    const std::string url = site_url(move->after);
    std::vector<std::string> warnings;
    if (*notice) warnings.push_back(**notice);
    if (wordpress) {
        if (auto migrated = migrate_urls(*wordpress, intent.old_url, url); !migrated) {
            warnings.push_back(fmt::format(
                "WordPress still has {} recorded in places, so some links and images may "
                "point at the old name: {}",
                intent.old_domain, migrated.error().text()));
        }
        if (auto left = address_left_behind(*wordpress, url)) warnings.push_back(std::move(*left));
    }
    auto last = end_address_move(state, *move, warnings);
    if (!last) return std::unexpected(last.error());
    if (auto hsts = hsts_warning(last->domain, last->https)) warnings.push_back(*hsts);
    report_done(state, "Now serving", site_url(*last));
    return view_with(state, *last, std::move(warnings));
}

std::expected<SiteView, CmdError> change_web_server(AppState& state, std::int64_t id,
                                                    std::string_view server) {
    auto site = load_site(state, id);
    if (!site) return std::unexpected(site.error());
    auto target = parse_web_server(server);
    if (!target) return std::unexpected(target.error());
    if (*target == site->web_server) return view_with(state, *site);
    const std::string label = web_server_label(*target);
    report_step(state, "Switching to", label);
    if (*target == "apache") {
        auto bundle = runtime::apache_bundle();
        if (!bundle) return std::unexpected(CmdError::from_runtime_error(bundle.error()));
        if (auto apache =
                ensure_runtime_with_progress(state, runtime::RuntimeKind::Apache, bundle->version);
            !apache) {
            return std::unexpected(apache.error());
        }
    }
    const bool was_running = is_running(*site);
    report_step(state, "Stopping", site->name);
    services::stop_site_services(site_service_config(state, *site), state.supervisor);
    report_step(state, "Writing configuration for", label);
    if (auto set = state.store.set_site_web_server(id, *target); !set) {
        return std::unexpected(CmdError::from_store_error(set.error()));
    }
    auto fresh = reload_site(state, id);
    if (!fresh) return std::unexpected(fresh.error());
    const auto runtimes = resolve_site_runtimes(state, *fresh);
    const auto config = site_service_config(state, *fresh);
    auto started = services::start_site_services(config, state.supervisor, runtimes);
    if (started) {
        if (auto set = state.store.set_site_status(id, store::SiteStatus::Running); !set) {
            return std::unexpected(CmdError::from_store_error(set.error()));
        }
        std::vector<std::string> warnings;
        if (was_running) {
            auto now = reload_site(state, id);
            if (!now) return std::unexpected(now.error());
            warnings = access::ensure_site_access(state, *now);
        } else {
            (void)stop_site(state, id);
        }
        auto last = reload_site(state, id);
        if (!last) return std::unexpected(last.error());
        report_done(state, "Now served by", label);
        return view_with(state, *last, std::move(warnings));
    }

    // Roll back to the old server. Its restart is checked: a site whose old server does not
    // come back either is left in the error state rather than shown as running.
    const std::string cause = CmdError::from_services_error(started.error()).detail;
    if (auto set = state.store.set_site_web_server(id, site->web_server); !set) {
        return std::unexpected(CmdError::from_store_error(set.error()));
    }
    services::stop_site_services(site_service_config(state, *site), state.supervisor);
    store::SiteStatus status = store::SiteStatus::Stopped;
    if (was_running) {
        auto restarted =
            services::start_site_services(site_service_config(state, *site), state.supervisor,
                                          resolve_site_runtimes(state, *site));
        status = restarted ? store::SiteStatus::Running : store::SiteStatus::Error;
    }
    if (auto set = state.store.set_site_status(id, status); !set) {
        return std::unexpected(CmdError::from_store_error(set.error()));
    }
    if (status == store::SiteStatus::Running) {
        if (auto now = reload_site(state, id)) (void)access::ensure_site_access(state, *now);
    }
    return std::unexpected(
        CmdError::service(fmt::format("{} could not serve this site, so it was left on {}. ({})",
                                      *target, site->web_server, cause)));
}

}  // namespace vornek::app::ops
