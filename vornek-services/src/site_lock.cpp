#include "site_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace vornek::services {

namespace {

// The sites whose lock this thread holds: a second flock through another descriptor would wait
// for the first one for ever.
thread_local std::vector<std::string> held_sites;

}  // namespace

SiteLock::SiteLock(const std::filesystem::path& site_dir) {
    // The lock file's normal path is the key, so "/a/site" and "/a/site/" are one site.
    const auto file = (site_dir / "run" / "site.lock").lexically_normal();
    std::string key = file.string();
    if (std::find(held_sites.begin(), held_sites.end(), key) != held_sites.end()) return;
    fd_.reset(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_) return;
    while (::flock(fd_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            fd_.reset();
            return;
        }
    }
    key_ = std::move(key);
    held_sites.push_back(key_);
}

SiteLock::~SiteLock() {
    if (!fd_) return;
    std::erase(held_sites, key_);
    // Closing the descriptor releases the lock.
    fd_.reset();
}

}  // namespace vornek::services
