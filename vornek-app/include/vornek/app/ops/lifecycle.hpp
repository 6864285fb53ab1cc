#pragma once

// Moving a site between its states: starting it (runtimes present, services up, reachable),
// stopping it, and deleting it with its files, certificate, hosts entry and record.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornek/app/commands/cmd_error.hpp"
#include "vornek/app/commands/records.hpp"
#include "vornek/app/ops/address.hpp"
#include "vornek/store/store.hpp"

namespace vornek::app {
struct AppState;
}

namespace vornek::app::ops {

/// Returns the stored site, or not_found "site {id}" when there is none, or the store's error.
std::expected<store::Site, CmdError> load_site(const AppState& state, std::int64_t id);

/// Reads the site again after a step of an operation; not_found "site {id} was removed" when
/// it went away meanwhile, or the store's error.
std::expected<store::Site, CmdError> reload_site(const AppState& state, std::int64_t id);

/// Returns the site, or not_found "site {id} was removed" when it is gone.
std::expected<store::Site, CmdError> site_or_removed(std::optional<store::Site> site,
                                                     std::int64_t id);

/// Applies the front proxy for every site, logs each warning as "router: {}" and returns them.
std::vector<std::string> refresh_router(AppState& state);

/// True when path differs from base, begins with it component by component and ends in a
/// plain name (not a root, "." or "..").
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& base);

/// Removes a folder tree without following links, trying up to five times with waits of k times
/// pause after try k; a folder that does not exist succeeds at once; internal "could not remove
/// {folder}: {error}" when every try fails.
std::expected<void, CmdError> remove_dir_with_retries(
    const std::filesystem::path& folder,
    std::chrono::milliseconds pause = std::chrono::milliseconds(200));

/// Removes a folder beside the site folders by renaming it to a private name there (see
/// kRemovalMark), which start-up removes should the program die meanwhile, and removing that
/// with retries; a missing folder succeeds at once, a link or file is removed itself (nothing is
/// followed); internal naming what could not be moved or removed.
std::expected<void, CmdError> remove_site_folder(AppState& state,
                                                 const std::filesystem::path& folder);

/// Removes the folder of the domain's certificate (as remove_dir_with_retries does) when it
/// lies inside the CA folder, and nothing otherwise; internal when the removal fails.
std::expected<void, CmdError> remove_certificate_folder(const AppState& state,
                                                        std::string_view domain);

/// Removes a site's folder (as remove_site_folder does) and its certificate folder; validation
/// when the site folder is not inside the sites folder (nothing is removed), internal when a
/// removal fails.
std::expected<void, CmdError> delete_site_files(AppState& state, std::string_view name,
                                                std::string_view domain);

/// What stopped remove_recorded_site: the step that failed, and its error. Only a failure of
/// the folder's removal comes after the record is gone.
struct SiteRemovalFailure {
    enum class Step { Check, Certificate, Record, Folder };
    Step step = Step::Check;
    CmdError error;
};

/// Removes a stopped site whose folder, if any, carries its Creation or Deletion record, in an
/// order that leaves start-up something to finish at every moment: the certificate folder, the
/// record, then the folder (as remove_site_folder does). Stops at the first step that fails;
/// validation when the folder is not inside the sites folder (nothing is removed).
std::expected<void, SiteRemovalFailure> remove_recorded_site(AppState& state,
                                                             const store::Site& site);

/// Starts a site and answers its full view with the access warnings; a copy that still owes its
/// address move makes it first. not_found for an unknown id or a site whose folder is missing
/// (nothing is started), runtime (status "error") when a runtime cannot be made present,
/// service (status "error") when the services fail, conflict (stopped again) when such a copy's
/// WordPress reaches another database server, internal for a store failure.
std::expected<SiteView, CmdError> start_site(AppState& state, std::int64_t id);

/// As start_site, and when a copy's owed address move is refused because its WordPress does not
/// reach its own database server, refused holds why.
std::expected<SiteView, CmdError> start_site_checked(AppState& state, std::int64_t id,
                                                     std::optional<ReachRefusal>& refused);

/// Stops a site's services and answers its full view; not_found for an unknown id, internal for
/// a store failure.
std::expected<SiteView, CmdError> stop_site(AppState& state, std::int64_t id);

/// Stops and removes a site with its certificate, record, files and hosts entry (only when the
/// managed block names it), recording the deletion in its folder first so that start-up
/// finishes one cut short, and answers the front proxy's warnings. A certificate or store
/// failure is answered with the site kept as it was; a failure to remove the files, once the
/// record is gone, is answered with the front proxy brought up to date, and start-up removes
/// what was left.
std::expected<std::vector<std::string>, CmdError> delete_site(AppState& state, std::int64_t id);

}  // namespace vornek::app::ops
