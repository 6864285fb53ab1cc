/*
 * Builds ServiceError values and turns them into text. Each factory sets the kind and just the
 * fields that kind uses; message() and debug() then switch on the kind to choose which fields to
 * read, so a new kind needs its case in both.
 */
#include "vornek/services/error.hpp"

#include <fmt/format.h>

namespace vornek::services {

std::string to_string(ServiceKind kind) {
    switch (kind) {
        case ServiceKind::MariaDb: return "MariaDb";
        case ServiceKind::PhpCgi: return "PhpCgi";
        case ServiceKind::Nginx: return "Nginx";
    }
    return "MariaDb";
}

ServiceError ServiceError::from_io(std::error_code error, std::string context) {
    ServiceError e;
    e.kind = Kind::Io;
    e.io = error;
    e.io_context = std::move(context);
    return e;
}

ServiceError ServiceError::provision(ServiceKind what, std::string detail) {
    ServiceError e;
    e.kind = Kind::Provision;
    e.service = what;
    e.text = std::move(detail);
    return e;
}

ServiceError ServiceError::unhealthy(ServiceKind what) {
    ServiceError e;
    e.kind = Kind::Unhealthy;
    e.service = what;
    return e;
}

ServiceError ServiceError::other(std::string text) {
    ServiceError e;
    e.kind = Kind::Other;
    e.text = std::move(text);
    return e;
}

std::string ServiceError::message() const {
    switch (kind) {
        case Kind::Io:
            // Without a context its separator goes too, so the text has one colon after "io" and
            // not an empty gap between two.
            if (io_context.empty()) return fmt::format("io: {}", io.message());
            return fmt::format("io: {}: {}", io_context, io.message());
        case Kind::Provision: return fmt::format("provisioning failed for {}: {}", to_string(service), text);
        case Kind::Unhealthy: return fmt::format("{} did not become healthy", to_string(service));
        case Kind::Other: return text;
    }
    return text;
}

std::string ServiceError::debug() const {
    switch (kind) {
        // The numeric code stands here where message() has the system's wording. {:?} quotes and
        // escapes the context, so an empty one still shows as "" and a line break stays on one
        // line.
        case Kind::Io: return fmt::format("Io({}, {:?})", io.value(), io_context);
        case Kind::Provision: return fmt::format("Provision({}, {:?})", to_string(service), text);
        case Kind::Unhealthy: return fmt::format("Unhealthy({})", to_string(service));
        case Kind::Other: return fmt::format("Other({:?})", text);
    }
    return "Other";
}

}  // namespace vornek::services
