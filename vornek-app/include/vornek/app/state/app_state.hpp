#pragma once

// The engine state: the one record through which every part of the engine reaches the others.
// open_engine builds it once at start-up; it is then shared by reference count between the
// window, every command task and the close sequence. Every member synchronises itself (the
// store and the supervisor behind their own locks, the progress slot behind a reader-writer
// lock); the record as a whole has no lock and nothing but the progress slot changes after
// construction.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "vornek/app/state/progress.hpp"
#include "vornek/app/state/site_guard.hpp"
#include "vornek/core/config.hpp"
#include "vornek/core/paths.hpp"
#include "vornek/router/router.hpp"
#include "vornek/runtime/catalogue.hpp"
#include "vornek/store/store.hpp"
#include "vornek/supervisor/supervisor.hpp"
#include "vornek/tls/ca.hpp"

namespace vornek::app {

/// Programs that already ran their version check here, each keyed by its path, size,
/// modification time and library path; an unchanged program need not be run again.
struct ProgramChecks {
    mutable std::mutex mutex;
    mutable std::set<std::string> passed;
};

struct AppState {
    core::Paths paths;
    core::GlobalConfig config;
    runtime::RuntimeCatalogue runtimes;
    std::filesystem::path ca_dir;
    tls::LocalCa ca;
    router::Router router;
    supervisor::Supervisor supervisor;
    store::Store store;
    ProgressSlot progress;
    ProgramChecks program_checks;
    SiteGuards guards;
    /// Called with a step's name at the named steps of the long operations (ops::reached_step);
    /// empty in the program. Tests end the process there to see what start-up makes of it.
    std::function<void(std::string_view)> step_hook;

    /// The record with the front proxy at router_bin (prefix <data>/run/router, nothing running,
    /// listening on the given ports, 80 and 443 unless a test chose others) and an empty
    /// progress slot.
    AppState(core::Paths paths, core::GlobalConfig config, runtime::RuntimeCatalogue runtimes,
             tls::LocalCa ca, std::filesystem::path router_bin, store::Store store,
             std::uint16_t router_http_port = 80, std::uint16_t router_https_port = 443);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;
};

/// The failure of open_engine: the failing step's own message, unchanged.
struct EngineError {
    std::string message;
};

/// Returns the engine state built from the user's folders: resolves the paths, creates the
/// folder tree, loads config.toml (writing the defaults when it does not exist), opens and
/// migrates the store, builds the runtime catalogue, loads or creates the root certificate and
/// places the front proxy at runtimes/nginx/<default_nginx>/nginx; fails with the first step's
/// message.
std::expected<std::shared_ptr<AppState>, EngineError> open_engine();

/// Returns the engine state for the given paths, as open_engine does after resolving them.
std::expected<std::shared_ptr<AppState>, EngineError> open_engine_at(const core::Paths& paths);

/// As open_engine_at, with the front proxy listening on the given ports.
std::expected<std::shared_ptr<AppState>, EngineError> open_engine_at(const core::Paths& paths,
                                                                     std::uint16_t router_http_port,
                                                                     std::uint16_t router_https_port);

}  // namespace vornek::app
