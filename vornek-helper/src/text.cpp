#include "vornek/helper/text.hpp"

#include <cstddef>
#include <cstdint>

namespace vornek::helper {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one code point at `pos`, advancing it. An invalid sequence yields
// kInvalid and advances past its maximal valid prefix (at least one byte), so
// each broken sequence becomes one replacement character, as Unicode advises.
char32_t decode(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    // Length and the range of the second byte, after Unicode's table of
    // well-formed byte sequences; later bytes are always 80..BF.
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        ++pos;
        return kInvalid;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const bool in_range = pos + i < text.size() && byte(pos + i) >= (i == 1 ? low : 0x80) &&
                              byte(pos + i) <= (i == 1 ? high : 0xBF);
        if (!in_range) {
            pos += i;
            return kInvalid;
        }
        cp = (cp << 6) | (byte(pos + i) & 0x3F);
    }
    pos += length;
    return cp;
}

// The characters with the Unicode White_Space property.
bool is_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        if (decode(text, pos) == kInvalid) return false;
    }
    return true;
}

std::string to_lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        if (decode(text, pos) == kInvalid) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
    return out;
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seen = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t cp = decode(text, pos);
        if (cp != kInvalid && is_space(cp)) continue;
        if (!seen) begin = start, seen = true;
        end = pos;
    }
    return seen ? text.substr(begin, end - begin) : std::string_view{};
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t word_start = 0;
    bool in_word = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t cp = decode(text, pos);
        const bool space = cp != kInvalid && is_space(cp);
        if (space && in_word) {
            words.push_back(text.substr(word_start, start - word_start));
            in_word = false;
        } else if (!space && !in_word) {
            word_start = start;
            in_word = true;
        }
    }
    if (in_word) words.push_back(text.substr(word_start));
    return words;
}

}  // namespace vornek::helper
