#pragma once

// The one process layer of Vornek: every program the system starts goes through spawn or run.
// A spawned program leads its own process group (so the whole tree can be signalled), dies with
// the spawning thread's process (PR_SET_PDEATHSIG), sees only descriptors 0 to 2 and starts
// with a clean signal mask and default dispositions. The group of a long-lived server can also be
// handed to the keeper (SpawnOptions::keeper_grace), which stops it when Vornek dies.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornek/core/text.hpp"
#include "vornek/core/unique_fd.hpp"
#include "vornek/supervisor/error.hpp"

namespace vornek::supervisor::platform {

/// Owner of one file descriptor; closes it when dropped.
using core::UniqueFd;

/// Where a child's standard input comes from.
enum class StdinMode {
    Null,     ///< /dev/null: the program reads end of file at once
    Inherit,  ///< our own standard input
    Bytes,    ///< a pipe fed with SpawnOptions::stdin_bytes, then closed (secrets never go on argv)
};

/// Where a child's standard output or error goes.
enum class OutputMode {
    Pipe,     ///< a pipe the caller reads (Child::take_stdout / take_stderr)
    Null,     ///< /dev/null
    Inherit,  ///< our own descriptor
};

/// How to start one program.
struct SpawnOptions {
    std::filesystem::path
        program;  ///< a path (a relative one from our own folder), or a bare name looked up on PATH
    std::vector<std::string> args;  ///< arguments after the program name
    std::optional<std::filesystem::path> working_dir;
    std::vector<std::pair<std::string, std::string>>
        env;  ///< set on top of the inherited environment
    StdinMode stdin_mode = StdinMode::Null;
    std::string stdin_bytes;  ///< written to the child when stdin_mode is Bytes
    OutputMode stdout_mode = OutputMode::Pipe;
    OutputMode stderr_mode = OutputMode::Pipe;
    bool new_session = true;      ///< setsid: the child leads its own session and process group
    bool die_with_parent = true;  ///< PR_SET_PDEATHSIG(SIGKILL) from the long-lived spawning thread
    /// When set (with new_session), the program's whole group is handed to the keeper, a small
    /// process of ours that outlives Vornek: should Vornek die without reaping the program, the
    /// keeper sends SIGTERM to the group, waits up to this grace and sends SIGKILL, so no
    /// descendant of a server (php-cgi's children, nginx's workers) outlives Vornek either.
    std::optional<std::chrono::milliseconds> keeper_grace;
};

/// How a child ended.
struct ExitStatus {
    std::optional<int> code;    ///< the exit code when the program exited
    std::optional<int> signal;  ///< the signal that ended it otherwise

    /// The exit code, or 128 plus the signal number as a shell reports it.
    int as_code() const { return code ? *code : 128 + signal.value_or(0); }
    /// True when the program exited with code 0.
    bool success() const { return code == 0; }
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

/// Owner of one started program. Dropping it kills the program's process group with SIGKILL
/// and reaps the program when that has not happened yet; a program we may not signal (a
/// set-user-id helper) is left running and collected by a detached waiter.
class Child {
  public:
    Child();
    ~Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    /// The program's process id (0 for an empty owner).
    pid_t pid() const { return pid_; }
    /// The process group to signal: the pid when the child leads its own group, else 0.
    pid_t pgid() const { return group_ ? pid_ : 0; }

    /// Hands over the read end of the standard-output pipe (empty unless OutputMode::Pipe).
    UniqueFd take_stdout() { return std::move(stdout_); }
    /// Hands over the read end of the standard-error pipe (empty unless OutputMode::Pipe).
    UniqueFd take_stderr() { return std::move(stderr_); }

    /// The exit status when the program has ended, without blocking; the program is not reaped,
    /// so its pid and group id stay reserved until reap() or the drop.
    std::optional<ExitStatus> try_wait();
    /// Waits until the program ends or the deadline passes; the status, or none at the deadline.
    std::optional<ExitStatus> wait_until(std::chrono::steady_clock::time_point deadline);
    /// Waits for the program to end and reaps it; fails only when waitpid fails.
    std::expected<ExitStatus, SupervisorError> wait();

    /// Sends sig to the whole group (or to the program alone without a group) while the program
    /// is not reaped; false when nothing was signalled.
    bool signal_group(int sig);

    /// Gives the program up: it keeps running on its own (a terminal, a file manager) and a
    /// detached waiter collects it when it ends; the owner is empty afterwards.
    void detach();

    /// Ends the whole tree: SIGTERM to the group, up to grace for the program to end, SIGKILL to
    /// what is left, then reaps the program and waits a moment for the group to vanish. Returns
    /// the program's exit status; fails when waitpid fails or (`Io` EPERM) when the program
    /// cannot be signalled.
    std::expected<ExitStatus, SupervisorError> terminate(std::chrono::milliseconds grace);

  private:
    friend std::expected<Child, SupervisorError> spawn(const SpawnOptions& options);
    void writer_join();

    void unkeep();

    pid_t pid_ = 0;
    bool group_ = false;
    bool kept_ = false;  // the keeper knows the group; it is told before the leader is reaped
    bool reaped_ = false;
    std::optional<ExitStatus> status_;
    UniqueFd pidfd_;
    UniqueFd stdout_;
    UniqueFd stderr_;
    struct Writer;
    std::unique_ptr<Writer> writer_;  // feeds StdinMode::Bytes; joined before the child is dropped
};

/// Starts a program; fails with `Io` when it cannot be started (missing program, bad folder).
std::expected<Child, SupervisorError> spawn(const SpawnOptions& options);

/// What a program run to completion produced.
struct RunOutput {
    ExitStatus status;
    std::string stdout_bytes;  ///< raw bytes; decode with decode_utf8_lossy for display
    std::string stderr_bytes;
};

/// Runs a program to its end, collecting its output; fails with `Io` when it cannot be started
/// and with `Timeout` (its tree killed) when it runs past timeout.
std::expected<RunOutput, SupervisorError> run(const SpawnOptions& options,
                                              std::chrono::milliseconds timeout);

/// The text of bytes with every invalid UTF-8 sequence replaced by U+FFFD.
using core::decode_utf8_lossy;

// ---- process identity ----

/// True when pid names a live process we may signal; pid 0, zombies and other users' processes
/// count as absent.
bool process_exists(std::uint32_t pid);
/// The process start time (field 22 of /proc/<pid>/stat, clock ticks since boot); none when the
/// process cannot be read.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);
/// The program image of the process (readlink /proc/<pid>/exe); none when it cannot be read.
std::optional<std::string> process_image_path(std::uint32_t pid);
/// Whether pid still names the process a pid file recorded: by start time when one was recorded,
/// else by comparing the program's real path with the image path.
bool is_same_process(std::uint32_t pid, std::optional<std::uint64_t> start_time,
                     const std::optional<std::string>& program);
/// Whether two paths name the same components ("/" separators; repeated separators, "." and a
/// trailing separator ignored; case matters).
bool same_path_components(std::string_view a, std::string_view b);
/// The live (not zombie) members of process group pgid, found through /proc.
std::vector<std::uint32_t> group_members(std::uint32_t pgid);
/// The process group of pid, or none when it cannot be read.
std::optional<std::uint32_t> process_group(std::uint32_t pid);
/// The session of pid, or none when it cannot be read.
std::optional<std::uint32_t> process_session(std::uint32_t pid);
/// Sends sig to process group pgid; true when it was delivered. Refuses (false, nothing sent)
/// groups 0 and 1, which would reach our own group or every process, and our own group.
bool signal_process_group(std::uint32_t pgid, int sig);
/// The kernel's id of the current boot (/proc/sys/kernel/random/boot_id); none when it cannot be
/// read.
std::optional<std::string> boot_id();
/// Sends SIGKILL to pid; true when the signal was delivered.
bool terminate_pid(std::uint32_t pid);

// ---- pid files ----

/// The kernel's largest pid (/proc/sys/kernel/pid_max).
std::uint32_t pid_max();
/// Parses a pid: decimal digits with an optional "+", surrounding blanks allowed; none for 0,
/// 1 (init), anything above pid_max, or text that is not a number.
std::optional<std::uint32_t> parse_pid(std::string_view text);

/// The facts of a pid file: the three of every platform, and on Linux the boot they belong to
/// (start times count from boot, so they only identify a process within one boot).
struct PidRecord {
    std::uint32_t pid = 0;
    std::optional<std::uint64_t> start_time;
    std::optional<std::string> program;
    std::optional<std::string> boot_id;  ///< line 4; files without it are judged by the rest
};

/// Parses pid-file text (LF or CRLF lines, blanks trimmed); none when line 1 is not a valid pid.
std::optional<PidRecord> parse_pid_file(std::string_view text);
/// The pid-file text for pid and program: "{pid}\n{start time or empty}\n{program}\n{boot id}\n"
/// (the last line left out when the boot id cannot be read).
std::string pid_file_contents(std::uint32_t pid, const std::filesystem::path& program);
/// Writes text to path through a temporary name in the same folder, fsync and rename; fails with
/// `Io`.
std::expected<void, SupervisorError> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view text);

}  // namespace vornek::supervisor::platform
