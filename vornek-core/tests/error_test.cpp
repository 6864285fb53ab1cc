/*
 * Checks, row by row, what a ConfigError built by its factory functions says: the full message,
 * how its debug form starts, and the cause it passes on.
 */
#include "vornek/core/error.hpp"

#include <gtest/gtest.h>

namespace {

using vornek::core::ConfigError;

TEST(CoreConfigError, MessagesDebugFormsAndCauses) {
    struct Case {
        ConfigError error;
        std::string message;
        std::string debug_prefix;
        std::optional<std::string> cause;
    };
    const auto enoent = std::make_error_code(std::errc::no_such_file_or_directory);
    // A path given to from_io ends up in the message but not in the cause, which stays the bare
    // system text. The last two kinds wrap no lower error, so their cause is nullopt and not an
    // empty string.
    const std::vector<Case> cases = {
        {ConfigError::from_io(enoent), "io error: No such file or directory", "Io(",
         "No such file or directory"},
        {ConfigError::from_io(enoent, "/x/config.toml"),
         "io error: No such file or directory: /x/config.toml", "Io(", "No such file or directory"},
        {ConfigError::toml_de("bad at line 1"), "config parse error: bad at line 1", "TomlDe(",
         "bad at line 1"},
        {ConfigError::toml_ser("no"), "config serialize error: no", "TomlSer(", "no"},
        {ConfigError::no_project_dirs(), "could not resolve platform project directories",
         "NoProjectDirs", std::nullopt},
        {ConfigError::bad_path_component("../x"),
         "\"../x\" is not a plain file name: it must be one path component, not empty, \".\" or "
         "\"..\", without "
         "\"/\" or NUL",
         "BadPathComponent(", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        // Only the start is compared, which leaves the rest of the debug form free to change.
        EXPECT_TRUE(c.error.debug().starts_with(c.debug_prefix)) << c.error.debug();
        EXPECT_EQ(c.error.cause(), c.cause) << c.message;
    }
}

}  // namespace
