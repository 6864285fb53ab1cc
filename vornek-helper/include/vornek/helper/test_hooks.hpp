#pragma once

// The environment variables that point the helper at test fixtures instead of
// the system's files. The helper runs as root, so they count only in builds
// made with test hooks, and never when it was started set-user-id (the real
// user not root, the effective one root), where the caller chose them.

#include <optional>
#include <string>

namespace vornek::helper {

/// The hosts file to use instead of /etc/hosts.
inline constexpr const char* kHostsPathVariable = "VORNEK_HOSTS_PATH";
/// The data directory to use instead of the invoking user's.
inline constexpr const char* kDataDirVariable = "VORNEK_DATA_DIR";
/// The root folder of granted programs to use instead of /usr/local/libexec/vornek.
inline constexpr const char* kGrantDirVariable = "VORNEK_GRANT_DIR";

/// Returns whether this program was built to honour test variables at all.
bool test_hooks_built();

/// Returns the non-empty value of a test variable when this build and this
/// run honour test variables; else nothing.
std::optional<std::string> test_variable(const char* name);

}  // namespace vornek::helper
