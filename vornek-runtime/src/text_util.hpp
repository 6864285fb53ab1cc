#pragma once

#include <string>
#include <string_view>

namespace vornek::runtime {

/// Returns the bytes as UTF-8 text with every invalid sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view bytes);

}  // namespace vornek::runtime
