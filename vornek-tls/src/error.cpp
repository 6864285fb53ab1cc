/*
 * Builds CaError values and turns them into text. Each factory sets the kind and the fields that
 * belong to it and leaves the others empty; message, debug and cause then choose their fields by
 * kind.
 */
#include "vornek/tls/error.hpp"

#include <fmt/format.h>

namespace vornek::tls {

CaError CaError::from_io(std::error_code error, std::string context) {
    CaError e;
    e.kind = Kind::Io;
    e.io = error;
    e.text = std::move(context);
    return e;
}

CaError CaError::gen(std::string text) {
    CaError e;
    e.kind = Kind::Gen;
    e.text = std::move(text);
    return e;
}

CaError CaError::trust(std::string text) {
    CaError e;
    e.kind = Kind::Trust;
    e.text = std::move(text);
    return e;
}

CaError CaError::key_permissions(std::string path, std::string reason) {
    CaError e;
    e.kind = Kind::KeyPermissions;
    e.path = std::move(path);
    e.reason = std::move(reason);
    return e;
}

std::string CaError::message() const {
    switch (kind) {
        // cause() has a value whenever the kind is Io, so it can be dereferenced here without a
        // check; debug relies on the same rule.
        case Kind::Io: return fmt::format("io: {}", *cause());
        case Kind::Gen: return fmt::format("certificate generation failed: {}", text);
        case Kind::Trust: return fmt::format("trust install failed: {}", text);
        case Kind::KeyPermissions: return fmt::format("could not restrict access to the private key {}: {}", path, reason);
    }
    // Reached only if kind holds a value outside the enumeration.
    return text;
}

std::string CaError::debug() const {
    switch (kind) {
        case Kind::Io: return fmt::format("Io({:?})", *cause());
        case Kind::Gen: return fmt::format("Gen({:?})", text);
        case Kind::Trust: return fmt::format("Trust({:?})", text);
        case Kind::KeyPermissions: return fmt::format("KeyPermissions({:?}, {:?})", path, reason);
    }
    return "Gen";
}

std::optional<std::string> CaError::cause() const {
    if (kind != Kind::Io) return std::nullopt;
    // Without a context the system's text stands alone, with no leading colon; with "/d/ca" it
    // becomes "/d/ca: Permission denied".
    if (text.empty()) return io.message();
    return fmt::format("{}: {}", text, io.message());
}

}  // namespace vornek::tls
