#pragma once

// The supervisor owns the long-lived server programs of every site. Each job is started from a
// ServiceSpec, recorded in a pid file, has its output captured into a 20-line ring and announced
// as events, passes its readiness wait and is then kept under its job name until it is stopped.
// Every operation blocks the calling thread; the supervisor is safe to use from many threads.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vornek/supervisor/error.hpp"
#include "vornek/supervisor/spec.hpp"

namespace vornek::supervisor {

/// One message about a job.
struct SupervisorEvent {
    enum class Kind { Started, Stdout, Stderr, Ready, Exited, Failed };
    Kind kind = Kind::Started;
    std::string name;         ///< the job name
    std::uint32_t pid = 0;    ///< Started
    std::string line;         ///< Stdout, Stderr
    std::optional<int> code;  ///< Exited
    std::string message;      ///< Failed: the error's text
};

/// The last output lines of a job, at most kCapacity of them.
class OutputRing {
  public:
    static constexpr std::size_t kCapacity = 20;
    /// Appends a line, dropping the oldest when the ring is full.
    void push(std::string line);
    /// The kept lines, oldest first.
    std::vector<std::string> lines() const;
    /// The kept lines, oldest first, joined with "; "; empty when none is kept.
    std::string joined() const;

  private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
};

class EventBus;

/// A receiver of supervisor events from the moment it was made. It keeps up to 1024 unread
/// events; when it falls further behind the oldest are dropped and the next receive says so.
class Subscription {
  public:
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();

    struct Received {
        std::optional<SupervisorEvent> event;  ///< none when the deadline passed
        std::size_t lost = 0;                  ///< events dropped before this one
    };
    /// The next event, waiting until deadline at the latest.
    Received next(std::chrono::steady_clock::time_point deadline);

  private:
    friend class EventBus;
    struct Queue;
    Subscription(std::shared_ptr<EventBus> bus, std::shared_ptr<Queue> queue);
    std::shared_ptr<EventBus> bus_;
    std::shared_ptr<Queue> queue_;
};

/// Splits a stream of bytes into lines: at LF, with a CR before it removed; a line longer than
/// kMaxLine bytes is cut into pieces so memory stays bounded. Bytes that are not UTF-8 become
/// U+FFFD.
class LineSplitter {
  public:
    static constexpr std::size_t kMaxLine = 64 * 1024;
    /// Feeds bytes and returns the lines they complete.
    std::vector<std::string> feed(std::string_view bytes);
    /// The last line without a line feed, when there is one.
    std::optional<std::string> finish();

  private:
    std::string pending_;
};

struct Job;

/// The process supervisor: one job per job name.
class Supervisor {
  public:
    Supervisor();
    /// Drops every job, which ends each process tree with SIGKILL; pid files stay so the next
    /// run reaps what survived.
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    /// Reaps the spec's pid file, starts the program, writes its pid file and waits until it is
    /// ready; the job then replaces any job of the same name. The program runs under a keeper
    /// (SpawnOptions::keeper_grace), so pid_of names the keeper, which leads the group. Fails
    /// with `PortInUse` (nothing started) when another program holds the rule's TCP port, `Io`
    /// when the program cannot be started, or with `ExitedImmediately`, `ReadyTimeout` or `Other`
    /// from the readiness wait, after the new program was stopped.
    std::expected<void, SupervisorError> start(ServiceSpec spec);

    /// Stops the job of that name (SIGTERM to its group, a grace period, SIGKILL, reap, pid file
    /// removed, `Exited` sent); success when no such job exists; fails only when the wait fails.
    std::expected<void, SupervisorError> stop(std::string_view name);

    /// Stops every job, one after the other; the job map is empty afterwards.
    void stop_all();

    /// A receiver for every event sent from now on.
    Subscription subscribe();

    /// The names of the jobs in the map, in no particular order.
    std::vector<std::string> job_names() const;
    /// The pid of the named job, or none when no such job is in the map.
    std::optional<std::uint32_t> pid_of(std::string_view name) const;
    /// The named job's kept output lines joined with "; ", or none when no such job is in the map.
    std::optional<std::string> recent_output(std::string_view name) const;

  private:
    std::shared_ptr<EventBus> events_;
    mutable std::mutex jobs_mutex_;
    std::unordered_map<std::string, std::unique_ptr<Job>> jobs_;
};

/// Ends the program a pid file names when it (or its group, when the leader already died) is
/// still the recorded program, then removes the file. An unreadable file is left alone; a file
/// with a bad first line, written before the last boot, or naming a process that is gone or no
/// longer ours, is only removed.
/// Survivors of a dead leader are ended only when every one of them runs the recorded program.
/// The tree gets 3 s between SIGTERM and SIGKILL. Never fails.
void reap_stale_service(const std::filesystem::path& pid_file);

/// The same with the service's own time between SIGTERM and SIGKILL (stop_grace).
void reap_stale_service(const std::filesystem::path& pid_file, std::chrono::milliseconds grace);

/// Succeeds when the spec's TCP readiness port (if it has one) can be bound on its address right
/// now; fails with `PortInUse` naming the job and host:port when another program holds it.
std::expected<void, SupervisorError> check_port_free(const ServiceSpec& spec);

/// True when the connected socket fd has the same address at both ends: a loopback port that
/// connected to itself (TCP simultaneous open), so nothing listens there.
bool is_self_connection(int fd);

/// Stops and reaps the five services of one site, in the order nginx, apache, php-cgi,
/// mariadb, mailpit: the job named "site:{site_name}/{service}" and then the pid file
/// site_dir/run/{stem}.pid, each with its service's own grace. Never fails.
void stop_site_services(Supervisor& supervisor, std::string_view site_name,
                        const std::filesystem::path& site_dir);

/// The time a job of this name is given between SIGTERM and SIGKILL: 10 s for a database
/// server, 3 s for every other service, unless the spec sets its own.
std::chrono::milliseconds stop_grace(const ServiceSpec& spec);

}  // namespace vornek::supervisor
