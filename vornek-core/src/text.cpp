#include "vornek/core/text.hpp"

namespace vornek::core {

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            // Runs of ASCII, by far the common case, are copied in one go.
            std::size_t run = i + 1;
            while (run < n && s[run] < 0x80) ++run;
            out.append(bytes.substr(i, run - i));
            i = run;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // Take the longest valid prefix; an incomplete or broken sequence becomes one U+FFFD.
        std::size_t j = 1;
        while (j < len && i + j < n) {
            unsigned char b = s[i + j];
            unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
            if (b < l || b > h) break;
            ++j;
        }
        if (j == len) {
            out.append(bytes.substr(i, len));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += j;
    }
    return out;
}

bool valid_utf8(std::string_view text) { return decode_utf8_lossy(text) == text; }

}  // namespace vornek::core
