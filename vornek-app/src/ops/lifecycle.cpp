#include "vornek/app/ops/lifecycle.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "vornek/app/access/hosts.hpp"
#include "vornek/app/access/site_access.hpp"
#include "vornek/app/elevate/elevate.hpp"
#include "vornek/app/ops/address.hpp"
#include "vornek/app/ops/intent.hpp"
#include "vornek/app/ops/runtimes.hpp"
#include "vornek/app/ops/site_views.hpp"
#include "vornek/app/ops/tools.hpp"
#include "vornek/app/state/app_state.hpp"
#include "vornek/app/state/progress.hpp"
#include "vornek/core/log.hpp"
#include "vornek/runtime/install.hpp"
#include "vornek/services/site_services.hpp"
#include "vornek/tls/ca.hpp"

namespace vornek::app::ops {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "vornek_app::ops";

// The full view of a stored site: its WordPress version read from its folder.
SiteView full_view(const AppState& state, const store::Site& site,
                   std::vector<std::string> warnings = {}) {
    SiteView view = site_view(state, site);
    view.warnings = std::move(warnings);
    return view;
}

// The site's folder, checked to lie inside the sites folder; validation otherwise.
std::expected<fs::path, CmdError> checked_site_folder(const AppState& state,
                                                      std::string_view name) {
    const fs::path sites = state.paths.sites_dir();
    const fs::path folder = sites / fs::path(std::string(name));
    if (!is_inside(folder, sites) || folder.filename() != fs::path(std::string(name))) {
        return std::unexpected(CmdError::validation(fmt::format(
            "{} is not inside the sites directory; refusing to delete it", folder.string())));
    }
    return folder;
}

}  // namespace

std::expected<store::Site, CmdError> load_site(const AppState& state, std::int64_t id) {
    auto site = state.store.get_site(id);
    if (!site) return std::unexpected(CmdError::from_store_error(site.error()));
    if (!*site) return std::unexpected(CmdError::not_found(fmt::format("site {}", id)));
    return std::move(**site);
}

std::expected<store::Site, CmdError> reload_site(const AppState& state, std::int64_t id) {
    auto site = state.store.get_site(id);
    if (!site) return std::unexpected(CmdError::from_store_error(site.error()));
    return site_or_removed(std::move(*site), id);
}

std::expected<store::Site, CmdError> site_or_removed(std::optional<store::Site> site,
                                                     std::int64_t id) {
    if (!site) return std::unexpected(CmdError::not_found(fmt::format("site {} was removed", id)));
    return std::move(*site);
}

std::vector<std::string> refresh_router(AppState& state) {
    auto warnings = access::refresh_front_proxy(state, false);
    for (const auto& w : warnings) log::warn(kLogTarget, fmt::format("router: {}", w));
    return warnings;
}

bool is_inside(const fs::path& path, const fs::path& base) {
    if (path == base) return false;
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator of base
        if (p == path.end() || *p != *b) return false;
    }
    if (p == path.end()) return false;
    // Every further component must be a plain name, so ".." can never climb back out.
    for (; p != path.end(); ++p) {
        const auto& part = *p;
        if (part.empty() || part == "." || part == ".." || part == "/") return false;
    }
    return true;
}

std::expected<void, CmdError> remove_dir_with_retries(const fs::path& folder,
                                                      std::chrono::milliseconds pause) {
    std::error_code ec;
    (void)fs::symlink_status(folder, ec);
    if (ec) return {};
    std::error_code last;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        last = runtime::remove_tree(folder);
        if (!last) return {};
        std::this_thread::sleep_for(pause * attempt);
    }
    return std::unexpected(CmdError::internal(
        fmt::format("could not remove {}: {}", folder.string(), last.message())));
}

std::expected<void, CmdError> remove_site_folder(AppState& state, const fs::path& folder) {
    std::error_code ec;
    const auto type = fs::symlink_status(folder, ec).type();
    if (type == fs::file_type::not_found) return {};
    // A link or a file at the folder's name is removed itself; nothing is followed.
    if (type != fs::file_type::directory) return remove_dir_with_retries(folder);
    auto aside = make_private_folder_beside(folder, kRemovalMark);
    if (!aside) return std::unexpected(aside.error());
    // A folder may be renamed over an empty one; the private name is taken the moment it is made.
    if (::rename(folder.c_str(), aside->c_str()) != 0) {
        const int err = errno;
        (void)::rmdir(aside->c_str());
        return std::unexpected(CmdError::internal(
            fmt::format("could not move {} aside to remove it: {}", folder.string(),
                        std::error_code(err, std::generic_category()).message())));
    }
    reached_step(state, "delete.moved_aside");
    return remove_dir_with_retries(*aside);
}

std::expected<void, CmdError> remove_certificate_folder(const AppState& state,
                                                        std::string_view domain) {
    const fs::path cert_dir = tls::site_cert_path(state.ca_dir, domain).parent_path();
    if (!is_inside(cert_dir, state.paths.ca_dir())) return {};
    return remove_dir_with_retries(cert_dir);
}

std::expected<void, CmdError> delete_site_files(AppState& state, std::string_view name,
                                                std::string_view domain) {
    auto folder = checked_site_folder(state, name);
    if (!folder) return std::unexpected(folder.error());
    if (auto removed = remove_site_folder(state, *folder); !removed) return removed;
    return remove_certificate_folder(state, domain);
}

std::expected<void, SiteRemovalFailure> remove_recorded_site(AppState& state,
                                                             const store::Site& site) {
    using Step = SiteRemovalFailure::Step;
    auto folder = checked_site_folder(state, site.name);
    if (!folder) return std::unexpected(SiteRemovalFailure{Step::Check, folder.error()});
    if (auto removed = remove_certificate_folder(state, site.domain); !removed)
        return std::unexpected(SiteRemovalFailure{Step::Certificate, removed.error()});
    if (auto deleted = state.store.delete_site(site.id); !deleted) {
        return std::unexpected(
            SiteRemovalFailure{Step::Record, CmdError::from_store_error(deleted.error())});
    }
    // From here the folder, which carries its record, is one that start-up removes.
    reached_step(state, "delete.record_removed");
    if (auto removed = remove_site_folder(state, *folder); !removed)
        return std::unexpected(SiteRemovalFailure{Step::Folder, removed.error()});
    return {};
}

std::expected<SiteView, CmdError> start_site(AppState& state, std::int64_t id) {
    std::optional<ReachRefusal> refused;
    return start_site_checked(state, id, refused);
}

std::expected<SiteView, CmdError> start_site_checked(AppState& state, std::int64_t id,
                                                     std::optional<ReachRefusal>& refused) {
    auto site = load_site(state, id);
    if (!site) return std::unexpected(site.error());
    // Without its folder the site would come up as a new, empty one on a fresh database.
    std::error_code unread;
    if (const fs::path folder = state.paths.sites_dir() / site->name;
        !fs::is_directory(folder, unread)) {
        return std::unexpected(CmdError::not_found(
            fmt::format("the folder of {}, {}, is missing: restore it, or delete the site",
                        site->name, folder.string())));
    }
    report_step(state, "Starting", site->name);
    if (auto set = state.store.set_site_status(id, store::SiteStatus::Starting); !set) {
        return std::unexpected(CmdError::from_store_error(set.error()));
    }
    // A runtime that cannot be made present fails the start as a service failure does, so the
    // page does not show the site as starting until the next launch.
    if (auto ready = ensure_site_runtimes(state, *site); !ready) {
        (void)state.store.set_site_status(id, store::SiteStatus::Error);
        return std::unexpected(ready.error());
    }
    // A site whose database browser an earlier version set up still has its engine in the
    // served folder; it goes before the site is reachable again.
    if (auto app = state.paths.site_app_dir(site->name); app) {
        if (auto removed = remove_served_adminer_engine(*app)) {
            (void)state.store.set_site_status(id, store::SiteStatus::Error);
            return std::unexpected(CmdError::internal(fmt::format(
                "{}: {}", (*app / "adminer-engine.php").string(), removed.message())));
        }
    }
    const auto runtimes = resolve_site_runtimes(state, *site);
    const auto config = site_service_config(state, *site);
    if (auto started = services::start_site_services(config, state.supervisor, runtimes);
        !started) {
        (void)state.store.set_site_status(id, store::SiteStatus::Error);
        return std::unexpected(CmdError::from_services_error(started.error()));
    }
    if (auto set = state.store.set_site_status(id, store::SiteStatus::Running); !set) {
        return std::unexpected(CmdError::from_store_error(set.error()));
    }
    auto fresh = reload_site(state, id);
    if (!fresh) return std::unexpected(fresh.error());
    // A copy that still owes its address move makes it now, once its WordPress is seen to reach
    // its own database server; one that reaches another server is stopped again before it is
    // made reachable.
    auto moved = finish_pending_address_move(state, *fresh);
    if (!moved) {
        (void)stop_site(state, id);
        refused = moved.error();
        const auto kind = moved.error().kind == ReachRefusal::Kind::Unknown
                              ? moved.error().error.kind
                              : CmdError::Kind::Conflict;
        return std::unexpected(CmdError{kind, copy_left_stopped_text(moved.error())});
    }
    auto warnings = access::ensure_site_access(state, *fresh);
    warnings.insert(warnings.end(), moved->begin(), moved->end());
    return full_view(state, *fresh, std::move(warnings));
}

std::expected<SiteView, CmdError> stop_site(AppState& state, std::int64_t id) {
    auto site = load_site(state, id);
    if (!site) return std::unexpected(site.error());
    report_step(state, "Stopping", site->name);
    services::stop_site_services(site_service_config(state, *site), state.supervisor);
    if (auto set = state.store.set_site_status(id, store::SiteStatus::Stopped); !set) {
        return std::unexpected(CmdError::from_store_error(set.error()));
    }
    (void)refresh_router(state);
    auto fresh = reload_site(state, id);
    if (!fresh) return std::unexpected(fresh.error());
    return full_view(state, *fresh);
}

std::expected<std::vector<std::string>, CmdError> delete_site(AppState& state, std::int64_t id) {
    auto found = state.store.get_site(id);
    if (!found) return std::unexpected(CmdError::from_store_error(found.error()));
    if (!*found) {
        if (auto deleted = state.store.delete_site(id); !deleted)
            return std::unexpected(CmdError::from_store_error(deleted.error()));
        return refresh_router(state);
    }
    const store::Site& site = **found;
    services::stop_site_services(site_service_config(state, site), state.supervisor);
    auto folder = checked_site_folder(state, site.name);
    if (!folder) return std::unexpected(folder.error());
    // The folder records the deletion before anything goes, and the record goes before the
    // folder: at every moment either the site and that record exist together, and start-up
    // finishes the deletion, or the site is gone and what is left is a folder start-up removes.
    std::error_code ec;
    const bool has_folder = fs::symlink_status(*folder, ec).type() == fs::file_type::directory;
    if (has_folder) {
        Intent intent;
        intent.kind = Intent::Kind::Deletion;
        if (auto recorded = write_intent(*folder, intent); !recorded)
            return std::unexpected(recorded.error());
    }
    reached_step(state, "delete.recorded");
    auto removed = remove_recorded_site(state, site);
    if (!removed && removed.error().step != SiteRemovalFailure::Step::Folder) {
        // The site is still stored, with its files; it stays as it was.
        if (has_folder) remove_intent(*folder);
        return std::unexpected(removed.error().error);
    }
    reached_step(state, "delete.files_removed");
    // Reading the block needs no rights; only a block that names the site is worth a
    // password prompt. Its failure leaves a harmless line behind and is not reported.
    if (access::managed_block_has(site.domain)) {
        (void)elevate::run_helper_elevated({"remove-hosts-entry", "--site-id", std::to_string(id)});
    }
    auto warnings = refresh_router(state);
    if (!removed) {
        CmdError error = removed.error().error;
        error.detail += fmt::format(
            "; {} is deleted, and what is left of its files is removed at the next start",
            site.name);
        return std::unexpected(std::move(error));
    }
    return warnings;
}

}  // namespace vornek::app::ops
