#pragma once

#include "vornek/runtime/kind.hpp"

#include <string>
#include <string_view>
#include <system_error>

namespace vornek::runtime {

/// The error of every operation of the runtime manager. Callers that must branch switch on
/// `kind`; everyone else shows `message()`.
struct RuntimeError {
    enum class Kind { Io, Checksum, NotFound, Other };

    Kind kind = Kind::Other;
    /// Io: the operating system's error code (the description is in `text`).
    std::error_code code;
    /// Io: the error's description, usually naming the path; Other: the whole text.
    std::string text;
    /// Checksum: what was checked ("MariaDb 11.8.8", a package file name).
    std::string name;
    /// Checksum: the expected and the computed digest.
    std::string expected;
    std::string got;
    /// NotFound: the kind and the version asked for.
    RuntimeKind runtime = RuntimeKind::Php;
    std::string version;

    /// Returns an Io error from an error code and what was being done ("create /x").
    static RuntimeError io(std::error_code code, std::string_view context = {});
    /// Returns an Io error from the current errno and what was being done.
    static RuntimeError io_errno(std::string_view context);
    /// Returns a Checksum error.
    static RuntimeError checksum(std::string name, std::string expected, std::string got);
    /// Returns a NotFound error for a kind and version.
    static RuntimeError not_found(RuntimeKind runtime, std::string version);
    /// Returns an Other error with the given text.
    static RuntimeError other(std::string text);

    /// Returns the fixed text of the variant with its fields filled in.
    std::string message() const;
};

}  // namespace vornek::runtime
