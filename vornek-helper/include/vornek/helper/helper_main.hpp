#pragma once

// The helper's whole run: parse, elevation check, argument checks, action, answer.

#include "vornek/helper/cli.hpp"
#include "vornek/helper/response.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vornek::helper {

/// Returns whether the helper runs with root's rights (effective uid 0).
bool is_elevated();

/// Returns the answer to an elevated request: its arguments are checked, then its action runs.
HelperResponse dispatch(const Command& command);

/// Returns whether the response file was created: a new file (never an existing
/// one or a link), handed to the invoking user when its folder belongs to them
/// once it is written whole; a file that could not be is removed again.
bool write_response_file(const std::filesystem::path& path, std::string_view text);

/// Returns the exit code after printing the answer (or help or version text) for these arguments.
int helper_main(const std::vector<std::string>& args);

}  // namespace vornek::helper
