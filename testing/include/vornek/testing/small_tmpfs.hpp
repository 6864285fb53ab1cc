#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vornek::testing {

/// Runs work on a thread of its own that sees a fresh tmpfs of `size` (a mount option such as
/// "2m") mounted at `at`; returns an empty text, or why the mount could not be made (it needs
/// root). The mount lives in that thread's private mount namespace, so it is gone when the
/// thread ends, whatever the work did, and nothing else on the machine ever sees it.
std::string with_small_tmpfs(const std::filesystem::path& at, std::string_view size,
                             const std::function<void()>& work);

}  // namespace vornek::testing
