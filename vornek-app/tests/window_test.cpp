// The real program under Xvfb with its own XDG folders, driven by probe scripts: the page calls
// commands and receives progress through the bridge, local storage survives a restart, a second
// start is refused while the first holds the lock, and a closed window removes the lock.

#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>

#include <thread>

#include "e2e_support.hpp"
#include "app_fixture.hpp"
#include "vornek/app/state/instance_lock.hpp"
#include "vornek/supervisor/platform.hpp"

using namespace vornek;
using namespace vornek::app;
namespace platform = vornek::supervisor::platform;
namespace vt = vornek::testing;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

using e2e::Xvfb;

struct Run {
    platform::Child child;
    std::filesystem::path out;
};

class Program {
  public:
    /// The program's folders in a fresh folder under base (the temporary folder by default).
    /// Its runtime folder is a private one under /tmp, as a session's is, unless the test names
    /// another with set_runtime_dir.
    explicit Program(const Xvfb& x, const std::filesystem::path& base = {})
        : dir_("vornek-window", base.empty() ? std::filesystem::temp_directory_path() : base),
          display_(x.display()) {
        for (auto sub : {"data", "config", "cache"})
            std::filesystem::create_directories(dir_ / sub);
        runtime_dir_ = runtime_.path();
    }
    /// Starts the program with this runtime folder; an empty path starts it with none.
    void set_runtime_dir(std::filesystem::path dir) { runtime_dir_ = std::move(dir); }
    core::Paths paths() const {
        return core::Paths{dir_ / "data" / "vornek", dir_ / "config" / "vornek",
                           dir_ / "cache" / "vornek"};
    }
    const vt::TempDir& dir() const { return dir_; }

    Run start(const std::string& name, const std::string& probe, const std::string& display = {}) {
        auto script = dir_ / (name + ".js");
        vt::write_file(script, probe);
        Run run;
        run.out = dir_ / (name + ".json");
        platform::SpawnOptions o;
        o.program = VORNEK_APP_PATH;
        o.env = {{"HOME", dir_.path().string()},
                 {"XDG_DATA_HOME", (dir_ / "data").string()},
                 {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                 {"XDG_CACHE_HOME", (dir_ / "cache").string()},
                 {"XDG_RUNTIME_DIR", runtime_dir_.string()},
                 {"DISPLAY", display.empty() ? display_ : display},
                 {"GDK_BACKEND", "x11"},
                 {"WAYLAND_DISPLAY", ""},
                 {"NO_AT_BRIDGE", "1"},
                 // Under the address sanitizer, GTK, fontconfig and the web engine keep
                 // allocations for the life of the process that the leak check would count
                 // against us; memory errors still end the run. The engine's own code is
                 // leak-checked by the other test programs.
                 {"ASAN_OPTIONS", "detect_leaks=0"},
                 {"VORNEK_UI_PROBE", script.string()},
                 {"VORNEK_UI_PROBE_OUT", run.out.string()}};
        o.stdout_mode = platform::OutputMode::Null;
        auto child = platform::spawn(o);
        if (!child) throw std::runtime_error(child.error().message());
        run.child = std::move(*child);
        return run;
    }

  private:
    vt::TempDir dir_;
    // mkdtemp makes it 0700, as a session's runtime folder is.
    vt::TempDir runtime_{"vornek-window-runtime", "/tmp"};
    std::filesystem::path runtime_dir_;
    std::string display_;
};

std::string drain(platform::UniqueFd fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    return text;
}

platform::ExitStatus wait_for(Run& run, std::chrono::seconds limit) {
    auto status = run.child.wait_until(std::chrono::steady_clock::now() + limit);
    if (!status) {
        run.child.signal_group(SIGKILL);
        ADD_FAILURE() << "the program did not end within " << limit.count() << " s";
        return platform::ExitStatus{std::nullopt, SIGKILL};
    }
    return *status;
}

TEST(AppWindow, ProbeRunsLockAndLocalStorageAcrossRestarts) {
    Xvfb x;
    Program program(x);
    {
        auto state = open_engine_at(program.paths());
        ASSERT_TRUE(state) << state.error().message;
        store::NewSite s{"shop",   "shop.test", "/x",  "8.3.14", "nginx", "mariadb",
                         "11.8.8", "wp_shop",   10010, 20010,    true};
        ASSERT_TRUE((*state)->store.insert_site(s));
    }
    // The first run reports that the page works, then waits until the test lets it close.
    auto first = program.start("first", R"JS(
(async () => {
  const invoke = window.vornek.invoke;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const events = [];
  await window.vornek.listen('vornek://progress', (e) => events.push(e));
  const sites = await invoke('list_sites');
  let unknown = null, badArgs = null, notFound = null;
  try { await invoke('List_sites'); } catch (e) { unknown = e; }
  try { await invoke('open_folder', { id: '7' }); } catch (e) { badArgs = e; }
  try { await invoke('open_folder', { id: 7 }); } catch (e) { notFound = e; }
  let bytes = null;
  try { await invoke('open_folder', new Uint8Array([1, 2])); } catch (e) { bytes = e; }
  for (let i = 0; i < 200 && events.length < 1; i++) await sleep(50);
  localStorage.setItem('vornek.probe', 'kept across runs');
  await invoke('create_blueprint', { name: 'probe-ready', phpVersion: '', wpVersion: '' });
  for (;;) {
    const now = await invoke('list_sites');
    if (now.some((s) => s.name === 'release')) break;
    await sleep(100);
  }
  window.vornekProbeDone({ sites, events, unknown, badArgs, notFound, bytes, hasVornek: typeof window.vornek.invoke });
})();
)JS");
    // The page is loaded and working once the probe has stored its blueprint.
    auto state = open_engine_at(program.paths());
    ASSERT_TRUE(state);
    bool ready = false;
    for (int i = 0; i < 600 && !ready; ++i) {
        auto list = (*state)->store.list_blueprints();
        ready = list && !list->empty();
        if (!ready) std::this_thread::sleep_for(100ms);
        if (first.child.try_wait()) break;
    }
    ASSERT_TRUE(ready) << "the page never reported back";
    const auto lock_path = instance_lock_path(program.paths().data_dir);
    EXPECT_TRUE(std::filesystem::exists(lock_path));

    // A picture of the window for a person to look at; no pixel is asserted. The page has
    // answered, but its first paint may still be on its way.
    std::this_thread::sleep_for(1500ms);
    const auto shot = std::filesystem::current_path() / "vornek-window.png";
    platform::SpawnOptions grab;
    grab.program = "import";
    grab.args = {"-display", x.display(), "-window", "root", shot.string()};
    auto import = platform::run(grab, 20s);
    EXPECT_TRUE(import && import->status.success())
        << (import ? import->stderr_bytes : import.error().message());

    // A second start while the first holds the lock is refused with exit code 1.
    auto second = program.start("second", "window.vornekProbeDone('should not run');");
    auto second_err = second.child.take_stderr();
    EXPECT_EQ(wait_for(second, 60s).code, 1);
    auto second_text = drain(std::move(second_err));
    EXPECT_NE(second_text.find(fmt::format("Vornek is already running (pid {}", first.child.pid())),
              std::string::npos)
        << second_text;
    EXPECT_FALSE(std::filesystem::exists(second.out));

    store::NewSite release{"release", "release.test", "/y",  "8.3.14", "nginx", "mariadb",
                           "11.8.8",  "wp_r",         10020, 20020,    false};
    ASSERT_TRUE((*state)->store.insert_site(release));
    EXPECT_EQ(wait_for(first, 60s).code, 0);
    EXPECT_FALSE(std::filesystem::exists(lock_path));
    auto result = Json::parse(vt::read_file(first.out));
    ASSERT_EQ(result["sites"].size(), 1u) << result;
    EXPECT_EQ(result["sites"][0]["name"], "shop");
    EXPECT_EQ(result["sites"][0]["url"], "https://shop.test");
    EXPECT_EQ(result["sites"][0]["wpVersion"], "\xE2\x80\x94");
    ASSERT_EQ(result["events"].size(), 1u) << result;
    EXPECT_EQ(result["events"][0]["event"], "vornek://progress");
    EXPECT_EQ(result["events"][0]["payload"].dump(),
              R"({"action":"Probe","done":false,"label":"started","percent":null})");
    EXPECT_EQ(result["unknown"], "Command List_sites not found");
    EXPECT_TRUE(result["badArgs"].is_string());
    EXPECT_NE(result["badArgs"].get<std::string>().find("`id`"), std::string::npos);
    EXPECT_EQ(result["notFound"], (Json{{"kind", "not_found"}, {"detail", "site 7"}}));
    EXPECT_EQ(result["hasVornek"], "function");
    EXPECT_EQ(
        result["bytes"],
        "invalid args `id` for command `open_folder`: command open_folder expected a value for key "
        "id but the IPC call used a bytes payload");

    // Both runs logged into the data folder's log: the start, and the refused second start.
    std::string log_text;
    for (const auto& f : std::filesystem::directory_iterator(program.paths().logs_dir()))
        log_text += vt::read_file(f.path());
    EXPECT_NE(log_text.find(fmt::format("INFO vornek_app: Vornek starting data={}",
                                        program.paths().data_dir.string())),
              std::string::npos)
        << log_text;
    EXPECT_NE(log_text.find(fmt::format("ERROR vornek_app: Vornek is already running (pid {}",
                                        first.child.pid())),
              std::string::npos)
        << log_text;

    // A third run finds what the first stored in the page's local storage. The page may not
    // leave its origin, open windows or run inline script.
    auto third = program.start("third", R"JS(
(async () => {
  const stored = localStorage.getItem('vornek.probe');
  const opened = window.open('https://example.invalid/');
  const inline = document.createElement('script');
  inline.textContent = 'window.inlineRan = true;';
  document.body.append(inline);
  location.href = 'about:blank';
  await new Promise((r) => setTimeout(r, 500));
  window.vornekProbeDone({ stored, opened: opened === null, inline: window.inlineRan === true, at: location.href });
})();
)JS");
    EXPECT_EQ(wait_for(third, 60s).code, 0);
    auto third_result = Json::parse(vt::read_file(third.out));
    EXPECT_EQ(third_result["stored"], "kept across runs");
    EXPECT_EQ(third_result["opened"], true);
    EXPECT_EQ(third_result["inline"], false);
    EXPECT_EQ(third_result["at"], "vornek-ui://app/index.html");
    EXPECT_FALSE(std::filesystem::exists(lock_path));
}

TEST(AppWindow, SigtermClosesThroughTheCloseSequence) {
    Xvfb x;
    Program program(x);
    auto run = program.start(
        "held",
        "window.vornek.invoke('create_blueprint', {name:'up', phpVersion:'', wpVersion:''});");
    // The program is making its data folder, settings and local CA at this moment; the test's
    // own engine waits until they stand, as only one engine ever creates them at a time.
    auto state = open_engine_at(program.paths());
    for (int i = 0; i < 100 && !state && !run.child.try_wait(); ++i) {
        std::this_thread::sleep_for(100ms);
        state = open_engine_at(program.paths());
    }
    ASSERT_TRUE(state) << state.error().message;
    bool up = false;
    for (int i = 0; i < 600 && !up && !run.child.try_wait(); ++i) {
        auto list = (*state)->store.list_blueprints();
        up = list && !list->empty();
        if (!up) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(up);
    ::kill(run.child.pid(), SIGTERM);
    EXPECT_EQ(wait_for(run, 60s).code, 0);
    EXPECT_FALSE(std::filesystem::exists(instance_lock_path(program.paths().data_dir)));
}

TEST(AppWindow, ExitCodesWhenTheEngineOrTheDisplayFails) {
    struct Case {
        std::string what;
        std::string config;   // written to config.toml first
        std::string display;  // the DISPLAY given to the program
        int code;
        std::string stderr_starts;
    };
    Xvfb x;
    const std::vector<Case> cases = {
        {"settings that do not parse", "default_php = \n", x.display(), 101,
         "failed to initialize Vornek: config parse error: "},
        {"no display to open", "", ":9999", 101, "error while running Vornek"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        Program program(x);
        if (!tc.config.empty()) vt::write_file(program.paths().config_file(), tc.config);
        auto run = program.start("fails", "window.vornekProbeDone(1);", tc.display);
        auto err = run.child.take_stderr();
        EXPECT_EQ(wait_for(run, 60s).code, tc.code);
        auto text = drain(std::move(err));
        EXPECT_NE(text.find(tc.stderr_starts), std::string::npos) << text;
        // Neither failure leaves a lock behind.
        EXPECT_FALSE(std::filesystem::exists(instance_lock_path(program.paths().data_dir)));
    }
}

TEST(AppWindow, StartsWithItsFoldersBelowVarTmpAndRefusesARuntimeFolderThere) {
    // The web view's sandbox cannot bind a runtime folder below /var/tmp; the data, settings and
    // cache folders may lie there.
    ASSERT_TRUE(std::filesystem::is_directory("/var/tmp"));
    struct Case {
        std::string what;
        bool runtime_set;    // else the program starts without XDG_RUNTIME_DIR
        bool runtime_below;  // the runtime folder lies below /var/tmp too
        int code;
        std::string stderr_has;
    };
    const std::vector<Case> cases = {
        {"a session runtime folder elsewhere", true, false, 0, ""},
        {"no runtime folder, so GLib would take the cache folder", false, false, 0, ""},
        {"a runtime folder below /var/tmp", true, true, 101,
         "error while running Vornek: the runtime folder "},
    };
    Xvfb x;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        Program program(x, "/var/tmp");
        vt::TempDir below("vornek-window-runtime", "/var/tmp");
        if (!tc.runtime_set) program.set_runtime_dir({});
        if (tc.runtime_below) program.set_runtime_dir(below.path());
        auto run = program.start("below", "window.vornekProbeDone({ loaded: location.href });");
        auto err = run.child.take_stderr();
        EXPECT_EQ(wait_for(run, 60s).code, tc.code);
        const auto text = drain(std::move(err));
        if (tc.code == 0) {
            ASSERT_TRUE(std::filesystem::exists(run.out)) << text;
            EXPECT_EQ(Json::parse(vt::read_file(run.out))["loaded"], "vornek-ui://app/index.html");
        } else {
            EXPECT_NE(text.find(tc.stderr_has), std::string::npos) << text;
            EXPECT_NE(text.find("below /var/tmp"), std::string::npos) << text;
            EXPECT_FALSE(std::filesystem::exists(run.out));
        }
        EXPECT_FALSE(std::filesystem::exists(instance_lock_path(program.paths().data_dir)));
    }
}

}  // namespace
