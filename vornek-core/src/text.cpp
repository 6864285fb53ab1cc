#include "vornek/core/text.hpp"

namespace vornek::core {

namespace {

// How far the UTF-8 sequence that starts at text[i] stays well-formed (no overlong forms,
// surrogates or values past U+10FFFF), and how long its lead byte says it is; both are 0 when
// text[i] cannot start a sequence.
struct Utf8Prefix {
    std::size_t valid = 0;
    std::size_t needed = 0;
};

Utf8Prefix utf8_prefix(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return {1, 1};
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
    } else {
        return {};
    }
    std::size_t j = 1;
    while (j < len && i + j < text.size()) {
        const unsigned char b = byte(i + j);
        if (b < (j == 1 ? lo : 0x80) || b > (j == 1 ? hi : 0xBF)) break;
        ++j;
    }
    return {j, len};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    const Utf8Prefix p = utf8_prefix(text, i);
    return p.needed != 0 && p.valid == p.needed ? p.needed : 0;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            // Runs of ASCII, by far the common case, are copied in one go.
            std::size_t run = i + 1;
            while (run < n && s[run] < 0x80) ++run;
            out.append(bytes.substr(i, run - i));
            i = run;
            continue;
        }
        const Utf8Prefix p = utf8_prefix(bytes, i);
        if (p.needed == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // Take the longest valid prefix; an incomplete or broken sequence becomes one U+FFFD.
        if (p.valid == p.needed) {
            out.append(bytes.substr(i, p.needed));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += p.valid;
    }
    return out;
}

std::string_view trim_ascii_space(std::string_view text) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

bool valid_utf8(std::string_view text) {
    return decode_utf8_lossy(text) == text;
}

}  // namespace vornek::core
