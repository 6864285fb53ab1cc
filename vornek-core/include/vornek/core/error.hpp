#pragma once

// The error of the engine foundation: the data-directory layout, the settings file and log
// set-up all report failures as a ConfigError.

#include <optional>
#include <string>
#include <system_error>

namespace vornek::core {

struct ConfigError {
    enum class Kind {
        /// An operating-system input/output error ("io error: {}").
        Io,
        /// The settings file is not valid for GlobalConfig ("config parse error: {}").
        TomlDe,
        /// The settings record could not be written as TOML ("config serialize error: {}").
        TomlSer,
        /// No home folder could be found ("could not resolve platform project directories").
        NoProjectDirs,
        /// A path accessor was given something other than one plain path component.
        BadPathComponent,
    };

    Kind kind = Kind::Io;
    /// The operating system's error (Io only).
    std::error_code io;
    /// The file or folder the Io error concerns; may be empty.
    std::string path;
    /// The reader's or writer's message (TomlDe, TomlSer) or the refused text (BadPathComponent).
    std::string detail;

    /// Returns an Io error for the given operating-system error and path.
    static ConfigError from_io(std::error_code ec, std::string path = {});
    /// Returns a TomlDe error carrying the reader's message.
    static ConfigError toml_de(std::string message);
    /// Returns a TomlSer error carrying the writer's message.
    static ConfigError toml_ser(std::string message);
    /// Returns the NoProjectDirs error.
    static ConfigError no_project_dirs();
    /// Returns a BadPathComponent error naming the refused text.
    static ConfigError bad_path_component(std::string text);

    /// Returns the fixed user-facing text of the error.
    std::string message() const;
    /// Returns the variant name and fields, for diagnostics only.
    std::string debug() const;
    /// Returns the text of the underlying cause (Io, TomlDe, TomlSer), or nothing.
    std::optional<std::string> cause() const;
};

}  // namespace vornek::core
