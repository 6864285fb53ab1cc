#include "vornek/supervisor/platform.hpp"

#include "vornek/core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

extern char** environ;

namespace vornek::supervisor::platform {

namespace {

using Clock = std::chrono::steady_clock;

// PR_SET_PDEATHSIG fires when the *thread* that forked ends, not the process. Every fork
// therefore happens on this one thread, which is never ended, so a child dies exactly when
// Vornek does. It is deliberately leaked: joining it at exit would only add a way to hang.
class Spawner {
  public:
    static Spawner& instance() {
        static Spawner* spawner = new Spawner();
        return *spawner;
    }

    /// Runs task on the spawning thread and returns its result.
    pid_t call(std::function<pid_t()> task) {
        std::packaged_task<pid_t()> packaged(std::move(task));
        auto result = packaged.get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(packaged));
        }
        cv_.notify_one();
        return result.get();
    }

  private:
    Spawner() {
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        for (;;) {
            std::packaged_task<pid_t()> task;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [this] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::packaged_task<pid_t()>> queue_;
};

// What the child reports through the exec-error pipe when it cannot become the program.
struct ChildFailure {
    int err;
};

std::optional<std::string> find_on_path(const std::string& name, const std::string& path_var) {
    std::string_view rest = path_var;
    while (true) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        std::string candidate = dir.empty() ? name : fmt::format("{}/{}", dir, name);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::vector<std::string> build_environment(
    const std::vector<std::pair<std::string, std::string>>& additions) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        std::string_view name = entry.substr(0, eq);
        bool replaced = std::any_of(additions.begin(), additions.end(),
                                    [&](const auto& pair) { return pair.first == name; });
        if (!replaced) env.emplace_back(entry);
    }
    // A name given twice keeps its last value, as repeated settings do in a shell.
    for (std::size_t i = 0; i < additions.size(); ++i) {
        bool later = false;
        for (std::size_t j = i + 1; j < additions.size(); ++j)
            later = later || additions[j].first == additions[i].first;
        if (!later) env.push_back(additions[i].first + "=" + additions[i].second);
    }
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

void close_from(int first, int last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0u) ==
        0)
        return;
    struct rlimit rl {};
    int limit = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        limit = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
    }
    for (int fd = first; fd <= std::min(last, limit); ++fd) ::close(fd);
}

[[noreturn]] void child_fail(int errfd, int err) {
    ChildFailure failure{err};
    [[maybe_unused]] auto n = ::write(errfd, &failure, sizeof failure);
    ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here to execve.
[[noreturn]] void become_program(const char* program, char* const* argv, char* const* envp,
                                 const char* dir, int in_fd, int out_fd, int err_fd, int errpipe,
                                 bool new_session, bool die_with_parent, pid_t parent) {
    if (new_session && ::setsid() < 0) child_fail(errpipe, errno);
    if (die_with_parent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(errpipe, errno);
        // The parent may have died between fork and prctl; then the signal would never come.
        if (::getppid() != parent) ::_exit(127);
    }
    // When our own 0 to 2 are closed, /dev/null, a pipe or the error pipe may have one of those
    // numbers, and an earlier dup2 would overwrite it: each such descriptor is first copied
    // above 2 (the error pipe keeping close-on-exec, the others closed below).
    if (errpipe < 3) {
        errpipe = ::fcntl(errpipe, F_DUPFD_CLOEXEC, 3);
        if (errpipe < 0) ::_exit(127);
    }
    int wanted[3] = {in_fd, out_fd, err_fd};
    for (int& source : wanted) {
        if (source < 0 || source >= 3) continue;
        int copy = ::fcntl(source, F_DUPFD, 3);
        if (copy < 0) child_fail(errpipe, errno);
        source = copy;
    }
    for (int target = 0; target < 3; ++target) {
        int source = wanted[target];
        if (source < 0) continue;
        if (source == target) {
            // dup2 onto itself would keep close-on-exec, and exec would close the descriptor.
            if (::fcntl(target, F_SETFD, 0) < 0) child_fail(errpipe, errno);
            continue;
        }
        if (::dup2(source, target) < 0) child_fail(errpipe, errno);
    }
    // Everything but 0 to 2 is closed; the error pipe survives until exec closes it (CLOEXEC).
    close_from(3, errpipe - 1);
    close_from(errpipe + 1, INT_MAX);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dir && ::chdir(dir) != 0) child_fail(errpipe, errno);
    ::execve(program, argv, envp);
    child_fail(errpipe, errno);
}

std::expected<std::pair<UniqueFd, UniqueFd>, SupervisorError> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(SupervisorError::from_errno(errno));
    return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::optional<ExitStatus> status_from(const siginfo_t& info) {
    if (info.si_pid == 0) return std::nullopt;
    ExitStatus status;
    if (info.si_code == CLD_EXITED) {
        status.code = info.si_status;
    } else {
        status.signal = info.si_status;
    }
    return status;
}

ExitStatus status_from_wait(int raw) {
    ExitStatus status;
    if (WIFEXITED(raw)) {
        status.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        status.signal = WTERMSIG(raw);
    }
    return status;
}

int ms_until(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Reads a small /proc file with plain system calls: a process that ends while its files are
// read makes read() fail with ESRCH, which must be a "no", never an exception.
std::optional<std::string> read_proc_file(const std::string& path) {
    auto text = core::read_small_file(path, 64 * 1024, core::FinalLink::Follow);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// Fields of a process's stat file after the command name, which may itself hold ")" and blanks:
// index 0 is field 3 (state), so field N sits at index N - 3.
std::optional<std::vector<std::string>> stat_fields_in(const std::string& stat_path) {
    auto read = read_proc_file(stat_path);
    if (!read) return std::nullopt;
    const std::string& text = *read;
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    if (fields.size() < 20) return std::nullopt;
    return fields;
}

// The fields of /proc/<pid>/stat, indexed as stat_fields_in says.
std::optional<std::vector<std::string>> stat_fields(std::uint32_t pid) {
    return stat_fields_in(fmt::format("/proc/{}/stat", pid));
}

template <typename T>
std::optional<T> parse_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    T value{};
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view trim(std::string_view s) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Writes on a pipe whose reader may be gone must not raise SIGPIPE in Vornek, so the signal is
// blocked for this thread around the write and a pending one is consumed afterwards.
ssize_t write_quietly(int fd, const char* data, std::size_t size) {
    sigset_t pipe_set, old;
    ::sigemptyset(&pipe_set);
    ::sigaddset(&pipe_set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t n = ::write(fd, data, size);
    int err = errno;
    if (n < 0 && err == EPIPE) {
        struct timespec zero {};
        while (::sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return n;
}

// The keeper: one small process of ours per Vornek process, forked once and never exec'd, that
// outlives Vornek just long enough to stop what Vornek leaves running. PR_SET_PDEATHSIG reaches
// only each server's group leader; php-cgi's children and nginx's workers would live on, still
// listening. Vornek tells the keeper every kept group on a pipe; when Vornek dies, however it
// dies, the kernel closes the pipe's write end, and the keeper sends SIGTERM to every group it
// was told of, SIGKILL to each group still there after its own grace, and exits once all are gone.
class Keeper {
  public:
    static Keeper& instance() {
        static Keeper* keeper = new Keeper();
        return *keeper;
    }

    /// Asks the keeper to stop group pgid (with that grace) should Vornek die.
    void add(pid_t pgid, std::chrono::milliseconds grace) { send(kAdd, pgid, grace.count()); }
    /// The group is being reaped by Vornek itself; the keeper forgets it.
    void remove(pid_t pgid) { send(kRemove, pgid, 0); }

    struct Message {
        std::int32_t op;
        std::int32_t pgid;
        std::int64_t grace_ms;
    };
    static constexpr std::int32_t kAdd = 1;
    static constexpr std::int32_t kRemove = 2;

    /// The keeper's life in the forked process: only async-signal-safe calls.
    [[noreturn]] static void run(int commands);

  private:
    Keeper();
    void send(std::int32_t op, pid_t pgid, std::int64_t grace_ms);

    std::mutex mutex_;
    UniqueFd commands_;
};

// ---- the keeper process ----

constexpr std::size_t kKeptGroups = 4096;
struct KeptGroup {
    pid_t pgid;
    std::int64_t grace_ms;
    std::int64_t kill_at;
    bool done;
};
// Static, so the forked keeper needs no allocation.
KeptGroup kept_groups[kKeptGroups];

std::int64_t monotonic_ms() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

[[noreturn]] void Keeper::run(int commands) {
    std::size_t count = 0;
    Message message{};
    std::size_t have = 0;
    for (;;) {
        ssize_t n =
            ::read(commands, reinterpret_cast<char*>(&message) + have, sizeof message - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // every write end is closed: Vornek has ended
        have += static_cast<std::size_t>(n);
        if (have < sizeof message) continue;
        have = 0;
        if (message.op == kAdd && count < kKeptGroups && message.pgid > 1) {
            kept_groups[count++] = KeptGroup{message.pgid, message.grace_ms, 0, false};
        } else if (message.op == kRemove) {
            for (std::size_t i = 0; i < count; ++i) {
                if (kept_groups[i].pgid == message.pgid) {
                    kept_groups[i] = kept_groups[--count];
                    break;
                }
            }
        }
    }
    const std::int64_t now = monotonic_ms();
    for (std::size_t i = 0; i < count; ++i) {
        kept_groups[i].kill_at = now + kept_groups[i].grace_ms;
        kept_groups[i].done = ::kill(-kept_groups[i].pgid, SIGTERM) != 0 && errno == ESRCH;
    }
    for (;;) {
        bool waiting = false;
        for (std::size_t i = 0; i < count; ++i) {
            KeptGroup& group = kept_groups[i];
            if (group.done) continue;
            if (::kill(-group.pgid, 0) != 0 && errno == ESRCH) {
                group.done = true;
            } else if (monotonic_ms() >= group.kill_at) {
                ::kill(-group.pgid, SIGKILL);
                group.done = true;
            } else {
                waiting = true;
            }
        }
        if (!waiting) ::_exit(0);
        struct timespec pause {
            0, 10 * 1000 * 1000
        };
        ::nanosleep(&pause, nullptr);
    }
}

// Where this process's command line lives in its memory (fields 48 and 49 of /proc/self/stat),
// read before the fork so the keeper needs no allocation to rename itself.
struct ArgArea {
    char* start = nullptr;
    std::size_t size = 0;
};

ArgArea own_arg_area() {
    // Through /proc/self rather than our pid, which a /proc from another pid namespace would
    // not name.
    auto fields = stat_fields_in("/proc/self/stat");
    if (!fields || fields->size() <= 49 - 3) return {};
    const auto start = parse_number<std::uint64_t>((*fields)[48 - 3]);
    const auto end = parse_number<std::uint64_t>((*fields)[49 - 3]);
    if (!start || !end || *start == 0 || *end <= *start) return {};
    return ArgArea{reinterpret_cast<char*>(*start), static_cast<std::size_t>(*end - *start)};
}

// Writes the keeper's own name over the command line it inherited, so that a search for the
// program by its command line (pkill -f, killall) finds the program and never its keeper,
// which must live on to stop what the program left running. The area ends with a NUL, so the
// kernel shows it as written.
void rename_command_line(ArgArea area) {
    if (area.start == nullptr || area.size < 2) return;
    static constexpr char kName[] = "vornek-keeper";
    std::memset(area.start, 0, area.size);
    std::memcpy(area.start, kName, std::min(area.size - 1, sizeof kName - 1));
}

Keeper::Keeper() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const ArgArea args = own_arg_area();
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    const int commands = read_end.get();
    pid_t pid = Spawner::instance().call([commands, args]() -> pid_t {
        sigset_t all, old;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        pid_t child = ::fork();
        if (child == 0) {
            // Out of Vornek's group and session, so a signal to those does not end the keeper
            // before its work, and every signal but SIGKILL stays blocked. It keeps nothing
            // open but the read end: a copy of the write end would keep the pipe from ending.
            ::setsid();
            ::prctl(PR_SET_NAME, "vornek-keeper");
            rename_command_line(args);
            if (commands != 0) ::dup2(commands, 0);
            close_from(1, INT_MAX);
            run(0);
        }
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return child;
    });
    if (pid < 0) return;
    commands_ = std::move(write_end);
}

void Keeper::send(std::int32_t op, pid_t pgid, std::int64_t grace_ms) {
    if (!commands_) return;
    Message message{op, static_cast<std::int32_t>(pgid), grace_ms};
    // One message is far below PIPE_BUF, so writers on several threads never interleave; the
    // lock only keeps a failed keeper from being written to again.
    std::lock_guard lock(mutex_);
    if (!commands_) return;
    if (write_quietly(commands_.get(), reinterpret_cast<const char*>(&message), sizeof message) !=
        sizeof message) {
        commands_.reset();
    }
}

SupervisorError no_process_handle() {
    SupervisorError e;
    e.kind = SupervisorError::Kind::NoProcessHandle;
    return e;
}

}  // namespace

// ---- Child ----

struct Child::Writer {
    std::thread thread;
    std::atomic<bool> stop{false};
};

Child::Child() = default;

Child::~Child() {
    if (pid_ <= 0 || reaped_) {
        writer_join();
        return;
    }
    bool killed = signal_group(SIGKILL);
    writer_join();
    if (killed || try_wait()) {
        (void)wait();
        return;
    }
    // A program we may not signal (a set-user-id helper such as pkexec) is left running, as a
    // helper that outlives its deadline must be.
    detach();
}

void Child::unkeep() {
    if (kept_) Keeper::instance().remove(pid_);
    kept_ = false;
}

void Child::detach() {
    unkeep();
    if (pid_ > 0 && !reaped_) {
        std::thread([pid = pid_] {
            int raw = 0;
            while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
    writer_join();
    pid_ = 0;
    reaped_ = true;
    pidfd_.reset();
    stdout_.reset();
    stderr_.reset();
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      group_(other.group_),
      kept_(std::exchange(other.kept_, false)),
      reaped_(other.reaped_),
      status_(other.status_),
      pidfd_(std::move(other.pidfd_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      writer_(std::move(other.writer_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        Child dropped(std::move(*this));
        pid_ = std::exchange(other.pid_, 0);
        group_ = other.group_;
        kept_ = std::exchange(other.kept_, false);
        reaped_ = other.reaped_;
        status_ = other.status_;
        pidfd_ = std::move(other.pidfd_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        writer_ = std::move(other.writer_);
    }
    return *this;
}

void Child::writer_join() {
    if (!writer_) return;
    writer_->stop = true;
    if (writer_->thread.joinable()) writer_->thread.join();
    writer_.reset();
}

std::optional<ExitStatus> Child::try_wait() {
    if (status_ || pid_ <= 0) return status_;
    siginfo_t info{};
    // WNOWAIT leaves the zombie in place: while it exists the kernel will not give its pid (and
    // so its process group id) to anyone else, which keeps a later group signal safe.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return std::nullopt;
    status_ = status_from(info);
    return status_;
}

std::optional<ExitStatus> Child::wait_until(Clock::time_point deadline) {
    for (;;) {
        if (auto status = try_wait()) return status;
        int left = ms_until(deadline);
        if (left <= 0) return std::nullopt;
        if (pidfd_) {
            pollfd p{pidfd_.get(), POLLIN, 0};
            ::poll(&p, 1, left);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
        }
    }
}

std::expected<ExitStatus, SupervisorError> Child::wait() {
    if (pid_ <= 0) return std::unexpected(no_process_handle());
    if (reaped_) return status_.value_or(ExitStatus{});
    if (kept_) {
        // The keeper forgets the group only once the leader has ended, and before the reap
        // frees its pid (and so the group id) for reuse.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
        unkeep();
    }
    int raw = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &raw, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(SupervisorError::from_errno(errno));
    reaped_ = true;
    status_ = status_from_wait(raw);
    pidfd_.reset();
    return *status_;
}

bool Child::signal_group(int sig) {
    if (pid_ <= 0 || reaped_) return false;
    if (group_) return signal_process_group(static_cast<std::uint32_t>(pid_), sig);
    return ::kill(pid_, sig) == 0;
}

std::expected<ExitStatus, SupervisorError> Child::terminate(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return std::unexpected(no_process_handle());
    if (!reaped_) {
        bool signalled = signal_group(SIGTERM);
        wait_until(Clock::now() + grace);
        // Whatever is left of the tree, the leader included when it ignored SIGTERM, goes now.
        signalled = signal_group(SIGKILL) || signalled;
        // Waiting for a program that no signal of ours can reach would never end.
        if (!signalled && !try_wait()) return std::unexpected(SupervisorError::from_errno(EPERM));
    }
    writer_join();
    auto status = wait();
    if (!status) return status;
    if (group_) {
        // The killed members are reaped by init; wait briefly so "stopped" means "gone".
        auto until = Clock::now() + std::chrono::seconds(1);
        while (Clock::now() < until && !group_members(static_cast<std::uint32_t>(pid_)).empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return status;
}

std::expected<Child, SupervisorError> spawn(const SpawnOptions& options) {
    // Resolve the program the way a shell would, in the parent: execvpe is not safe after fork.
    std::string program = options.program.string();
    if (program.empty()) return std::unexpected(SupervisorError::from_errno(ENOENT));
    if (program.find('/') == std::string::npos) {
        std::string path_var = "/usr/local/bin:/usr/bin:/bin";
        if (const char* p = std::getenv("PATH")) path_var = p;
        for (const auto& [name, value] : options.env) {
            if (name == "PATH") path_var = value;
        }
        auto found = find_on_path(program, path_var);
        if (!found) return std::unexpected(SupervisorError::from_errno(ENOENT));
        program = *found;
    } else if (options.program.is_relative()) {
        // exec runs after the change of folder; a relative program means one from our folder.
        std::error_code ec;
        auto absolute = std::filesystem::absolute(options.program, ec);
        if (!ec) program = absolute.string();
    }

    std::vector<std::string> argv_strings;
    argv_strings.push_back(options.program.string());
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_strings = build_environment(options.env);
    auto argv = pointers(argv_strings);
    auto envp = pointers(env_strings);
    std::string dir = options.working_dir ? options.working_dir->string() : std::string();

    // Which of our 0 to 2 exist must be known before anything is opened: a descriptor opened
    // below may take a closed one's number, and "inherit" would then hand it to the child.
    bool ours_open[3];
    for (int k = 0; k < 3; ++k) ours_open[k] = ::fcntl(k, F_GETFD) != -1;

    UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) return std::unexpected(SupervisorError::from_errno(errno));

    UniqueFd in_read, in_write, out_read, out_write, err_read, err_write;
    int in_fd = null_fd.get();
    // Inheriting a descriptor we do not have gives the child /dev/null in its place.
    if (options.stdin_mode == StdinMode::Inherit && ours_open[0]) in_fd = 0;
    if (options.stdin_mode == StdinMode::Bytes) {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        in_read = std::move(p->first);
        in_write = std::move(p->second);
        in_fd = in_read.get();
    }
    auto output_fd = [&](OutputMode mode, UniqueFd& read_end,
                         UniqueFd& write_end) -> std::expected<int, SupervisorError> {
        if (mode == OutputMode::Null) return null_fd.get();
        if (mode == OutputMode::Inherit) return -1;
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        read_end = std::move(p->first);
        write_end = std::move(p->second);
        return write_end.get();
    };
    auto out_fd = output_fd(options.stdout_mode, out_read, out_write);
    if (!out_fd) return std::unexpected(out_fd.error());
    auto err_fd = output_fd(options.stderr_mode, err_read, err_write);
    if (!err_fd) return std::unexpected(err_fd.error());
    if (*out_fd < 0) out_fd = ours_open[1] ? 1 : null_fd.get();
    if (*err_fd < 0) err_fd = ours_open[2] ? 2 : null_fd.get();

    auto errpipe = make_pipe();
    if (!errpipe) return std::unexpected(errpipe.error());

    const pid_t parent = ::getpid();
    const int errfd = errpipe->second.get();
    const bool new_session = options.new_session;
    const bool die_with_parent = options.die_with_parent;
    const char* dir_c = dir.empty() ? nullptr : dir.c_str();
    const int in_c = in_fd, out_c = *out_fd, err_c = *err_fd;

    int fork_errno = 0;
    pid_t pid = Spawner::instance().call([&]() -> pid_t {
        // All signals stay blocked across fork so no handler of Vornek runs in the child
        // before it has reset the dispositions.
        sigset_t all, old;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        pid_t child = ::fork();
        if (child == 0) {
            become_program(program.c_str(), argv.data(), envp.data(), dir_c, in_c, out_c, err_c,
                           errfd, new_session, die_with_parent, parent);
        }
        fork_errno = errno;
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return child;
    });
    if (pid < 0) return std::unexpected(SupervisorError::from_errno(fork_errno));

    // Our copies of the child's ends must go, or the pipes never report end of file.
    errpipe->second.reset();
    in_read.reset();
    out_write.reset();
    err_write.reset();

    ChildFailure failure{};
    ssize_t got;
    do {
        got = ::read(errpipe->first.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(
            SupervisorError::from_errno(got == sizeof failure ? failure.err : EIO));
    }

    Child child;
    child.pid_ = pid;
    child.group_ = new_session;
    if (new_session && options.keeper_grace) {
        Keeper::instance().add(pid, *options.keeper_grace);
        child.kept_ = true;
    }
    child.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    child.stdout_ = std::move(out_read);
    child.stderr_ = std::move(err_read);
    if (options.stdin_mode == StdinMode::Bytes) {
        child.writer_ = std::make_unique<Child::Writer>();
        child.writer_->thread = std::thread(
            [w = child.writer_.get(), fd = std::move(in_write), bytes = options.stdin_bytes]() {
                ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
                std::size_t done = 0;
                while (done < bytes.size() && !w->stop) {
                    pollfd p{fd.get(), POLLOUT, 0};
                    if (::poll(&p, 1, 100) <= 0) continue;
                    ssize_t n = write_quietly(fd.get(), bytes.data() + done, bytes.size() - done);
                    if (n > 0) {
                        done += static_cast<std::size_t>(n);
                    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                        break;
                    }
                }
            });
    }
    return child;
}

std::expected<RunOutput, SupervisorError> run(const SpawnOptions& options,
                                              std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    auto child = spawn(options);
    if (!child) return std::unexpected(child.error());
    RunOutput output;
    UniqueFd out = child->take_stdout();
    UniqueFd err = child->take_stderr();
    bool leader_done = false;
    char buffer[8192];
    while (out || err) {
        int left = ms_until(deadline);
        if (left <= 0) break;
        pollfd fds[3];
        int n = 0;
        int out_i = -1, err_i = -1;
        if (out) {
            out_i = n;
            fds[n++] = {out.get(), POLLIN, 0};
        }
        if (err) {
            err_i = n;
            fds[n++] = {err.get(), POLLIN, 0};
        }
        // Once the program itself has ended, a descendant that keeps the pipes open must not hold
        // the caller until the deadline: what is buffered is taken and reading stops.
        int ready = ::poll(fds, static_cast<nfds_t>(n), leader_done ? 0 : std::min(left, 50));
        if (ready < 0 && errno != EINTR) break;
        auto drain = [&](int index, UniqueFd& fd, std::string& sink) {
            if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return false;
            ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
            if (got > 0) {
                sink.append(buffer, static_cast<std::size_t>(got));
                return true;
            }
            if (got == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
            return false;
        };
        bool progressed = drain(out_i, out, output.stdout_bytes);
        progressed = drain(err_i, err, output.stderr_bytes) || progressed;
        if (leader_done && !progressed) break;
        if (!leader_done && child->try_wait()) leader_done = true;
    }
    auto status = child->wait_until(deadline);
    if (!status) {
        SupervisorError e;
        e.kind = SupervisorError::Kind::Timeout;
        e.name = options.program.string();
        return std::unexpected(e);  // the Child owner kills and reaps the whole tree
    }
    // Descendants left in the program's group end with it: a tool run to completion owns nothing.
    child->signal_group(SIGKILL);
    auto reaped = child->wait();
    if (!reaped) return std::unexpected(reaped.error());
    output.status = *reaped;
    return output;
}

// ---- identity ----

bool process_exists(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    // EPERM (another user's process) counts as absent: Vornek could not end it anyway.
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
    auto fields = stat_fields(pid);
    if (!fields) return ::access(fmt::format("/proc/{}", pid).c_str(), F_OK) == 0;
    const std::string& state = (*fields)[0];
    return state != "Z" && state != "X" && state != "x";
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    auto fields = stat_fields(pid);
    if (!fields) return std::nullopt;
    return parse_number<std::uint64_t>((*fields)[22 - 3]);
}

std::optional<std::string> process_image_path(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (ec) return std::nullopt;
    return decode_utf8_lossy(target.string());
}

std::optional<std::uint32_t> process_group(std::uint32_t pid) {
    auto fields = stat_fields(pid);
    if (!fields) return std::nullopt;
    return parse_number<std::uint32_t>((*fields)[5 - 3]);
}

std::optional<std::uint32_t> process_session(std::uint32_t pid) {
    auto fields = stat_fields(pid);
    if (!fields) return std::nullopt;
    return parse_number<std::uint32_t>((*fields)[6 - 3]);
}

bool same_path_components(std::string_view a, std::string_view b) {
    auto components = [](std::string_view p) {
        std::vector<std::string_view> parts;
        bool absolute = !p.empty() && p.front() == '/';
        while (!p.empty()) {
            auto slash = p.find('/');
            auto part = p.substr(0, slash);
            if (!part.empty() && part != ".") parts.push_back(part);
            if (slash == std::string_view::npos) break;
            p.remove_prefix(slash + 1);
        }
        return std::pair{absolute, parts};
    };
    return components(a) == components(b);
}

bool is_same_process(std::uint32_t pid, std::optional<std::uint64_t> start_time,
                     const std::optional<std::string>& program) {
    if (start_time) {
        auto actual = process_start_time(pid);
        return actual && *actual == *start_time;
    }
    if (!program || program->empty()) return false;
    auto image = process_image_path(pid);
    if (!image) return false;
    // The image is always a resolved path; the recorded program may be a chain of links
    // (/usr/bin/php-cgi -> /etc/alternatives/php-cgi -> /usr/bin/php-cgi8.2).
    std::error_code ec;
    auto real = std::filesystem::canonical(*program, ec);
    std::string recorded = ec ? *program : decode_utf8_lossy(real.string());
    return same_path_components(recorded, *image);
}

std::vector<std::uint32_t> group_members(std::uint32_t pgid) {
    std::vector<std::uint32_t> members;
    if (pgid == 0) return members;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
    if (!dir) return members;
    while (auto* entry = ::readdir(dir.get())) {
        auto pid = parse_number<std::uint32_t>(entry->d_name);
        if (!pid || entry->d_name[0] == '+') continue;
        auto fields = stat_fields(*pid);
        if (!fields) continue;
        const std::string& state = (*fields)[0];
        if (state == "Z" || state == "X" || state == "x") continue;
        if (parse_number<std::uint32_t>((*fields)[5 - 3]) == pgid) members.push_back(*pid);
    }
    return members;
}

bool signal_process_group(std::uint32_t pgid, int sig) {
    // kill(-1) reaches every process we may signal and kill(0) our own group; group 1 is init's,
    // and our own group holds Vornek itself.
    if (pgid <= 1 || pgid > static_cast<std::uint32_t>(INT_MAX)) return false;
    if (static_cast<pid_t>(pgid) == ::getpgrp()) return false;
    return ::kill(-static_cast<pid_t>(pgid), sig) == 0;
}

std::optional<std::string> boot_id() {
    auto text = read_proc_file("/proc/sys/kernel/random/boot_id");
    if (!text) return std::nullopt;
    auto id = trim(*text);
    if (id.empty()) return std::nullopt;
    return std::string(id);
}

bool terminate_pid(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

// ---- pid files ----

std::uint32_t pid_max() {
    if (auto text = read_proc_file("/proc/sys/kernel/pid_max")) {
        auto value = parse_number<std::uint32_t>(trim(*text));
        if (value && *value > 0) return *value;
    }
    return 4194304;  // the kernel's PID_MAX_LIMIT on 64-bit systems
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
    auto value = parse_number<std::uint64_t>(trim(text));
    // 0 would signal our own process group, 1 is init (and as a group, kill(-1) reaches every
    // process we may signal), and anything above pid_max cannot be a process (a -1 read back as
    // a huge number would otherwise signal every process we may reach).
    if (!value || *value <= 1 || *value > pid_max()) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

std::optional<PidRecord> parse_pid_file(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto lf = text.find('\n');
        lines.push_back(trim(text.substr(0, lf)));
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    if (lines.empty()) return std::nullopt;
    auto pid = parse_pid(lines[0]);
    if (!pid) return std::nullopt;
    PidRecord record;
    record.pid = *pid;
    if (lines.size() > 1) record.start_time = parse_number<std::uint64_t>(lines[1]);
    if (lines.size() > 2 && !lines[2].empty()) record.program = std::string(lines[2]);
    if (lines.size() > 3 && !lines[3].empty()) record.boot_id = std::string(lines[3]);
    return record;
}

std::string pid_file_contents(std::uint32_t pid, const std::filesystem::path& program) {
    auto start = process_start_time(pid);
    auto text = fmt::format("{}\n{}\n{}\n", pid, start ? std::to_string(*start) : std::string(),
                            decode_utf8_lossy(program.string()));
    if (auto boot = boot_id()) text += *boot + "\n";
    return text;
}

std::expected<void, SupervisorError> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view text) {
    if (auto ec = core::replace_file(path, text, 0644))
        return std::unexpected(SupervisorError::from_errno(ec.value()));
    return {};
}

}  // namespace vornek::supervisor::platform
