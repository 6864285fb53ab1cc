#pragma once

// Reruns of one test as the unprivileged user nobody. Tests run as root in CI, where folder
// permissions stop nothing; a test about them reruns itself through setpriv so it can fail.

#include <string>
#include <string_view>

namespace vornek::testing {

/// What an unprivileged rerun printed and how it ended.
struct UnprivilegedRun {
    int status = -1;     ///< the exit status as std::system reports it; 0 when the test passed
    std::string output;  ///< standard output and error together
    bool ran = false;    ///< the rerun reported exactly one test passed
};

/// Returns true when the process runs as root, so a permission test should rerun unprivileged.
bool running_as_root();

/// Runs the test named `filter` ("Suite.Name") once more from a copy of this test program, in a
/// scoped folder nobody can reach, as nobody (user and group 65534, no supplementary groups).
UnprivilegedRun rerun_as_nobody(std::string_view filter);

}  // namespace vornek::testing
