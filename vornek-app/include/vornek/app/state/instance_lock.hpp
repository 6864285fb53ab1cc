#pragma once

// The single-instance lock: run/vornek.lock in the data folder, whose existence marks the one
// running program that owns the sites. It records its owner in the pid-file form (pid, start
// time, program, boot) so that a later start can tell a live owner from a stale file and take a
// stale one over. Every read, removal and creation happens under a flock on a guard file beside
// it, so two starts that find the same stale file end with exactly one owner.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace vornek::app {

/// The guard main holds while it owns the lock.
struct InstanceLock {
    std::filesystem::path path;
    std::uint32_t pid = 0;
};

struct InstanceLockError {
    enum class Kind { Io, AlreadyRunning };
    Kind kind = Kind::Io;
    std::error_code io;                  ///< Io: the system's error
    std::uint32_t pid = 0;               ///< AlreadyRunning: the owner
    std::optional<std::string> program;  ///< AlreadyRunning: the owner's program, when known

    /// Returns "could not take the instance lock: {}" or "Vornek is already running (pid {}[,
    /// {}]) and owns the sites. Close it and try again."
    std::string message() const;
};

/// What a lock file says about its owner.
struct LockOwner {
    bool alive = false;
    std::uint32_t pid = 0;  ///< 0 when the file is unreadable or has no valid pid
};

/// Returns data_dir/run/vornek.lock.
std::filesystem::path instance_lock_path(const std::filesystem::path& data_dir);

/// Takes the lock for this process: creates the file exclusively, or takes over a stale one
/// once; fails with AlreadyRunning when a live owner holds it, else with Io.
std::expected<InstanceLock, InstanceLockError> acquire_instance_lock(
    const std::filesystem::path& data_dir);

/// Returns whether the file's owner is alive: by start time (and boot) when it recorded one,
/// else by the owner's program file name beginning with "vornek" in any case.
LockOwner read_instance_lock(const std::filesystem::path& path);

/// Removes the lock file when it still names this process as a live owner; leaves anyone
/// else's file alone.
void release_instance_lock(const InstanceLock& lock);

}  // namespace vornek::app
