#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vornek::core {

/// The text of bytes with every invalid UTF-8 sequence replaced by U+FFFD: a sequence cut off
/// or broken after a valid start becomes one U+FFFD, every other bad byte one of its own.
std::string decode_utf8_lossy(std::string_view bytes);

/// The length of the well-formed UTF-8 sequence that starts at text[i] (1 for ASCII), or 0 when
/// none starts there; i must be inside text.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

/// Returns text without the ASCII white space (blank, tab, CR, LF, FF, VT) around it.
std::string_view trim_ascii_space(std::string_view text);

/// True when text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view text);

}  // namespace vornek::core
