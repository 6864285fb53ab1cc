#pragma once

// The error of the service definitions and of starting a site's services.

#include <string>
#include <system_error>

namespace vornek::services {

/// A kind of site service, named in the Provision and Unhealthy errors.
enum class ServiceKind { MariaDb, PhpCgi, Nginx };

/// Returns the variant name of a kind exactly ("MariaDb", "PhpCgi", "Nginx").
std::string to_string(ServiceKind kind);

/// A failure of the service definitions or of a site's start; callers that must branch switch on
/// kind, the rest show message().
struct ServiceError {
    enum class Kind { Io, Provision, Unhealthy, Other };

    Kind kind = Kind::Other;
    std::error_code io;          ///< Io: the operating system's error
    std::string io_context;      ///< Io: what was being done, shown before the system text
    ServiceKind service = ServiceKind::MariaDb;  ///< Provision, Unhealthy
    std::string text;            ///< Provision: the detail; Other: the whole text

    /// An Io error; context (a path, for example) is shown before the system's text.
    static ServiceError from_io(std::error_code error, std::string context = {});
    /// A Provision error naming the service and what went wrong.
    static ServiceError provision(ServiceKind what, std::string detail);
    /// An Unhealthy error naming the service.
    static ServiceError unhealthy(ServiceKind what);
    /// An Other error whose text is the whole message.
    static ServiceError other(std::string text);

    /// Returns the fixed text of the variant with its fields filled in.
    std::string message() const;
    /// Returns the variant name and fields, for diagnostics only.
    std::string debug() const;
};

}  // namespace vornek::services
