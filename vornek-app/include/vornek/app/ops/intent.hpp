#pragma once

// The intent record: before a change of several steps (a database move, a domain change, a
// creation, an export) the operation writes what it is about to do into the site's run folder,
// flushed to disk, and removes it when it is done. A record still there at start-up means the
// program died in the middle; recover_interrupted_operations reads it and puts the site back
// into one consistent state. The run folder is never exported and is dropped on import.

#include <cstdint>
#include <expected>
#include <filesystem>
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
    enum class Kind { DatabaseMove, DomainChange, Creation, Export };
    Kind kind = Kind::Creation;
    // DatabaseMove: the engine and version the site runs now and the ones it moves to, and the
    // name of the folder inside the site folder that holds the old data meanwhile.
    std::string old_engine, old_version, new_engine, new_version, set_aside;
    // DomainChange: the old and new domain and the address WordPress had before.
    std::string old_domain, new_domain, old_url;
    // Export: the archive being written under its private name.
    std::string part_file;

    bool operator==(const Intent&) const = default;
};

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

/// Calls the engine state's step hook with the step's name; tests use it to end the program at
/// that point.
void reached_step(AppState& state, std::string_view step);

/// Finds every site whose operation was cut short and puts it back in order: an interrupted
/// database move returns to the set-aside data folder and the old engine and version; an
/// interrupted domain change is finished, so the record and WordPress name the same domain; an
/// interrupted creation is removed as a failed one is; an interrupted export's partial archive
/// is removed. Each recovery is logged and left as a note for the site's next view.
void recover_interrupted_operations(AppState& state);

}  // namespace vornek::app::ops
