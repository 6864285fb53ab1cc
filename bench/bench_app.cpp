// The desktop program's memory: the resident size of vornek-app itself and, separately, of the
// web engine's processes it starts, under Xvfb once the page has loaded a store of 20 sites.

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "registry.hpp"
#include "vornek/store/store.hpp"
#include "vornek/supervisor/platform.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace platform = vornek::supervisor::platform;
using Clock = std::chrono::steady_clock;

// A field of /proc/<pid>/status or smaps_rollup in KiB, 0 when unreadable.
std::uint64_t proc_kib(std::uint32_t pid, const char* file, std::string_view key) {
    // A process that has ended since its pid was listed leaves this stream unopened, so the loop
    // never runs and 0 comes back. A vanished process thus adds nothing to a sum instead of
    // failing the sample.
    std::ifstream in(fmt::format("/proc/{}/{}", pid, file));
    std::string line;
    while (std::getline(in, line)) {
        // Keys are passed with their colon because this is a plain prefix test: "Pss:" must not
        // match a line such as "Pss_Anon:".
        if (!line.starts_with(key)) continue;
        // For "VmRSS:   61440 kB" the key is cut off, the extraction skips the blanks and stops
        // before the unit, giving 61440.
        std::istringstream fields(line.substr(key.size()));
        std::uint64_t kib = 0;
        fields >> kib;
        return kib;
    }
    return 0;
}

// Linux cuts this name to 15 characters, which callers comparing it have to allow for. It is empty
// when the process is gone.
std::string comm_of(std::uint32_t pid) {
    std::ifstream in(fmt::format("/proc/{}/comm", pid));
    std::string name;
    std::getline(in, name);
    return name;
}

std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may itself hold spaces or a closing parenthesis, so the last one in
    // the text marks its end. From "812 (a) b) S 640 ..." the rest is "S 640 ...", which gives the
    // parent 640.
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 2));
    char state;
    std::uint32_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

// Every process below root, found through the parent links in /proc.
std::vector<std::uint32_t> descendants(std::uint32_t root) {
    // The links are collected first and walked afterwards. Processes can start and end during the
    // scan, so a link may be absent; the walk below then simply stops.
    std::map<std::uint32_t, std::uint32_t> parent;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto pid = static_cast<std::uint32_t>(std::stoul(name));
        if (auto p = parent_of(pid)) parent[pid] = *p;
    }
    std::vector<std::uint32_t> out;
    for (const auto& [pid, _] : parent) {
        // Climbs from each pid towards the top until a parent equals root. With root 100 and links
        // 300 to 200 to 100, both 200 and 300 are kept. Root is not in its own result, and a chain
        // that leaves the map without meeting root is dropped.
        for (auto p = parent.find(pid); p != parent.end(); p = parent.find(p->second)) {
            if (p->second == root) {
                out.push_back(pid);
                break;
            }
        }
    }
    return out;
}

// All sizes are in KiB. RSS counts a shared page in full for every process that maps it, while PSS
// divides it among them, so of the summed figures only PSS avoids counting shared memory twice.
// The zero defaults also serve as the starting point for the comparison in app_memory.
struct Sample {
    std::uint64_t app_rss = 0, app_pss = 0, app_private = 0;
    std::uint64_t web_rss = 0, web_pss = 0;      // WebKitWebProcess
    std::uint64_t other_rss = 0, other_pss = 0;  // the network process and the sandbox wrappers
    int web_processes = 0;
};

Sample sample(std::uint32_t app) {
    Sample s;
    s.app_rss = proc_kib(app, "status", "VmRSS:");
    s.app_pss = proc_kib(app, "smaps_rollup", "Pss:");
    s.app_private = proc_kib(app, "smaps_rollup", "Private_Clean:") +
                    proc_kib(app, "smaps_rollup", "Private_Dirty:");
    for (auto pid : descendants(app)) {
        auto rss = proc_kib(pid, "status", "VmRSS:"), pss = proc_kib(pid, "smaps_rollup", "Pss:");
        // The full name has 16 characters and the kernel keeps 15, so the final "s" is left out
        // here. With it, the test would never match and every web process would be counted under
        // other.
        if (comm_of(pid).starts_with("WebKitWebProces")) {
            s.web_rss += rss;
            s.web_pss += pss;
            ++s.web_processes;
        } else {
            s.other_rss += rss;
            s.other_pss += pss;
        }
    }
    return s;
}

std::filesystem::path default_program() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Two steps up from the benchmark's own binary, then down again: build/bench/vornek-bench
    // leads to build/vornek-app/vornek-app. If the link cannot be read, the result is a relative
    // path, which the caller checks for existence.
    return self.parent_path().parent_path() / "vornek-app" / "vornek-app";
}

int app_memory(const std::vector<std::string>& args) {
    const std::filesystem::path program =
        args.empty() ? default_program() : std::filesystem::path(args[0]);
    if (!std::filesystem::exists(program)) {
        fmt::print(stderr, "usage: vornek-bench app-memory [path to vornek-app] ({} not found)\n",
                   program.string());
        return 2;
    }
    // Declared before the store and both process handles, so it is destroyed after them.
    vornek::testing::TempDir dir("vornek-bench-app");
    for (auto sub : {"data", "config", "cache", "runtime"})
        std::filesystem::create_directories(dir / sub);
    ::chmod((dir / "runtime").c_str(), 0700);
    {
        // The inner block ends the store object's life before the app is started on the same
        // database. The path lies below the folder later passed as XDG_DATA_HOME.
        auto store = vornek::store::open_store(dir / "data" / "vornek" / "vornek.sqlite3");
        if (!store) {
            fmt::print(stderr, "store: {}\n", store.error().message());
            return 1;
        }
        for (int i = 0; i < 20; ++i) {
            vornek::store::NewSite s;
            s.name = fmt::format("site{:02}", i);
            s.domain = s.name + ".test";
            s.path = (dir / "data" / "vornek" / "sites" / s.name).string();
            s.php_version = "8.3.14";
            s.web_server = "nginx";
            s.db_engine = "mariadb";
            s.db_version = "11.8.8";
            s.db_name = "wp_" + s.name;
            // Ports are spaced by ten: site19 gets 10190 and 20190, so the two ranges never meet.
            s.http_port = static_cast<std::uint16_t>(10000 + 10 * i);
            s.https_port = static_cast<std::uint16_t>(20000 + 10 * i);
            if (auto added = store->insert_site(s); !added) {
                fmt::print(stderr, "store: {}\n", added.error().message());
                return 1;
            }
        }
    }

    platform::SpawnOptions x;
    x.program = "Xvfb";
    // With -displayfd, Xvfb picks a free display itself and writes its number and a newline to
    // descriptor 1, so the run cannot collide with a display already in use.
    x.args = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
    x.stderr_mode = platform::OutputMode::Null;
    auto xvfb = platform::spawn(x);
    if (!xvfb) {
        fmt::print(stderr, "Xvfb: {}\n", xvfb.error().message());
        return 1;
    }
    auto xout = xvfb->take_stdout();
    std::string display;
    for (auto until = Clock::now() + 20s;
         display.find('\n') == std::string::npos && Clock::now() < until;) {
        pollfd p{xout.get(), POLLIN, 0};
        // Waiting in slices of 200 ms lets the loop look at its 20 second deadline even when Xvfb
        // stays silent.
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[32];
        auto n = ::read(xout.get(), buf, sizeof buf);
        if (n <= 0) break;
        // The number may arrive in pieces, so bytes are gathered until the newline shows that it
        // is complete.
        display.append(buf, static_cast<std::size_t>(n));
    }
    if (display.find('\n') == std::string::npos) {
        fmt::print(stderr, "Xvfb did not report its display\n");
        return 1;
    }
    display = ":" + display.substr(0, display.find('\n'));

    platform::SpawnOptions o;
    o.program = program;
    // These folders lead the app to the seeded store and keep it off the user's own data.
    // GDK_BACKEND keeps GTK on the Xvfb display even when the benchmark is started from a Wayland
    // session.
    o.env = {{"HOME", dir.path().string()},
             {"XDG_DATA_HOME", (dir / "data").string()},
             {"XDG_CONFIG_HOME", (dir / "config").string()},
             {"XDG_CACHE_HOME", (dir / "cache").string()},
             {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
             {"DISPLAY", display},
             {"GDK_BACKEND", "x11"},
             {"NO_AT_BRIDGE", "1"}};
    o.stdout_mode = platform::OutputMode::Null;
    o.stderr_mode = platform::OutputMode::Null;
    auto app = platform::spawn(o);
    if (!app) {
        fmt::print(stderr, "vornek-app: {}\n", app.error().message());
        return 1;
    }
    const auto pid = static_cast<std::uint32_t>(app->pid());
    // The page has loaded when a web process exists and the sizes have settled: no process
    // changed by more than 1 MiB over two seconds.
    Sample last, now;
    auto settled_since = Clock::now();
    // Reaching the 60 second limit is not an error: the figures printed are then those of the last
    // sample, settled or not.
    for (auto until = Clock::now() + 60s; Clock::now() < until;
         std::this_thread::sleep_for(250ms)) {
        if (app->try_wait()) {
            fmt::print(stderr, "vornek-app ended early\n");
            return 1;
        }
        now = sample(pid);
        const auto moved = [](std::uint64_t a, std::uint64_t b) {
            // The values are unsigned, so the smaller is taken from the larger to avoid wrapping
            // round. A difference of exactly 1024 KiB still counts as settled.
            return (a > b ? a - b : b - a) > 1024;
        };
        // Each sample is compared with the one just before it, and the web figure is the sum over
        // all web processes. In the first round the previous sample is all zeros, so an app above
        // 1 MiB counts as moved.
        if (now.web_processes == 0 || moved(now.app_rss, last.app_rss) ||
            moved(now.web_rss, last.web_rss)) {
            settled_since = Clock::now();
        }
        last = now;
        if (now.web_processes > 0 && Clock::now() - settled_since >= 2s) break;
    }
    const auto mib = [](std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; };
    fmt::print(
        "vornek-app (own process): RSS {:.1f} MiB, PSS {:.1f} MiB, private {:.1f} MiB (goal 60 "
        "MB)\n",
        mib(now.app_rss), mib(now.app_pss), mib(now.app_private));
    fmt::print("web processes ({}): RSS {:.1f} MiB, PSS {:.1f} MiB\n", now.web_processes,
               mib(now.web_rss), mib(now.web_pss));
    fmt::print("network process and sandbox wrappers: RSS {:.1f} MiB, PSS {:.1f} MiB\n",
               mib(now.other_rss), mib(now.other_pss));
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    // The figures are already printed, so a late or unsuccessful end changes only the exit code.
    auto ended = app->wait_until(Clock::now() + 30s);
    if (!ended || !ended->success()) {
        fmt::print(stderr, "vornek-app did not close cleanly\n");
        return 1;
    }
    return 0;
}

bench::Registration reg{"app-memory", "[path to vornek-app]", app_memory};

}  // namespace
