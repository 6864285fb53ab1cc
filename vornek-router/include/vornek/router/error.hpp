#pragma once

// The error of the front proxy's configuration and control.

#include <string>
#include <system_error>

namespace vornek::router {

/// A failure of the front proxy; only Io exposes an underlying cause.
struct RouterError {
    enum class Kind {
        PortsOccupied,
        ConfigGeneration,
        StartFailed,
        NeedsPortPermission,
        ReloadFailed,
        Io
    };

    Kind kind = Kind::Io;
    std::error_code io;  ///< Io: the operating system's error
    std::string text;    ///< Io: what was being done (may be empty); ConfigGeneration, StartFailed,
                         ///< ReloadFailed: the detail

    /// The PortsOccupied error.
    static RouterError ports_occupied();
    /// A ConfigGeneration error carrying nginx's message.
    static RouterError config_generation(std::string text);
    /// A StartFailed error carrying the reason.
    static RouterError start_failed(std::string text);
    /// The NeedsPortPermission error.
    static RouterError needs_port_permission();
    /// A ReloadFailed error carrying the reason.
    static RouterError reload_failed(std::string text);
    /// An Io error; context (a path, for example) is shown before the system's text.
    static RouterError from_io(std::error_code error, std::string context = {});

    /// Returns the fixed text of the variant with its fields filled in.
    std::string message() const;
};

}  // namespace vornek::router
