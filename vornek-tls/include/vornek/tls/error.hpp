#pragma once

// The error of the local certificate authority.

#include <optional>
#include <string>
#include <system_error>

namespace vornek::tls {

/// A failure of the local certificate authority; only Io exposes an underlying cause.
struct CaError {
    enum class Kind { Io, Gen, Trust, KeyPermissions };

    Kind kind = Kind::Gen;
    std::error_code io;  ///< Io: the operating system's error
    std::string text;    ///< Io: what was being done (may be empty); Gen, Trust: the detail
    std::string path;    ///< KeyPermissions: the private key's path
    std::string reason;  ///< KeyPermissions: why its access could not be restricted

    /// An Io error; context (a path, for example) is shown before the system's text.
    static CaError from_io(std::error_code error, std::string context = {});
    /// A Gen error: a certificate or key could not be made.
    static CaError gen(std::string text);
    /// A Trust error: the trust store could not be changed.
    static CaError trust(std::string text);
    /// A KeyPermissions error for the key's path and the reason.
    static CaError key_permissions(std::string path, std::string reason);

    /// Returns the fixed text of the variant with its fields filled in.
    std::string message() const;
    /// Returns the variant name and fields, for diagnostics only.
    std::string debug() const;
    /// Returns the text of the underlying I/O error (Io only), or nothing.
    std::optional<std::string> cause() const;
};

}  // namespace vornek::tls
