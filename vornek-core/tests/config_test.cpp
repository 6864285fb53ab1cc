/*
 * Checks the global config calls against files in temporary folders: rendering the defaults,
 * loading, saving, and loading that first writes the defaults when no file exists. One text
 * constant ties them together: the first test matches it to the rendered defaults, and the save
 * and init tests then expect it on disk. Load tests go from text to a record, save tests from a
 * record to text and back. Expected failures are told apart by the error's kind.
 */
#include "vornek/core/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "vornek/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vornek::core::ConfigError;
using vornek::core::GlobalConfig;
using vornek::core::RouterMode;
using vornek::testing::read_file;
using vornek::testing::TempDir;
using vornek::testing::write_file;

// Compared byte for byte, so key order, quoting and the final newline all count. A changed default
// or an added key needs the same change here, or the render, save and init tests fail together.
constexpr std::string_view kDefaultText =
    "router_mode = \"site-domains\"\n"
    "default_php = \"8.5.5\"\n"
    "default_mariadb = \"11.8.8\"\n"
    "default_nginx = \"1.30.4\"\n"
    "mailpit_smtp_port = 1025\n"
    "mailpit_ui_port = 8025\n"
    "http_port_base = 10000\n"
    "https_port_base = 20000\n";

TEST(CoreGlobalConfigText, DefaultsAreTheEightLinesByteForByte) {
    auto text = vornek::core::render_global_config(GlobalConfig::defaults());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, kDefaultText);
}

TEST(CoreGlobalConfigLoad, ReadsKnownKeysAndRefusesBadValues) {
    struct Case {
        const char* what;
        std::string text;
        // Empty means the load must succeed. Rows that expect an error leave edit empty instead,
        // and calling an empty std::function throws, so edit may run only on the success path.
        std::optional<ConfigError::Kind> error;
        std::function<void(GlobalConfig&)>
            edit;  // applied to the defaults to get the expected record
    };
    // The rows fix the rules of loading: an absent key keeps its default, an unknown key or table
    // is ignored, and a known key with a wrong type, a second occurrence or a port outside 0 to
    // 65535 fails the whole load. Names match exactly, which is why Default_PHP = 8 is just an
    // unknown key while default_php = 8 is an error. Bytes that are not UTF-8 count as Io, not as
    // a parse error.
    const std::vector<Case> cases = {
        {"empty file", "", {}, [](GlobalConfig&) {}},
        {"one key",
         "http_port_base = 12000\n",
         {},
         [](GlobalConfig& c) { c.http_port_base = 12000; }},
        {"port 0", "http_port_base = 0\n", {}, [](GlobalConfig& c) { c.http_port_base = 0; }},
        {"localhost",
         "router_mode = \"localhost\"\n",
         {},
         [](GlobalConfig& c) { c.router_mode = RouterMode::Localhost; }},
        {"user's own keys",
         "# mine\nfoo = 1.5\ndefault_php = \"8.3.1\"\n[my.table]\nx = [1, 2]\n",
         {},
         [](GlobalConfig& c) { c.default_php = "8.3.1"; }},
        {"every key",
         "https_port_base = 3\nhttp_port_base = 2\nmailpit_ui_port = 1\nmailpit_smtp_port = 65535\n"
         "default_nginx = \"n\"\ndefault_mariadb = \"m\"\ndefault_php = \"p\"\nrouter_mode = "
         "\"site-domains\"\n",
         {},
         [](GlobalConfig& c) {
             // The text lists the keys in reverse of the member order used here, with distinct
             // ports 65535, 1, 2 and 3, so two swapped fields or a dependence on key order would
             // show.
             c = GlobalConfig{RouterMode::SiteDomains, "p", "m", "n", 65535, 1, 2, 3};
         }},
        {"mode in another case", "router_mode = \"Localhost\"\n", ConfigError::Kind::TomlDe, {}},
        {"port too high", "http_port_base = 70000\n", ConfigError::Kind::TomlDe, {}},
        {"negative port", "http_port_base = -1\n", ConfigError::Kind::TomlDe, {}},
        {"port as text", "mailpit_ui_port = \"8025\"\n", ConfigError::Kind::TomlDe, {}},
        {"version as number", "default_php = 8\n", ConfigError::Kind::TomlDe, {}},
        {"mode as table", "[router_mode]\nlocalhost = {}\n", ConfigError::Kind::TomlDe, {}},
        {"key twice", "default_php = \"1\"\ndefault_php = \"2\"\n", ConfigError::Kind::TomlDe, {}},
        {"not toml", "default_php = \n", ConfigError::Kind::TomlDe, {}},
        {"keys are case-sensitive", "Default_PHP = 8\n", {}, [](GlobalConfig&) {}},
        {"not utf-8", "default_php = \"8.\xff\"\n", ConfigError::Kind::Io, {}},
    };
    TempDir tmp;
    const fs::path file = tmp / "config.toml";
    for (const auto& c : cases) {
        write_file(file, c.text);
        auto got = vornek::core::load_global_config(file);
        if (c.error) {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error().kind, *c.error) << c.what << ": " << got.error().message();
        } else {
            ASSERT_TRUE(got) << c.what << ": " << got.error().message();
            // Starts from the member initialisers, not from defaults(); the empty-file row
            // therefore also checks that these agree with what loading fills in.
            GlobalConfig want;
            c.edit(want);
            EXPECT_EQ(*got, want) << c.what;
        }
        EXPECT_EQ(read_file(file), c.text) << c.what << ": loading must never rewrite the file";
    }
}

TEST(CoreGlobalConfigLoad, ParseErrorsNameThePositionAndTheAcceptedModes) {
    TempDir tmp;
    write_file(tmp / "config.toml", "default_php = \"8.5.5\"\nrouter_mode = \"Localhost\"\n");
    auto got = vornek::core::load_global_config(tmp / "config.toml");
    ASSERT_FALSE(got);
    const std::string message = got.error().message();
    EXPECT_TRUE(message.starts_with("config parse error: ")) << message;
    EXPECT_NE(message.find("line 2"), std::string::npos) << message;
    EXPECT_NE(message.find("site-domains"), std::string::npos) << message;
    // The search is case-sensitive: repeating the rejected "Localhost" in the message does not
    // satisfy it, the accepted spelling has to appear.
    EXPECT_NE(message.find("localhost"), std::string::npos) << message;
}

TEST(CoreGlobalConfigLoad, OnlyAFileThatDoesNotExistCountsAsMissing) {
    TempDir tmp;
    // Absent, and a path through a plain file (ENOTDIR): the defaults, nothing written.
    write_file(tmp / "plain", "x");
    for (const fs::path& missing : {tmp / "nothing/config.toml", tmp / "plain/config.toml"}) {
        auto got = vornek::core::load_global_config(missing);
        ASSERT_TRUE(got) << missing << ": " << got.error().message();
        EXPECT_EQ(*got, GlobalConfig::defaults());
    }
    EXPECT_FALSE(fs::exists(tmp / "nothing"));

    // A file that exists but cannot be examined or read is an error, never silent defaults that
    // would hide the user's settings.
    fs::create_symlink("loop", tmp / "loop");
    fs::create_directory(tmp / "dir.toml");
    // The link names itself, so resolving it ends in ELOOP, and the folder exists but cannot be
    // read as text. The init call must fail on both too, instead of taking them for missing and
    // writing defaults.
    for (const fs::path& broken : {tmp / "loop", tmp / "dir.toml"}) {
        auto got = vornek::core::load_global_config(broken);
        ASSERT_FALSE(got) << broken;
        EXPECT_EQ(got.error().kind, ConfigError::Kind::Io) << broken;
        EXPECT_FALSE(vornek::core::load_or_init_global_config(broken)) << broken;
    }
}

TEST(CoreGlobalConfigSave, WritesThroughATemporaryFileAndReadsBack) {
    TempDir tmp;
    const fs::path file = tmp / "deep/er/config.toml";
    GlobalConfig odd;
    odd.router_mode = RouterMode::Localhost;
    // Mixes characters that mean something to TOML or need escaping in a one-line string, so the
    // round trip holds only if writer and parser agree on the escapes.
    odd.default_php = "quote\" back\\slash\ttab\nline\x01";
    ASSERT_TRUE(vornek::core::save_global_config(GlobalConfig::defaults(), file));
    EXPECT_EQ(read_file(file), kDefaultText);
    EXPECT_EQ(vornek::core::load_global_config(file).value(), GlobalConfig::defaults());

    ASSERT_TRUE(vornek::core::save_global_config(odd, file));
    auto back = vornek::core::load_global_config(file);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, odd);
    // Only the final file remains: no temporary name is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              1);
}

// A dotfiles set-up links config.toml to a file in the user's own repository, which may not
// exist yet: the defaults go where the link leads and the link stays.
TEST(CoreGlobalConfigInit, WritesThroughALinkToAFileOnlyTheUserReads) {
    struct Case {
        const char* name;
        fs::path link_text;  // what config.toml links to; empty for no link
        fs::path written;    // relative to the folder
    };
    // Link text is resolved from the folder that holds the link. From config, "../second-link"
    // gives second-link in the top folder, whose own text then leads to dotfiles/config.toml
    // there. The dotfiles folders are not created beforehand, so the init call has to make them as
    // well.
    const std::vector<Case> cases = {
        {"no link", "", "config/config.toml"},
        {"a dangling relative link", "../dotfiles/vornek/config.toml", "dotfiles/vornek/config.toml"},
        {"a link to a link", "../second-link", "dotfiles/config.toml"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        fs::create_directories(tmp / "config");
        fs::create_symlink("dotfiles/config.toml", tmp / "second-link");
        const fs::path file = tmp / "config/config.toml";
        if (!c.link_text.empty()) fs::create_symlink(c.link_text, file);
        auto got = vornek::core::load_or_init_global_config(file);
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        EXPECT_EQ(read_file(tmp / c.written), kDefaultText) << c.name;
        // Renaming a new file onto the link's own name would replace the link with a plain file,
        // so both its presence and its text are checked.
        EXPECT_EQ(fs::is_symlink(file), !c.link_text.empty()) << c.name;
        if (!c.link_text.empty()) {
            EXPECT_EQ(fs::read_symlink(file), c.link_text) << c.name;
        }
        EXPECT_EQ(fs::status(tmp / c.written).permissions() & fs::perms::mask, fs::perms(0600))
            << c.name;
        EXPECT_EQ(std::distance(fs::directory_iterator((tmp / c.written).parent_path()),
                                fs::directory_iterator()),
                  1)
            << c.name << ": no temporary file is left";
    }
}

TEST(CoreGlobalConfigSave, FailuresAreReportedAndLeaveNoTemporaryFile) {
    TempDir tmp;
    fs::create_directory(tmp / "config.toml");
    write_file(tmp / "config.toml/keep", "x");
    auto over_dir = vornek::core::save_global_config(GlobalConfig::defaults(), tmp / "config.toml");
    ASSERT_FALSE(over_dir);
    EXPECT_EQ(over_dir.error().kind, ConfigError::Kind::Io);
    EXPECT_EQ(read_file(tmp / "config.toml/keep"), "x");
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

    write_file(tmp / "file", "x");
    auto under_file =
        vornek::core::save_global_config(GlobalConfig::defaults(), tmp / "file/config.toml");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().kind, ConfigError::Kind::Io);

    GlobalConfig bad;
    // 0xC3 opens a two-byte UTF-8 sequence and nothing follows it, so the value cannot be written
    // as TOML. The failure belongs to serialising, and no file may appear.
    bad.default_nginx = "\xc3";
    auto not_utf8 = vornek::core::save_global_config(bad, tmp / "other.toml");
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().kind, ConfigError::Kind::TomlSer);
    EXPECT_FALSE(fs::exists(tmp / "other.toml"));
}

TEST(CoreGlobalConfigInit, WritesDefaultsOnlyWhenTheFileIsMissing) {
    TempDir tmp;
    const fs::path file = tmp / "config.toml";
    auto first = vornek::core::load_or_init_global_config(file);
    ASSERT_TRUE(first);
    EXPECT_EQ(read_file(file), kDefaultText);

    // The comment and the unknown table would be lost if the second call rendered the record
    // again, so the byte comparison below shows that an existing file is left as it is.
    const std::string edited = "# my settings\nhttp_port_base = 11000\n[mine]\nx = 1\n";
    write_file(file, edited);
    auto second = vornek::core::load_or_init_global_config(file);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->http_port_base, 11000);
    EXPECT_EQ(read_file(file), edited);
}

}  // namespace
