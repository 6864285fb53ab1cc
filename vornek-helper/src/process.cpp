#include "vornek/helper/process.hpp"

#include "vornek/helper/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace vornek::helper {
namespace {

// The helper may have been started with the caller's environment (sudo -E, a
// root shell); the tools it runs as root get a fixed one instead.
constexpr std::array<const char*, 3> kEnvironment = {
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", nullptr};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = UniqueFd(fds[0]);
        write = UniqueFd(fds[1]);
        return true;
    }
};

[[noreturn]] void exec_child(const std::string& program, char* const* argv, int null_fd, int out_fd,
                             int err_fd, int status_fd) {
    // Only async-signal-safe calls from here on.
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigaction(sig, &action, nullptr);
    }
    if (dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) {
        const int error = errno;
        (void)!write(status_fd, &error, sizeof error);
        _exit(127);
    }
    // Everything above 2 except the status pipe goes; that one closes on exec.
    if (status_fd > 3) close_range(3, static_cast<unsigned>(status_fd) - 1, 0);
    close_range(static_cast<unsigned>(status_fd) + 1, ~0U, 0);
    execve(program.c_str(), argv, const_cast<char* const*>(kEnvironment.data()));
    const int error = errno;
    (void)!write(status_fd, &error, sizeof error);
    _exit(127);
}

}  // namespace

ToolRun run_tool(const std::string& program, const std::vector<std::string>& args) {
    ToolRun run;
    const auto fail = [&](int error) {
        run.start_error = std::strerror(error);
        return run;
    };
    std::vector<std::string> storage;
    storage.push_back(program);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);

    UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_fd) return fail(errno);
    Pipe out, err, status;
    if (!out.open() || !err.open() || !status.open()) return fail(errno);

    const pid_t pid = ::fork();
    if (pid < 0) return fail(errno);
    if (pid == 0) {
        exec_child(program, argv.data(), null_fd.get(), out.write.get(), err.write.get(), status.write.get());
    }
    out.write.reset();
    err.write.reset();
    status.write.reset();

    int exec_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(status.read.get(), &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    const bool started = got == 0;

    // Both pipes are drained together so a tool that fills one cannot block.
    std::array<pollfd, 2> fds{pollfd{out.read.get(), POLLIN, 0}, pollfd{err.read.get(), POLLIN, 0}};
    std::array<std::string*, 2> sinks{&run.out, &run.err};
    int open_count = 2;
    while (open_count > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }

    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    if (!started) return fail(exec_error);
    run.started = true;
    if (WIFEXITED(wait_status)) {
        run.exit_code = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        run.exit_code = 128 + WTERMSIG(wait_status);
    }
    return run;
}

}  // namespace vornek::helper
