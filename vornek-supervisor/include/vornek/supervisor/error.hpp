#pragma once

// The one error type of the supervisor and of its process layer.

#include <optional>
#include <string>
#include <system_error>

namespace vornek::supervisor {

/// A failure of a supervisor operation or of the process layer below it.
struct SupervisorError {
    enum class Kind {
        Io,                 ///< a system call failed; `io` holds the cause
        ReadyTimeout,       ///< `name`: the job that did not become ready in time
        ExitedImmediately,  ///< `name`, `code`, `output`: the job ended during its readiness wait
        NoProcessHandle,    ///< the child was already reaped
        Other,              ///< `text`: any other failure
        Timeout,            ///< `name`: a program run to completion that outlived its deadline
        PortInUse,  ///< `name`, `text` (host:port): another program already holds the job's port
    };

    Kind kind = Kind::Other;
    std::error_code io;
    std::string name;
    std::optional<int> code;
    std::string output;
    std::string text;

    /// The error's fixed text, for example "service site:a/nginx timed out waiting for readiness".
    std::string message() const;

    /// An `Io` error from an errno value.
    static SupervisorError from_errno(int err);
    /// An `Other` error carrying text.
    static SupervisorError other(std::string text);
};

}  // namespace vornek::supervisor
