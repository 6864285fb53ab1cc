#pragma once

// Handing things to the desktop: URLs and folders to the default handler, a terminal in a
// site's folder. A folder or URL is only ever one argument or a working directory, never part
// of a command string.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vornek/app/commands/cmd_error.hpp"

namespace vornek::app {
struct AppState;
}

namespace vornek::app::ops {

/// The desktop's default handler for folders and URLs; the seam tests replace.
class SystemOpener {
  public:
    virtual ~SystemOpener() = default;
    /// Hands a URL to the default handler; fails with the handler's error text.
    virtual std::expected<void, std::string> open_uri(const std::string& uri) = 0;
    /// Hands a folder to the default file manager; fails with the handler's error text.
    virtual std::expected<void, std::string> open_path(const std::filesystem::path& folder) = 0;
};

/// Opens through xdg-open with the target as its one argument, without waiting for it.
class XdgOpener : public SystemOpener {
  public:
    std::expected<void, std::string> open_uri(const std::string& uri) override;
    std::expected<void, std::string> open_path(const std::filesystem::path& folder) override;
};

/// Starts xdg-open with the target as its only argument, watches it for up to watch and lets it
/// run on its own afterwards; fails with the start error's text, or with a sentence naming the
/// target and the reason when xdg-open ends with a failure code within the watch.
std::expected<void, std::string> xdg_open(
    const std::string& target, std::chrono::milliseconds watch = std::chrono::milliseconds(1000));

/// True when text is an absolute http or https URL with a host and no blank or control
/// character.
bool is_openable_url(std::string_view text);

/// Hands an http or https URL to the opener; validation for any other text, internal with the
/// handler's text when it fails. The URL is never logged (a login link carries a token).
std::expected<void, CmdError> open_url(SystemOpener& opener, std::string_view url);

/// Shows a site's WordPress folder in the file manager; not_found "site {id}" for an unknown
/// id, internal for a store or handler failure.
std::expected<void, CmdError> open_folder(const AppState& state, SystemOpener& opener,
                                          std::int64_t id);

/// Opens a terminal whose working directory is a site's WordPress folder; errors as for
/// open_folder, and open_terminal's.
std::expected<void, CmdError> open_shell(const AppState& state, std::int64_t id);

/// The terminal programs tried, in order: $TERMINAL when set, then x-terminal-emulator,
/// gnome-terminal, konsole, xfce4-terminal and xterm.
std::vector<std::string> terminal_candidates();

/// Starts the first candidate that stays up for the watch time or exits 0 within it, with the
/// folder as its working directory and no arguments; internal "no terminal emulator could be
/// started (tried {names})" when none does. A started terminal is left running and reaped.
std::expected<void, CmdError> open_terminal(
    const std::filesystem::path& folder, const std::vector<std::string>& candidates,
    std::chrono::milliseconds watch = std::chrono::milliseconds(600));

}  // namespace vornek::app::ops
