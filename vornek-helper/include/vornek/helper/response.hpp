#pragma once

// The helper's one answer per run and the exit code that mirrors it.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <variant>

namespace vornek::helper {

/// The error codes of the helper, in their fixed order.
enum class HelperErrorCode {
    InvalidArgument,
    NotElevated,
    HostsIo,
    CertutilFailed,
    PortBindFailed,
    Unsupported,
};

/// Returns the JSON text of a code ("invalid_argument", ...); it cannot fail.
std::string_view code_text(HelperErrorCode code);

/// Returns the process exit code of an error code (2 to 7); it cannot fail.
int exit_code(HelperErrorCode code);

struct HelperOk {
    std::string action;
    bool changed = false;
    nlohmann::ordered_json detail;  // null when the action has nothing to add
};

struct HelperError {
    std::string action;
    HelperErrorCode code = HelperErrorCode::InvalidArgument;
    std::string message;
};

using HelperResponse = std::variant<HelperOk, HelperError>;

/// Returns an Ok answer; it cannot fail.
HelperResponse ok_response(std::string action, bool changed,
                           nlohmann::ordered_json detail = nullptr);

/// Returns an Error answer; it cannot fail.
HelperResponse error_response(std::string action, HelperErrorCode code, std::string message);

/// Returns the compact JSON text of an answer with its keys in the fixed order;
/// bytes that are not valid UTF-8 become U+FFFD, and "{}" stands in if rendering fails.
std::string to_json_text(const HelperResponse& response);

/// Returns the exit code of an answer: 0 for Ok, else its code's exit code.
int exit_code(const HelperResponse& response);

}  // namespace vornek::helper
