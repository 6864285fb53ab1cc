#pragma once

// Mounts that only one thread sees: each helper runs its work on a thread of its own in a
// private mount namespace, so the mount is gone when the thread ends, whatever the work did,
// and nothing else on the machine ever sees it. Making the namespace needs root.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vornek::testing {

/// Runs work on a thread of its own that sees a fresh tmpfs of `size` (a mount option such as
/// "2m") mounted at `at`; returns an empty text, or why the mount could not be made (it needs
/// root).
std::string with_small_tmpfs(const std::filesystem::path& at, std::string_view size,
                             const std::function<void()>& work);

/// Runs work on a thread of its own that sees the file at `file` bind-mounted over itself: it
/// reads as before, but nothing can be renamed over it (EBUSY), as with a file that a container
/// mounts in; returns an empty text, or why the mount could not be made (it needs root).
std::string with_pinned_file(const std::filesystem::path& file, const std::function<void()>& work);

}  // namespace vornek::testing
