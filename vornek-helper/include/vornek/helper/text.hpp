#pragma once

// UTF-8 helpers. The hosts file and the helper's arguments are bytes; these
// functions read them as UTF-8 without ever failing on bad input.

#include <string>
#include <string_view>
#include <vector>

namespace vornek::helper {

/// Returns whether the bytes are valid UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);

/// Returns the text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_lossy_utf8(std::string_view text);

/// Returns the text without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

/// Returns the words of the text separated by runs of Unicode white space.
std::vector<std::string_view> split_unicode_space(std::string_view text);

}  // namespace vornek::helper
