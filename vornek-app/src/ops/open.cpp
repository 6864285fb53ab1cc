#include "vornek/app/ops/open.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

#include "vornek/app/state/app_state.hpp"
#include "vornek/supervisor/platform.hpp"

namespace vornek::app::ops {

namespace platform = supervisor::platform;

namespace {

// A program handed to the desktop runs on its own: its own session, nothing of ours on its
// standard streams, and it outlives us.
platform::SpawnOptions detached(std::string program, std::vector<std::string> args) {
    platform::SpawnOptions o;
    o.program = std::move(program);
    o.args = std::move(args);
    o.stdin_mode = platform::StdinMode::Null;
    o.stdout_mode = platform::OutputMode::Null;
    o.stderr_mode = platform::OutputMode::Null;
    o.new_session = true;
    o.die_with_parent = false;
    return o;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The site's WordPress folder, or the command's error.
std::expected<std::filesystem::path, CmdError> site_folder(const AppState& state, std::int64_t id) {
    auto site = state.store.get_site(id);
    if (!site) return std::unexpected(CmdError::from_store_error(site.error()));
    if (!*site) return std::unexpected(CmdError::not_found(fmt::format("site {}", id)));
    auto dir = state.paths.site_app_dir((*site)->name);
    if (!dir) return std::unexpected(CmdError::internal(dir.error().message()));
    return *dir;
}

}  // namespace

std::expected<void, std::string> xdg_open(const std::string& target,
                                          std::chrono::milliseconds watch) {
    auto child = platform::spawn(detached("xdg-open", {target}));
    if (!child) return std::unexpected(child.error().message());
    // xdg-open hands the target on and exits at once; when nothing on this desktop can open it,
    // it exits with a failure code just as quickly. Without this short watch that failure would
    // reach no one and the user would see nothing happen.
    auto ended = child->wait_until(std::chrono::steady_clock::now() + watch);
    if (!ended) {
        child->detach();
        return {};
    }
    // Reaped here, so that letting the child go never signals its group, where the program
    // xdg-open started may still run.
    (void)child->wait();
    if (ended->success()) return {};
    std::string reason;
    switch (ended->as_code()) {
        case 2:
            reason = "it does not exist";
            break;
        case 3:
            reason = "no program that opens it is installed";
            break;
        case 4:
            reason = "the program meant to open it failed";
            break;
        default:
            reason = fmt::format("xdg-open ended with code {}", ended->as_code());
    }
    return std::unexpected(fmt::format("{} could not be opened: {}", target, reason));
}

std::expected<void, std::string> XdgOpener::open_uri(const std::string& uri) {
    return xdg_open(uri);
}

std::expected<void, std::string> XdgOpener::open_path(const std::filesystem::path& folder) {
    return xdg_open(folder.string());
}

bool is_openable_url(std::string_view text) {
    auto colon = text.find("://");
    if (colon == std::string_view::npos) return false;
    auto scheme = text.substr(0, colon);
    if (!ascii_iequal(scheme, "http") && !ascii_iequal(scheme, "https")) return false;
    auto rest = text.substr(colon + 3);
    auto host_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, host_end);
    // The host is what follows any user part; it must not be empty.
    auto at = authority.rfind('@');
    auto host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (host.empty() || host.front() == ':') return false;
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

std::expected<void, CmdError> open_url(SystemOpener& opener, std::string_view url) {
    if (!is_openable_url(url)) {
        return std::unexpected(
            CmdError::validation("only absolute http and https addresses can be opened"));
    }
    if (auto opened = opener.open_uri(std::string(url)); !opened)
        return std::unexpected(CmdError::internal(opened.error()));
    return {};
}

std::expected<void, CmdError> open_folder(const AppState& state, SystemOpener& opener,
                                          std::int64_t id) {
    auto folder = site_folder(state, id);
    if (!folder) return std::unexpected(folder.error());
    if (auto opened = opener.open_path(*folder); !opened)
        return std::unexpected(CmdError::internal(opened.error()));
    return {};
}

std::expected<void, CmdError> open_shell(const AppState& state, std::int64_t id) {
    auto folder = site_folder(state, id);
    if (!folder) return std::unexpected(folder.error());
    return open_terminal(*folder, terminal_candidates());
}

std::vector<std::string> terminal_candidates() {
    std::vector<std::string> names;
    if (const char* own = std::getenv("TERMINAL"); own && *own) names.emplace_back(own);
    for (const char* name :
         {"x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal", "xterm"}) {
        names.emplace_back(name);
    }
    return names;
}

std::expected<void, CmdError> open_terminal(const std::filesystem::path& folder,
                                            const std::vector<std::string>& candidates,
                                            std::chrono::milliseconds watch) {
    std::vector<std::string> tried;
    for (const auto& name : candidates) {
        // The folder is only the working directory: no terminal ever parses it as a command.
        auto options = detached(name, {});
        options.working_dir = folder;
        auto child = platform::spawn(options);
        if (!child) {
            tried.push_back(name);
            continue;
        }
        // A terminal that cannot open its window usually exits at once instead of failing to
        // start, so it is watched for a moment; a launcher that hands the window to a running
        // terminal exits 0.
        const auto deadline = std::chrono::steady_clock::now() + watch;
        std::optional<platform::ExitStatus> ended;
        while (!(ended = child->try_wait()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        if (!ended || ended->success()) {
            child->detach();
            return {};
        }
        (void)child->wait();
        tried.push_back(name);
    }
    return std::unexpected(CmdError::internal(
        fmt::format("no terminal emulator could be started (tried {})", fmt::join(tried, ", "))));
}

}  // namespace vornek::app::ops
