// Terminals are tried in order and judged by a short watch; the site's folder reaches them only
// as their working directory, so no character in its name is ever run.

#include <fmt/format.h>
#include <sys/stat.h>

#include "app_fixture.hpp"
#include "vornek/testing/scoped_env.hpp"

using namespace vornek;
using namespace vornek::app;
namespace vt = vornek::testing;

namespace {

// A fake terminal on the temporary PATH: records its working directory and argument count,
// then behaves as asked.
void fake_terminal(const std::filesystem::path& bin, const std::string& name,
                   const std::string& behaviour) {
    auto path = bin / name;
    // The record is written before the behaviour runs, so a fake that exits at once or replaces
    // its shell with exec still leaves one. The first redirection truncates and the second
    // appends, so a record holds exactly two lines from the latest run, such as "/tmp/x" and "0".
    vt::write_file(
        path, fmt::format(
                  "#!/bin/sh\npwd -P > \"$VT_OUT/{0}.pwd\"\necho $# >> \"$VT_OUT/{0}.pwd\"\n{1}\n",
                  name, behaviour));
    ::chmod(path.c_str(), 0755);
}

TEST(AppTerminal, CandidatesOnATemporaryPath) {
    vt::TempDir dir;
    const auto bin = dir / "bin", out = dir / "out";
    std::filesystem::create_directories(out);
    fake_terminal(bin, "stays", "exec sleep 2");
    fake_terminal(bin, "quits", "exit 0");
    fake_terminal(bin, "fails", "exit 3");
    vt::ScopedEnv env;
    // The fakes' folder comes first so that they win over installed programs of the same name; the
    // system folders stay because the scripts themselves need sleep. The scripts read VT_OUT from
    // the environment they inherit.
    env.set("PATH", bin.string() + ":/usr/bin:/bin").set("VT_OUT", out.string());
    // Blanks, quotes, separators and a command substitution: none of it may run.
    const auto folder = dir / "my site's \"app\" & more; $(touch pwned) `touch pwned2`";
    std::filesystem::create_directories(folder);

    struct Case {
        std::string what;
        std::vector<std::string> candidates;
        std::vector<std::string> started;  // fakes that ran, in order
        std::string error;                 // empty: success
    };
    // No fake is called "missing", so that candidate cannot even be started, while "fails" runs
    // and exits with 3. Both must lead on to the next candidate, but only "fails" leaves a record.
    const std::vector<Case> cases = {
        {"one that stays up", {"stays"}, {"stays"}, ""},
        {"missing, then failing, then staying",
         {"missing", "fails", "stays"},
         {"fails", "stays"},
         ""},
        {"a launcher exiting 0 ends the search", {"quits", "stays"}, {"quits"}, ""},
        {"none works",
         {"missing", "fails"},
         {"fails"},
         "no terminal emulator could be started (tried missing, fails)"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // Records left from an earlier case would count as runs: "stays" writes one in the first
        // case and must have none in the third.
        for (const auto& f : std::filesystem::directory_iterator(out))
            std::filesystem::remove(f.path());
        auto result = ops::open_terminal(folder, tc.candidates);
        if (tc.error.empty()) {
            EXPECT_TRUE(result) << result.error().text();
        } else {
            ASSERT_FALSE(result);
            // The message lists every candidate in the order tried, including the one that was not
            // found.
            EXPECT_EQ(result.error(), CmdError::internal(tc.error));
        }
        // All three fakes are checked in each case, so one that ran without being expected fails
        // the test too.
        for (const auto& name : {"stays", "quits", "fails"}) {
            bool expected =
                std::find(tc.started.begin(), tc.started.end(), name) != tc.started.end();
            auto record = out / fmt::format("{}.pwd", name);
            // A terminal that stays up may not have written yet when the watch ends early.
            for (int i = 0; i < 50 && expected && !std::filesystem::exists(record); ++i) {
                // Fifty pauses of 20 ms give an expected record about a second to appear; fakes
                // that should not have run are checked without waiting.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ASSERT_EQ(std::filesystem::exists(record), expected) << name;
            if (expected) {
                EXPECT_EQ(vt::read_file(record), folder.string() + "\n0\n") << name;
            }
        }
    }
    // The touch commands name relative paths, so a file would land wherever the command ran: in
    // the folder itself or in its parent.
    EXPECT_FALSE(std::filesystem::exists(folder / "pwned"));
    EXPECT_FALSE(std::filesystem::exists(folder / "pwned2"));
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));

    env.set("TERMINAL", "stays");
    auto names = ops::terminal_candidates();
    // The value of TERMINAL goes ahead of the fixed names, and the order matters because the first
    // candidate that works ends the search.
    EXPECT_EQ(names, (std::vector<std::string>{"stays", "x-terminal-emulator", "gnome-terminal",
                                               "konsole", "xfce4-terminal", "xterm"}));
}

TEST(AppTerminal, FolderAndShellCommandsUseTheSitesWordPressFolder) {
    test::Engine engine;
    vt::TempDir dir;
    const auto bin = dir / "bin", out = dir / "out";
    std::filesystem::create_directories(out);
    fake_terminal(bin, "term", "exec sleep 1");
    vt::ScopedEnv env;
    env.set("PATH", bin.string() + ":/usr/bin:/bin")
        .set("VT_OUT", out.string())
        .set("TERMINAL", "term");
    auto site = engine.add_site("shop");
    auto app = *engine.state->paths.site_app_dir("shop");
    // The folder has to exist before the commands run, and canonical() below throws for a path
    // that does not.
    std::filesystem::create_directories(app);

    // Doubled braces are fmt's escape for literal ones, so an id of 7 gives {"id":7}.
    auto folder = engine.call("open_folder", fmt::format(R"({{"id":{}}})", site.id));
    EXPECT_TRUE(folder.ok) << folder.json;
    EXPECT_EQ(engine.opener->opened, std::vector<std::string>{app.string()});
    // From here on the opener refuses, so the successful call had to come first; its text must
    // reach the page as the detail of an internal error.
    engine.opener->fail_with = "no file manager";
    EXPECT_EQ(engine.call("open_folder", fmt::format(R"({{"id":{}}})", site.id)).json,
              R"({"kind":"internal","detail":"no file manager"})");

    auto shell = engine.call("open_shell", fmt::format(R"({{"id":{}}})", site.id));
    EXPECT_TRUE(shell.ok) << shell.json;
    // The fake prints its folder with pwd -P, which resolves symbolic links, so the expected path
    // is resolved as well.
    EXPECT_EQ(vt::read_file(out / "term.pwd"), std::filesystem::canonical(app).string() + "\n0\n");
}

TEST(AppOpen, AnXdgOpenThatFailsAtOnceIsReported) {
    vt::TempDir dir;
    const auto bin = dir / "bin", out = dir / "out";
    std::filesystem::create_directories(out);
    vt::ScopedEnv env;
    env.set("PATH", bin.string() + ":/usr/bin:/bin").set("VT_OUT", out.string());
    struct Case {
        std::string behaviour;
        std::string error;  // empty: success
    };
    // Codes 3 and 4 have wordings of their own; 9 stands for the remaining failures, which are
    // reported by number.
    const std::vector<Case> cases = {
        {"exit 0", ""},
        {"exec sleep 2", ""},  // still handing over when the watch ends
        {"exit 3", "http://a.test could not be opened: no program that opens it is installed"},
        {"exit 4", "http://a.test could not be opened: the program meant to open it failed"},
        {"exit 9", "http://a.test could not be opened: xdg-open ended with code 9"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.behaviour);
        // Each round overwrites the same script, since the program is found by the fixed name
        // xdg-open.
        fake_terminal(bin, "xdg-open", tc.behaviour);
        // The 300 ms watch is far shorter than the two-second sleep, so that case succeeds while
        // its process is still running.
        auto opened = ops::xdg_open("http://a.test", std::chrono::milliseconds(300));
        EXPECT_EQ(opened.has_value(), tc.error.empty());
        // The error may be read only when there is one; a success where a failure was due is
        // already caught by the line above.
        if (!opened) {
            EXPECT_EQ(opened.error(), tc.error);
        }
    }
}

}  // namespace
