/*
 * Creates a site: checks name and domain, makes the folder, stores the record, then fetches the
 * runtimes, starts the services and installs WordPress. create_site drives this order so that each
 * stage can be undone: a refused insert leaves only the folder to remove, while a failure in
 * provision_site goes through clean_up_half_made_site, which also stops services and removes the
 * record. The slug from site_slug serves as site name, database name and key to the folder, so it
 * is checked before anything is written. The domain and HSTS checks work on plain text and touch
 * no state.
 */
#include "vornek/app/ops/create.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vornek/app/access/site_access.hpp"
#include "vornek/app/ops/changes.hpp"
#include "vornek/app/ops/intent.hpp"
#include "vornek/app/ops/lifecycle.hpp"
#include "vornek/app/ops/login.hpp"
#include "vornek/app/ops/runtimes.hpp"
#include "vornek/app/ops/site_views.hpp"
#include "vornek/app/ops/wordpress.hpp"
#include "vornek/app/state/app_state.hpp"
#include "vornek/app/state/progress.hpp"
#include "vornek/core/files.hpp"
#include "vornek/core/text.hpp"
#include "vornek/provision/install.hpp"
#include "vornek/provision/wordpress.hpp"
#include "vornek/provision/wp_cli.hpp"
#include "vornek/runtime/install.hpp"
#include "vornek/services/configs.hpp"
#include "vornek/services/site_services.hpp"
#include "vornek/tls/ca.hpp"

namespace vornek::app::ops {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWpCliVersion = "2.12.0";

using core::trim_ascii_space;

// ASCII only, whatever the locale, and defined for negative char values, which std::isalnum is
// not; the bytes of an accented letter therefore count as neither letter nor digit.
bool is_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}


// The steps after the record is stored; any error here is cleaned up by the caller.
std::expected<store::Site, CmdError> provision_site(AppState& state, const store::Site& site,
                                                    const CreateSiteOpts& opts) {
    using runtime::RuntimeKind;
    // Issued although create_site stores the site with HTTPS off; a later switch to HTTPS then
    // finds a certificate for this domain.
    if (auto cert = tls::issue_site_certificate(state.ca, state.ca_dir, site.domain); !cert) {
        return std::unexpected(CmdError::from_ca_error(cert.error()));
    }
    if (auto php = ensure_runtime_with_progress(state, RuntimeKind::Php, site.php_version); !php) {
        return std::unexpected(php.error());
    }
    if (auto db = ensure_runtime_with_progress(state, RuntimeKind::MariaDb, site.db_version); !db) {
        return std::unexpected(db.error());
    }
    // PHP and MariaDB versions come from the site's record, but the nginx version comes from the
    // app's configuration.
    if (auto nginx =
            ensure_runtime_with_progress(state, RuntimeKind::Nginx, state.config.default_nginx);
        !nginx) {
        return std::unexpected(nginx.error());
    }
    auto phar = runtime::ensure_runtime(state.runtimes, RuntimeKind::WpCli, kWpCliVersion,
                                        runtime::host_platform());
    if (!phar) return std::unexpected(CmdError::from_runtime_error(phar.error()));

    // A version of only spaces counts as not given and resolves as "latest".
    const bool wp_given = opts.wp_version && !trim_ascii_space(*opts.wp_version).empty();
    auto wp_version =
        provision::resolve_wp_version(state.paths, wp_given ? *opts.wp_version : "latest");
    if (!wp_version) return std::unexpected(CmdError::validation(wp_version.error().message()));
    // The last fetch before the services start: a failed download up to here ends the creation
    // with none of them running.
    auto core_dir = fetch_wordpress_archive(state, *wp_version);
    if (!core_dir) return std::unexpected(core_dir.error());

    const auto runtimes = resolve_site_runtimes(state, site);
    const auto config = site_service_config(state, site);
    if (auto started = services::start_site_services(config, state.supervisor, runtimes);
        !started) {
        return std::unexpected(CmdError::from_services_error(started.error()));
    }
    reached_step(state, "create.services_started");

    auto cli = provision::wp_cli_for_site(state.paths, site, *phar, *wp_version, *core_dir);
    if (!cli) return std::unexpected(CmdError::from_provision_error(cli.error()));
    auto install =
        provision::wp_install_for_site(state.paths, site, *wp_version, site_db_login(state));
    if (!install) return std::unexpected(CmdError::from_provision_error(install.error()));
    // These assignments replace whatever wp_install_for_site filled in. The URL must match the
    // stored domain and scheme, since WordPress records it and redirects to it.
    install->url = site_url(site);
    // The host carries the port because each site has its own database server; without it the
    // installer would try MySQL's default port.
    install->db_host = fmt::format("127.0.0.1:{}", config.db_port);
    install->table_prefix = "wp_";
    install->title = opts.title;
    install->admin_user = opts.admin_user;
    install->admin_password = opts.admin_password;
    install->admin_email = opts.admin_email;
    install->locale.reset();
    // The legacy installer script is written beside the served folder, never inside it.
    if (auto installed = provision::install_wordpress(*cli, *install, config.site_dir);
        !installed) {
        return std::unexpected(CmdError::from_provision_error(installed.error()));
    }
    // Written only once the installer has succeeded, into the folder it installed to. A failure
    // here still fails the whole creation.
    if (auto plugin = write_magic_login_plugin(install->path); !plugin)
        return std::unexpected(plugin.error());

    // Stored only after WordPress is in place, so an error in an earlier step never leaves a
    // half-made site recorded as running.
    if (auto set = state.store.set_site_status(site.id, store::SiteStatus::Running); !set) {
        return std::unexpected(CmdError::from_store_error(set.error()));
    }
    // Read again because the site passed in still carries the status from before the write above.
    auto fresh = state.store.get_site(site.id);
    if (!fresh) return std::unexpected(CmdError::from_store_error(fresh.error()));
    return site_or_removed(std::move(*fresh), site.id);
}

}  // namespace

CmdError server_schema_name_error(std::string_view slug) {
    return CmdError::validation(fmt::format(
        "{} is the name of one of the database server's own databases, and a site's database is "
        "named after the site: choose another name",
        slug));
}

// Lowercases letters, turns every other non-alphanumeric byte into a hyphen and cuts hyphens off
// both ends: " My Shop! " becomes "my-shop". Inner runs are kept, so "A & B" becomes "a---b". A
// name without any ASCII letter or digit gives an empty slug, which create_site refuses.
std::string site_slug(std::string_view name) {
    std::string slug;
    for (char c : trim_ascii_space(name)) slug += is_alnum(c) ? lower(c) : '-';
    const auto first = slug.find_first_not_of('-');
    if (first == std::string::npos) return {};
    const auto last = slug.find_last_not_of('-');
    return slug.substr(first, last - first + 1);
}

// Answers the domain in the one form that is stored and compared: trimmed, lowercase and without
// trailing dots, so "Shop.Local." gives "shop.local". The duplicate checks of the callers rely on
// this form. Input of only dots ends up empty and is refused as missing.
std::expected<std::string, CmdError> validate_domain(std::string_view domain) {
    std::string_view t = trim_ascii_space(domain);
    while (!t.empty() && t.back() == '.') t.remove_suffix(1);
    std::string d;
    for (char c : t) d += lower(c);
    if (d.empty()) return std::unexpected(CmdError::validation("enter a domain"));
    // Up to 253 characters pass, the longest a domain name can be in DNS.
    if (d.size() >= 254) return std::unexpected(CmdError::validation("that domain is too long"));
    if (d.find('.') == std::string::npos) {
        return std::unexpected(
            CmdError::validation(fmt::format("{} has no extension \u2014 try {}.local", d, d)));
    }
    std::string_view rest = d;
    while (true) {
        // For the last label find gives npos, and substr(0, npos) then takes all that is left.
        // "a..b" fails on the second pass, where the label between the dots is empty.
        const auto dot = rest.find('.');
        const std::string_view label = rest.substr(0, dot);
        if (label.empty()) {
            return std::unexpected(
                CmdError::validation("a domain cannot have an empty part between dots"));
        }
        // DNS allows 63 characters in a label. This also catches a derived domain: a slug of 64
        // characters fails here.
        if (label.size() > 63) {
            return std::unexpected(CmdError::validation(
                fmt::format("\u201c{}\u201d is too long for one part of a domain", label)));
        }
        if (label.front() == '-' || label.back() == '-') {
            return std::unexpected(CmdError::validation(
                fmt::format("\u201c{}\u201d cannot start or end with a hyphen", label)));
        }
        // Names with non-ASCII letters are refused, while their encoded "xn--" form passes.
        if (!std::all_of(label.begin(), label.end(),
                         [](char c) { return is_alnum(c) || c == '-'; })) {
            return std::unexpected(CmdError::validation(
                fmt::format("\u201c{}\u201d may only contain letters, digits and hyphens", label)));
        }
        if (dot == std::string_view::npos) break;
        rest = rest.substr(dot + 1);
    }
    return d;
}

// Looks at the last label only: "shop.dev" gives "dev", "dev.local" gives nothing. The comparison
// is case-sensitive, so it expects a domain already lowercased by validate_domain.
std::optional<std::string> hsts_tld(std::string_view domain) {
    const auto dot = domain.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
    for (std::string_view tld : {"dev", "app", "foo", "page", "new"}) {
        if (last == tld) return std::string(last);
    }
    return std::nullopt;
}

// Answers a message in both cases for a listed ending; with HTTPS on it is only a note that the
// site will load.
std::optional<std::string> hsts_warning(std::string_view domain, bool https) {
    auto tld = hsts_tld(domain);
    if (!tld) return std::nullopt;
    if (https) {
        return fmt::format(
            "browsers force HTTPS on .{} domains \u2014 this site has HTTPS on, so it will load",
            *tld);
    }
    return fmt::format(
        "browsers force HTTPS on .{} domains, and this site is served over HTTP, so it will not "
        "load \u2014 "
        "turn HTTPS on for it, or use a .local or .test domain",
        *tld);
}

// An early check for a clear message before any folder is made. It reserves nothing: a name taken
// after it is caught by the insert and reported through site_insert_error.
std::expected<void, CmdError> check_site_name_free(const AppState& state, std::string_view slug) {
    auto sites = state.store.list_sites();
    if (!sites) return std::unexpected(CmdError::from_store_error(sites.error()));
    for (const auto& s : *sites) {
        if (s.name == slug)
            return std::unexpected(CmdError::conflict(fmt::format("site {} already exists", slug)));
    }
    return {};
}

// Answers the error the caller should report. When the removal succeeds that is the original
// cause, unchanged; otherwise it is an internal error that names both the cause and what was left,
// because the leftover blocks the name.
CmdError clean_up_half_made_site(AppState& state, const store::Site& site, CmdError cause) {
    report_step(state, "Cleaning up", site.name);
    // Services stop first, so that none is still using the site's folder when it is deleted.
    services::stop_site_services(site_service_config(state, site), state.supervisor);
    auto removed = remove_recorded_site(state, site);
    if (removed) return cause;
    using Step = SiteRemovalFailure::Step;
    const std::string& detail = removed.error().error.detail;
    std::string note;
    switch (removed.error().step) {
        case Step::Check:
        case Step::Folder:
            note = fmt::format("{} could not be removed ({})", site.path, detail);
            break;
        case Step::Certificate:
            note = fmt::format("its certificate could not be removed ({})", detail);
            break;
        case Step::Record:
            note = fmt::format("its record could not be removed ({})", detail);
            break;
    }
    return CmdError::internal(
        fmt::format("{}. Clearing up afterwards did not finish: {}. \u201c{}\u201d has to be "
                    "removed before that "
                    "name can be used again",
                    cause.text(), note, site.name));
}

// Names the clash by the column whose uniqueness the insert violated, giving the same wording as
// the checks made beforehand. Any other store failure passes through as a general store error.
CmdError site_insert_error(const store::StoreError& error, const store::NewSite& record) {
    if (error.kind == store::StoreError::Kind::NoFreePort) return CmdError::port_busy();
    const auto column = error.unique_column();
    if (column == "name")
        return CmdError::conflict(fmt::format("site {} already exists", record.name));
    if (column == "domain")
        return CmdError::conflict(fmt::format("domain {} already exists", record.domain));
    return CmdError::from_store_error(error);
}

std::expected<SiteView, CmdError> create_site(AppState& state, const CreateSiteOpts& opts) {
    const std::string slug = site_slug(opts.name);
    if (slug.empty()) return std::unexpected(CmdError::validation("invalid site name"));
    // The site's database is named after it.
    if (services::is_server_schema(slug)) return std::unexpected(server_schema_name_error(slug));

    // The derived name is checked as strictly as a typed one: a long slug would otherwise make
    // a label no resolver or certificate accepts.
    const bool typed = opts.domain && !trim_ascii_space(*opts.domain).empty();
    // Without a typed domain "My Shop" gets "my-shop.local". The temporary string behind the view
    // lives until the call returns, and validate_domain answers a string of its own.
    auto domain =
        validate_domain(typed ? trim_ascii_space(*opts.domain) : std::string_view(slug + ".local"));
    if (!domain) return std::unexpected(domain.error());
    // An address is refused, and a name outside the reserved development names is warned about:
    // the hosts entry and the trusted local certificate would then cover a real public name.
    auto notice = check_local_domain(*domain);
    if (!notice) return std::unexpected(notice.error());

    // Two levels of result: the outer one fails when the store cannot be read, the inner one is
    // empty when the domain is free.
    auto by_domain = state.store.get_site_by_domain(*domain);
    if (!by_domain) return std::unexpected(CmdError::from_store_error(by_domain.error()));
    if (*by_domain)
        return std::unexpected(
            CmdError::conflict(fmt::format("domain {} already exists", *domain)));
    if (auto free = check_site_name_free(state, slug); !free)
        return std::unexpected(free.error());

    auto dir = state.paths.site_dir(slug);
    if (!dir) return std::unexpected(CmdError::validation("invalid site name"));
    store::NewSite record;
    record.name = slug;
    record.domain = *domain;
    record.path = dir->string();
    // A blank version falls back to the configured default, which goes through the same resolution
    // as a typed one.
    const bool php_given = opts.php_version && !trim_ascii_space(*opts.php_version).empty();
    record.php_version = runtime::resolve_php_version(
        php_given ? *opts.php_version : state.config.default_php, runtime::host_platform());
    record.web_server = "nginx";
    record.db_engine = "mariadb";
    record.db_version = pick_runnable_mariadb(state);
    record.db_name = slug;
    // The site starts on plain HTTP; set_site_https turns HTTPS on later and moves the recorded
    // URLs with it.
    record.https = false;

    // The folder is made here, never taken over: one already at the site's place belongs to
    // nobody this creation knows. It carries the creation record from the moment it has its
    // name, and until WordPress is installed; should the program die meanwhile, the next start
    // removes the folder, and the record if it was stored, as a failed creation is removed.
    auto staged = StagedSiteFolder::make(*dir, kCreationMark);
    if (!staged) return std::unexpected(staged.error());
    if (auto placed = staged->place(); !placed) return std::unexpected(placed.error());
    reached_step(state, "create.folder_made");

    // The store chooses all five ports of the new site in the same transaction as the insert,
    // so creations at the same moment never pick the same ones.
    auto inserted = state.store.insert_site_with_free_ports(record, state.config.http_port_base,
                                                            state.config.https_port_base);
    // No record and no services exist yet, so removing the folder undoes everything made so far.
    if (!inserted) {
        // Another creation may have taken the name or domain since the checks above; the
        // folder is this creation's own.
        (void)remove_site_folder(state, *dir);
        return std::unexpected(site_insert_error(inserted.error(), record));
    }
    const store::Site site = std::move(*inserted);
    // The new record shows in the list at once; no other command may change the site before
    // it is made. Nothing else can hold a guard of an id that did not exist a moment ago.
    auto hold = state.guards.try_hold(site.id, "a creation");

    auto made = provision_site(state, site, opts);
    if (!made) return std::unexpected(clean_up_half_made_site(state, site, made.error()));
    // Removed only after provisioning has succeeded; from here the next start keeps the folder.
    // What follows yields warnings, not errors, so the finished site is no longer undone.
    remove_intent(*dir);

    auto warnings = access::ensure_site_access(state, *made);
    // The notice about a public name goes ahead of the access warnings, and the HSTS message comes
    // last.
    if (*notice) warnings.insert(warnings.begin(), **notice);
    if (auto w = hsts_warning(made->domain, made->https)) warnings.push_back(*w);
    SiteView view = site_view(state, *made);
    view.warnings = std::move(warnings);
    return view;
}

}  // namespace vornek::app::ops
