#include "vornek/helper/response.hpp"

#include "vornek/helper/text.hpp"

#include <utility>

namespace vornek::helper {

std::string_view code_text(HelperErrorCode code) {
    switch (code) {
    case HelperErrorCode::InvalidArgument: return "invalid_argument";
    case HelperErrorCode::NotElevated: return "not_elevated";
    case HelperErrorCode::HostsIo: return "hosts_io";
    case HelperErrorCode::CertutilFailed: return "certutil_failed";
    case HelperErrorCode::PortBindFailed: return "port_bind_failed";
    case HelperErrorCode::Unsupported: return "unsupported";
    }
    return "invalid_argument";
}

int exit_code(HelperErrorCode code) {
    switch (code) {
    case HelperErrorCode::InvalidArgument: return 2;
    case HelperErrorCode::NotElevated: return 3;
    case HelperErrorCode::HostsIo: return 4;
    case HelperErrorCode::CertutilFailed: return 5;
    // Not a typo: port_bind_failed came after unsupported was numbered.
    case HelperErrorCode::PortBindFailed: return 7;
    case HelperErrorCode::Unsupported: return 6;
    }
    return 2;
}

HelperResponse ok_response(std::string action, bool changed, nlohmann::ordered_json detail) {
    return HelperOk{std::move(action), changed, std::move(detail)};
}

HelperResponse error_response(std::string action, HelperErrorCode code, std::string message) {
    return HelperError{std::move(action), code, std::move(message)};
}

std::string to_json_text(const HelperResponse& response) {
    nlohmann::ordered_json out;
    if (const auto* ok = std::get_if<HelperOk>(&response)) {
        out["status"] = "ok";
        out["action"] = to_lossy_utf8(ok->action);
        out["changed"] = ok->changed;
        out["detail"] = ok->detail;
    } else {
        const auto& error = std::get<HelperError>(response);
        out["status"] = "error";
        out["action"] = to_lossy_utf8(error.action);
        out["code"] = std::string(code_text(error.code));
        // A message can carry an operating-system or tool text in any bytes;
        // replacing what is not UTF-8 keeps the rest of the answer readable.
        out["message"] = to_lossy_utf8(error.message);
    }
    try {
        // The detail is replaced the same way should it ever carry such bytes.
        return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "{}";
    }
}

int exit_code(const HelperResponse& response) {
    if (const auto* error = std::get_if<HelperError>(&response)) return exit_code(error->code);
    return 0;
}

}  // namespace vornek::helper
