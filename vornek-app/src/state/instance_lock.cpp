#include "vornek/app/state/instance_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>


#include "vornek/core/files.hpp"
#include "vornek/core/unique_fd.hpp"
#include "vornek/supervisor/platform.hpp"

namespace vornek::app {

namespace platform = supervisor::platform;

namespace {

std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

// Holds an exclusive flock on run/vornek.lock.guard for the life of the owner. The guard file
// itself is never removed, so every process locks the same inode.
class GuardLock {
  public:
    static std::expected<GuardLock, std::error_code> take(const std::filesystem::path& lock_path) {
        auto guard_path = lock_path;
        guard_path += ".guard";
        core::UniqueFd fd(
            ::open(guard_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) return std::unexpected(last_error());
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) return std::unexpected(last_error());
        }
        return GuardLock(std::move(fd));
    }

  private:
    explicit GuardLock(core::UniqueFd fd) : fd_(std::move(fd)) {}
    core::UniqueFd fd_;  // closing it drops the flock
};

std::optional<std::string> read_text(const std::filesystem::path& path) {
    // The lock holds two short lines; anything much larger is no owner record.
    auto text = core::read_small_file(path, 64 * 1024, core::FinalLink::Follow);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::string lower(std::string s) {
    for (auto& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

std::filesystem::path own_program() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe;
}

// Creates the lock file exclusively and writes the owner record in one write.
std::expected<bool, std::error_code> try_create(const std::filesystem::path& path,
                                                std::uint32_t pid) {
    core::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) {
        if (errno == EEXIST) return false;
        return std::unexpected(last_error());
    }
    const std::string text = platform::pid_file_contents(pid, own_program());
    ssize_t written = ::write(fd.get(), text.data(), text.size());
    if (written != static_cast<ssize_t>(text.size())) {
        // A short or failed write leaves a file that the next start judges stale.
        return std::unexpected(written < 0 ? last_error()
                                           : std::make_error_code(std::errc::io_error));
    }
    if (auto ec = fd.close()) return std::unexpected(ec);
    return true;
}

}  // namespace

std::string InstanceLockError::message() const {
    if (kind == Kind::Io) return fmt::format("could not take the instance lock: {}", io.message());
    if (program) {
        return fmt::format(
            "Vornek is already running (pid {}, {}) and owns the sites. Close it and try again.",
            pid, *program);
    }
    return fmt::format(
        "Vornek is already running (pid {}) and owns the sites. Close it and try again.", pid);
}

std::filesystem::path instance_lock_path(const std::filesystem::path& data_dir) {
    return data_dir / "run" / "vornek.lock";
}

LockOwner read_instance_lock(const std::filesystem::path& path) {
    auto text = read_text(path);
    if (!text) return {};
    // The one pid parser of every pid file: 0, 1 and anything above pid_max are no owner, so a
    // garbled file can never make us judge (or later signal) init or our own group.
    auto record = platform::parse_pid_file(*text);
    if (!record) return {};
    LockOwner owner{false, record->pid};
    if (record->start_time) {
        // Start times count from boot: a file from an earlier boot names nobody alive.
        if (record->boot_id && record->boot_id != platform::boot_id()) return owner;
        owner.alive = platform::process_exists(record->pid) &&
                      platform::process_start_time(record->pid) == record->start_time;
        return owner;
    }
    if (!platform::process_exists(record->pid)) return owner;
    auto image = platform::process_image_path(record->pid);
    if (!image) return owner;
    auto name = lower(std::filesystem::path(*image).filename().string());
    owner.alive = name.size() >= 6 && name.starts_with("vornek");
    return owner;
}

std::expected<InstanceLock, InstanceLockError> acquire_instance_lock(
    const std::filesystem::path& data_dir) {
    const auto path = instance_lock_path(data_dir);
    const auto io_error = [](std::error_code ec) {
        InstanceLockError e;
        e.io = ec;
        return std::unexpected(e);
    };
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return io_error(ec);
    auto guard = GuardLock::take(path);
    if (!guard) return io_error(guard.error());

    const auto pid = static_cast<std::uint32_t>(::getpid());
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto created = try_create(path, pid);
        if (!created) return io_error(created.error());
        if (*created) return InstanceLock{path, pid};
        auto owner = read_instance_lock(path);
        if (owner.alive) {
            InstanceLockError e;
            e.kind = InstanceLockError::Kind::AlreadyRunning;
            e.pid = owner.pid;
            e.program = platform::process_image_path(owner.pid);
            return std::unexpected(e);
        }
        if (attempt == 0)
            std::filesystem::remove(path, ec);  // a failure shows in the second attempt
    }
    return io_error(std::make_error_code(std::errc::file_exists));
}

void release_instance_lock(const InstanceLock& lock) {
    auto guard = GuardLock::take(lock.path);
    if (!guard) return;
    auto owner = read_instance_lock(lock.path);
    if (owner.alive && owner.pid == lock.pid) {
        std::error_code ec;
        std::filesystem::remove(lock.path, ec);
    }
}

}  // namespace vornek::app
