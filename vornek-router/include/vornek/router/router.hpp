#pragma once

// The front proxy's controller: one nginx that this program starts, reconfigures and stops.
// Signals go only to a process whose identity (start time and program) is the front proxy's:
// the child this controller holds, or a pid-file process that matches it; never to whatever
// pid a stale file happens to name.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornek/core/config.hpp"
#include "vornek/core/paths.hpp"
#include "vornek/router/config.hpp"
#include "vornek/router/error.hpp"
#include "vornek/supervisor/platform.hpp"

namespace vornek::router {

/// The front proxy's state; one per program, held by the engine.
class Router {
  public:
    /// A controller for the program bin with the given prefix and listening ports; nothing runs.
    Router(std::filesystem::path bin, std::filesystem::path prefix, std::uint16_t http_port = 80,
           std::uint16_t https_port = 443);
    /// Drops the held front proxy, which ends it.
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    /// The front proxy's program.
    std::filesystem::path bin() const;
    /// Uses another program from the next start on (a granted copy of nginx, for one).
    void set_bin(std::filesystem::path bin);
    /// The prefix folder nginx runs in.
    const std::filesystem::path& prefix() const { return prefix_; }
    /// The plain-HTTP port (80 unless a test chose another).
    std::uint16_t http_port() const { return http_port_; }
    /// The TLS port (443 unless a test chose another).
    std::uint16_t https_port() const { return https_port_; }
    /// True when the last probe with no own front proxy found a port held by another program.
    bool ports_occupied() const;
    /// The process id of the front proxy this controller started, while it runs.
    std::optional<std::uint32_t> child_pid();

  private:
    friend std::expected<void, RouterError> router_apply(Router& router,
                                                         const std::vector<Route>& routes);
    friend void stop_front_proxy_at_close(Router& router);
    friend RenderOptions render_options(Router& router);

    mutable std::mutex bin_mutex_;
    std::filesystem::path bin_;
    std::optional<bool> http2_directive_;  // asked of bin_ once

    std::filesystem::path prefix_;
    std::uint16_t http_port_;
    std::uint16_t https_port_;

    std::mutex apply_mutex_;  // one whole apply at a time
    std::mutex child_mutex_;
    std::optional<supervisor::platform::Child> child_;
    // Counts the stops at close (under child_mutex_): an apply that began before one must not
    // put a proxy back afterwards.
    std::uint64_t closes_ = 0;
    mutable std::mutex ports_mutex_;
    bool ports_occupied_ = false;
};

/// Returns runtimes/nginx/<version>/nginx, the front proxy's program for that nginx version;
/// fails when the version is not one plain path component.
std::expected<std::filesystem::path, core::ConfigError> front_proxy_program(
    const core::Paths& paths, std::string_view nginx_version);

/// The result of a trial bind of a loopback port.
enum class BindProbe { Free, Failed, PermissionDenied };

/// How a wait for the front proxy to accept connections ended.
enum class WaitResult { Ready, Exited, TimedOut };

/// Brings the front proxy in line with the routes: starts it, or tests and reloads the running
/// one; fails with the RouterError of the step that failed. Applies run one at a time.
std::expected<void, RouterError> router_apply(Router& router, const std::vector<Route>& routes);

/// Ends a front proxy left behind by an earlier run (named by the pid file, identity checked);
/// never fails.
void router_stop(Router& router);

/// Ends the held front proxy at once and waits for it, without waiting for an apply in progress
/// (that apply fails); never fails.
void stop_front_proxy_at_close(Router& router);

/// The options router_apply renders with: the router's ports, the http2 form of its nginx and
/// whether this process is root.
RenderOptions render_options(Router& router);

/// Runs the front proxy's program with -p, -c, -e and args; fails with Io when it cannot run,
/// NeedsPortPermission when nginx was refused a port, else ConfigGeneration with its message.
std::expected<void, RouterError> run_nginx(Router& router, const std::vector<std::string>& args);

/// Tests the written configuration (nginx -t); fails with NeedsPortPermission or ReloadFailed.
std::expected<void, RouterError> router_test_config(Router& router);

/// Binds 127.0.0.1:port (SO_REUSEADDR) and closes it again.
BindProbe trial_bind_port(std::uint16_t port);

/// True when neither of the router's ports accepts a connection on 127.0.0.1.
bool ports_released(const Router& router);

/// Waits until 127.0.0.1:port accepts a connection, the child exits or the deadline passes.
WaitResult wait_until_accepting(supervisor::platform::Child& child, std::uint16_t port,
                                std::chrono::steady_clock::time_point deadline);

/// True when pid is a live process running the router's program and, when start_time is given,
/// started at that time.
bool pid_is_alive(const Router& router, std::uint32_t pid,
                  std::optional<std::uint64_t> start_time = std::nullopt);

/// Kills the front proxy pid (its whole group when it leads one) after checking its identity as
/// pid_is_alive does; true when something was signalled.
bool kill_process_tree(const Router& router, std::uint32_t pid,
                       std::optional<std::uint64_t> start_time = std::nullopt);

/// The process id in logs/nginx.pid, or none when the file is missing or holds no valid pid.
std::optional<std::uint32_t> read_router_pid(const Router& router);
/// The whole record of logs/nginx.pid (pid, and start time and program when this controller
/// wrote it), or none.
std::optional<supervisor::platform::PidRecord> read_router_pid_record(const Router& router);
/// The pid-file's process id; a pid file without a valid pid is removed. None when there is no
/// file or no valid pid.
std::optional<std::uint32_t> check_router_pid_file(const Router& router);

/// The last four lines of logs/error.log, oldest first, joined by "; " (empty when unreadable).
std::string error_log_tail(const Router& router);

/// True when nginx's text says a bind was refused for lack of permission.
bool mentions_bind_permission_denied(std::string_view text);

}  // namespace vornek::router
