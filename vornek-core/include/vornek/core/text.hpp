#pragma once

#include <string>
#include <string_view>

namespace vornek::core {

/// The text of bytes with every invalid UTF-8 sequence replaced by U+FFFD: a sequence cut off
/// or broken after a valid start becomes one U+FFFD, every other bad byte one of its own.
std::string decode_utf8_lossy(std::string_view bytes);

/// True when text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view text);

}  // namespace vornek::core
