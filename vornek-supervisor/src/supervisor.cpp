#include "vornek/supervisor/supervisor.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <regex>
#include <thread>

#include "vornek/core/files.hpp"
#include "vornek/core/log.hpp"
#include "vornek/supervisor/platform.hpp"

namespace vornek::supervisor {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kTarget = "vornek_supervisor";
constexpr std::size_t kEventCapacity = 1024;
constexpr milliseconds kCycle{100};
constexpr milliseconds kConnectPause{150};
constexpr milliseconds kReapPoll{100};
constexpr milliseconds kDefaultGrace{3000};
constexpr milliseconds kReapFinalPause{200};
// What a stopping job's pump still reads from each pipe at most.
constexpr std::size_t kLastDrain = 64 * 1024;

}  // namespace

// ---- events ----

struct Subscription::Queue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<SupervisorEvent> events;
    std::size_t lost = 0;
};

// The broadcast channel: every subscriber has its own bounded queue, filled in send order.
class EventBus : public std::enable_shared_from_this<EventBus> {
  public:
    void send(const SupervisorEvent& event) {
        std::lock_guard lock(mutex_);
        for (auto& queue : queues_) {
            {
                std::lock_guard q(queue->mutex);
                if (queue->events.size() == kEventCapacity) {
                    queue->events.pop_front();
                    ++queue->lost;
                }
                queue->events.push_back(event);
            }
            queue->cv.notify_all();
        }
    }

    Subscription subscribe() {
        auto queue = std::make_shared<Subscription::Queue>();
        {
            std::lock_guard lock(mutex_);
            queues_.push_back(queue);
        }
        return Subscription(shared_from_this(), queue);
    }

    void remove(const Subscription::Queue* queue) {
        std::lock_guard lock(mutex_);
        std::erase_if(queues_, [&](const auto& q) { return q.get() == queue; });
    }

  private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<Subscription::Queue>> queues_;
};

Subscription::Subscription(std::shared_ptr<EventBus> bus, std::shared_ptr<Queue> queue)
    : bus_(std::move(bus)), queue_(std::move(queue)) {}
Subscription::Subscription(Subscription&&) noexcept = default;
Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        if (bus_ && queue_) bus_->remove(queue_.get());
        bus_ = std::move(other.bus_);
        queue_ = std::move(other.queue_);
    }
    return *this;
}
Subscription::~Subscription() {
    if (bus_ && queue_) bus_->remove(queue_.get());
}

Subscription::Received Subscription::next(Clock::time_point deadline) {
    Received received;
    if (!queue_) return received;
    std::unique_lock lock(queue_->mutex);
    queue_->cv.wait_until(lock, deadline, [&] { return !queue_->events.empty(); });
    if (queue_->events.empty()) return received;
    received.event = std::move(queue_->events.front());
    queue_->events.pop_front();
    received.lost = std::exchange(queue_->lost, 0);
    return received;
}

// ---- output ----

void OutputRing::push(std::string line) {
    std::lock_guard lock(mutex_);
    if (lines_.size() == kCapacity) lines_.pop_front();
    lines_.push_back(std::move(line));
}

std::vector<std::string> OutputRing::lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

std::string OutputRing::joined() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& line : lines_) {
        if (!out.empty()) out += "; ";
        out += line;
    }
    return out;
}

namespace {

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The length a UTF-8 lead byte announces; 0 for a byte that cannot start a sequence.
std::size_t sequence_length(char c) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0xC0 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF7) return 4;
    return 0;
}

}  // namespace

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
    std::vector<std::string> lines;
    while (!bytes.empty()) {
        auto lf = bytes.find('\n');
        auto take = bytes.substr(0, lf);
        // A line with no end in sight is cut, so a program that never writes a line feed costs
        // a bounded amount of memory.
        if (pending_.size() + take.size() > kMaxLine) {
            std::size_t room = kMaxLine - pending_.size();
            pending_.append(take.substr(0, room));
            // A character the cut would split goes whole into the next piece.
            std::string carry;
            if (is_continuation(take[room])) {
                std::size_t back = 0;
                while (back < 3 && back < pending_.size() &&
                       is_continuation(pending_[pending_.size() - 1 - back])) {
                    ++back;
                }
                std::size_t lead = pending_.size() - 1 - back;
                if (back < pending_.size() && sequence_length(pending_[lead]) > back + 1) {
                    carry = pending_.substr(lead);
                    pending_.resize(lead);
                }
            }
            lines.push_back(platform::decode_utf8_lossy(std::exchange(pending_, std::move(carry))));
            bytes.remove_prefix(room);
            continue;
        }
        pending_.append(take);
        if (lf == std::string_view::npos) break;
        if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
        lines.push_back(platform::decode_utf8_lossy(std::exchange(pending_, {})));
        bytes.remove_prefix(lf + 1);
    }
    return lines;
}

std::optional<std::string> LineSplitter::finish() {
    if (pending_.empty()) return std::nullopt;
    return platform::decode_utf8_lossy(std::exchange(pending_, {}));
}

namespace {

// Reads a job's standard output and error until both pipes end, turning them into lines for
// the log, the ring and the event channel. One thread serves both pipes of a job.
class Pump {
  public:
    Pump(std::string name, platform::UniqueFd out, platform::UniqueFd err,
         std::shared_ptr<OutputRing> ring, std::shared_ptr<EventBus> events)
        : stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        thread_ =
            std::thread([this, name = std::move(name), out = std::move(out), err = std::move(err),
                         ring = std::move(ring), events = std::move(events)]() mutable {
                run(name, std::move(out), std::move(err), *ring, *events);
            });
    }
    ~Pump() { finish(milliseconds(0)); }
    Pump(const Pump&) = delete;
    Pump& operator=(const Pump&) = delete;

    /// Waits up to patience for both pipes to end by themselves, then makes the thread take
    /// what is buffered and stop; a descendant that escaped the group may hold a pipe forever.
    void finish(milliseconds patience) {
        if (!thread_.joinable()) return;
        {
            std::unique_lock lock(mutex_);
            done_cv_.wait_for(lock, patience, [&] { return done_; });
        }
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_.get(), &one, sizeof one);
        thread_.join();
    }

    /// Waits up to patience for both pipes to end; true when they did.
    bool wait_done(milliseconds patience) {
        std::unique_lock lock(mutex_);
        return done_cv_.wait_for(lock, patience, [&] { return done_; });
    }

  private:
    void run(const std::string& name, platform::UniqueFd out, platform::UniqueFd err,
             OutputRing& ring, EventBus& events) {
        LineSplitter split_out, split_err;
        const bool logged = log::enabled(log::Level::Debug, kTarget);
        auto deliver = [&](const std::string& line, bool is_err) {
            // The log writer escapes control characters, so a line cannot forge log lines.
            if (logged) log::debug(kTarget, line, {log::field("service", name)});
            ring.push(line);
            SupervisorEvent event;
            event.kind = is_err ? SupervisorEvent::Kind::Stderr : SupervisorEvent::Kind::Stdout;
            event.name = name;
            event.line = line;
            events.send(event);
        };
        auto end_pipe = [&](platform::UniqueFd& fd, LineSplitter& split, bool is_err) {
            if (auto last = split.finish()) deliver(*last, is_err);
            fd.reset();
        };
        char buffer[8192];
        // Reads at most limit bytes; returns how many, 0 when the pipe has nothing right now
        // (or ended).
        auto read_once = [&](platform::UniqueFd& fd, LineSplitter& split, bool is_err,
                             std::size_t limit = sizeof buffer) -> std::size_t {
            for (;;) {
                ssize_t got = ::read(fd.get(), buffer, std::min(limit, sizeof buffer));
                if (got > 0) {
                    for (auto& line : split.feed({buffer, static_cast<std::size_t>(got)}))
                        deliver(line, is_err);
                    return static_cast<std::size_t>(got);
                }
                if (got < 0 && errno == EINTR) continue;
                if (got < 0 && errno == EAGAIN) return 0;
                end_pipe(fd, split, is_err);
                return 0;
            }
        };
        bool stopping = false;
        while ((out || err) && !stopping) {
            pollfd fds[3];
            nfds_t n = 0;
            int oi = -1, ei = -1;
            if (out) {
                oi = static_cast<int>(n);
                fds[n++] = {out.get(), POLLIN, 0};
            }
            if (err) {
                ei = static_cast<int>(n);
                fds[n++] = {err.get(), POLLIN, 0};
            }
            fds[n++] = {stop_.get(), POLLIN, 0};
            if (::poll(fds, n, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (oi >= 0 && fds[oi].revents) read_once(out, split_out, false);
            if (ei >= 0 && fds[ei].revents) read_once(err, split_err, true);
            if (fds[n - 1].revents) stopping = true;
        }
        // Told to stop: take what is buffered at this moment and no more, since a descendant
        // that left the group may go on writing for ever.
        auto last_drain = [&](platform::UniqueFd& fd, LineSplitter& split, bool is_err) {
            if (!fd) return;
            ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
            int buffered = 0;
            if (::ioctl(fd.get(), FIONREAD, &buffered) != 0 || buffered < 0) buffered = 0;
            auto left = std::min<std::size_t>(static_cast<std::size_t>(buffered), kLastDrain);
            while (fd && left > 0) {
                auto got = read_once(fd, split, is_err, left);
                if (got == 0) break;
                left -= got;
            }
        };
        last_drain(out, split_out, false);
        last_drain(err, split_err, true);
        if (out) end_pipe(out, split_out, false);
        if (err) end_pipe(err, split_err, true);
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
    }

    platform::UniqueFd stop_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

// ---- jobs ----

struct Job {
    std::string name;
    std::optional<std::filesystem::path> pid_file;
    std::optional<Readiness> readiness;
    std::shared_ptr<EventBus> events;
    std::shared_ptr<OutputRing> output = std::make_shared<OutputRing>();
    milliseconds grace{3000};
    std::uint32_t pid = 0;
    // The pump is declared before the child so it is destroyed after it: dropping the child
    // kills the tree, which ends the pipes, and only then is the pump stopped and joined.
    std::unique_ptr<Pump> pump;
    std::mutex child_mutex;
    platform::Child child;
};

std::chrono::milliseconds stop_grace(const ServiceSpec& spec) {
    if (spec.stop_grace) return *spec.stop_grace;
    return spec.name.ends_with("/mariadb") ? milliseconds(10000) : kDefaultGrace;
}

namespace {

void send(EventBus& bus, SupervisorEvent::Kind kind, const std::string& name,
          const std::function<void(SupervisorEvent&)>& fill = {}) {
    SupervisorEvent event;
    event.kind = kind;
    event.name = name;
    if (fill) fill(event);
    bus.send(event);
}

std::expected<int, SupervisorError> stop_job(Job& job) {
    std::lock_guard lock(job.child_mutex);
    auto status = job.child.terminate(job.grace);
    if (!status) return std::unexpected(status.error());
    if (job.pid_file) {
        std::error_code ec;
        std::filesystem::remove(*job.pid_file, ec);
    }
    // The last lines a program wrote before it ended belong before its Exited event.
    if (job.pump) job.pump->finish(milliseconds(200));
    int code = status->as_code();
    send(*job.events, SupervisorEvent::Kind::Exited, job.name,
         [&](SupervisorEvent& e) { e.code = code; });
    return code;
}

// A socket address for a readiness probe; none when the host is not a numeric address.
struct ProbeAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

std::optional<ProbeAddress> probe_address(const std::filesystem::path& socket_path) {
    ProbeAddress out;
    auto* un = reinterpret_cast<sockaddr_un*>(&out.storage);
    const std::string& text = socket_path.native();
    if (text.empty() || text.size() >= sizeof un->sun_path) return std::nullopt;
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, text.c_str(), text.size() + 1);
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    return out;
}

std::optional<ProbeAddress> probe_address(const SocketAddr& addr) {
    ProbeAddress out;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (::inet_pton(AF_INET, addr.host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(addr.port);
        out.length = sizeof(sockaddr_in);
        return out;
    }
    if (::inet_pton(AF_INET6, addr.host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(addr.port);
        out.length = sizeof(sockaddr_in6);
        return out;
    }
    return std::nullopt;
}

// The connection readiness probe (TCP or a unix socket): one connection attempt at a time, a
// pause of 150 ms after each failure. Its state survives across cycles, so an attempt under way
// simply goes on.
class TcpProbe {
  public:
    explicit TcpProbe(const SocketAddr& addr) : address_(probe_address(addr)) {}
    explicit TcpProbe(const std::filesystem::path& socket_path)
        : address_(probe_address(socket_path)) {}

    /// Works on the probe until it succeeds (true) or until passes (false).
    bool advance(Clock::time_point until) {
        while (Clock::now() < until) {
            if (!socket_) {
                if (Clock::now() < pause_until_) {
                    std::this_thread::sleep_until(std::min(pause_until_, until));
                    continue;
                }
                if (begin()) return true;
                continue;
            }
            pollfd p{socket_.get(), POLLOUT, 0};
            int left = static_cast<int>(std::max<long long>(
                0, std::chrono::ceil<milliseconds>(until - Clock::now()).count()));
            int ready = ::poll(&p, 1, left);
            if (ready == 0) return false;
            if (ready < 0) {
                if (errno == EINTR) continue;
                fail();
                continue;
            }
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                fail();
                continue;
            }
            if (connected()) return true;
        }
        return false;
    }

  private:
    // Starts an attempt; true when it connected at once.
    bool begin() {
        if (!address_) {
            fail();
            return false;
        }
        socket_.reset(
            ::socket(address_->storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!socket_) {
            fail();
            return false;
        }
        if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address_->storage),
                      address_->length) == 0) {
            return connected();
        }
        if (errno != EINPROGRESS) fail();
        return false;
    }

    // A loopback port in the ephemeral range can connect to itself (TCP simultaneous open):
    // a connection whose two ends are the same address proves nothing is listening.
    bool connected() {
        if (is_self_connection(socket_.get())) {
            fail();
            return false;
        }
        socket_.reset();
        return true;
    }

    void fail() {
        socket_.reset();
        pause_until_ = Clock::now() + kConnectPause;
    }

    std::optional<ProbeAddress> address_;
    platform::UniqueFd socket_;
    Clock::time_point pause_until_{};
};

// The log-line watch: met by a matching Stdout or Stderr line of any job.
class LineWatch {
  public:
    LineWatch(const std::string& pattern, Subscription* subscription)
        : subscription_(subscription) {
        try {
            regex_.emplace(pattern, std::regex::ECMAScript);
        } catch (const std::regex_error& e) {
            error_ = fmt::format("the readiness pattern {:?} is not a valid regular expression: {}",
                                 pattern, e.what());
        }
    }

    const std::optional<std::string>& error() const { return error_; }

    bool advance(Clock::time_point until) {
        while (true) {
            auto received = subscription_->next(until);
            if (!received.event) return false;
            const auto& e = *received.event;
            if ((e.kind == SupervisorEvent::Kind::Stdout ||
                 e.kind == SupervisorEvent::Kind::Stderr) &&
                matches(e.line)) {
                return true;
            }
        }
    }

  private:
    // libstdc++'s matcher recurses per character and can give up on a long line; such a line
    // simply does not match.
    bool matches(const std::string& line) const {
        try {
            return std::regex_search(line, *regex_);
        } catch (const std::regex_error&) {
            return false;
        }
    }

    Subscription* subscription_;
    std::optional<std::regex> regex_;
    std::optional<std::string> error_;
};

// The readiness loop: every cycle of at most 100 ms checks for an exit, then the deadline,
// then works on the rule for the rest of the cycle.
std::expected<void, SupervisorError> wait_ready(Job& job, Subscription* subscription) {
    if (!job.readiness) return {};
    std::optional<TcpProbe> probe;
    std::optional<LineWatch> watch;
    milliseconds timeout{};
    std::visit(
        [&](const auto& rule) {
            using Rule = std::decay_t<decltype(rule)>;
            timeout = rule.timeout;
            if constexpr (std::is_same_v<Rule, readiness::UnixSocket>) {
                probe.emplace(rule.path);
            } else if constexpr (!std::is_same_v<Rule, readiness::LogLine>) {
                probe.emplace(rule.address);
            }
            if constexpr (std::is_same_v<Rule, readiness::LogLine> ||
                          std::is_same_v<Rule, readiness::TcpAndLogLine>) {
                watch.emplace(rule.pattern, subscription);
            }
        },
        *job.readiness);
    const auto deadline = Clock::now() + timeout;
    bool probe_done = !probe, watch_done = !watch;
    for (;;) {
        std::optional<platform::ExitStatus> exited;
        {
            std::lock_guard lock(job.child_mutex);
            exited = job.child.try_wait();
        }
        if (exited) {
            // The program's last lines are usually still in the pipe; give the pump a moment
            // so the message shows why it ended.
            if (job.pump) job.pump->wait_done(milliseconds(100));
            SupervisorError e;
            e.kind = SupervisorError::Kind::ExitedImmediately;
            e.name = job.name;
            e.code = exited->as_code();
            e.output = job.output->joined();
            return std::unexpected(e);
        }
        // Checked only after the exit: a connection can reach another program that holds the
        // port while ours has already given up on it.
        if (probe_done && watch_done) return {};
        auto now = Clock::now();
        if (now >= deadline) {
            SupervisorError e;
            e.kind = SupervisorError::Kind::ReadyTimeout;
            e.name = job.name;
            return std::unexpected(e);
        }
        if (watch && watch->error())
            return std::unexpected(SupervisorError::other(*watch->error()));
        auto cycle_end = now + kCycle;
        if (!watch_done) watch_done = watch->advance(probe_done ? cycle_end : now);
        if (!probe_done) probe_done = probe->advance(cycle_end);
        if (probe_done && !watch_done) watch_done = watch->advance(cycle_end);
    }
}

bool survivors_are_ours(const std::vector<std::uint32_t>& members,
                        const platform::PidRecord& record) {
    if (!record.program || record.program->empty()) return false;
    bool any = false;
    for (auto member : members) {
        // Our leader called setsid, so every member it left still carries its session id, none
        // of them can be older than the leader, and each runs the recorded program (nginx
        // workers and php-cgi children share their leader's image). A stranger that came to
        // lead a reused group id fails at least the last of these.
        auto start = platform::process_start_time(member);
        if (!start) continue;
        if (platform::process_session(member) != record.pid) return false;
        if (record.start_time && *start < *record.start_time) return false;
        if (!platform::is_same_process(member, std::nullopt, record.program)) return false;
        any = true;
    }
    return any;
}

// SIGTERM, up to grace for the process and its group to vanish (polled every 100 ms), then
// SIGKILL. Never init, never every process, never our own group.
void end_tree(std::uint32_t pid, bool is_group, milliseconds grace) {
    if (pid <= 1 || (is_group && static_cast<pid_t>(pid) == ::getpgrp())) return;
    auto target = static_cast<pid_t>(pid);
    auto gone = [&] {
        return !platform::process_exists(pid) &&
               (!is_group || platform::group_members(pid).empty());
    };
    auto signal = [&](int sig) {
        if (is_group) {
            platform::signal_process_group(pid, sig);
        } else {
            ::kill(target, sig);
        }
    };
    signal(SIGTERM);
    const auto until = Clock::now() + grace;
    while (Clock::now() < until) {
        if (gone()) return;
        std::this_thread::sleep_for(kReapPoll);
    }
    signal(SIGKILL);
    std::this_thread::sleep_for(kReapFinalPause);
}

}  // namespace

// ---- reaping ----

bool is_self_connection(int fd) {
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0 &&
           ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 &&
           local_len == peer_len && std::memcmp(&local, &peer, local_len) == 0;
}

void reap_stale_service(const std::filesystem::path& pid_file) {
    reap_stale_service(pid_file, kDefaultGrace);
}

void reap_stale_service(const std::filesystem::path& pid_file, milliseconds grace) {
    std::error_code ec;
    std::string text;
    {
        // Anything larger is not a pid file.
        auto read = core::read_small_file(pid_file, 64 * 1024, core::FinalLink::Follow);
        if (!read) return;
        text = std::move(*read);
    }
    if (!core::valid_utf8(text)) return;
    auto remove = [&] { std::filesystem::remove(pid_file, ec); };
    auto record = platform::parse_pid_file(text);
    if (!record) return remove();
    const auto pid = record->pid;
    const auto file = pid_file.string();
    // Start times count from boot, so a file from an earlier boot may match anyone.
    if (record->boot_id && record->boot_id != platform::boot_id()) {
        log::info(kTarget,
                  "pid file was written before the last boot; removing it without signalling",
                  {log::field("pid", pid), log::field("file", file)});
        return remove();
    }

    if (!platform::process_exists(pid)) {
        // The leader is gone, but the group it led may live on (a shell's background job, a
        // php-cgi child). Such survivors still hold the site's ports.
        auto members = platform::group_members(pid);
        if (!members.empty()) {
            if (survivors_are_ours(members, *record)) {
                log::info(kTarget, "reaping a service left over from an earlier run",
                          {log::field("pid", pid), log::field("file", file)});
                end_tree(pid, true, grace);
            } else {
                log::warn(kTarget,
                          "pid file names a process that is no longer ours; leaving that pid alone",
                          {log::field("pid", pid), log::field("file", file)});
            }
        }
        return remove();
    }
    if (!platform::is_same_process(pid, record->start_time, record->program)) {
        log::warn(kTarget,
                  "pid file names a process that is no longer ours; leaving that pid alone",
                  {log::field("pid", pid), log::field("file", file)});
        return remove();
    }
    log::info(kTarget, "reaping a service left over from an earlier run",
              {log::field("pid", pid), log::field("file", file)});
    end_tree(pid, platform::process_group(pid) == pid, grace);
    remove();
}

void stop_site_services(Supervisor& supervisor, std::string_view site_name,
                        const std::filesystem::path& site_dir) {
    static constexpr std::pair<std::string_view, std::string_view> kServices[] = {
        {"nginx", "nginx"},     {"apache", "apache"},   {"php-cgi", "php"},
        {"mariadb", "mariadb"}, {"mailpit", "mailpit"},
    };
    for (const auto& [suffix, stem] : kServices) {
        ServiceSpec spec;
        spec.name = fmt::format("site:{}/{}", site_name, suffix);
        (void)supervisor.stop(spec.name);
        reap_stale_service(site_dir / "run" / fmt::format("{}.pid", stem), stop_grace(spec));
    }
}

// A trial bind of the rule's TCP port: a connection only proves that someone listens, so a
// port another program already holds would let a server that failed to bind count as ready.
std::expected<void, SupervisorError> check_port_free(const ServiceSpec& spec) {
    if (!spec.readiness) return {};
    const SocketAddr* address = nullptr;
    if (const auto* tcp = std::get_if<readiness::Tcp>(&*spec.readiness)) address = &tcp->address;
    if (const auto* both = std::get_if<readiness::TcpAndLogLine>(&*spec.readiness))
        address = &both->address;
    if (!address) return {};
    auto target = probe_address(*address);
    if (!target) return {};
    platform::UniqueFd fd(::socket(target->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(SupervisorError::from_errno(errno));
    // Servers set SO_REUSEADDR too, so connections of an earlier run waiting out TIME_WAIT do
    // not count; a listener still does.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&target->storage), target->length) == 0)
        return {};
    if (errno != EADDRINUSE) return {};
    SupervisorError e;
    e.kind = SupervisorError::Kind::PortInUse;
    e.name = spec.name;
    e.text = fmt::format("{}:{}", address->host, address->port);
    return std::unexpected(e);
}

// ---- supervisor ----

Supervisor::Supervisor() : events_(std::make_shared<EventBus>()) {}

Supervisor::~Supervisor() {
    std::unordered_map<std::string, std::unique_ptr<Job>> jobs;
    {
        std::lock_guard lock(jobs_mutex_);
        jobs.swap(jobs_);
    }
}

Subscription Supervisor::subscribe() {
    return events_->subscribe();
}

std::expected<void, SupervisorError> Supervisor::start(ServiceSpec spec) {
    if (spec.pid_file) reap_stale_service(*spec.pid_file, stop_grace(spec));
    if (auto free = check_port_free(spec); !free) return free;

    // A log-line rule listens from before the spawn, so a line printed at once is not missed.
    std::optional<Subscription> subscription;
    if (spec.readiness && (std::holds_alternative<readiness::LogLine>(*spec.readiness) ||
                           std::holds_alternative<readiness::TcpAndLogLine>(*spec.readiness))) {
        subscription = subscribe();
    }

    platform::SpawnOptions options;
    options.program = spec.program;
    options.args = spec.args;
    options.working_dir = spec.working_dir.empty() ? std::nullopt : std::optional(spec.working_dir);
    options.env = spec.env;
    // A server may start helpers of its own (php-cgi's children, nginx's workers): the keeper
    // makes sure none of them outlives Vornek, however Vornek ends.
    options.keeper_grace = stop_grace(spec);
    auto child = platform::spawn(options);
    if (!child) return std::unexpected(child.error());

    auto job = std::make_unique<Job>();
    job->name = spec.name;
    job->pid_file = spec.pid_file;
    job->readiness = spec.readiness;
    job->events = events_;
    job->grace = stop_grace(spec);
    job->pid = static_cast<std::uint32_t>(child->pid());
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    job->child = std::move(*child);

    if (spec.pid_file) {
        std::error_code ec;
        std::filesystem::create_directories(spec.pid_file->parent_path(), ec);
        auto written = platform::write_file_atomic(
            *spec.pid_file, platform::pid_file_contents(job->pid, spec.program));
        if (!written) {
            log::warn(kTarget, "could not write the pid file; going on without it",
                      {log::field("file", spec.pid_file->string()),
                       log::field("error", written.error().message())});
        }
    }
    send(*events_, SupervisorEvent::Kind::Started, job->name,
         [&](SupervisorEvent& e) { e.pid = job->pid; });
    job->pump =
        std::make_unique<Pump>(job->name, std::move(out), std::move(err), job->output, events_);

    auto ready = wait_ready(*job, subscription ? &*subscription : nullptr);
    if (!ready) {
        std::string text = ready.error().message();
        (void)stop_job(*job);
        send(*events_, SupervisorEvent::Kind::Failed, job->name,
             [&](SupervisorEvent& e) { e.message = text; });
        return std::unexpected(ready.error());
    }
    send(*events_, SupervisorEvent::Kind::Ready, job->name);
    std::unique_ptr<Job> replaced;
    {
        std::lock_guard lock(jobs_mutex_);
        auto& slot = jobs_[job->name];
        replaced = std::move(slot);
        slot = std::move(job);
    }
    // Dropped outside the lock: ending the old tree may take a moment.
    replaced.reset();
    return {};
}

std::expected<void, SupervisorError> Supervisor::stop(std::string_view name) {
    std::unique_ptr<Job> job;
    {
        std::lock_guard lock(jobs_mutex_);
        auto it = jobs_.find(std::string(name));
        if (it == jobs_.end()) return {};
        job = std::move(it->second);
        jobs_.erase(it);
    }
    auto stopped = stop_job(*job);
    if (!stopped) return std::unexpected(stopped.error());
    return {};
}

void Supervisor::stop_all() {
    std::unordered_map<std::string, std::unique_ptr<Job>> jobs;
    {
        std::lock_guard lock(jobs_mutex_);
        jobs.swap(jobs_);
    }
    for (auto& [name, job] : jobs) (void)stop_job(*job);
}

std::vector<std::string> Supervisor::job_names() const {
    std::lock_guard lock(jobs_mutex_);
    std::vector<std::string> names;
    for (const auto& [name, job] : jobs_) names.push_back(name);
    return names;
}

std::optional<std::uint32_t> Supervisor::pid_of(std::string_view name) const {
    std::lock_guard lock(jobs_mutex_);
    auto it = jobs_.find(std::string(name));
    if (it == jobs_.end()) return std::nullopt;
    return it->second->pid;
}

std::optional<std::string> Supervisor::recent_output(std::string_view name) const {
    std::lock_guard lock(jobs_mutex_);
    auto it = jobs_.find(std::string(name));
    if (it == jobs_.end()) return std::nullopt;
    return it->second->output->joined();
}

}  // namespace vornek::supervisor
