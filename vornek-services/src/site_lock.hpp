#pragma once

// The one lock of a site: its start, its stop and every write of its configuration take turns,
// whichever thread or process runs them.

#include <filesystem>
#include <string>

#include "vornek/core/unique_fd.hpp"

namespace vornek::services {

/// Holds the site's lock (an exclusive flock of site_dir/run/site.lock) while it lives. The lock
/// is re-entrant within a thread, so a start may write the configuration under its own lock.
/// Without a run/ folder nothing is locked (and nothing is made): there is nothing of the site
/// to guard.
class SiteLock {
  public:
    explicit SiteLock(const std::filesystem::path& site_dir);
    ~SiteLock();
    SiteLock(const SiteLock&) = delete;
    SiteLock& operator=(const SiteLock&) = delete;

  private:
    std::string key_;
    core::UniqueFd fd_;
};

}  // namespace vornek::services
