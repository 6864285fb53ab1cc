#pragma once

// What the tests of the real program under Xvfb share: a network namespace of the test's own,
// so the front proxy can take 80 and 443; the folders and fixture files of one user of the
// program; the program's command with its environment; and the signs a probe script gives the
// test by storing blueprints of a known name.

#include <fmt/format.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "vornek/app/state/app_state.hpp"
#include "vornek/core/paths.hpp"
#include "vornek/store/store.hpp"
#include "vornek/supervisor/platform.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace window_run {

namespace fs = std::filesystem;

/// Moves this process into a new network namespace and brings its loopback up, so 80 and 443
/// and every other port are ours alone; throws when the kernel refuses. Threads and children
/// started afterwards share it.
inline void enter_private_network() {
    namespace platform = vornek::supervisor::platform;
    if (::unshare(CLONE_NEWNET) != 0)
        throw std::runtime_error(fmt::format("unshare(CLONE_NEWNET): {}", std::strerror(errno)));
    platform::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) throw std::runtime_error("socket for the loopback interface");
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &req) != 0)
        throw std::runtime_error(fmt::format("SIOCGIFFLAGS lo: {}", std::strerror(errno)));
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    if (::ioctl(sock.get(), SIOCSIFFLAGS, &req) != 0)
        throw std::runtime_error(fmt::format("SIOCSIFFLAGS lo: {}", std::strerror(errno)));
}

/// The home of one user of the program: data, configuration and cache folders, a runtime
/// folder, and a hosts fixture file that the real helper writes instead of /etc/hosts.
struct ProgramHome {
    explicit ProgramHome(const std::string& prefix)
        : dir(prefix),
          // The runtime folder stays under /tmp, as a session's is, wherever the temporary
          // folder is: the web view's sandbox cannot bind one below /var/tmp.
          runtime(prefix + "-runtime", "/tmp"),
          hosts(dir / "hosts"),
          paths{dir / "data" / "vornek", dir / "config" / "vornek", dir / "cache" / "vornek"} {
        for (auto sub : {"data", "config", "cache"}) fs::create_directories(dir / sub);
        vornek::testing::write_file(hosts, "127.0.0.1 localhost\n");
    }

    vornek::testing::TempDir dir;
    vornek::testing::TempDir runtime;
    fs::path hosts;
    vornek::core::Paths paths;
};

/// Returns the command that runs the program at app for home on display, reaching upstream
/// through mirror_url, with the probe script at probe reporting to out.
inline vornek::supervisor::platform::SpawnOptions program_command(
    const std::string& app, const std::string& helper, const ProgramHome& home,
    const std::string& display, const std::string& mirror_url, const fs::path& probe,
    const fs::path& out) {
    namespace platform = vornek::supervisor::platform;
    platform::SpawnOptions o;
    o.program = app;
    o.env = {{"HOME", home.dir.path().string()},
             {"XDG_DATA_HOME", (home.dir / "data").string()},
             {"XDG_CONFIG_HOME", (home.dir / "config").string()},
             {"XDG_CACHE_HOME", (home.dir / "cache").string()},
             {"XDG_RUNTIME_DIR", home.runtime.path().string()},
             {"DISPLAY", display},
             {"GDK_BACKEND", "x11"},
             {"WAYLAND_DISPLAY", ""},
             {"NO_AT_BRIDGE", "1"},
             // GTK, fontconfig and the web engine keep allocations for the life of the process
             // that the leak check would count against us; memory errors still end the run.
             {"ASAN_OPTIONS", "detect_leaks=0"},
             {"VORNEK_MIRROR", mirror_url},
             {"VORNEK_HOSTS_PATH", home.hosts.string()},
             {"VORNEK_HELPER", helper},
             {"WP_CLI_CACHE_DIR", (home.dir / "wp-cli-cache").string()},
             {"VORNEK_UI_PROBE", probe.string()},
             {"VORNEK_UI_PROBE_OUT", out.string()}};
    o.stdout_mode = platform::OutputMode::Null;
    o.stderr_mode = platform::OutputMode::Null;
    return o;
}

/// Returns the engine on paths, opened beside the running program; an open that meets the
/// program's own first open of the store ("database is locked") is tried again for a while.
inline std::expected<std::shared_ptr<vornek::app::AppState>, vornek::app::EngineError>
open_engine_beside(const vornek::core::Paths& paths) {
    using namespace std::chrono_literals;
    auto opened = vornek::app::open_engine_at(paths);
    for (int i = 0; i < 100 && !opened; ++i) {
        std::this_thread::sleep_for(100ms);
        opened = vornek::app::open_engine_at(paths);
    }
    return opened;
}

/// Returns whether a blueprint named name was stored within limit, the probe's sign to the
/// test; gives up early once the program has ended.
inline bool wait_for_blueprint(vornek::store::Store& store, const std::string& name,
                               vornek::supervisor::platform::Child& program,
                               std::chrono::milliseconds limit) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto list = store.list_blueprints();
        if (list && std::ranges::any_of(*list, [&](const auto& b) { return b.name == name; }))
            return true;
        if (program.try_wait()) return false;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

}  // namespace window_run
