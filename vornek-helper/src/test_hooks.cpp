#include "vornek/helper/test_hooks.hpp"

#include <unistd.h>

#include <cstdlib>

namespace vornek::helper {

bool test_hooks_built() {
#if defined(VORNEK_TEST_HOOKS) && !defined(VORNEK_HELPER_WITHOUT_TEST_HOOKS)
    return true;
#else
    return false;
#endif
}

std::optional<std::string> test_variable(const char* name) {
    if (!test_hooks_built()) return std::nullopt;
    // A set-user-id start hands root an environment the calling user wrote.
    if (::getuid() != 0 && ::geteuid() == 0) return std::nullopt;
    // secure_getenv also refuses every other start the kernel marks as secure.
    const char* value = ::secure_getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace vornek::helper
