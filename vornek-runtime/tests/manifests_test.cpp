/*
 * Checks how bundle manifests turn into offered versions, install paths and library search paths.
 * Manifest text comes from the embedded copies or, when VORNEK_BUNDLE_MANIFESTS names a folder,
 * from apache.json and php.json in it, so a test that loads manifests without passing text sets or
 * unsets that variable first. The parse functions take text directly and report errors, while the
 * functions that say which versions are offered answer a bad manifest with nothing. Other cases
 * cover the glibc comparison, the rule that paths stay inside the bundle, and the search for PHP's
 * extension folder.
 */
#include "vornek/runtime/manifests.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vornek/runtime/install.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace vornek::runtime {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Sixty-four hex characters, the length of a SHA-256 digest written in hex. The reader refuses a
// shorter one, such as "abc" in the malformed cases below.
const std::string kDigest(64, 'a');

// A manifest of the nine versions with one package each, so every version is offered.
std::string nine_version_manifest() {
    // Rows run from oldest to newest, and so does the text built from them, so the newest-first
    // answer of php_manifest_versions is a real reversal.
    const std::vector<std::pair<std::string, std::string>> rows{
        {"5.2.0", "2.3"},   {"5.2.6", "2.7"},   {"5.3.3", "2.11"},  {"5.4.45", "2.13"}, {"5.6.33", "2.19"},
        {"7.0.33", "2.24"}, {"7.2.24", "2.27"}, {"7.3.31", "2.28"}, {"7.4.33", "2.31"},
    };
    std::string versions;
    for (const auto& [v, glibc] : rows) {
        if (!versions.empty()) versions += ",";
        // Doubled braces are fmt's escape for literal ones, so only three places take values:
        // version, glibc, version again. No sha256 or cgi is written, which makes these entries a
        // check that both keys are optional.
        versions += fmt::format(R"("{}":{{"exe":"usr/bin/php","min_glibc":"{}","debs":["http://h/p/php-{}.deb"]}})", v,
                                glibc, v);
    }
    return fmt::format(R"({{"generated":"x","note":"y","versions":{{{}}}}})", versions);
}

TEST(ManifestsTest, EmbeddedManifestsKeepTheirShapeButOfferNothing) {
    testing::ScopedEnv env;
    // An override inherited from the shell would replace the embedded texts and break the values
    // expected here.
    env.unset("VORNEK_BUNDLE_MANIFESTS");
    auto apache = apache_bundle();
    ASSERT_TRUE(apache) << apache.error().message();
    EXPECT_EQ(apache->version, "2.4.18");
    EXPECT_EQ(apache->exe, "usr/sbin/apache2");
    EXPECT_EQ(apache->modules, "usr/lib/apache2/modules");
    EXPECT_EQ(apache->mime_types, "etc/mime.types");
    EXPECT_TRUE(apache->debs.empty());
    // Without packages neither bundle is offered.
    EXPECT_EQ(apache_bundle_version(Platform::LinuxX64), std::nullopt);
    // The embedded manifest does hold an entry for 7.4.33, as the next test shows, so the empty
    // answer comes from its lack of packages and not from an unknown version.
    EXPECT_EQ(php_linux_manifest("7.4.33"), std::nullopt);
    EXPECT_TRUE(php_manifest_versions().empty());

    auto extras = mysql_extras();
    ASSERT_TRUE(extras) << extras.error().message();
    // Stops the test on a wrong count, because reading [0] and [3] below needs four entries.
    ASSERT_EQ(extras->size(), 4u);
    EXPECT_EQ((*extras)[0].url, "http://archive.ubuntu.com/ubuntu/pool/main/liba/libaio/libaio1_0.3.110-2_amd64.deb");
    EXPECT_EQ((*extras)[3].url,
              "http://archive.ubuntu.com/ubuntu/pool/main/n/ncurses/libtinfo5_6.0+20160213-1ubuntu1_amd64.deb");
}

TEST(ManifestsTest, EmbeddedPhpManifestHoldsTheNineVersions) {
    testing::ScopedEnv env;
    env.unset("VORNEK_BUNDLE_MANIFESTS");
    auto m = php_manifest();
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(m->versions.size(), 9u);
    // The versions are a sequence of version and bundle pairs, so front and back pin the order as
    // well as the content.
    const auto& [first, first_bundle] = m->versions.front();
    EXPECT_EQ(first, "5.2.0");
    EXPECT_EQ(first_bundle.exe, "usr/bin/php5");
    EXPECT_EQ(first_bundle.cgi, "usr/bin/php5-cgi");
    EXPECT_EQ(first_bundle.min_glibc, "2.3");
    const auto& [last, last_bundle] = m->versions.back();
    EXPECT_EQ(last, "7.4.33");
    EXPECT_EQ(last_bundle.exe, "usr/bin/php7.4");
    EXPECT_EQ(last_bundle.cgi, "usr/bin/php7.4-cgi");
    EXPECT_EQ(last_bundle.min_glibc, "2.31");
}

TEST(ManifestsTest, ManifestFolderReplacesTheEmbeddedTexts) {
    TempDir dir;
    // The sha256 object is keyed by package URL; repeating the debs entry as the key is what makes
    // the digest turn up in debs[0].sha256 below.
    write_file(dir / "apache.json",
               fmt::format(R"({{"version":"2.4.18","exe":"usr/sbin/apache2","modules":"m","mime_types":"etc/mime.types",
                   "debs":["http://h/a/apache2-bin_2.4.18_amd64.deb"],"sha256":{{"http://h/a/apache2-bin_2.4.18_amd64.deb":"{}"}}}})",
                           kDigest));
    write_file(dir / "php.json", nine_version_manifest());
    testing::ScopedEnv env;
    env.set("VORNEK_BUNDLE_MANIFESTS", dir.path().string());

    EXPECT_EQ(apache_bundle_version(Platform::LinuxX64), "2.4.18");
    // Same manifest, other platform: listing packages does not make the Apache bundle available on
    // Windows.
    EXPECT_EQ(apache_bundle_version(Platform::WindowsX64), std::nullopt);
    auto apache = apache_bundle();
    ASSERT_TRUE(apache);
    ASSERT_EQ(apache->debs.size(), 1u);
    EXPECT_EQ(apache->debs[0].sha256, kDigest);

    auto php = php_linux_manifest("7.4.33");
    ASSERT_TRUE(php);
    EXPECT_EQ(php->exe, "usr/bin/php");
    EXPECT_EQ(php->min_glibc, "2.31");
    EXPECT_TRUE(php->debs[0].sha256.empty());  // no digest given: the install will refuse it
    EXPECT_EQ(php_linux_manifest("7.4"), std::nullopt);  // exact text only
}

// One text is cut off, the other is valid JSON of the wrong kind. apache_bundle and apache_layout
// pass the failure on and do not fall back to the embedded text, whereas the version lookups
// answer as if nothing were offered.
TEST(ManifestsTest, BrokenOverrideBehavesAsAnUnreadableManifest) {
    TempDir dir;
    write_file(dir / "apache.json", "{");
    write_file(dir / "php.json", "[]");
    testing::ScopedEnv env;
    env.set("VORNEK_BUNDLE_MANIFESTS", dir.path().string());
    auto apache = apache_bundle();
    ASSERT_FALSE(apache);
    EXPECT_TRUE(apache.error().message().starts_with("apache deb manifest: ")) << apache.error().message();
    EXPECT_FALSE(apache_layout("/x"));
    EXPECT_EQ(apache_bundle_version(Platform::LinuxX64), std::nullopt);
    EXPECT_EQ(php_linux_manifest("7.4.33"), std::nullopt);
    EXPECT_TRUE(php_manifest_versions().empty());
}

TEST(ManifestsTest, ApacheReaderRefusesMalformedTexts) {
    const std::string good = R"({"version":"2.4.18","exe":"e","modules":"m","mime_types":"t","debs":[]})";
    // The baseline has to parse, or the refusals below would prove nothing. Its debs list is
    // empty, so being readable is a separate matter from being offered.
    ASSERT_TRUE(parse_apache_bundle(good));
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases{
        {"missing key", R"({"version":"2.4.18","exe":"e","modules":"m","debs":[]})"},
        {"wrong type", R"({"version":2,"exe":"e","modules":"m","mime_types":"t","debs":[]})"},
        {"debs not strings", R"({"version":"2.4.18","exe":"e","modules":"m","mime_types":"t","debs":[1]})"},
        {"duplicate key", R"({"version":"2.4.18","version":"2.4.19","exe":"e","modules":"m","mime_types":"t","debs":[]})"},
        {"trailing text", good + " x"},
        {"not an object", "[]"},
        {"bad digest", R"({"version":"2.4.18","exe":"e","modules":"m","mime_types":"t","debs":["u"],"sha256":{"u":"abc"}})"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(parse_apache_bundle(c.text)) << c.name;
    }
    EXPECT_TRUE(parse_apache_bundle(good + " \n\t")) << "white space may follow";
}

TEST(ManifestsTest, PhpReaderKeepsTheLaterOfTwoEqualVersions) {
    auto m = parse_php_manifest(
        R"({"versions":{"7.4.33":{"exe":"old","debs":["u"]},"7.4.33":{"exe":"new","debs":["u"],"cgi":"c"}}})");
    ASSERT_TRUE(m) << m.error().message();
    // One entry remains, and it is the later one as a whole: exe is "new", and cgi, which the
    // first entry lacked, is "c".
    ASSERT_EQ(m->versions.size(), 1u);
    EXPECT_EQ(m->versions[0].second.exe, "new");
    EXPECT_EQ(m->versions[0].second.cgi, "c");
    // A key twice anywhere else still refuses the text.
    EXPECT_FALSE(parse_php_manifest(R"({"versions":{"7.4.33":{"exe":"a","exe":"b","debs":[]}}})"));
    EXPECT_FALSE(parse_php_manifest(R"({"versions":{},"versions":{}})"));
    // An entry without exe is refused, while the accepted text above does without min_glibc.
    EXPECT_FALSE(parse_php_manifest(R"({"versions":{"7.4.33":{"debs":[]}}})"));
}

TEST(ManifestsTest, PhpVersionsFollowTheHostGlibc) {
    auto m = parse_php_manifest(nine_version_manifest());
    ASSERT_TRUE(m);
    // With no known host version nothing is filtered out.
    auto all = php_manifest_versions(*m, std::nullopt);
    ASSERT_EQ(all.size(), 9u);
    EXPECT_EQ(all.front(), "7.4.33");
    EXPECT_EQ(all.back(), "5.2.0");
    // Equality is enough: 7.2.24 needs 2.27 and stays on a 2.27 host, while 7.3.31 needs 2.28 and
    // drops out together with 7.4.33 at 2.31.
    auto old_host = php_manifest_versions(*m, GlibcVersion{2, 27});
    EXPECT_EQ(old_host, (std::vector<std::string>{"7.2.24", "7.0.33", "5.6.33", "5.4.45", "5.3.3", "5.2.6", "5.2.0"}));
}

TEST(ManifestsTest, GlibcTestReadsTheDigitRuns) {
    struct Case {
        std::optional<std::string> min;
        std::optional<GlibcVersion> host;
        bool pass;
    };
    // The major number decides before the minor: host 3.0 meets "2.31" although 0 is below 31, and
    // host 1.99 fails "2". Words around the digits are ignored. An absent requirement or an
    // unknown host passes, and a text without digits asks for no more than 0.0.
    const std::vector<Case> cases{
        {std::nullopt, GlibcVersion{1, 0}, true},
        {"2.31", std::nullopt, true},
        {"2.31", GlibcVersion{2, 31}, true},
        {"2.31", GlibcVersion{2, 30}, false},
        {"2.31", GlibcVersion{3, 0}, true},
        {"2", GlibcVersion{2, 0}, true},  // a lone major requires minor 0
        {"2", GlibcVersion{1, 99}, false},
        {"glibc 2.17 or later", GlibcVersion{2, 17}, true},
        {"glibc 2.17 or later", GlibcVersion{2, 16}, false},
        {"2.99999999999", GlibcVersion{2, 0}, true},  // a minor too large counts as 0
        {"", GlibcVersion{0, 0}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(glibc_satisfies(c.min, c.host), c.pass) << c.min.value_or("(none)");
    }
}

TEST(ManifestsTest, PathsOutsideTheBundleAreRefusedByReaderAndLayouts) {
    struct PathCase {
        const char* text;
        std::optional<std::string> want;
    };
    // Backslashes count as separators, so usr\bin\php becomes usr/bin/php and \server\x is refused
    // like a path starting at the root. Text that names nothing once tidied, such as "./", is
    // refused as well.
    const std::vector<PathCase> paths{
        {"usr/bin/php7.4", "usr/bin/php7.4"},
        {"./usr//sbin/apache2", "usr/sbin/apache2"},
        {"usr\\bin\\php", "usr/bin/php"},
        {"/usr/bin/php5", std::nullopt},
        {"\\server\\x", std::nullopt},
        {"../../../../../usr/bin/env", std::nullopt},
        {"usr/../../x", std::nullopt},
        {"", std::nullopt},
        {"./", std::nullopt},
    };
    for (const auto& c : paths) {
        auto got = bundle_relative_path(c.text);
        // The explicit optional gives both branches one type. generic_string uses forward slashes
        // on each platform, so the expected texts hold on Windows too.
        EXPECT_EQ(got ? std::optional<std::string>(got->generic_string()) : std::nullopt, c.want)
            << c.text;
    }

    // A manifest folder naming programs outside the bundle is refused as a whole, and no layout
    // is built from it.
    TempDir dir;
    // Only cgi climbs out here; exe alone would be accepted, so one bad path is enough to refuse
    // the text.
    write_file(
        dir / "php.json",
        R"({"versions":{"5.3.29":{"exe":"usr/bin/php5","cgi":"../../../../../usr/bin/env","debs":["u"]}}})");
    write_file(
        dir / "apache.json",
        R"({"version":"2.4.18","exe":"/usr/sbin/apache2","modules":"m","mime_types":"t","debs":["u"]})");
    testing::ScopedEnv env;
    env.set("VORNEK_BUNDLE_MANIFESTS", dir.path().string());
    auto php = php_manifest();
    ASSERT_FALSE(php);
    // The message names the key, the version and the path exactly as the manifest spells it.
    EXPECT_EQ(php.error().message(),
              "\"cgi\" of PHP 5.3.29 is not a path inside the bundle: ../../../../../usr/bin/env");
    auto apache = apache_layout("/b");
    ASSERT_FALSE(apache);
    EXPECT_EQ(apache.error().message(),
              "apache deb manifest: \"exe\" is not a path inside the bundle: /usr/sbin/apache2");
    // php_layout returns a plain layout with no error, so after the refusal it gives php directly
    // under the bundle folder and leaves the other paths empty.
    const PhpLayout layout = php_layout("/b/php/5.3.29", "5.3.29", Platform::LinuxX64);
    EXPECT_EQ(layout,
              (PhpLayout{.cli = "/b/php/5.3.29/php", .cgi = {}, .lib_path = {}, .ext_dir = {}}));
}

TEST(ManifestsTest, LibraryPathsOfBundles) {
    // /x/lib appears twice: in front with lib/private, and again at the end of the four folders
    // that an Apache bundle also gets. Order matters in a search path, since earlier folders win.
    EXPECT_EQ(mysql_lib_path("/x"),
              "/x/lib:/x/lib/private:/x/usr/lib/x86_64-linux-gnu:/x/lib/x86_64-linux-gnu:/x/usr/lib:/x/lib");
    testing::ScopedEnv env;
    env.unset("VORNEK_BUNDLE_MANIFESTS");
    // The embedded manifest lists no packages, yet a layout still comes back: it joins the
    // relative paths onto /b, where this test creates nothing.
    auto layout = apache_layout("/b");
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->exe, fs::path("/b/usr/sbin/apache2"));
    EXPECT_EQ(layout->modules_dir, fs::path("/b/usr/lib/apache2/modules"));
    EXPECT_EQ(layout->mime_types, fs::path("/b/etc/mime.types"));
    EXPECT_EQ(layout->root, fs::path("/b"));
    EXPECT_EQ(layout->lib_path, "/b/usr/lib/x86_64-linux-gnu:/b/lib/x86_64-linux-gnu:/b/usr/lib:/b/lib");
}

TEST(ManifestsTest, ExtensionFolderIsTheApiDateFolder) {
    struct Case {
        const char* name;
        std::vector<std::string> dirs;   // folders made under the bundle
        std::vector<std::string> files;  // plain files made under the bundle
        std::optional<std::string> want;
    };
    // A folder matches when its name starts with eight digits, with a suffix such as +lfs allowed
    // after them. Seven digits or a bare suffix do not match, and usr/lib/php is preferred to
    // usr/lib/php5.
    const std::vector<Case> cases{
        {"modern Debian", {"usr/lib/php/20220829", "usr/lib/php/8.2"}, {}, "usr/lib/php/20220829"},
        {"PHP 5 with large-file suffix", {"usr/lib/php5/20060613+lfs"}, {}, "usr/lib/php5/20060613+lfs"},
        {"php before php5", {"usr/lib/php/20190902", "usr/lib/php5/20131226"}, {}, "usr/lib/php/20190902"},
        {"too short", {"usr/lib/php/2019090"}, {}, std::nullopt},
        {"not digits", {"usr/lib/php/2019090x", "usr/lib/php/+lfs"}, {}, std::nullopt},
        {"a file is not a folder", {"usr/lib/php"}, {"usr/lib/php/20220829"}, std::nullopt},
        {"nothing there", {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps leftovers of one case from answering for the next.
        TempDir dir;
        // Folders come first because the plain-file case puts its file into usr/lib/php, which
        // this loop creates.
        for (const auto& d : c.dirs) fs::create_directories(dir / d);
        for (const auto& f : c.files) write_file(dir / f, "x");
        auto got = find_php_extension_dir(dir.path());
        if (c.want) {
            EXPECT_EQ(got, dir / *c.want) << c.name;
        } else {
            EXPECT_EQ(got, std::nullopt) << c.name;
        }
    }
}

}  // namespace
}  // namespace vornek::runtime
