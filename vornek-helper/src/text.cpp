#include "vornek/helper/text.hpp"

#include <cstddef>
#include <cstdint>

namespace vornek::helper {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one code point at `pos`, advancing it; an invalid sequence yields
// kInvalid and advances by one byte so the caller can resynchronise.
char32_t decode(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        ++pos;
        return kInvalid;
    }
    if (pos + length > text.size()) {
        ++pos;
        return kInvalid;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t next = byte(pos + i);
        if ((next & 0xC0) != 0x80) {
            ++pos;
            return kInvalid;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return kInvalid;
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
