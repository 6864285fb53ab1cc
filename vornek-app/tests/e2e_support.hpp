#pragma once

// What the end-to-end tests of sites share: the mirror tree served at its upstream addresses,
// the minimal default theme that Debian's WordPress lacks, shell commands, the live processes
// that name a site, and an X server of our own for the window.

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "vornek/supervisor/platform.hpp"
#include "vornek/testing/http_server.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace e2e {

namespace fs = std::filesystem;

struct Ran {
    int status = -1;
    std::string out;
};

/// Runs a shell command and returns its exit status and its output with its error output.
inline Ran sh(const std::string& command) {
    Ran r;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return r;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
    const int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

/// Returns the mirror tree that the CTest set-up step built (VORNEK_TEST_MIRROR).
inline fs::path mirror_tree() {
    const char* dir = std::getenv("VORNEK_TEST_MIRROR");
    if (dir == nullptr || *dir == '\0') throw std::runtime_error("VORNEK_TEST_MIRROR is not set");
    return dir;
}

/// Serves every file of the tree at its upstream address; a folder's index.html also answers
/// for the folder itself, as listings and API paths ending in "/" are fetched.
inline void serve_tree(vornek::testing::MirrorServer& server, const fs::path& tree) {
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
        if (!entry.is_regular_file()) continue;
        const std::string rel = fs::relative(entry.path(), tree).generic_string();
        server.add_file("https://" + rel, entry.path());
        if (entry.path().filename() == "index.html") {
            server.add_file(
                "https://" + rel.substr(0, rel.size() - std::string("index.html").size()),
                entry.path());
        }
    }
}

/// Returns the command lines, as "pid: line", of the live processes that name text (every
/// server of a site names its folder); a process that ends while it is read is passed over.
inline std::vector<std::string> processes_mentioning(const std::string& text) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int fd = ::open((it->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string cmdline;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
            cmdline.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        for (auto& c : cmdline) c = c == '\0' ? ' ' : c;
        if (cmdline.find(text) != std::string::npos) found.push_back(name + ": " + cmdline);
    }
    return found;
}

/// Returns the name of WordPress's default theme in the WordPress folder app; throws when
/// default-constants.php names none.
inline std::string default_theme_name(const fs::path& app) {
    const std::string constants =
        vornek::testing::read_file(app / "wp-includes" / "default-constants.php");
    const std::string marker = "'WP_DEFAULT_THEME', '";
    const auto at = constants.find(marker);
    if (at == std::string::npos)
        throw std::runtime_error("no default theme in default-constants.php");
    const auto start = at + marker.size();
    return constants.substr(start, constants.find('\'', start) - start);
}

/// Writes a minimal theme named name into themes_dir that prints the site's title: Debian's
/// WordPress comes without themes, and a site without its default theme answers an empty page.
inline void write_default_theme(const fs::path& themes_dir, const std::string& name) {
    const fs::path theme = themes_dir / name;
    fs::create_directories(theme);
    vornek::testing::write_file(theme / "style.css", "/*\nTheme Name: Minimal\nVersion: 1.0\n*/\n");
    vornek::testing::write_file(theme / "index.php",
                                "<!DOCTYPE html><html><head><title><?php bloginfo('name'); "
                                "?></title></head><body></body></html>\n");
}

/// Writes the minimal theme under the default theme's name into the WordPress folder app.
inline void write_default_theme(const fs::path& app) {
    write_default_theme(app / "wp-content" / "themes", default_theme_name(app));
}

/// An X server of our own on the first free display, found by Xvfb itself.
class Xvfb {
  public:
    Xvfb() {
        using namespace std::chrono_literals;
        namespace platform = vornek::supervisor::platform;
        platform::SpawnOptions o;
        o.program = "Xvfb";
        o.args = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
        o.stderr_mode = platform::OutputMode::Null;
        auto child = platform::spawn(o);
        if (!child) throw std::runtime_error("Xvfb: " + child.error().message());
        child_ = std::move(*child);
        auto out = child_.take_stdout();
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (number.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{out.get(), POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[32];
            auto n = ::read(out.get(), buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<std::size_t>(n));
        }
        if (number.find('\n') == std::string::npos)
            throw std::runtime_error("Xvfb did not report its display");
        display_ = ":" + number.substr(0, number.find('\n'));
    }
    const std::string& display() const { return display_; }

  private:
    vornek::supervisor::platform::Child child_;
    std::string display_;
};

}  // namespace e2e
