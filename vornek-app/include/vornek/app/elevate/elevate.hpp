#pragma once

// Running vornek-helper with administrator rights: finding it, choosing how to start it (directly
// when we already are root, through pkexec otherwise), reading its one-line JSON answer and
// turning every outcome into success or one ElevateError the callers show as it is.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornek::app::elevate {

/// The one error of an elevated helper run: a one-line reason and, where the user can make the
/// same change by hand, the command line to run from a root shell.
struct ElevateError {
    std::string message;
    std::optional<std::string> hint;

    /// Returns the message alone, or "{message} — run this once: {hint}" when there is a hint.
    std::string fmt() const;

    friend bool operator==(const ElevateError&, const ElevateError&) = default;
};

/// The helper's error codes, in their fixed order.
enum class HelperErrorCode {
    InvalidArgument,
    NotElevated,
    HostsIo,
    CertutilFailed,
    PortBindFailed,
    Unsupported,
};

/// Returns the code for its JSON name ("hosts_io"), or none for any other text (case matters).
std::optional<HelperErrorCode> helper_error_code_from_json(std::string_view name);
/// Returns the name shown in messages ("HostsIo").
std::string_view debug_fmt(HelperErrorCode code);

/// An "error" answer.
struct HelperFailure {
    HelperErrorCode code = HelperErrorCode::InvalidArgument;
    std::string message;
    friend bool operator==(const HelperFailure&, const HelperFailure&) = default;
};

/// The helper's answer as this side reads it; of an "ok" answer the action, changed flag and
/// detail are checked and dropped.
struct HelperResponse {
    std::optional<HelperFailure> failure;  ///< empty for an "ok" answer

    bool ok() const { return !failure; }
    friend bool operator==(const HelperResponse&, const HelperResponse&) = default;
};

/// Returns the answer held by one line (exactly one JSON object, then only JSON white space);
/// fails with the reason when the line is not JSON, repeats a member, lacks a member of its
/// variant, gives one the wrong type or names an unknown status or code.
std::expected<HelperResponse, std::string> parse_helper_response(std::string_view line);

/// Returns the answer of a whole output: the first line that begins with "{" after leading
/// blanks is parsed; none when there is no such line or it does not parse (later lines are
/// never tried).
std::optional<HelperResponse> find_helper_response(std::string_view text);

/// Returns one argument quoted for a POSIX shell: unchanged when it is non-empty and holds only
/// characters no shell treats specially, else wrapped in single quotes with each ' as '\''.
std::string shell_quote(std::string_view arg);

/// Returns the hint: "sudo ", then the program and the arguments, each quoted for the shell.
std::string display_command(const std::filesystem::path& program,
                            const std::vector<std::string>& args);

/// Returns the helper's path: VORNEK_HELPER, then vornek-helper beside our own program, in
/// ../libexec/vornek and ../lib/vornek beside it, then each absolute PATH folder; fails, without
/// hint, listing every candidate but the PATH ones.
std::expected<std::filesystem::path, ElevateError> locate_helper();

/// True when this process runs with administrator rights (effective user root).
bool is_process_elevated();

/// How the helper is started.
enum class ElevationMethod {
    Direct,  ///< we are root: run it as a child, read its standard output, no time limit
    Pkexec,  ///< through pkexec, with a response file in a fresh private folder
};

/// The method of this process, decided once on first use.
ElevationMethod process_elevation_method();

/// What became of one launch through the administrator prompt.
struct LaunchOutcome {
    enum class Kind {
        Exited,      ///< the launcher ended with exit_code
        TimedOut,    ///< it was still running when the wait ended; it keeps being reaped
        NotStarted,  ///< it could not be started; error holds the system's reason
    };
    Kind kind = Kind::Exited;
    int exit_code = 0;
    std::string error;
};

/// The seam between a run and the system's administrator prompt; tests put their own in.
class ElevatedLauncher {
  public:
    virtual ~ElevatedLauncher() = default;
    /// Runs program with args with administrator rights, waiting at most wait for it to end.
    virtual LaunchOutcome launch(const std::filesystem::path& program,
                                 const std::vector<std::string>& args,
                                 std::chrono::milliseconds wait) = 0;
};

/// The system launcher: pkexec with the helper's absolute path; a run past the wait is left to
/// finish on its own and reaped then.
std::shared_ptr<ElevatedLauncher> pkexec_launcher();

/// How to run the helper: the method and, for Pkexec, the launcher and how long to wait.
struct HelperRunner {
    ElevationMethod method = ElevationMethod::Pkexec;
    std::shared_ptr<ElevatedLauncher> launcher = nullptr;
    std::chrono::milliseconds wait = std::chrono::minutes(3);

    /// Runs the helper with args (the action first); success on an "ok" answer, else the
    /// ElevateError of the outcome.
    std::expected<void, ElevateError> run(const std::vector<std::string>& args) const;
};

/// The runner of this process: its elevation method with the pkexec launcher.
const HelperRunner& process_helper_runner();

/// Runs the helper with args through the runner of this process.
std::expected<void, ElevateError> run_helper_elevated(const std::vector<std::string>& args);

}  // namespace vornek::app::elevate
