#pragma once

// The error of every UI command, its one-line text form, its JSON form for the page, and the
// conversions from the engine's own errors.

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vornek/provision/error.hpp"
#include "vornek/runtime/error.hpp"
#include "vornek/services/error.hpp"
#include "vornek/store/store.hpp"
#include "vornek/tls/error.hpp"

namespace vornek::app {

/// The error of every UI command: a kind and, except for port_busy, the text the page shows.
struct CmdError {
    enum class Kind {
        NotFound,
        Conflict,
        Validation,
        PortBusy,
        Runtime,
        Tls,
        Provision,
        Service,
        Internal
    };

    Kind kind = Kind::Internal;
    std::string detail;  ///< empty for PortBusy, which carries none

    // The kinds the command handlers raise themselves, and the five the conversions produce.
    static CmdError not_found(std::string detail) { return {Kind::NotFound, std::move(detail)}; }
    static CmdError conflict(std::string detail) { return {Kind::Conflict, std::move(detail)}; }
    static CmdError validation(std::string detail) { return {Kind::Validation, std::move(detail)}; }
    static CmdError port_busy() { return {Kind::PortBusy, {}}; }
    static CmdError runtime(std::string detail) { return {Kind::Runtime, std::move(detail)}; }
    static CmdError tls(std::string detail) { return {Kind::Tls, std::move(detail)}; }
    static CmdError provision(std::string detail) { return {Kind::Provision, std::move(detail)}; }
    static CmdError service(std::string detail) { return {Kind::Service, std::move(detail)}; }
    static CmdError internal(std::string detail) { return {Kind::Internal, std::move(detail)}; }

    /// A store error becomes internal with the store's message.
    static CmdError from_store_error(store::StoreError error);
    /// A certificate-authority error becomes tls with its message.
    static CmdError from_ca_error(tls::CaError error);
    /// A runtime error becomes runtime with its message.
    static CmdError from_runtime_error(runtime::RuntimeError error);
    /// A service error becomes service with its message.
    static CmdError from_services_error(services::ServiceError error);
    /// A provisioning error becomes provision with its message.
    static CmdError from_provision_error(provision::ProvisionError error);

    /// Returns the one-line text form, for example "not found: site 7" or "no free port available".
    std::string text() const;
    /// Returns the object sent to the page: "kind" and, except for port_busy, "detail".
    nlohmann::ordered_json to_json() const;

    friend bool operator==(const CmdError&, const CmdError&) = default;
};

/// Returns the kind's name as the page receives it ("not_found", "port_busy", ...).
std::string_view kind_name(CmdError::Kind kind);

}  // namespace vornek::app

template <>
struct fmt::formatter<vornek::app::CmdError> : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(const vornek::app::CmdError& e, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};
