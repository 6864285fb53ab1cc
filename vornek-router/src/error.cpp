/*
 * Builds the router's error values and turns them into one-line messages. Each factory fixes the
 * kind, and callers such as router_test_config branch on that kind, never on the wording.
 */
#include "vornek/router/error.hpp"

#include <fmt/format.h>

namespace vornek::router {

namespace {

RouterError make(RouterError::Kind kind, std::string text = {}) {
    RouterError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
}

}  // namespace

RouterError RouterError::ports_occupied() {
    return make(Kind::PortsOccupied);
}
RouterError RouterError::config_generation(std::string text) {
    return make(Kind::ConfigGeneration, std::move(text));
}
RouterError RouterError::start_failed(std::string text) {
    return make(Kind::StartFailed, std::move(text));
}
RouterError RouterError::needs_port_permission() {
    return make(Kind::NeedsPortPermission);
}
// The text may itself be a finished message: router_test_config passes on message() of a failed
// run, giving "nginx reload failed: config generation failed: ..." with nginx's own output last.
RouterError RouterError::reload_failed(std::string text) {
    return make(Kind::ReloadFailed, std::move(text));
}

// The context, a path or a step name, is kept in text and the code in io, so a failed SIGHUP with
// ESRCH reads "io: reload: No such process".
RouterError RouterError::from_io(std::error_code error, std::string context) {
    RouterError e = make(Kind::Io, std::move(context));
    e.io = error;
    return e;
}

std::string RouterError::message() const {
    switch (kind) {
        case Kind::PortsOccupied:
            return "ports 80/443 occupied";
        case Kind::ConfigGeneration:
            return fmt::format("config generation failed: {}", text);
        case Kind::StartFailed:
            return fmt::format("the front proxy could not start: {}", text);
        case Kind::NeedsPortPermission:
            return "binding ports 80/443 needs permission the bundled nginx does not have";
        case Kind::ReloadFailed:
            return fmt::format("nginx reload failed: {}", text);
        case Kind::Io:
            if (text.empty()) return fmt::format("io: {}", io.message());
            return fmt::format("io: {}: {}", text, io.message());
    }
    // Reached only when kind matches no case above.
    return text;
}

}  // namespace vornek::router
