#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vornek::testing {

/// Sets or clears environment variables for the life of the owner and restores the previous
/// values when it is dropped.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    /// Sets name to value until the owner is dropped.
    ScopedEnv& set(const std::string& name, const std::string& value);
    /// Removes name from the environment until the owner is dropped.
    ScopedEnv& unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

/// Points HOME at the given folder and clears XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME
/// and XDG_RUNTIME_DIR, so code under test sees a fresh user with default folders.
class ScopedHome {
public:
    explicit ScopedHome(const std::filesystem::path& home);

private:
    ScopedEnv env_;
};

}  // namespace vornek::testing
