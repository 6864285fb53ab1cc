#pragma once

// The intent record: before a change of several steps (a database move, a domain change, a
// HTTPS switch, a creation, an import, an export, a deletion) the operation writes what it is about to do into the site's run folder,
// flushed to disk, and removes it when it is done. A record still there at start-up means the
// program died in the middle; recover_interrupted_operations reads it and puts the site back
// into one consistent state. The run folder is never exported and is dropped on import.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vornek/app/commands/cmd_error.hpp"
#include "vornek/store/store.hpp"

namespace vornek::app {
struct AppState;
}

namespace vornek::app::ops {

/// The record's file name inside <site>/run.
inline constexpr std::string_view kIntentFileName = "intent.json";

/// What an operation is about to do; only the fields of its kind are written.
struct Intent {
    enum class Kind { DatabaseMove, DomainChange, HttpsSwitch, Creation, Export, Deletion };
    Kind kind = Kind::Creation;
    // DatabaseMove: the engine and version the site runs now and the ones it moves to, and the
    // name of the folder inside the site folder that holds the old data meanwhile.
    std::string old_engine, old_version, new_engine, new_version, set_aside;
    // DomainChange and HttpsSwitch: the old and new domain (the same one for a switch) and the
    // address WordPress had before.
    std::string old_domain, new_domain, old_url;
    // HttpsSwitch: whether the site moves to HTTPS; a domain change keeps the site's scheme.
    std::optional<bool> https;
    // Export: the archive being written under its private name.
    std::string part_file;
    // Creation (a creation or an import) and Deletion carry nothing more: while the site's
    // record exists it names everything start-up removes, and once it is gone only the folder
    // that carries the record is left.

    bool operator==(const Intent&) const = default;
};

/// Writes a small record, one JSON object, to <site_dir>/run/<name> (the run folder made when
/// missing; site_dir must exist) through a temporary name, flushed and renamed, and flushes the
/// folder; fails with internal naming the file and what it records.
std::expected<void, CmdError> write_run_record(const std::filesystem::path& site_dir,
                                               std::string_view name, const nlohmann::json& record,
                                               std::string_view what);

/// Returns the JSON object of <site_dir>/run/<name>; nothing when there is none, when it is
/// not a regular file (a link is never followed) or when it is not an object.
std::optional<nlohmann::json> read_run_record(const std::filesystem::path& site_dir,
                                              std::string_view name);

/// Removes <site_dir>/run/<name>, if any, and flushes the folder; never fails.
void remove_run_record(const std::filesystem::path& site_dir, std::string_view name);

/// Returns the record's path for a site folder.
std::filesystem::path intent_path(const std::filesystem::path& site_dir);

/// Writes the record into <site_dir>/run (made when missing; site_dir must exist) through a temporary name, flushed
/// and renamed, and flushes the folder; fails with internal naming the file.
std::expected<void, CmdError> write_intent(const std::filesystem::path& site_dir,
                                           const Intent& intent);

/// Removes the record, if any, and flushes the folder; never fails.
void remove_intent(const std::filesystem::path& site_dir);

/// Removes the record of site_dir when it goes out of scope, however the operation ends.
struct IntentCleanup {
    explicit IntentCleanup(std::filesystem::path dir) : site_dir(std::move(dir)) {}
    IntentCleanup(const IntentCleanup&) = delete;
    IntentCleanup& operator=(const IntentCleanup&) = delete;
    ~IntentCleanup() { remove_intent(site_dir); }
    std::filesystem::path site_dir;
};

/// Returns the record of a site folder; nothing when there is none, when it is not a regular
/// file (a link is never followed) or when it cannot be understood.
std::optional<Intent> read_intent(const std::filesystem::path& site_dir);

/// The marks in the names of the private folders beside the site folders, each named
/// ".{site name}{mark}XXXXXX" with mkdtemp's six letters: an import's unpacking folder (and a
/// clone's archive folder), a creation's folder before it has its name, and the folder of a site
/// being removed. Start-up removes every such folder it finds.
inline constexpr std::string_view kImportMark = ".import-";
inline constexpr std::string_view kCreationMark = ".create-";
inline constexpr std::string_view kRemovalMark = ".delete-";

/// Makes a private folder (mode 0700) beside folder, named ".{folder's name}{mark}XXXXXX",
/// making the parent folder when it is missing; fails with internal naming the place.
std::expected<std::filesystem::path, CmdError> make_private_folder_beside(
    const std::filesystem::path& folder, std::string_view mark);

/// Returns the conflict for a folder at a new site's place that no stored site owns.
CmdError unowned_folder_error(const std::filesystem::path& folder);

/// A private folder beside a new site's place (see kImportMark), where the site's folder is
/// filled before it is placed, or which holds what only an operation of that site needs; it is
/// removed when dropped unless it was placed.
class StagedSiteFolder {
  public:
    /// Returns a new private folder named with mark beside dest; fails with internal.
    static std::expected<StagedSiteFolder, CmdError> make(const std::filesystem::path& dest,
                                                         std::string_view mark);
    StagedSiteFolder(StagedSiteFolder&& other) noexcept;
    StagedSiteFolder& operator=(StagedSiteFolder&&) = delete;
    StagedSiteFolder(const StagedSiteFolder&) = delete;
    StagedSiteFolder& operator=(const StagedSiteFolder&) = delete;
    ~StagedSiteFolder();

    /// Returns the private folder.
    const std::filesystem::path& path() const { return path_; }
    /// Writes a Creation record into the folder and renames it to dest, never over anything
    /// there, so the folder carries the record from the moment it has its name; conflict
    /// (unowned_folder_error) when something is at dest, internal for other failures.
    std::expected<void, CmdError> place();

  private:
    StagedSiteFolder(std::filesystem::path path, std::filesystem::path dest)
        : path_(std::move(path)), dest_(std::move(dest)) {}
    std::filesystem::path path_;
    std::filesystem::path dest_;
};

/// Calls the engine state's step hook with the step's name; tests use it to end the program at
/// that point.
void reached_step(AppState& state, std::string_view step);

/// Finds every site whose operation was cut short and puts it back in order: an interrupted
/// database move returns to the set-aside data folder and the old engine and version; an
/// interrupted domain change or HTTPS switch is finished, so the record and WordPress name the
/// same address; an
/// interrupted creation is removed as a failed one is; an interrupted deletion is finished; an
/// interrupted export's partial archive is removed. The private folders beside the site
/// folders go, and so does a site folder without a stored site that carries a Creation or
/// Deletion record; a folder without a site that carries any other record, or none, stays.
/// Each recovery is logged, and those of a site that stays are left as a note for its next view.
void recover_interrupted_operations(AppState& state);

}  // namespace vornek::app::ops
