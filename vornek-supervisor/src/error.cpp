/*
 * Builds supervisor errors and turns them into readable text; the kind, set by a factory here or
 * by the code that fills the error, decides which other fields message() reads.
 */
#include "vornek/supervisor/error.hpp"

#include <fmt/format.h>

namespace vornek::supervisor {

std::string SupervisorError::message() const {
    switch (kind) {
        case Kind::Io:
            return fmt::format("io: {} (os error {})", io.message(), io.value());
        case Kind::ReadyTimeout:
            return fmt::format("service {} timed out waiting for readiness", name);
        case Kind::ExitedImmediately:
            // An exit code of 3 prints as Some(3), an absent one as None.
            return fmt::format("service {} exited immediately (code {}): {}", name,
                               code ? fmt::format("Some({})", *code) : std::string("None"), output);
        case Kind::NoProcessHandle:
            return "no process handle available";
        case Kind::Other:
            return text;
        case Kind::Timeout:
            return fmt::format("{} did not finish in time", name);
        // Here text holds just the port, not a whole message as for Other.
        case Kind::PortInUse:
            return fmt::format(
                "service {} cannot start: port {} is already in use by another program; stop that "
                "program or give the site other ports",
                name, text);
    }
    // Reached only when kind matches none of the cases above.
    return text;
}

// Pass errno before another call can overwrite it; ENOENT (2) ends up as "(os error 2)".
SupervisorError SupervisorError::from_errno(int err) {
    SupervisorError e;
    e.kind = Kind::Io;
    e.io = std::error_code(err, std::system_category());
    return e;
}

SupervisorError SupervisorError::other(std::string text) {
    SupervisorError e;
    e.kind = Kind::Other;
    e.text = std::move(text);
    return e;
}

}  // namespace vornek::supervisor
