/*
 * Builds the runtime error values and turns them into text. Each factory sets a kind and the
 * fields belonging to it, and message() picks its wording by that kind.
 */
#include "vornek/runtime/error.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace vornek::runtime {

// The system's reason is added to the context here, and message() puts "io: " in front: context
// "open a" gives "io: open a: " and then the reason.
RuntimeError RuntimeError::io(std::error_code code, std::string_view context) {
    RuntimeError e;
    e.kind = Kind::Io;
    e.code = code;
    e.text = context.empty() ? code.message() : fmt::format("{}: {}", context, code.message());
    return e;
}

// Takes the reason from errno, so it belongs directly after the failed system call.
RuntimeError RuntimeError::io_errno(std::string_view context) {
    return io(std::error_code(errno, std::generic_category()), context);
}

RuntimeError RuntimeError::checksum(std::string name, std::string expected, std::string got) {
    RuntimeError e;
    e.kind = Kind::Checksum;
    e.name = std::move(name);
    e.expected = std::move(expected);
    e.got = std::move(got);
    return e;
}

RuntimeError RuntimeError::not_found(RuntimeKind runtime, std::string version) {
    RuntimeError e;
    e.kind = Kind::NotFound;
    e.runtime = runtime;
    e.version = std::move(version);
    return e;
}

RuntimeError RuntimeError::other(std::string text) {
    RuntimeError e;
    e.kind = Kind::Other;
    e.text = std::move(text);
    return e;
}

std::string RuntimeError::message() const {
    switch (kind) {
        case Kind::Io:
            return fmt::format("io: {}", text);
        case Kind::Checksum:
            return fmt::format("checksum mismatch for {}: expected {}, got {}", name, expected, got);
        case Kind::NotFound:
            return fmt::format("no manifest entry for {} {}", variant_name(runtime), version);
        case Kind::Other:
            // Text of this kind is already a complete message and is returned without a prefix.
            break;
    }
    return text;
}

}  // namespace vornek::runtime
