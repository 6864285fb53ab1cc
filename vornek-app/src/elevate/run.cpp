#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vornek/app/elevate/elevate.hpp"
#include "vornek/core/files.hpp"
#include "vornek/core/text.hpp"
#include "vornek/supervisor/platform.hpp"

namespace vornek::app::elevate {
namespace {

namespace fs = std::filesystem;
namespace platform = supervisor::platform;

constexpr std::string_view kHelperName = "vornek-helper";
// A direct run has no time limit; this only keeps the deadline arithmetic finite.
constexpr auto kNoTimeLimit = std::chrono::hours(24 * 365 * 10);

std::string display(const fs::path& path) {
    return core::decode_utf8_lossy(path.native());
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

// The helper's path as the process layer and pkexec need it: absolute, since a relative path
// would be taken from our own folder by one and refused by the other, and without "..", since
// the polkit action names the installed helper by its plain path.
fs::path absolute_path(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal();
}

std::optional<fs::path> own_executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
}

// A private folder for one response file, removed with what it holds when the run ends,
// whichever way it ends.
class ResponseFolder {
  public:
    static std::expected<ResponseFolder, std::string> create() {
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (ec) base = "/tmp";
        std::string pattern =
            (base / fmt::format("vornek-helper-{}-XXXXXX", static_cast<long>(::getpid()))).native();
        // mkdtemp makes the folder 0700 under a name nobody could have prepared.
        if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::strerror(errno));
        return ResponseFolder(fs::path(pattern));
    }
    ResponseFolder(ResponseFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    ResponseFolder& operator=(ResponseFolder&&) = delete;
    ~ResponseFolder() {
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove_all(path_, ec);  // best effort: a leftover folder holds nothing secret
    }
    const fs::path& path() const { return path_; }

  private:
    explicit ResponseFolder(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// The answer is one short line; a file far larger than that, or anything but a plain file
// (a pipe would block the read for ever), is no answer, and is never read whole.
constexpr std::size_t kMaxResponseBytes = 1024 * 1024;

std::optional<std::string> read_text_file(const fs::path& path) {
    auto text = core::read_small_file(path, kMaxResponseBytes, core::FinalLink::Refuse);
    if (!text || !core::valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

std::string trim(std::string_view text) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

ElevateError with_hint(std::string message, const std::string& hint) {
    return ElevateError{std::move(message), hint};
}

// An "error" answer names the code and the helper's own message; its hint is built afresh, so a
// helper that vanished meanwhile is not offered as the remedy.
std::expected<void, ElevateError> convert(const HelperResponse& response,
                                          const std::vector<std::string>& args) {
    if (response.ok()) return {};
    ElevateError error{
        fmt::format("{}: {}", debug_fmt(response.failure->code), response.failure->message),
        std::nullopt};
    if (auto found = locate_helper()) error.hint = display_command(*found, args);
    return std::unexpected(std::move(error));
}

std::expected<void, ElevateError> run_direct(const fs::path& helper,
                                             const std::vector<std::string>& args,
                                             const std::string& hint) {
    platform::SpawnOptions options;
    options.program = helper;
    options.args = args;
    auto output = platform::run(options, kNoTimeLimit);
    if (!output) {
        return std::unexpected(with_hint(
            fmt::format("could not launch {}: {}", display(helper), output.error().message()),
            hint));
    }
    if (auto response = find_helper_response(core::decode_utf8_lossy(output->stdout_bytes))) {
        return convert(*response, args);
    }
    const std::string exit =
        output->status.code ? fmt::format("Some({})", *output->status.code) : "None";
    return std::unexpected(
        with_hint(fmt::format("helper produced no usable response (exit {}): {}", exit,
                              trim(core::decode_utf8_lossy(output->stderr_bytes))),
                  hint));
}

std::expected<void, ElevateError> run_pkexec(const HelperRunner& runner, const fs::path& helper,
                                             const std::vector<std::string>& args,
                                             const std::string& hint) {
    auto folder = ResponseFolder::create();
    if (!folder) {
        return std::unexpected(
            with_hint(fmt::format("could not prepare a response file: {}", folder.error()), hint));
    }
    const fs::path response_path = folder->path() / "response.json";
    std::vector<std::string> full = args;
    full.push_back("--out");
    full.push_back(response_path.native());

    LaunchOutcome outcome;
    if (runner.launcher) {
        outcome = runner.launcher->launch(helper, full, runner.wait);
    } else {
        outcome = {LaunchOutcome::Kind::NotStarted, 0, "no launcher is configured"};
    }
    // The file is read whatever the outcome, and the folder goes with the owner right after.
    const std::optional<std::string> text = read_text_file(response_path);

    switch (outcome.kind) {
        case LaunchOutcome::Kind::NotStarted:
            return std::unexpected(
                with_hint(fmt::format("could not launch the helper with administrator rights: {}",
                                      outcome.error),
                          hint));
        case LaunchOutcome::Kind::TimedOut:
            return std::unexpected(with_hint(
                fmt::format(
                    "could not launch the helper with administrator rights: no answer within {} s",
                    std::chrono::ceil<std::chrono::seconds>(runner.wait).count()),
                hint));
        case LaunchOutcome::Kind::Exited:
            break;
    }
    // pkexec answers with the helper's own exit code, except for these two of its own.
    if (outcome.exit_code == 126) {
        return std::unexpected(with_hint("the administrator prompt was dismissed", hint));
    }
    if (outcome.exit_code == 127) {
        return std::unexpected(with_hint(
            "could not launch the helper with administrator rights: not authorised, or no polkit "
            "authentication agent is running (pkexec exit 127)",
            hint));
    }
    std::optional<HelperResponse> response;
    if (text) response = find_helper_response(*text);
    if (!response) {
        return std::unexpected(with_hint(
            "the helper ran with administrator rights but wrote no usable response", hint));
    }
    return convert(*response, args);
}

class PkexecLauncher final : public ElevatedLauncher {
  public:
    LaunchOutcome launch(const fs::path& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds wait) override {
        platform::SpawnOptions options;
        options.program = "pkexec";
        options.args.push_back(program.native());
        options.args.insert(options.args.end(), args.begin(), args.end());
        // The answer comes through the response file; pkexec's own chatter is not read.
        options.stdout_mode = platform::OutputMode::Null;
        options.stderr_mode = platform::OutputMode::Null;
        auto child = platform::spawn(options);
        if (!child) return {LaunchOutcome::Kind::NotStarted, 0, child.error().message()};
        auto status = child->wait_until(std::chrono::steady_clock::now() + wait);
        if (!status) {
            // pkexec runs as root and cannot be signalled by us; a detached waiter collects it
            // whenever it ends, and its late answer lands in a folder that is already gone.
            child->detach();
            return {LaunchOutcome::Kind::TimedOut, 0, {}};
        }
        (void)child->wait();
        return {LaunchOutcome::Kind::Exited, status->as_code(), {}};
    }
};

}  // namespace

std::string shell_quote(std::string_view arg) {
    const auto plain = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_@%+=:,./-").find(static_cast<char>(c)) != std::string_view::npos;
    };
    bool needs_quotes = arg.empty();
    for (unsigned char c : arg) needs_quotes = needs_quotes || !plain(c);
    if (!needs_quotes) return std::string(arg);
    std::string quoted = "'";
    for (char c : arg) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string display_command(const fs::path& program, const std::vector<std::string>& args) {
    std::string command = "sudo " + shell_quote(display(program));
    for (const auto& arg : args) {
        command += ' ';
        command += shell_quote(arg);
    }
    return command;
}

std::expected<fs::path, ElevateError> locate_helper() {
    std::vector<std::string> tried;
    const auto consider = [&](const fs::path& candidate) {
        if (is_file(candidate)) return true;
        tried.push_back(display(candidate));
        return false;
    };
    if (const char* value = std::getenv("VORNEK_HELPER")) {
        if (consider(value)) return absolute_path(value);
    }
    if (auto exe = own_executable(); exe && exe->has_parent_path()) {
        const fs::path dir = exe->parent_path();
        for (const fs::path& candidate :
             {dir / kHelperName, dir / ".." / "libexec" / "vornek" / kHelperName,
              dir / ".." / "lib" / "vornek" / kHelperName}) {
            if (consider(candidate)) return absolute_path(candidate);
        }
    }
    if (const char* path_var = std::getenv("PATH")) {
        std::string_view rest = path_var;
        while (true) {
            const std::size_t colon = rest.find(':');
            const fs::path dir(std::string(rest.substr(0, colon)));
            // An empty or relative entry means a folder relative to wherever we were started;
            // a program found there is never handed to root.
            if (dir.is_absolute() && is_file(dir / kHelperName)) return dir / kHelperName;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    std::string looked;
    for (std::size_t i = 0; i < tried.size(); ++i) looked += (i == 0 ? "" : ", ") + tried[i];
    return std::unexpected(
        ElevateError{fmt::format("the privileged helper ({}) is not installed; looked in {}",
                                 kHelperName, looked),
                     std::nullopt});
}

bool is_process_elevated() {
    return ::geteuid() == 0;
}

ElevationMethod process_elevation_method() {
    static std::once_flag once;
    static ElevationMethod method = ElevationMethod::Pkexec;
    std::call_once(once, [] {
        method = is_process_elevated() ? ElevationMethod::Direct : ElevationMethod::Pkexec;
    });
    return method;
}

std::shared_ptr<ElevatedLauncher> pkexec_launcher() {
    return std::make_shared<PkexecLauncher>();
}

std::expected<void, ElevateError> HelperRunner::run(const std::vector<std::string>& args) const {
    auto helper = locate_helper();
    if (!helper) return std::unexpected(helper.error());
    const std::string hint = display_command(*helper, args);
    if (method == ElevationMethod::Direct) return run_direct(*helper, args, hint);
    return run_pkexec(*this, *helper, args, hint);
}

const HelperRunner& process_helper_runner() {
    static const HelperRunner runner{process_elevation_method(), pkexec_launcher(),
                                     std::chrono::minutes(3)};
    return runner;
}

std::expected<void, ElevateError> run_helper_elevated(const std::vector<std::string>& args) {
    return process_helper_runner().run(args);
}

}  // namespace vornek::app::elevate
