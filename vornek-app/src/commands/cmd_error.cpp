#include "vornek/app/commands/cmd_error.hpp"

#include "vornek/core/text.hpp"

namespace vornek::app {

// Each conversion keeps the source's message exactly and nothing else: the kind alone records
// where the error came from, and the cause chain is dropped with the source.
CmdError CmdError::from_store_error(store::StoreError error) {
    return internal(error.message());
}
CmdError CmdError::from_ca_error(tls::CaError error) {
    return tls(error.message());
}
CmdError CmdError::from_runtime_error(runtime::RuntimeError error) {
    return runtime(error.message());
}
CmdError CmdError::from_services_error(services::ServiceError error) {
    return service(error.message());
}
CmdError CmdError::from_provision_error(provision::ProvisionError error) {
    return provision(error.message());
}

std::string_view kind_name(CmdError::Kind kind) {
    switch (kind) {
        case CmdError::Kind::NotFound:
            return "not_found";
        case CmdError::Kind::Conflict:
            return "conflict";
        case CmdError::Kind::Validation:
            return "validation";
        case CmdError::Kind::PortBusy:
            return "port_busy";
        case CmdError::Kind::Runtime:
            return "runtime";
        case CmdError::Kind::Tls:
            return "tls";
        case CmdError::Kind::Provision:
            return "provision";
        case CmdError::Kind::Service:
            return "service";
        case CmdError::Kind::Internal:
            return "internal";
    }
    return "internal";
}

std::string CmdError::text() const {
    switch (kind) {
        case Kind::NotFound:
            return fmt::format("not found: {}", detail);
        case Kind::Conflict:
            return fmt::format("already exists: {}", detail);
        case Kind::Validation:
            return fmt::format("validation: {}", detail);
        case Kind::PortBusy:
            return "no free port available";
        case Kind::Runtime:
            return fmt::format("runtime: {}", detail);
        case Kind::Tls:
            return fmt::format("tls: {}", detail);
        case Kind::Provision:
            return fmt::format("provision: {}", detail);
        case Kind::Service:
            return fmt::format("service: {}", detail);
        case Kind::Internal:
            return fmt::format("internal: {}", detail);
    }
    return detail;
}

nlohmann::ordered_json CmdError::to_json() const {
    nlohmann::ordered_json j;
    j["kind"] = std::string(kind_name(kind));
    // A detail quoting a file name or a program's output need not be UTF-8; it is sent with
    // U+FFFD in place of the bad bytes, so the page still learns the kind and the rest.
    if (kind != Kind::PortBusy) j["detail"] = core::decode_utf8_lossy(detail);
    return j;
}

}  // namespace vornek::app
