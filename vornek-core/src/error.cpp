/*
 * Each factory sets a kind and fills only the fields which that kind uses: io and path for an I/O
 * failure, detail for TOML trouble or a bad path component. The three readers then switch on kind
 * and touch just those fields, so a new kind needs a factory and a case in each reader. They
 * differ in purpose: message gives a sentence for people, debug a quoted structural form, and
 * cause the underlying error text alone.
 */
#include "vornek/core/error.hpp"

#include <fmt/format.h>

namespace vornek::core {

namespace {

std::string io_text(const ConfigError& e) {
    // Without a path the bare system text stands alone, so no dangling colon is printed; with one
    // the result reads like "No such file or directory: /x/config.toml".
    if (e.path.empty()) return e.io.message();
    return fmt::format("{}: {}", e.io.message(), e.path);
}

}  // namespace

ConfigError ConfigError::from_io(std::error_code ec, std::string path) {
    ConfigError e;
    e.kind = Kind::Io;
    e.io = ec;
    e.path = std::move(path);
    return e;
}

ConfigError ConfigError::toml_de(std::string message) {
    ConfigError e;
    e.kind = Kind::TomlDe;
    e.detail = std::move(message);
    return e;
}

ConfigError ConfigError::toml_ser(std::string message) {
    ConfigError e;
    e.kind = Kind::TomlSer;
    e.detail = std::move(message);
    return e;
}

ConfigError ConfigError::no_project_dirs() {
    ConfigError e;
    e.kind = Kind::NoProjectDirs;
    return e;
}

ConfigError ConfigError::bad_path_component(std::string text) {
    ConfigError e;
    e.kind = Kind::BadPathComponent;
    e.detail = std::move(text);
    return e;
}

std::string ConfigError::message() const {
    switch (kind) {
        case Kind::Io:
            return fmt::format("io error: {}", io_text(*this));
        case Kind::TomlDe:
            return fmt::format("config parse error: {}", detail);
        case Kind::TomlSer:
            return fmt::format("config serialize error: {}", detail);
        case Kind::NoProjectDirs:
            return "could not resolve platform project directories";
        case Kind::BadPathComponent:
            return fmt::format(
                "{:?} is not a plain file name: it must be one path component, not empty, "
                "\".\" or \"..\", without \"/\" or NUL",
                detail);
    }
    return "unknown config error";
}

std::string ConfigError::debug() const {
    switch (kind) {
        case Kind::Io:
            // Doubled braces print as single ones, and {:?} quotes and escapes the strings, so a
            // newline in a path stays on one line.
            return fmt::format("Io(Os {{ code: {}, message: {:?}, path: {:?} }})", io.value(),
                               io.message(), path);
        case Kind::TomlDe:
            return fmt::format("TomlDe({:?})", detail);
        case Kind::TomlSer:
            return fmt::format("TomlSer({:?})", detail);
        case Kind::NoProjectDirs:
            return "NoProjectDirs";
        case Kind::BadPathComponent:
            return fmt::format("BadPathComponent({:?})", detail);
    }
    return "Unknown";
}

std::optional<std::string> ConfigError::cause() const {
    switch (kind) {
        case Kind::Io:
            return io.message();
        case Kind::TomlDe:
        case Kind::TomlSer:
            return detail;
        // These kinds wrap no lower error, so there is nothing to add to message().
        case Kind::NoProjectDirs:
        case Kind::BadPathComponent:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace vornek::core
