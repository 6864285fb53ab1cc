// The real program under Xvfb creates a site the way a user does: the probe script opens the
// page's create dialog with the page's own button, types into its fields and submits it, then
// watches the page's list until the new site shows as running. Everything the site needs comes
// from the mirror tree the CTest set-up step built from Debian's packages, served on loopback,
// so the site's front page is the one an offline user sees: WordPress's default theme.
//
// The program's front proxy listens on 80 and 443, which no test may take on this machine, so
// the test moves itself into a network namespace of its own first (as root): there loopback and
// every port are private, and the mirror server, the X server, the program and its servers all
// share it. The hosts entry goes to a fixture file through the real helper.

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "e2e_support.hpp"
#include "app_fixture.hpp"
#include "window_run_support.hpp"
#include "vornek/app/state/instance_lock.hpp"
#include "vornek/supervisor/platform.hpp"
#include "vornek/testing/http_server.hpp"
#include "vornek/testing/unprivileged.hpp"

using namespace vornek;
using namespace vornek::app;
namespace fs = std::filesystem;
namespace platform = vornek::supervisor::platform;
namespace vt = vornek::testing;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

using e2e::processes_mentioning;
using e2e::serve_tree;
using e2e::Xvfb;

// The probe: the user's clicks and typing in the create dialog, then the list watched until
// the site is running. It reports what the page showed, stores a blueprint named "seen" as its
// sign to the test, and closes the window once the test has stored one named "release".
constexpr const char* kProbe = R"JS(
(async () => {
  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const invoke = window.vornek.invoke;
  const errors = [];
  window.addEventListener('error', (e) => errors.push(String(e.message)));
  const toasts = [];
  new MutationObserver(() => {
    const t = $('toastText').textContent;
    if (t && toasts[toasts.length - 1] !== t) toasts.push(t);
  }).observe($('toastText'), { childList: true, characterData: true, subtree: true });
  const type = (id, value) => {
    const field = $(id);
    field.focus();
    field.value = value;
    field.dispatchEvent(new Event('input', { bubbles: true }));
    field.dispatchEvent(new Event('change', { bubbles: true }));
  };
  const seen = { errors, toasts };
  try {
    for (let i = 0; i < 100 && $('emptyState').hidden; i++) await sleep(100);
    seen.emptyBefore = !$('emptyState').hidden;
    $('addBtn').click();
    for (let i = 0; i < 100 && !$('createModal').open; i++) await sleep(100);
    seen.dialogOpened = $('createModal').open;
    type('f-name', 'Window Made');
    type('f-php', '8.4.20');
    type('f-title', 'Made In The Window');
    type('f-admin', 'owner');
    type('f-pass', 'typed pass 1');
    type('f-email', 'owner@example.test');
    seen.preview = $('f-domain-preview').textContent;
    seen.wpChoice = $('f-wp').value;
    $('submitCreate').click();
    const label = () => $('submitCreate').textContent.trim();
    for (let i = 0; i < 100 && label() === 'Create site'; i++) await sleep(20);
    seen.busyLabel = label();
    const deadline = Date.now() + 600000;
    let row = null;
    while (Date.now() < deadline) {
      row = Array.from(document.querySelectorAll('#siteList .site-row')).find((r) =>
        r.querySelector('.site-domain').textContent === 'window-made.local');
      if (row && row.querySelector('.dot').classList.contains('running')) break;
      if (!row && label() === 'Create site') break;
      await sleep(250);
    }
    if (row) {
      seen.row = {
        name: row.querySelector('.site-name').textContent,
        domain: row.querySelector('.site-domain').textContent,
        dot: row.querySelector('.dot').className,
        selected: row.classList.contains('selected'),
      };
    }
    for (let i = 0; i < 50 && $('createModal').open; i++) await sleep(100);
    seen.dialogClosed = !$('createModal').open;
    seen.runningCount = $('runningCount').textContent;
    seen.detail = {
      name: $('dvName').textContent,
      pill: $('dvPill').textContent,
      domain: $('ov-domain').textContent,
      php: $('ov-php').textContent,
      wp: $('ov-wp').textContent,
    };
  } catch (e) {
    seen.fault = String(e && e.stack || e);
  }
  await invoke('create_blueprint', { name: 'seen', phpVersion: '', wpVersion: '' });
  for (;;) {
    const list = await invoke('list_blueprints');
    if (list.some((b) => b.name === 'release')) break;
    await sleep(200);
  }
  window.vornekProbeDone(seen);
})();
)JS";

TEST(AppWindowCreate, TheCreateDialogMakesARunningSiteFromTheMirror) {
    if (!vt::running_as_root())
        GTEST_SKIP() << "the front proxy needs 80 and 443 in a network namespace of its own, "
                        "which takes root (CI runs as root)";
    const char* tree = std::getenv("VORNEK_TEST_MIRROR");
    ASSERT_TRUE(tree != nullptr && *tree != '\0') << "VORNEK_TEST_MIRROR is not set";
    ASSERT_NO_THROW(window_run::enter_private_network());

    vt::MirrorServer mirror;
    serve_tree(mirror, tree);
    Xvfb x;
    window_run::ProgramHome home("vornek-window-create");
    const vt::TempDir& dir = home.dir;
    const fs::path& hosts = home.hosts;
    const core::Paths& paths = home.paths;
    const fs::path probe = dir / "create.js";
    vt::write_file(probe, kProbe);
    const fs::path out = dir / "create.json";
    auto child = platform::spawn(window_run::program_command(
        VORNEK_APP_PATH, VORNEK_TEST_HELPER, home, x.display(), mirror.mirror_url(), probe, out));
    ASSERT_TRUE(child) << child.error().message();

    // The probe stores "seen" once the list shows the site running (or the creation failed).
    auto state = window_run::open_engine_beside(paths);
    ASSERT_TRUE(state) << state.error().message;
    const bool seen = window_run::wait_for_blueprint((*state)->store, "seen", *child, 720s);
    ASSERT_TRUE(seen) << "the page never reported back";

    // While the window is still open: the site answers through the front proxy on port 80 with
    // the title typed into the dialog, and a picture of the window is kept for a person to look
    // at (no pixel is asserted).
    auto sites = (*state)->store.list_sites();
    ASSERT_TRUE(sites);
    const bool made = sites->size() == 1u && sites->front().status == store::SiteStatus::Running;
    EXPECT_TRUE(made) << "no running site in the store";
    const std::string name = made ? sites->front().name : "window-made";
    if (made) {
        // The mirror's WordPress carries Debian's default theme, so the front page is that
        // theme's own, with the site's title in its title tag and in its site-title block.
        const fs::path app_dir = paths.site_app_dir(name).value();
        const std::string theme = e2e::default_theme_name(app_dir);
        platform::SpawnOptions curl;
        curl.program = "curl";
        curl.args = {"-s", "-m", "30", "-H", "Host: window-made.local", "http://127.0.0.1/"};
        auto page = platform::run(curl, 60s);
        ASSERT_TRUE(page) << page.error().message();
        const std::string& html = page->stdout_bytes;
        EXPECT_NE(html.find("<title>Made In The Window</title>"), std::string::npos)
            << html.substr(0, 2000);
        EXPECT_NE(html.find("wp-block-site-title"), std::string::npos) << html.substr(0, 2000);
        EXPECT_NE(html.find(">Made In The Window</a>"), std::string::npos) << html.substr(0, 4000);
        EXPECT_NE(html.find("/wp-content/themes/" + theme + "/"), std::string::npos)
            << html.substr(0, 2000);
        EXPECT_NE(vt::read_file(hosts).find("127.0.0.1 window-made.local # site:"),
                  std::string::npos)
            << vt::read_file(hosts);
        std::this_thread::sleep_for(1500ms);
        platform::SpawnOptions grab;
        grab.program = "import";
        grab.args = {"-display", x.display(), "-window", "root",
                     (fs::current_path() / "vornek-window-create.png").string()};
        auto import = platform::run(grab, 20s);
        EXPECT_TRUE(import && import->status.success())
            << (import ? import->stderr_bytes : import.error().message());
    }

    ASSERT_TRUE((*state)->store.insert_blueprint("release", "", "", "[]", "{}"));
    auto status = child->wait_until(std::chrono::steady_clock::now() + 120s);
    if (!status) child->signal_group(SIGKILL);
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_EQ(status->code, 0);

    auto result = Json::parse(vt::read_file(out));
    SCOPED_TRACE(result.dump(2));
    EXPECT_EQ(result["errors"], Json::array());
    EXPECT_FALSE(result.contains("fault"));
    EXPECT_EQ(result["emptyBefore"], true);
    EXPECT_EQ(result["dialogOpened"], true);
    EXPECT_EQ(result["preview"], "window-made.local");
    EXPECT_EQ(result["busyLabel"], "Creating…");
    EXPECT_EQ(result["dialogClosed"], true);
    EXPECT_EQ(result["row"], (Json{{"name", "window-made"},
                                   {"domain", "window-made.local"},
                                   {"dot", "dot running"},
                                   {"selected", true}}));
    EXPECT_EQ(result["runningCount"], "1 running · 1 total");
    EXPECT_EQ(result["detail"]["name"], "window-made");
    EXPECT_EQ(result["detail"]["pill"], "Running");
    EXPECT_EQ(result["detail"]["domain"], "window-made.local");
    EXPECT_EQ(result["detail"]["php"], "PHP 8.4.20");
    EXPECT_NE(result["toasts"].dump().find("Site created: window-made"), std::string::npos);

    if (HasFailure()) {
        std::error_code ec;
        for (const auto& f : fs::directory_iterator(paths.logs_dir(), ec))
            ADD_FAILURE() << f.path().string() << ":\n" << vt::read_file(f.path());
    }

    // The close sequence stopped the site's servers and the front proxy with the window.
    EXPECT_EQ(processes_mentioning(paths.site_dir(name).value().string()),
              std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(instance_lock_path(paths.data_dir)));
}

}  // namespace
