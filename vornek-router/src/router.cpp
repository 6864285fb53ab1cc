#include "vornek/router/router.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>

#include "vornek/core/files.hpp"
#include "vornek/core/log.hpp"
#include "vornek/core/text.hpp"
#include "vornek/core/unique_fd.hpp"
#include "vornek/services/nginx_common.hpp"
#include "vornek/supervisor/supervisor.hpp"

namespace vornek::router {

namespace fs = std::filesystem;
namespace platform = supervisor::platform;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "vornek_router";
constexpr auto kPoll = 100ms;
constexpr auto kStartLimit = 10s;
constexpr auto kNginxRunLimit = 60s;
constexpr auto kKeeperGrace = 3s;
constexpr std::string_view kClosingText =
    "the front proxy was stopped because the program is closing";

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

/// True when something accepts a TCP connection on 127.0.0.1:port.
bool accepts(std::uint16_t port) {
    core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    auto addr = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    // A free port in the ephemeral range can connect to itself; nothing listens there.
    return !supervisor::is_self_connection(fd.get());
}

std::string trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return std::string(s);
}

/// Reads a small file; none when it cannot be read or is implausibly large.
std::optional<std::string> read_small(const fs::path& path, std::size_t limit = 64 * 1024) {
    auto text = core::read_small_file(path, limit, core::FinalLink::Refuse);
    if (!text) return std::nullopt;
    return std::move(*text);
}

/// The last four lines of text, oldest first, joined by "; ".
std::string tail_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        auto line =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    std::string out;
    std::size_t first = lines.size() > 4 ? lines.size() - 4 : 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (!out.empty() || i > first) out += "; ";
        out.append(lines[i]);
    }
    return out;
}

/// The size of a file now, so a later tail shows only what one start wrote.
std::uint64_t size_of_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

/// The tail of the error log from offset on (everything when the log was replaced meanwhile).
/// Only the file's last bytes are read: the log is never rotated, and one that has grown past
/// any fixed size must still show how the last start ended.
std::string error_log_tail_since(const Router& router, std::uint64_t offset) {
    constexpr std::uint64_t kWindow = 64 * 1024;
    core::UniqueFd fd(::open(router_error_log_path(router.prefix()).c_str(),
                             O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return {};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t from = offset <= size ? offset : 0;
    const std::uint64_t start = size - from > kWindow ? size - kWindow : from;
    std::string text(static_cast<std::size_t>(size - start), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::pread(fd.get(), text.data() + done, text.size() - done,
                            static_cast<off_t>(start + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    std::string_view view(text);
    // A window that starts inside a line drops that line's cut-off front.
    if (start > from) {
        const auto nl = view.find('\n');
        view.remove_prefix(nl == std::string_view::npos ? view.size() : nl + 1);
    }
    return tail_of(core::decode_utf8_lossy(view));
}

void write_pid_record(const Router& router, std::uint32_t pid) {
    // Best effort: the file only helps a later run find a proxy this one left behind.
    (void)platform::write_file_atomic(router_pid_path(router.prefix()),
                                      platform::pid_file_contents(pid, router.bin()));
}

void remove_pid_file(const Router& router) {
    std::error_code ec;
    fs::remove(router_pid_path(router.prefix()), ec);
}

std::vector<std::string> nginx_args(const Router& router) {
    std::vector<std::string> args = {"-p", router.prefix().string(), "-c",
                                     router_conf_path(router.prefix()).string()};
    for (auto& arg : services::nginx_error_log_args(router_error_log_path(router.prefix())))
        args.push_back(std::move(arg));
    return args;
}

/// Sends sig to the process alone (not its workers); false when nothing was delivered.
bool signal_pid(std::uint32_t pid, int sig) {
    return pid > 1 && ::kill(static_cast<pid_t>(pid), sig) == 0;
}

}  // namespace

// ---- Router ----

Router::Router(fs::path bin, fs::path prefix, std::uint16_t http_port, std::uint16_t https_port)
    : bin_(std::move(bin)),
      prefix_(std::move(prefix)),
      http_port_(http_port),
      https_port_(https_port) {}

Router::~Router() = default;

fs::path Router::bin() const {
    std::lock_guard lock(bin_mutex_);
    return bin_;
}

void Router::set_bin(fs::path bin) {
    std::lock_guard lock(bin_mutex_);
    if (bin != bin_) http2_directive_.reset();
    bin_ = std::move(bin);
}

bool Router::ports_occupied() const {
    std::lock_guard lock(ports_mutex_);
    return ports_occupied_;
}

std::optional<std::uint32_t> Router::child_pid() {
    std::lock_guard lock(child_mutex_);
    if (!child_ || child_->try_wait()) return std::nullopt;
    return static_cast<std::uint32_t>(child_->pid());
}

std::expected<fs::path, core::ConfigError> front_proxy_program(const core::Paths& paths,
                                                               std::string_view nginx_version) {
    auto dir = paths.nginx_dir(nginx_version);
    if (!dir) return std::unexpected(dir.error());
    return *dir / "nginx";
}

RenderOptions render_options(Router& router) {
    RenderOptions options;
    options.http_port = router.http_port();
    options.https_port = router.https_port();
    options.running_as_root = ::geteuid() == 0;
    fs::path bin;
    {
        std::lock_guard lock(router.bin_mutex_);
        if (router.http2_directive_) {
            options.http2_directive = *router.http2_directive_;
            return options;
        }
        bin = router.bin_;
    }
    // Asked once per program: the answer only changes with the program.
    auto version = services::nginx_version(bin);
    options.http2_directive = version ? services::nginx_has_http2_directive(*version) : true;
    if (version) {
        std::lock_guard lock(router.bin_mutex_);
        if (router.bin_ == bin) router.http2_directive_ = options.http2_directive;
    }
    return options;
}

// ---- probes ----

bool mentions_bind_permission_denied(std::string_view text) {
    return text.find("bind()") != std::string_view::npos &&
           (text.find("Permission denied") != std::string_view::npos ||
            text.find("(13:") != std::string_view::npos);
}

BindProbe trial_bind_port(std::uint16_t port) {
    core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return BindProbe::Failed;
    // A TIME_WAIT left by the previous proxy must not count as occupied.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto addr = loopback(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return BindProbe::Free;
    return errno == EACCES || errno == EPERM ? BindProbe::PermissionDenied : BindProbe::Failed;
}

bool ports_released(const Router& router) {
    return !accepts(router.http_port()) && !accepts(router.https_port());
}

WaitResult wait_until_accepting(platform::Child& child, std::uint16_t port,
                                std::chrono::steady_clock::time_point deadline) {
    while (true) {
        if (child.try_wait()) return WaitResult::Exited;
        if (accepts(port)) return WaitResult::Ready;
        if (std::chrono::steady_clock::now() >= deadline) return WaitResult::TimedOut;
        std::this_thread::sleep_for(kPoll);
    }
}

// ---- identity ----

bool pid_is_alive(const Router& router, std::uint32_t pid,
                  std::optional<std::uint64_t> start_time) {
    if (!platform::process_exists(pid)) return false;
    // The program decides first: a pid reused by any other program is never ours.
    if (!platform::is_same_process(pid, std::nullopt, router.bin().string())) return false;
    if (start_time && platform::process_start_time(pid) != start_time) return false;
    return true;
}

bool kill_process_tree(const Router& router, std::uint32_t pid,
                       std::optional<std::uint64_t> start_time) {
    if (!pid_is_alive(router, pid, start_time)) return false;
    if (platform::process_group(pid) == pid) return platform::signal_process_group(pid, SIGKILL);
    return platform::terminate_pid(pid);
}

std::optional<platform::PidRecord> read_router_pid_record(const Router& router) {
    auto text = read_small(router_pid_path(router.prefix()));
    if (!text) return std::nullopt;
    return platform::parse_pid_file(*text);
}

std::optional<std::uint32_t> read_router_pid(const Router& router) {
    auto record = read_router_pid_record(router);
    if (!record) return std::nullopt;
    return record->pid;
}

std::optional<std::uint32_t> check_router_pid_file(const Router& router) {
    // lstat, so that a dangling link is seen, and removed: nginx would otherwise create the
    // link's target when it writes its pid.
    struct stat st {};
    if (::lstat(router_pid_path(router.prefix()).c_str(), &st) != 0) return std::nullopt;
    if (auto pid = read_router_pid(router)) return pid;
    remove_pid_file(router);
    return std::nullopt;
}

std::string error_log_tail(const Router& router) {
    return error_log_tail_since(router, 0);
}

// ---- running nginx ----

std::expected<void, RouterError> run_nginx(Router& router, const std::vector<std::string>& args) {
    platform::SpawnOptions options;
    options.program = router.bin();
    options.args = nginx_args(router);
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.working_dir = router.prefix();
    auto out = platform::run(options, kNginxRunLimit);
    if (!out) {
        const auto& e = out.error();
        auto io = e.kind == supervisor::SupervisorError::Kind::Io
                      ? e.io
                      : std::make_error_code(std::errc::timed_out);
        return std::unexpected(RouterError::from_io(io, options.program.string()));
    }
    if (out->status.success()) return {};
    std::string text = trim(core::decode_utf8_lossy(out->stderr_bytes));
    if (mentions_bind_permission_denied(text))
        return std::unexpected(RouterError::needs_port_permission());
    return std::unexpected(RouterError::config_generation(std::move(text)));
}

std::expected<void, RouterError> router_test_config(Router& router) {
    auto r = run_nginx(router, {"-t"});
    if (r || r.error().kind == RouterError::Kind::NeedsPortPermission) return r;
    return std::unexpected(RouterError::reload_failed(r.error().message()));
}

void router_stop(Router& router) {
    auto record = read_router_pid_record(router);
    if (!record) {
        (void)check_router_pid_file(router);
        return;
    }
    const std::uint32_t pid = record->pid;
    // Start times count from boot: a file from an earlier boot cannot name our proxy.
    const bool same_boot = !record->boot_id || record->boot_id == platform::boot_id();
    if (!same_boot || !pid_is_alive(router, pid, record->start_time)) {
        // Nothing was asked to quit, so there is nothing to wait for: the pid is someone else's
        // (or no one's). Only a port still taken is worth a warning.
        if (!ports_released(router)) {
            log::warn(kTarget,
                      "the front proxy's pid file outlived its process; leaving that pid alone");
        }
        remove_pid_file(router);
        return;
    }
    // The quit request goes to the verified process itself, never through the pid file.
    signal_pid(pid, SIGQUIT);
    for (int i = 0; i < 40; ++i) {
        if (ports_released(router)) {
            remove_pid_file(router);
            return;
        }
        std::this_thread::sleep_for(kPoll);
    }
    if (pid_is_alive(router, pid, record->start_time)) {
        log::warn(kTarget, "front proxy did not release 80/443; signalling its process group");
        kill_process_tree(router, pid, record->start_time);
        for (int i = 0; i < 20 && !ports_released(router); ++i) std::this_thread::sleep_for(kPoll);
    } else {
        log::warn(kTarget,
                  "the front proxy's pid file outlived its process; leaving that pid alone");
    }
    remove_pid_file(router);
}

void stop_front_proxy_at_close(Router& router) {
    // The window is closing: an apply in progress may be waiting seconds on nginx or on the
    // ports, so this takes only the child's own lock, never the apply lock. The apply notices
    // the stop when it next looks at the child and fails; nothing retries it.
    std::optional<platform::Child> child;
    {
        std::lock_guard lock(router.child_mutex_);
        ++router.closes_;
        child.swap(router.child_);
    }
    if (!child) return;
    const auto pid = static_cast<std::uint32_t>(child->pid());
    if (!child->try_wait()) signal_pid(pid, SIGQUIT);
    (void)child->terminate(0ms);
    child.reset();
    if (read_router_pid(router) == pid) remove_pid_file(router);
}

std::expected<void, RouterError> router_apply(Router& router, const std::vector<Route>& routes) {
    // Whole applies are kept apart: two at once could both stop, probe and start, and leave the
    // occupied flag set over a running proxy.
    std::lock_guard apply(router.apply_mutex_);

    bool running = false;
    std::uint64_t closes = 0;
    {
        std::lock_guard lock(router.child_mutex_);
        if (router.child_ && router.child_->try_wait()) router.child_.reset();
        running = router.child_.has_value();
        closes = router.closes_;
    }
    // True once the proxy was stopped at close after this apply began.
    const auto closed_since = [&] {
        std::lock_guard lock(router.child_mutex_);
        return router.closes_ != closes;
    };

    if (running) {
        if (router.ports_occupied()) return {};
        if (auto r = write_router_conf(router.prefix(), routes, render_options(router)); !r) {
            return std::unexpected(r.error());
        }
        if (auto r = router_test_config(router); !r) return r;
        std::lock_guard lock(router.child_mutex_);
        if (!router.child_ || router.child_->try_wait()) {
            router.child_.reset();
            return std::unexpected(
                RouterError::start_failed("no front proxy is running to reload"));
        }
        const auto pid = static_cast<std::uint32_t>(router.child_->pid());
        write_pid_record(router, pid);
        // The child is held and not reaped, so its pid cannot have been reused.
        if (!signal_pid(pid, SIGHUP)) {
            return std::unexpected(
                RouterError::from_io(std::error_code(errno, std::generic_category()), "reload"));
        }
        return {};
    }

    router_stop(router);
    BindProbe probe = trial_bind_port(router.http_port());
    if (probe != BindProbe::Failed) probe = trial_bind_port(router.https_port());
    const bool occupied = probe == BindProbe::Failed;
    {
        std::lock_guard lock(router.ports_mutex_);
        router.ports_occupied_ = occupied;
    }
    if (occupied) return std::unexpected(RouterError::ports_occupied());
    if (routes.empty()) return {};

    if (auto r = write_router_conf(router.prefix(), routes, render_options(router)); !r)
        return std::unexpected(r.error());
    if (auto r = router_test_config(router); !r) return r;
    if (closed_since())
        return std::unexpected(RouterError::start_failed(std::string(kClosingText)));
    router_stop(router);

    const std::uint64_t log_offset = size_of_file(router_error_log_path(router.prefix()));
    platform::SpawnOptions options;
    options.program = router.bin();
    options.args = nginx_args(router);
    options.working_dir = router.prefix();
    options.stdout_mode = platform::OutputMode::Null;
    options.stderr_mode = platform::OutputMode::Null;
    // Should this program die without stopping the proxy, the parent-death signal reaches only
    // the nginx master; its worker would live on holding the ports. The keeper ends the group.
    options.keeper_grace = kKeeperGrace;
    auto child = platform::spawn(options);
    if (!child) {
        return std::unexpected(RouterError::from_io(child.error().io, options.program.string()));
    }

    const bool any_tls = std::any_of(routes.begin(), routes.end(), is_tls_route);
    const std::uint16_t port = any_tls ? router.https_port() : router.http_port();
    switch (wait_until_accepting(*child, port, std::chrono::steady_clock::now() + kStartLimit)) {
        case WaitResult::Ready: {
            std::lock_guard lock(router.child_mutex_);
            // Stopped at close while it started: the new proxy is dropped, which ends it.
            if (router.closes_ != closes)
                return std::unexpected(RouterError::start_failed(std::string(kClosingText)));
            write_pid_record(router, static_cast<std::uint32_t>(child->pid()));
            router.child_ = std::move(*child);
            std::lock_guard ports(router.ports_mutex_);
            router.ports_occupied_ = false;
            return {};
        }
        case WaitResult::Exited: {
            std::string tail = error_log_tail_since(router, log_offset);
            if (mentions_bind_permission_denied(tail))
                return std::unexpected(RouterError::needs_port_permission());
            return std::unexpected(
                RouterError::start_failed(tail.empty() ? "nginx exited during startup" : tail));
        }
        case WaitResult::TimedOut: {
            (void)child->terminate(1s);
            std::string tail = error_log_tail_since(router, log_offset);
            return std::unexpected(RouterError::start_failed(
                fmt::format("nginx did not start accepting on {} in time. {}", port, tail)));
        }
    }
    return std::unexpected(RouterError::start_failed("nginx exited during startup"));
}

}  // namespace vornek::router
