// The hosts-file reader over small fixture files: which lines belong to the helper's block and
// which lines map a domain.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vornek/app/access/hosts.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace vornek::app::access {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The marker strings carry their own newline, so a fixture is built by plain concatenation. A case
// that needs blanks, CRLF or another letter case in a marker spells the marker out instead.
const std::string kBegin = "# BEGIN vornek managed block\n";
const std::string kEnd = "# END vornek managed block\n";

TEST(AccessHosts, FixtureTable) {
    struct Case {
        std::string what;
        std::string file;
        std::string domain;
        // Expected from managed_block_has, which looks into the first block and no further.
        bool in_block;
        // Expected from find_unmanaged_hosts_entry: the matching line, trimmed at both ends but
        // with its inner blanks and trailing comment kept, or nullopt when nothing outside the
        // blocks matches.
        std::optional<std::string> outside;
    };
    // The trailing comment does not stop the domain before it from matching, and it is part of the
    // text returned when this line lies outside a block.
    const std::string site = "127.0.0.1 site.test # site:7\n";
    const std::vector<Case> cases = {
        {"the helper's own block", "127.0.0.1 localhost\n" + kBegin + site + kEnd, "site.test",
         true, std::nullopt},
        {"markers with blanks around them still count",
         "  # BEGIN vornek managed block \t\n" + site + "\t# END vornek managed block\n",
         "site.test", true, std::nullopt},
        {"a marker in another letter case opens nothing",
         "# begin vornek managed block\n" + site + kEnd, "site.test", false,
         "127.0.0.1 site.test # site:7"},
        {"the domain in another letter case is not mapped",
         kBegin + "127.0.0.1 Site.Test\n" + kEnd + "127.0.0.1 SITE.TEST\n", "site.test", false,
         std::nullopt},
        {"a comment glued to the domain", kBegin + "127.0.0.1 site.test#note\n" + kEnd, "site.test",
         true, std::nullopt},
        {"a commented-out line maps nothing",
         kBegin + "#127.0.0.1 site.test\n" + kEnd + "# 127.0.0.1 site.test\n", "site.test", false,
         std::nullopt},
        {"the address is a piece like the others", "site.test other.test\n", "site.test", false,
         "site.test other.test"},
        {"an outside line is returned trimmed, the block's line is not",
         "  10.0.0.5\tsite.test  \n" + kBegin + site + kEnd, "site.test", true,
         "10.0.0.5\tsite.test"},
        {"only the first block is searched, every block is skipped",
         kBegin + "127.0.0.1 one.test\n" + kEnd + "127.0.0.1 between.test\n" + kBegin + site + kEnd,
         "site.test", false, std::nullopt},
        {"a line between two blocks is outside",
         kBegin + kEnd + "127.0.0.2 site.test\n" + kBegin + kEnd, "site.test", false,
         "127.0.0.2 site.test"},
        {"an unterminated block runs to the end",
         "127.0.0.1 localhost\n" + kBegin + "127.0.0.1 a.test\n" + site, "site.test", true,
         std::nullopt},
        {"no markers: the whole file is outside", "127.0.0.1 localhost\n" + site, "site.test",
         false, "127.0.0.1 site.test # site:7"},
        {"an end marker before the first begin changes nothing",
         kEnd + "127.0.0.3 site.test\n" + kBegin + site + kEnd, "site.test", true,
         "127.0.0.3 site.test"},
        {"CRLF lines",
         "127.0.0.1 localhost\r\n" +
             std::string("# BEGIN vornek managed block\r\n127.0.0.1 site.test\r\n"),
         "site.test", true, std::nullopt},
        {"Unicode blanks separate pieces",
         "127.0.0.1\u00a0site.test\u3000x\n" + kBegin + "127.0.0.1\u2003site.test\n" + kEnd,
         "site.test", true, "127.0.0.1\u00a0site.test\u3000x"},
        {"Unicode blanks are trimmed from markers",
         "\u2002# BEGIN vornek managed block\u00a0\n" + site, "site.test", true, std::nullopt},
        {"invalid UTF-8 anywhere hides everything",
         "127.0.0.1 site.test\n\xff\n" + kBegin + site + kEnd, "site.test", false, std::nullopt},
        {"a domain that is only a prefix of a piece",
         kBegin + "127.0.0.1 site.test.example\n" + kEnd, "site.test", false, std::nullopt},
    };
    TempDir dir("vornek-hosts");
    for (const auto& c : cases) {
        write_file(dir / "hosts", c.file);
        ScopedEnv env;
        // Both functions take just a domain; the file they read is chosen by this variable, so it
        // must be set before either call.
        env.set("VORNEK_HOSTS_PATH", (dir / "hosts").string());
        EXPECT_EQ(managed_block_has(c.domain), c.in_block) << c.what;
        // The row's description is streamed because a failure in any row reports the same source
        // line.
        EXPECT_EQ(find_unmanaged_hosts_entry(c.domain), c.outside) << c.what;
    }
}

// Unset and empty both fall back to /etc/hosts, while a non-empty value is returned even if no
// such file exists. Reading a missing file gives the answers of a file without entries, false and
// nullopt, rather than an error.
TEST(AccessHosts, PathAndMissingFile) {
    ScopedEnv env;
    env.unset("VORNEK_HOSTS_PATH");
    EXPECT_EQ(hosts_file_path(), "/etc/hosts");
    env.set("VORNEK_HOSTS_PATH", "");
    EXPECT_EQ(hosts_file_path(), "/etc/hosts");
    TempDir dir("vornek-hosts");
    env.set("VORNEK_HOSTS_PATH", (dir / "absent").string());
    EXPECT_EQ(hosts_file_path(), dir / "absent");
    EXPECT_FALSE(managed_block_has("site.test"));
    EXPECT_EQ(find_unmanaged_hosts_entry("site.test"), std::nullopt);
}

}  // namespace
}  // namespace vornek::app::access
