/*
 * Builds the engine's shared state at start-up: data folders, configuration, store, runtime
 * catalogue, root CA and front proxy program are prepared in turn, then handed to one AppState.
 * The shorter overloads fill in the paths and the ports and pass on to the longest one. A failed
 * check ends the opening there, and the step's message comes back as an EngineError.
 */
#include "vornek/app/state/app_state.hpp"

namespace vornek::app {

// ca_dir and router read the paths member, not the parameter it was moved from, so the class must
// declare paths before both: members are initialised in declaration order, whatever the order of
// this list.
AppState::AppState(core::Paths paths_, core::GlobalConfig config_,
                   runtime::RuntimeCatalogue runtimes_, tls::LocalCa ca_,
                   std::filesystem::path router_bin, store::Store store_,
                   std::uint16_t router_http_port, std::uint16_t router_https_port)
    : paths(std::move(paths_)),
      config(std::move(config_)),
      runtimes(std::move(runtimes_)),
      ca_dir(paths.ca_dir()),
      ca(std::move(ca_)),
      router(std::move(router_bin), paths.router_dir(), router_http_port, router_https_port),
      store(std::move(store_)) {}

std::expected<std::shared_ptr<AppState>, EngineError> open_engine() {
    auto paths = core::Paths::resolve();
    if (!paths) return std::unexpected(EngineError{paths.error().message()});
    return open_engine_at(*paths);
}

std::expected<std::shared_ptr<AppState>, EngineError> open_engine_at(const core::Paths& paths) {
    return open_engine_at(paths, 80, 443);
}

std::expected<std::shared_ptr<AppState>, EngineError> open_engine_at(const core::Paths& paths,
                                                                     std::uint16_t router_http_port,
                                                                     std::uint16_t router_https_port) {
    if (auto made = core::ensure_data_dirs(paths); !made)
        return std::unexpected(EngineError{made.error().message()});
    // A first start leaves a complete config.toml behind; an existing file is never rewritten.
    auto config = core::load_or_init_global_config(paths.config_file());
    if (!config) return std::unexpected(EngineError{config.error().message()});
    auto store = store::open_store(paths.db_file());
    if (!store) return std::unexpected(EngineError{store.error().message()});
    auto runtimes = runtime::runtime_catalogue(paths.data_dir);
    auto ca = tls::ensure_root_ca(paths.ca_dir());
    if (!ca) return std::unexpected(EngineError{ca.error().message()});
    // Reads default_nginx while config is still whole; it is moved into the AppState only
    // afterwards.
    auto router_bin = router::front_proxy_program(paths, config->default_nginx);
    if (!router_bin) return std::unexpected(EngineError{router_bin.error().message()});
    return std::make_shared<AppState>(paths, std::move(*config), std::move(runtimes),
                                      std::move(*ca), std::move(*router_bin), std::move(*store),
                                      router_http_port, router_https_port);
}

}  // namespace vornek::app
