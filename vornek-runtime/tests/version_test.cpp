/*
 * Checks the runtime's version helpers: parsing dotted text into three numbers, sorting newest
 * first, screening version strings, and reading the glibc version from several threads at once.
 * Each test stands alone and shares no state.
 */
#include "vornek/runtime/version.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vr = vornek::runtime;

namespace {

TEST(ParseDottedVersion, PiecesAndJunk) {
    struct Case {
        std::string text;
        vr::VersionTriple expected;
    };
    // A part that is not a plain number counts as 0 without shifting its neighbours: 4294967296 is
    // one past the 32-bit maximum, so "4294967296.1" gives 0, 1, 0.
    const std::vector<Case> cases = {
        {"8.4.20", {8, 4, 20}},     {"10.6", {10, 6, 0}},          {"8.3.0-beta", {8, 3, 0}},
        {"+7.4.1.9", {7, 4, 1}},    {"x", {0, 0, 0}},              {"", {0, 0, 0}},
        {"4294967295.1", {4294967295u, 1, 0}}, {"4294967296.1", {0, 1, 0}}, {"+.1.2", {0, 1, 2}},
        {"-1.2", {0, 2, 0}},        {" 8.1", {0, 1, 0}},           {"8..1", {8, 0, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(vr::parse_dotted_version(c.text), c.expected) << c.text;
}

TEST(SortVersions, NumericNewestFirstAndStable) {
    std::vector<std::string> v = {"10.9.8", "8.4", "10.10.1", "8.4.0", "5.6.40", "8.4.0.7", "11.0"};
    vr::sort_versions_newest_first(v);
    EXPECT_EQ(v, (std::vector<std::string>{"11.0", "10.10.1", "10.9.8", "8.4", "8.4.0", "8.4.0.7", "5.6.40"}));
}

TEST(VersionText, OnlyPlainDottedVersionsPass) {
    for (const char* ok : {"8.4.20", "11.8.8", "8", "2.4.58", "8.4.0RC1", "1.30.4", "5.6.40", "1.2.3RC1", "10.11.6a"}) {
        EXPECT_TRUE(vr::is_version_text(ok)) << ok;
    }
    for (const char* bad : {"", "../../etc", "8.4/../..", "8..4", ".8", "8.", "latest", "8.4 ", "8.4;rm",
                            "8.4-beta", "a.b", "8.4\\x", "8.4%2F",
                            // A part must start with a digit: these would name another
                            // version's download or lock file in the staging area.
                            "8.4.20.download", "8.4.lock", "8.RC1", "8.4.x1"}) {
        EXPECT_FALSE(vr::is_version_text(bad)) << bad;
    }
    // Digits alone pass, as "8" does above, so only the length can refuse this text.
    EXPECT_FALSE(vr::is_version_text(std::string(65, '1')));
}

TEST(GlibcVersion, DetectedOnceAndPlausible) {
    auto first = vr::detected_glibc_version();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->first, 2u);
    EXPECT_GE(first->second, 17u);
    std::vector<std::thread> threads;
    std::vector<std::optional<std::pair<std::uint32_t, std::uint32_t>>> seen(8);
    // Each thread writes its own element of the presized vector, so no lock is needed; i is copied
    // because the loop changes it.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = vr::detected_glibc_version(); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, first);
}

}  // namespace
