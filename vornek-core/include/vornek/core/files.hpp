#pragma once

// Replacing a file that others read, and reading a small one, done one way everywhere.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace vornek::core {

/// Failures of the file functions that no errno value names.
enum class FileErrc {
    not_regular_file = 1,  ///< a pipe, a device, a socket or a folder stands at the name
};

/// The category of FileErrc values.
const std::error_category& file_category();

/// The error code of a FileErrc value.
std::error_code make_error_code(FileErrc e);

/// Whether read_small_file follows a link standing at the final name of the path.
enum class FinalLink { Follow, Refuse };

/// Replaces path with bytes and the given mode through a new temporary file of ours in the same
/// folder (fsynced, renamed over path, then the folder fsynced); returns an empty code, or the
/// error of the step that failed, with the temporary file removed and the old file untouched.
/// Syncing the folder after the rename is best effort: the new file is in place by then, so a
/// failure there is not reported.
std::error_code replace_file(const std::filesystem::path& path, std::string_view bytes,
                             mode_t mode);

/// The whole content of the regular file at path, refusing a link at its final name when asked,
/// and failing with FileErrc::not_regular_file for anything else (a pipe is never waited on) or
/// with std::errc::file_too_large when it holds more than max_bytes.
std::expected<std::string, std::error_code> read_small_file(const std::filesystem::path& path,
                                                            std::size_t max_bytes,
                                                            FinalLink final_link);

namespace detail {

/// replace_file with the random part of each temporary name drawn from next_suffix, so a test
/// can make a temporary name meet a file that already stands there.
std::error_code replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                             const std::function<std::string()>& next_suffix);

}  // namespace detail

}  // namespace vornek::core

template <>
struct std::is_error_code_enum<vornek::core::FileErrc> : std::true_type {};
