#include "vornek/core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vornek::core::decode_utf8_lossy;

TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                    // cut-off three-byte sequence: one U+FFFD
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // overlong form
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"ok \xFF\xFE and \xC3\xA9", "ok \xEF\xBF\xBD\xEF\xBF\xBD and \xC3\xA9"},  // each stray byte its own
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
        EXPECT_EQ(vornek::core::valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

}  // namespace
