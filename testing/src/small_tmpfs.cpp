#include "vornek/testing/small_tmpfs.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace vornek::testing {

std::string with_small_tmpfs(const std::filesystem::path& at, std::string_view size,
                             const std::function<void()>& work) {
    std::string problem;
    std::thread worker([&] {
        if (::unshare(CLONE_NEWNS) != 0) {
            problem = fmt::format("unshare(CLONE_NEWNS): {} (mounting a tmpfs needs root)",
                                  std::strerror(errno));
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            problem = fmt::format("make mounts private: {}", std::strerror(errno));
            return;
        }
        const std::string options = fmt::format("size={}", size);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            problem = fmt::format("mount tmpfs at {}: {}", at.string(), std::strerror(errno));
            return;
        }
        work();
    });
    worker.join();
    return problem;
}

}  // namespace vornek::testing
