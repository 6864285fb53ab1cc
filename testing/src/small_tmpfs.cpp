/*
 * Runs a piece of work under a mount made in its own thread's namespace: a tmpfs of limited size,
 * or a file bound over itself. Both entry points supply just the mount step and share the helper
 * that prepares the namespace. An empty answer means the work ran; otherwise the text names the
 * step that failed and the work was skipped.
 */
#include "vornek/testing/small_tmpfs.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace vornek::testing {

namespace {

// Runs mount and then work on a new thread with a private mount namespace; mount answers an
// empty text or why it failed.
std::string in_private_mounts(const std::function<std::string()>& mount,
                              const std::function<void()>& work) {
    std::string problem;
    // unshare moves only the calling thread, so the caller's view of the mounts stays as it was.
    std::thread worker([&] {
        if (::unshare(CLONE_NEWNS) != 0) {
            problem = fmt::format("unshare(CLONE_NEWNS): {} (a private mount needs root)",
                                  std::strerror(errno));
            return;
        }
        // Without this, a mount made here could spread back to the namespace it was copied from.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            problem = fmt::format("make mounts private: {}", std::strerror(errno));
            return;
        }
        problem = mount();
        if (problem.empty()) work();
    });
    worker.join();
    return problem;
}

}  // namespace

std::string with_small_tmpfs(const std::filesystem::path& at, std::string_view size,
                             const std::function<void()>& work) {
    return in_private_mounts(
        [&]() -> std::string {
            const std::string options = fmt::format("size={}", size);
            if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
                return fmt::format("mount tmpfs at {}: {}", at.string(), std::strerror(errno));
            return {};
        },
        work);
}

std::string with_pinned_file(const std::filesystem::path& file,
                             const std::function<void()>& work) {
    return in_private_mounts(
        [&]() -> std::string {
            // As a mount point, the file cannot be renamed, replaced or deleted within this
            // namespace; the kernel answers EBUSY.
            if (::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return fmt::format("bind {} over itself: {}", file.string(), std::strerror(errno));
            return {};
        },
        work);
}

}  // namespace vornek::testing
