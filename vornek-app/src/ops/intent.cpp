#include "vornek/app/ops/intent.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "vornek/app/ops/changes.hpp"
#include "vornek/app/ops/database.hpp"
#include "vornek/app/ops/lifecycle.hpp"
#include "vornek/app/ops/site_views.hpp"
#include "vornek/app/state/app_state.hpp"
#include "vornek/core/files.hpp"
#include "vornek/core/log.hpp"
#include "vornek/runtime/install.hpp"
#include "vornek/services/site_services.hpp"
#include "vornek/supervisor/platform.hpp"

namespace vornek::app::ops {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "vornek_app";

constexpr std::pair<Intent::Kind, std::string_view> kKinds[] = {
    {Intent::Kind::DatabaseMove, "database_move"},
    {Intent::Kind::DomainChange, "domain_change"},
    {Intent::Kind::HttpsSwitch, "https_switch"},
    {Intent::Kind::Creation, "creation"},
    {Intent::Kind::Export, "export"},
    {Intent::Kind::Deletion, "deletion"},
};

std::string_view kind_text(Intent::Kind kind) {
    for (auto [k, text] : kKinds)
        if (k == kind) return text;
    return "creation";
}

void sync_dir(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

std::optional<std::string> read_regular_file(const fs::path& path) {
    // A link planted at the record's name is never read through.
    auto text = core::read_small_file(path, 64 * 1024, core::FinalLink::Refuse);
    if (!text) return std::nullopt;
    return std::move(*text);
}

bool is_regular(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_real_dir(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool mkstemp_suffix(std::string_view text) {
    if (text.size() != 6) return false;
    for (char c : text) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!ok) return false;
    }
    return true;
}

// "{prefix}{marker}XXXXXX" with a non-empty prefix starting with a dot: the private names of
// the folders beside the site folders (kImportMark and the others) and of an export's archive
// while it is written (".{file}.part-"), with mkstemp's six letters.
bool is_staging_name(std::string_view name, std::string_view marker) {
    if (name.size() < 1 + 1 + marker.size() + 6 || name.front() != '.') return false;
    const auto at = name.size() - 6 - marker.size();
    return name.substr(at, marker.size()) == marker &&
           mkstemp_suffix(name.substr(at + marker.size()));
}

bool is_export_part_name(std::string_view name) { return is_staging_name(name, ".part-"); }

// What each private folder beside the site folders is for, as its removal is logged.
constexpr std::pair<std::string_view, std::string_view> kPrivateFolders[] = {
    {kImportMark, "removed the unpacking folder of an import or clone that was cut short"},
    {kCreationMark, "removed the folder of a creation that was cut short"},
    {kRemovalMark, "removed what was left of a deleted site"},
};

// Removes the private folders beside the site folders; each is an operation's own, and one
// still there at start-up belongs to an operation that was cut short.
void remove_private_folders(const fs::path& sites_dir) {
    std::error_code ec;
    for (fs::directory_iterator it(sites_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto kind = std::find_if(std::begin(kPrivateFolders), std::end(kPrivateFolders),
                                       [&](const auto& k) { return is_staging_name(name, k.first); });
        if (kind == std::end(kPrivateFolders) || !is_real_dir(it->path())) continue;
        if (auto e = runtime::remove_tree(it->path())) {
            // It holds a copy of a site's data; the next start tries again.
            log::warn(kLogTarget, fmt::format("could not remove {}: {}", it->path().string(), e.message()));
            continue;
        }
        log::info(kLogTarget, kind->second, {log::field("folder", it->path().string())});
    }
}

// A site folder that carries a creation's or a deletion's record but has no stored site was
// made by a creation or import that died before it stored the site, or belongs to a deletion
// that died after it removed the site's record: nobody owns it, and it goes. A folder without
// a site that carries any other record, or none, may be the user's and is left alone.
void remove_unowned_site_folders(AppState& state, const std::vector<store::Site>& sites) {
    std::set<std::string> stored;
    for (const auto& site : sites) stored.insert(site.name);
    std::vector<fs::path> unowned;
    std::error_code ec;
    const fs::path sites_dir = state.paths.sites_dir();
    for (fs::directory_iterator it(sites_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with('.') || stored.contains(name) || !is_real_dir(it->path())) continue;
        auto intent = read_intent(it->path());
        if (intent && (intent->kind == Intent::Kind::Creation ||
                       intent->kind == Intent::Kind::Deletion))
            unowned.push_back(it->path());
    }
    for (const auto& folder : unowned) {
        if (auto removed = remove_site_folder(state, folder); !removed) {
            log::warn(kLogTarget,
                      fmt::format("a site folder left without its site could not be removed: {}",
                                  removed.error().detail),
                      {log::field("folder", folder.string())});
            continue;
        }
        log::info(kLogTarget,
                  "removed a site folder that an interrupted creation, import or deletion left "
                  "without its site",
                  {log::field("folder", folder.string())});
    }
}

void note(AppState& state, const store::Site& site, std::string text) {
    log::warn(kLogTarget, text, {log::field("site", site.name)});
    state.guards.add_note(site.id, std::move(text));
}

// The database move stopped somewhere between setting the old data folder aside and removing
// it: the old folder goes back under db/, the record back to the old engine and version. The
// dump the move wrote stays in db-export/.
void recover_database_move(AppState& state, const store::Site& site, const fs::path& site_dir,
                           const Intent& intent) {
    const fs::path data_dir = site_dir / "db";
    const fs::path aside = site_dir / fs::path(intent.set_aside).filename();
    std::string problem;
    if (!intent.set_aside.empty() && is_real_dir(aside)) {
        if (auto e = runtime::remove_tree(data_dir)) {
            problem = fmt::format("; the half-made data folder {} could not be removed ({}), so "
                                  "the old data is still in {}",
                                  data_dir.string(), e.message(), aside.string());
        } else if (::rename(aside.c_str(), data_dir.c_str()) != 0) {
            problem = fmt::format("; the old data could not be moved back from {} ({})",
                                  aside.string(), std::error_code(errno, std::generic_category()).message());
        }
    }
    if (auto set = state.store.set_site_database(site.id, intent.old_engine, intent.old_version);
        !set) {
        problem += fmt::format("; its record could not be put back ({})", set.error().message());
    }
    (void)state.store.set_site_status(site.id, store::SiteStatus::Stopped);
    note(state, site,
         fmt::format("the move of the database to {} {} was cut short, so the site was put back "
                     "on {} {} with its data as it was before the move{}",
                     intent.new_engine, intent.new_version, intent.old_engine, intent.old_version,
                     problem));
}

// An interrupted creation (or import) is removed as a failed one is, and an interrupted
// deletion is finished; either way in the order that a crash here too leaves something the
// next start finishes. Returns the problem's text, or an empty text.
std::string remove_recorded(AppState& state, const store::Site& site) {
    auto removed = remove_recorded_site(state, site);
    return removed ? std::string() : fmt::format(" ({})", removed.error().error.text());
}

void recover_creation(AppState& state, const store::Site& site) {
    log::warn(kLogTarget,
              fmt::format("the creation of {} was cut short, so the half-made site was removed{}",
                          site.name, remove_recorded(state, site)),
              {log::field("site", site.name)});
}

void recover_deletion(AppState& state, const store::Site& site) {
    log::warn(kLogTarget,
              fmt::format("the deletion of {} was cut short; it was finished at start-up{}",
                          site.name, remove_recorded(state, site)),
              {log::field("site", site.name)});
}

// Returns whether the change is through; a record that could not be finished is kept, so the
// next start tries again.
bool recover_address_change(AppState& state, const store::Site& site, const Intent& intent) {
    auto finished = finish_address_change(state, site.id, intent);
    (void)state.store.set_site_status(site.id, store::SiteStatus::Stopped);
    // What was cut short, the address both name once it is finished, and the one WordPress may
    // still name when it is not.
    std::string what, after, before;
    if (intent.kind == Intent::Kind::HttpsSwitch) {
        store::Site moved = site;
        moved.domain = intent.new_domain;
        moved.https = intent.https.value_or(site.https);
        what = fmt::format("turning HTTPS {}", moved.https ? "on" : "off");
        after = site_url(moved);
        before = intent.old_url;
    } else {
        what = fmt::format("the change of the domain from {} to {}", intent.old_domain,
                           intent.new_domain);
        after = intent.new_domain;
        before = intent.old_domain;
    }
    if (finished) {
        note(state, site,
             fmt::format("{} was cut short; it was finished at start-up, so the site and "
                         "WordPress both use {}",
                         what, after));
    } else {
        note(state, site,
             fmt::format("{} was cut short, and finishing it at start-up failed, so WordPress may "
                         "still name {}; the next start tries again: {}",
                         what, before, finished.error().text()));
    }
    return finished.has_value();
}

void recover_export(const Intent& intent) {
    const fs::path part(intent.part_file);
    if (part.is_absolute() && is_export_part_name(part.filename().string()) && is_regular(part)) {
        std::error_code ec;
        fs::remove(part, ec);
        log::info(kLogTarget, "removed the partial archive of an export that was cut short",
                  {log::field("file", part.string())});
    }
}

}  // namespace

fs::path intent_path(const fs::path& site_dir) { return site_dir / "run" / kIntentFileName; }

std::expected<void, CmdError> write_intent(const fs::path& site_dir, const Intent& intent) {
    json j = json::object();
    j["operation"] = kind_text(intent.kind);
    switch (intent.kind) {
        case Intent::Kind::DatabaseMove:
            j["old_engine"] = intent.old_engine;
            j["old_version"] = intent.old_version;
            j["new_engine"] = intent.new_engine;
            j["new_version"] = intent.new_version;
            j["set_aside"] = intent.set_aside;
            break;
        case Intent::Kind::DomainChange:
        case Intent::Kind::HttpsSwitch:
            j["old_domain"] = intent.old_domain;
            j["new_domain"] = intent.new_domain;
            j["old_url"] = intent.old_url;
            if (intent.https) j["https"] = *intent.https;
            break;
        case Intent::Kind::Export:
            j["part_file"] = intent.part_file;
            break;
        case Intent::Kind::Creation:
        case Intent::Kind::Deletion:
            break;
    }
    return write_run_record(site_dir, kIntentFileName, j, "the operation");
}

void remove_intent(const fs::path& site_dir) { remove_run_record(site_dir, kIntentFileName); }

std::expected<void, CmdError> write_run_record(const fs::path& site_dir, std::string_view name,
                                               const json& record, std::string_view what) {
    const fs::path path = site_dir / "run" / name;
    // Only the run folder is made: a site folder that is missing is not one to record into.
    std::error_code ec;
    fs::create_directory(path.parent_path(), ec);
    auto written = supervisor::platform::write_file_atomic(
        path, record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    if (ec || !written) {
        return std::unexpected(CmdError::internal(
            fmt::format("could not record {} in {}: {}", what, path.string(),
                        ec ? ec.message() : written.error().message())));
    }
    return {};
}

std::optional<json> read_run_record(const fs::path& site_dir, std::string_view name) {
    auto text = read_regular_file(site_dir / "run" / name);
    if (!text) return std::nullopt;
    json j = json::parse(*text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    return j;
}

void remove_run_record(const fs::path& site_dir, std::string_view name) {
    const fs::path path = site_dir / "run" / name;
    if (::unlink(path.c_str()) == 0) sync_dir(path.parent_path());
}

std::optional<Intent> read_intent(const fs::path& site_dir) {
    auto record = read_run_record(site_dir, kIntentFileName);
    if (!record) return std::nullopt;
    json& j = *record;
    if (!j.contains("operation") || !j["operation"].is_string()) return std::nullopt;
    Intent intent;
    const std::string operation = j["operation"].get<std::string>();
    bool known = false;
    for (auto [k, name] : kKinds) {
        if (name == operation) {
            intent.kind = k;
            known = true;
        }
    }
    if (!known) return std::nullopt;
    auto field = [&](const char* key, std::string& out) {
        if (j.contains(key) && j[key].is_string()) out = j[key].get<std::string>();
    };
    field("old_engine", intent.old_engine);
    field("old_version", intent.old_version);
    field("new_engine", intent.new_engine);
    field("new_version", intent.new_version);
    field("set_aside", intent.set_aside);
    field("old_domain", intent.old_domain);
    field("new_domain", intent.new_domain);
    field("old_url", intent.old_url);
    field("part_file", intent.part_file);
    // Only a switch moves the scheme; one that does not say where it was going is finished on
    // the stored one, which still brings WordPress in line with the record.
    if (intent.kind == Intent::Kind::HttpsSwitch && j.contains("https") && j["https"].is_boolean())
        intent.https = j["https"].get<bool>();
    return intent;
}

std::expected<fs::path, CmdError> make_private_folder_beside(const fs::path& folder,
                                                             std::string_view mark) {
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec) {
        return std::unexpected(CmdError::internal(
            fmt::format("create {}: {}", folder.parent_path().string(), ec.message())));
    }
    std::string templ =
        (folder.parent_path() / fmt::format(".{}{}XXXXXX", folder.filename().string(), mark))
            .string();
    if (::mkdtemp(templ.data()) == nullptr) {
        return std::unexpected(CmdError::internal(
            fmt::format("create a folder beside {}: {}", folder.string(),
                        std::error_code(errno, std::generic_category()).message())));
    }
    return fs::path(templ);
}

CmdError unowned_folder_error(const fs::path& folder) {
    return CmdError::conflict(fmt::format(
        "{} already exists, but no site owns it: move or delete it, or choose another name",
        folder.string()));
}

std::expected<StagedSiteFolder, CmdError> StagedSiteFolder::make(const fs::path& dest,
                                                                 std::string_view mark) {
    auto made = make_private_folder_beside(dest, mark);
    if (!made) return std::unexpected(made.error());
    return StagedSiteFolder(std::move(*made), dest);
}

StagedSiteFolder::StagedSiteFolder(StagedSiteFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), dest_(std::move(other.dest_)) {}

StagedSiteFolder::~StagedSiteFolder() {
    if (!path_.empty()) (void)runtime::remove_tree(path_);
}

std::expected<void, CmdError> StagedSiteFolder::place() {
    // Start-up removes a site folder that carries this record and has no stored site, so a
    // crash between the rename and the store's insert leaves nothing for good.
    Intent intent;
    intent.kind = Intent::Kind::Creation;
    if (auto recorded = write_intent(path_, intent); !recorded) return recorded;
    // Never over an existing folder: a folder there is someone else's, even an empty one.
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, dest_.c_str(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        if (err == EEXIST || err == ENOTEMPTY) return std::unexpected(unowned_folder_error(dest_));
        return std::unexpected(CmdError::internal(
            fmt::format("move the new site's folder to {}: {}", dest_.string(),
                        std::error_code(err, std::generic_category()).message())));
    }
    path_.clear();
    sync_dir(dest_.parent_path());
    return {};
}

void reached_step(AppState& state, std::string_view step) {
    if (state.step_hook) state.step_hook(step);
}

void recover_interrupted_operations(AppState& state) {
    auto sites = state.store.list_sites();
    if (!sites) return;  // reap_leftovers has said so already

    // An import, clone, creation or deletion that was cut short leaves its private folder,
    // perhaps with a site's database and secrets, beside the site folders, or a site folder
    // that no stored site owns.
    remove_private_folders(state.paths.sites_dir());
    remove_unowned_site_folders(state, *sites);

    std::error_code ec;

    for (const auto& site : *sites) {
        auto dir = state.paths.site_dir(site.name);
        if (!dir) continue;
        // The manifest exists only while an export packs the folder.
        if (const fs::path manifest = *dir / "vornek-site.json"; is_regular(manifest)) {
            fs::remove(manifest, ec);
        }
        auto intent = read_intent(*dir);
        if (!intent) {
            // A record that is no regular file or cannot be read is of no use; it goes.
            if (fs::symlink_status(intent_path(*dir), ec).type() != fs::file_type::not_found)
                (void)::unlink(intent_path(*dir).c_str());
            continue;
        }
        switch (intent->kind) {
            case Intent::Kind::DatabaseMove:
                recover_database_move(state, site, *dir, *intent);
                break;
            case Intent::Kind::DomainChange:
            case Intent::Kind::HttpsSwitch:
                if (!recover_address_change(state, site, *intent)) continue;
                break;
            case Intent::Kind::Creation:
                recover_creation(state, site);
                continue;  // the folder, record included, is gone
            case Intent::Kind::Deletion:
                recover_deletion(state, site);
                continue;
            case Intent::Kind::Export:
                recover_export(*intent);
                break;
        }
        remove_intent(*dir);
    }
}

}  // namespace vornek::app::ops
