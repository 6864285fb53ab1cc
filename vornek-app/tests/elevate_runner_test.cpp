// Elevated helper runs: the answer reader, the hint, where the helper is looked for, the pkexec
// path through a stand-in launcher, and direct runs of the real helper when we are root.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vornek/app/access/hosts.hpp"
#include "vornek/app/elevate/elevate.hpp"
#include "vornek/supervisor/platform.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace vornek::app::elevate {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

const std::string kOk =
    R"({"status":"ok","action":"add-hosts-entry","changed":true,"detail":null})";

// Follows the link to the running executable, so the result does not depend on the working
// directory, which the search-order test changes.
fs::path own_dir() {
    return fs::read_symlink("/proc/self/exe").parent_path();
}

// The helper built beside this test program.
fs::path built_helper() {
    // The ".." is taken out of the text without looking at the disk: a test program in /b/tests
    // gives /b/vornek-helper/vornek-helper. The same text is later expected in the hint of a
    // refused run.
    return (own_dir() / ".." / "vornek-helper" / "vornek-helper").lexically_normal();
}

// The body comes without its interpreter line, which is put in front here. Callers pass paths in
// folders they have not made, so this relies on write_file to create them.
fs::path write_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    // Replaces the mode with 0755. Without the execute bits the file could not be started, and the
    // tests would see a launch failure instead of the scripted answer.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return path;
}

// The cases pin down one rule: the first line that starts with a brace, after optional blanks, is
// the answer, and that line alone decides. Lines before it are skipped, and a good answer after a
// broken one is not considered.
TEST(ElevateResponse, ReaderTable) {
    struct Case {
        std::string what;
        std::string text;
        std::optional<HelperResponse> expected;  // none: no usable answer
    };
    // A default HelperResponse stands for success. Cases that differ in action, changed and detail
    // all compare equal to it, so these members have to be present and well formed but do not show
    // in the result.
    const HelperResponse ok{};
    // Builds the expected failure from the code and message; the action in the answer has no part
    // in the comparison.
    const auto failure = [](HelperErrorCode code, std::string message) {
        return HelperResponse{HelperFailure{code, std::move(message)}};
    };
    // Names and values are matched by exact case, the required members must be there, and unknown
    // ones are ignored. Duplicates make the whole answer unusable: in the duplicate status case a
    // reader that lets the last member win would see "ok" with changed and detail present, and so
    // turn a hosts_io failure into a success.
    const std::vector<Case> cases = {
        {"a plain line, then an indented ok answer", "starting up\n  " + kOk + "\n", ok},
        {"CRLF lines and trailing JSON blanks", "note\r\n" + kOk + " \t\r\n", ok},
        {"members in another order, status last",
         R"({"detail":{"x":[1,2]},"changed":false,"action":"a","status":"ok"})", ok},
        {"an extra member is ignored",
         R"({"status":"ok","action":"a","changed":true,"detail":1,"extra":"x"})", ok},
        {"an error answer",
         R"({"status":"error","action":"*","code":"hosts_io","message":"disk full"})",
         failure(HelperErrorCode::HostsIo, "disk full")},
        {"every code is read",
         R"({"status":"error","action":"a","code":"port_bind_failed","message":"m"})",
         failure(HelperErrorCode::PortBindFailed, "m")},
        {"a broken first object line is final", "{\"status\":\"ok\",\n" + kOk + "\n", std::nullopt},
        {"text after the object", kOk + " trailing", std::nullopt},
        {"an upper-case code", R"({"status":"error","action":"a","code":"HOSTS_IO","message":"m"})",
         std::nullopt},
        {"an unknown code", R"({"status":"error","action":"a","code":"disk_full","message":"m"})",
         std::nullopt},
        {"an upper-case status", R"({"status":"OK","action":"a","changed":true,"detail":null})",
         std::nullopt},
        {"ok without detail", R"({"status":"ok","action":"a","changed":true})", std::nullopt},
        {"ok without action", R"({"status":"ok","changed":true,"detail":null})", std::nullopt},
        {"changed is not a boolean",
         R"({"status":"ok","action":"a","changed":"yes","detail":null})", std::nullopt},
        {"error without message", R"({"status":"error","action":"a","code":"hosts_io"})",
         std::nullopt},
        {"a duplicate member",
         R"({"status":"ok","action":"a","changed":true,"detail":null,"changed":false})",
         std::nullopt},
        {"a duplicate status that would flip the answer",
         R"({"status":"error","action":"a","code":"hosts_io","message":"m","status":"ok","changed":true,"detail":0})",
         std::nullopt},
        {"a JSON array", R"(["ok","a",true,null])", std::nullopt},
        {"no line starts with a brace", "nothing here\n[1]\n", std::nullopt},
        {"empty output", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_helper_response(c.text), c.expected) << c.what;
    }
}

// An error code has two spellings that must not be mixed: the answer's JSON uses not_elevated,
// while messages for people use NotElevated. The JSON lookup refuses the second form.
TEST(ElevateResponse, ErrorTextAndCodeNames) {
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping;
    // without them the comma inside the initialiser would split the macro's arguments.
    EXPECT_EQ((ElevateError{"m", std::nullopt}.fmt()), "m");
    EXPECT_EQ((ElevateError{"m", "sudo x"}.fmt()), "m \u2014 run this once: sudo x");
    EXPECT_EQ(debug_fmt(HelperErrorCode::CertutilFailed), "CertutilFailed");
    EXPECT_EQ(helper_error_code_from_json("not_elevated"), HelperErrorCode::NotElevated);
    EXPECT_EQ(helper_error_code_from_json("NotElevated"), std::nullopt);
}

// Plain pieces stay as they are, so that the hint remains easy to read; anything a shell could
// split or expand goes in single quotes. An apostrophe cannot stand inside single quotes, so it
// closes them, adds an escaped one and reopens them: ann's site becomes 'ann'\''s site'. Empty
// text becomes a pair of quotes, since otherwise the argument would vanish from the command.
TEST(ElevateHint, QuotingTable) {
    struct Case {
        std::string arg;
        std::string quoted;
    };
    const std::vector<Case> cases = {
        {"add-hosts-entry", "add-hosts-entry"},
        {"/home/ann/.local/share/vornek/ca/rootCA.pem",
         "/home/ann/.local/share/vornek/ca/rootCA.pem"},
        {"127.0.0.1", "127.0.0.1"},
        {"my site.local", "'my site.local'"},
        {"ann's site", "'ann'\\''s site'"},
        {"'", "''\\'''"},
        {"$(reboot)", "'$(reboot)'"},
        {"a;b", "'a;b'"},
        {"a&b|c", "'a&b|c'"},
        {"`id`", "'`id`'"},
        {"*", "'*'"},
        {"~root", "'~root'"},
        {"tab\there", "'tab\there'"},
        {"new\nline", "'new\nline'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},
        {"", "''"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_quote(c.arg), c.quoted) << c.arg;

    // Whatever a piece holds, a shell given the quoted text hands the program the piece itself.
    std::string command = "printf '[%s]\\n'";
    std::string expected;
    // printf repeats its format for each argument, so every piece prints as its own bracketed
    // line. A piece that was split would show up as an extra pair of brackets, and an empty one
    // that got lost as a missing pair.
    for (const auto& c : cases) {
        command += " " + shell_quote(c.arg);
        expected += "[" + c.arg + "]\n";
    }
    supervisor::platform::SpawnOptions options;
    options.program = "/bin/sh";
    // The command travels as one argument after -c, so this shell is the only one that interprets
    // the quoting under test.
    options.args = {"-c", command};
    auto output = supervisor::platform::run(options, std::chrono::seconds(10));
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->stdout_bytes, expected);
}

// The program and each argument are quoted separately, so the blank in the folder puts quotes
// around the program alone and leaves the plain arguments bare.
TEST(ElevateHint, CommandForAHelperUnderAFolderWithABlank) {
    EXPECT_EQ(display_command("/opt/my apps/vornek-helper",
                              {"add-hosts-entry", "--site-id", "7", "--hostname", "ann's.test"}),
              "sudo '/opt/my apps/vornek-helper' add-hosts-entry --site-id 7 --hostname "
              "'ann'\\''s.test'");
    EXPECT_EQ(display_command("/usr/libexec/vornek/vornek-helper", {"install-ca"}),
              "sudo /usr/libexec/vornek/vornek-helper install-ca");
}

// Shows that VORNEK_HELPER is preferred to PATH, and that a miss there lets the search go on. The
// cases that expect nothing also depend on no helper lying in the three places derived from the
// test program's own folder.
TEST(ElevateLocate, SearchOrderTable) {
    TempDir dir("vornek-locate");
    const fs::path on_path = dir / "bin";
    const fs::path chosen = dir / "chosen" / "vornek-helper";
    write_script(on_path / "vornek-helper", "exit 0\n");
    write_script(chosen, "exit 0\n");
    fs::create_directories(dir / "empty");
    // This path is never created, so a VORNEK_HELPER with this value names a file that does not
    // exist.
    const std::string missing = (dir / "missing" / "vornek-helper").string();
    const fs::path exe_dir = own_dir();
    // The error text is compared exactly, so these paths keep their ".." parts: for a test program
    // in /b/tests the second one reads /b/tests/../libexec/vornek/vornek-helper. Normalising them
    // on one side only would break the comparison.
    const std::string beside = (exe_dir / "vornek-helper").string() + ", " +
                               (exe_dir / ".." / "libexec" / "vornek" / "vornek-helper").string() +
                               ", " +
                               (exe_dir / ".." / "lib" / "vornek" / "vornek-helper").string();

    struct Case {
        std::string what;
        std::optional<std::string> variable;
        std::string path_var;
        std::optional<fs::path> found;
        std::string looked_in;  // when nothing is found
    };
    const std::vector<Case> cases = {
        {"a missing VORNEK_HELPER is listed first, PATH is not listed", missing,
         (dir / "empty").string(), std::nullopt, missing + ", " + beside},
        {"a missing VORNEK_HELPER does not stop the search", missing, on_path.string(),
         on_path / "vornek-helper", ""},
        {"an empty VORNEK_HELPER is tried too", "", (dir / "empty").string(), std::nullopt,
         ", " + beside},
        {"VORNEK_HELPER wins over PATH", chosen.string(), on_path.string(), chosen, ""},
        {"found through PATH after empty entries", std::nullopt,
         ":" + (dir / "empty").string() + ":" + on_path.string(), on_path / "vornek-helper", ""},
        {"a relative PATH entry is never used", std::nullopt, "bin", std::nullopt, beside},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        if (c.variable) {
            env.set("VORNEK_HELPER", *c.variable);
        } else {
            // Unset is not the same as empty: an unset variable adds no entry to the list of
            // places in the error, while one that is set is listed first.
            env.unset("VORNEK_HELPER");
        }
        env.set("PATH", c.path_var);
        // The temporary folder holds bin/vornek-helper, so from here the relative PATH entry "bin"
        // would lead to a real helper. This makes the last case prove that the entry is skipped,
        // not merely that nothing was there.
        ASSERT_EQ(::chdir(dir.path().c_str()), 0);
        auto located = locate_helper();
        if (c.found) {
            ASSERT_TRUE(located.has_value()) << c.what << ": " << located.error().fmt();
            EXPECT_EQ(*located, *c.found) << c.what;
        } else {
            ASSERT_FALSE(located.has_value()) << c.what;
            EXPECT_EQ(
                located.error().message,
                "the privileged helper (vornek-helper) is not installed; looked in " + c.looked_in)
                << c.what;
            EXPECT_FALSE(located.error().hint.has_value()) << c.what;
        }
    }
    // The working directory belongs to the whole process, so it is moved out of the temporary
    // folder before that folder's owner goes out of scope and before other tests run.
    ASSERT_EQ(::chdir("/"), 0);
}

// A launcher standing in for pkexec: it records what it was given and answers as scripted.
class ScriptedLauncher final : public ElevatedLauncher {
  public:
    // The three Write answers come from a launch that ran to its end, Dismissed and NotAuthorised
    // are told by exit code alone, and NotStarted and Never are launches that yield no exit code.
    enum class Answer {
        WriteOk,
        WriteError,
        WriteNothing,
        Dismissed,
        NotAuthorised,
        NotStarted,
        Never
    };
    explicit ScriptedLauncher(Answer answer) : answer_(answer) {}

    // Records the call before answering, so the fields are filled in whatever the outcome. The
    // test shares ownership of the launcher with the runner and reads them once run has returned.
    LaunchOutcome launch(const fs::path& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds wait) override {
        this->program = program;
        this->args = args;
        // Only a path in last place, directly after --out, counts as the response file. The size
        // check comes first because args.size() - 2 is unsigned and would wrap round for a shorter
        // list.
        out = args.size() >= 2 && args[args.size() - 2] == "--out"
                  ? std::optional<fs::path>(args.back())
                  : std::nullopt;
        if (out) {
            struct stat status {};
            // The mode has to be read now, since the runner removes the folder before it returns.
            // The mask drops the file type and keeps the permission and special bits; a failed
            // stat gives 0, which cannot match the expected 0700.
            folder_mode =
                ::stat(out->parent_path().c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
        }
        switch (answer_) {
            case Answer::WriteOk:
                // The line in front of the answer checks that the response file is read with the
                // same tolerance for leading text as other output.
                write_file(*out, "pkexec says hi\n" + kOk + "\n");
                return {};
            case Answer::WriteError:
                write_file(
                    *out,
                    R"({"status":"error","action":"*","code":"hosts_io","message":"disk full"})");
                // An error answer comes with a non-zero exit code. The outcome table expects
                // "HostsIo: disk full", so the written answer takes precedence over exit code 4.
                return {LaunchOutcome::Kind::Exited, 4, {}};
            case Answer::WriteNothing:
                return {};
            case Answer::Dismissed:
                // A good answer is written on purpose: exit code 126 must still be reported as a
                // dismissed prompt, so the file's content may not turn it into a success.
                write_file(*out, kOk);
                return {LaunchOutcome::Kind::Exited, 126, {}};
            case Answer::NotAuthorised:
                return {LaunchOutcome::Kind::Exited, 127, {}};
            case Answer::NotStarted:
                return {LaunchOutcome::Kind::NotStarted, 0, "No such file or directory"};
            case Answer::Never:
                // Uses up the whole wait first, as a launcher with a silent child would, and only
                // then reports the timeout.
                std::this_thread::sleep_for(wait);
                return {LaunchOutcome::Kind::TimedOut, 0, {}};
        }
        return {};
    }

    // These four hold the most recent launch only; each further launch overwrites them.
    fs::path program;
    std::vector<std::string> args;
    std::optional<fs::path> out;
    unsigned folder_mode = 0;

  private:
    Answer answer_;
};

// Takes one runner through each scripted outcome and checks the message, the hint and the handling
// of the response folder together, so the folder's clean-up is covered for failures as well as for
// success.
TEST(ElevatePkexec, OutcomeTable) {
    TempDir dir("vornek-pkexec");
    // The blank in the folder name forces the hint to quote the helper's path.
    const fs::path helper = write_script(dir / "bin dir" / "vornek-helper", "exit 0\n");
    ScopedEnv env;
    env.set("VORNEK_HELPER", helper.string());
    // Places the runner's response folder under this test's own folder, which lets the parent
    // check below compare against a known path.
    env.set("TMPDIR", dir.path().string());
    const std::vector<std::string> args = {"add-hosts-entry", "--site-id", "7",        "--hostname",
                                           "my site.test",    "--ip",      "127.0.0.1"};
    // The hint repeats the caller's arguments without --out and the response path, because that
    // file belongs to a single run and would mean nothing in a command typed later.
    const std::string hint =
        "sudo '" + helper.string() +
        "' add-hosts-entry --site-id 7 --hostname 'my site.test' --ip 127.0.0.1";

    using Answer = ScriptedLauncher::Answer;
    struct Case {
        Answer answer;
        std::optional<std::string> message;  // none: success
    };
    // The timeout text is given in whole seconds and a fraction does not show as 0: the 200 ms
    // wait used here reads "1 s".
    const std::vector<Case> cases = {
        {Answer::WriteOk, std::nullopt},
        {Answer::WriteError, "HostsIo: disk full"},
        {Answer::WriteNothing,
         "the helper ran with administrator rights but wrote no usable response"},
        {Answer::Dismissed, "the administrator prompt was dismissed"},
        {Answer::NotAuthorised,
         "could not launch the helper with administrator rights: not authorised, or no polkit "
         "authentication "
         "agent is running (pkexec exit 127)"},
        {Answer::NotStarted,
         "could not launch the helper with administrator rights: No such file or directory"},
        {Answer::Never,
         "could not launch the helper with administrator rights: no answer within 1 s"},
    };
    for (const auto& c : cases) {
        auto launcher = std::make_shared<ScriptedLauncher>(c.answer);
        HelperRunner runner{ElevationMethod::Pkexec, launcher, std::chrono::milliseconds(200)};
        auto result = runner.run(args);
        const std::string what = c.message.value_or("success");
        if (c.message) {
            ASSERT_FALSE(result.has_value()) << what;
            EXPECT_EQ(result.error().message, *c.message);
            EXPECT_EQ(result.error().hint, hint) << what;
        } else {
            // The text after << is evaluated only when the check fails, so error() is not called
            // on a successful result.
            EXPECT_TRUE(result.has_value()) << what << ": " << result.error().fmt();
        }
        // The helper gets the caller's arguments and then the response file, in a private folder
        // of its own that is gone once the run is over.
        EXPECT_EQ(launcher->program, helper) << what;
        // Must hold before the next check, which takes two off the end of the argument list; a
        // recorded response file proves that the list has at least two entries.
        ASSERT_TRUE(launcher->out.has_value()) << what;
        // Cutting off --out and its path must leave exactly what the caller passed, in the same
        // order.
        EXPECT_EQ(std::vector<std::string>(launcher->args.begin(), launcher->args.end() - 2), args)
            << what;
        EXPECT_EQ(launcher->out->filename(), "response.json") << what;
        EXPECT_EQ(launcher->out->parent_path().parent_path(), dir.path()) << what;
        // The process id in the name keeps test programs that run at the same time apart. Only the
        // prefix is compared, as the rest of the name differs from run to run.
        EXPECT_TRUE(launcher->out->parent_path().filename().string().starts_with(
            "vornek-helper-" + std::to_string(::getpid()) + "-"))
            << what;
        EXPECT_EQ(launcher->folder_mode, 0700u) << what;
        EXPECT_FALSE(fs::exists(launcher->out->parent_path())) << what;
    }
}

// Checks the full text a user reads, with message and hint joined. Only the friendly name has
// blanks, so it alone is quoted.
TEST(ElevatePkexec, DismissedTextCarriesTheHint) {
    TempDir dir("vornek-pkexec");
    const fs::path helper = write_script(dir / "vornek-helper", "exit 0\n");
    ScopedEnv env;
    env.set("VORNEK_HELPER", helper.string());
    HelperRunner runner{ElevationMethod::Pkexec,
                        std::make_shared<ScriptedLauncher>(ScriptedLauncher::Answer::Dismissed)};
    auto result = runner.run(
        {"install-ca", "--cert-path", "/x/rootCA.pem", "--friendly-name", "Vornek Development CA"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().fmt(),
              "the administrator prompt was dismissed \u2014 run this once: sudo " +
                  helper.string() +
                  " install-ca --cert-path /x/rootCA.pem --friendly-name 'Vornek Development CA'");
}

// The system launcher itself, with a stand-in pkexec first on PATH: its exit codes arrive as
// they are, and one that outlives the wait is left running, not waited for.
TEST(ElevatePkexec, SystemLauncherPassesTheHelperAndStopsWaiting) {
    TempDir dir("vornek-pkexec");
    const fs::path helper = write_script(dir / "vornek-helper", "exit 0\n");
    const fs::path log = dir / "argv";
    write_script(
        dir / "bin" / "pkexec",
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log.string() +
            "'\n"
            "case \"$2\" in\n"
            "  dismiss) exit 126 ;;\n"
            "  hang) sleep 2; exit 0 ;;\n"
            "  *) out=; prev=; for a in \"$@\"; do [ \"$prev\" = --out ] && out=$a; prev=$a; done\n"
            "     printf '%s\\n' '" +
            kOk +
            "' > \"$out\"; exit 0 ;;\n"
            "esac\n");
    ScopedEnv env;
    env.set("VORNEK_HELPER", helper.string());
    env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    HelperRunner runner{ElevationMethod::Pkexec, pkexec_launcher(), std::chrono::milliseconds(300)};

    EXPECT_TRUE(runner.run({"answer"}).has_value());
    // Read before the next run, which overwrites the log.
    const std::string argv = testing::read_file(log);
    // Only the start is compared, because the response path that follows --out is different for
    // every run.
    EXPECT_TRUE(argv.starts_with(helper.string() + "\nanswer\n--out\n")) << argv;

    auto dismissed = runner.run({"dismiss"});
    ASSERT_FALSE(dismissed.has_value());
    EXPECT_EQ(dismissed.error().message, "the administrator prompt was dismissed");

    const auto started = std::chrono::steady_clock::now();
    auto hung = runner.run({"hang"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    ASSERT_FALSE(hung.has_value());
    EXPECT_EQ(hung.error().message,
              "could not launch the helper with administrator rights: no answer within 1 s");
}

// In direct runs the helper answers on its standard output, not in a response file. Without a
// usable answer the message falls back on the exit code and standard error.
TEST(ElevateDirect, FailedRunsTable) {
    TempDir dir("vornek-direct");
    struct Case {
        std::string what;
        std::string script;  // empty: a file that cannot be run
        std::string message;
    };
    // Standard error is trimmed ("  boom  " becomes "boom") and unusable standard output is not
    // quoted. A signal leaves no exit code, hence None. In the last case the readable answer wins
    // over exit code 3.
    const std::vector<Case> cases = {
        {"no answer, an exit code and standard error",
         "echo 'not json'; echo '  boom  ' >&2; exit 3\n",
         "helper produced no usable response (exit Some(3)): boom"},
        {"ended by a signal", "kill -9 $$\n", "helper produced no usable response (exit None): "},
        {"a broken answer line", "echo '{\"status\":'; echo '" + kOk + "'\n",
         "helper produced no usable response (exit Some(0)): "},
        {"an error answer",
         "echo "
         "'{\"status\":\"error\",\"action\":\"*\",\"code\":\"not_elevated\",\"message\":\"helper "
         "must run elevated\"}'; exit 3\n",
         "NotElevated: helper must run elevated"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // Each case gets a numbered folder of its own, so the file can keep the name
        // vornek-helper.
        const fs::path helper = write_script(dir / std::to_string(i) / "vornek-helper", c.script);
        ScopedEnv env;
        env.set("VORNEK_HELPER", helper.string());
        auto result =
            HelperRunner{ElevationMethod::Direct}.run({"remove-hosts-entry", "--site-id", "7"});
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error().message, c.message) << c.what;
        EXPECT_EQ(result.error().hint,
                  "sudo " + helper.string() + " remove-hosts-entry --site-id 7")
            << c.what;
    }

    const fs::path not_runnable = dir / "plain" / "vornek-helper";
    // Written without write_script, so the file is not given execute permission and the failure
    // comes from starting it, not from what it prints.
    write_file(not_runnable, "just text\n");
    ScopedEnv env;
    env.set("VORNEK_HELPER", not_runnable.string());
    auto result =
        HelperRunner{ElevationMethod::Direct}.run({"remove-hosts-entry", "--site-id", "7"});
    ASSERT_FALSE(result.has_value());
    // The reason after the path comes from the system, so only the part before it is fixed.
    EXPECT_TRUE(
        result.error().message.starts_with("could not launch " + not_runnable.string() + ": "))
        << result.error().message;
    EXPECT_TRUE(result.error().hint.has_value());
}

// The real helper, started directly, edits a fixture hosts file that the reader then sees.
TEST(ElevateDirect, RealHelperAgainstAFixtureHostsFile) {
    // Stops with the expected path when the helper has not been built, instead of failing later
    // with a less clear launch error.
    ASSERT_TRUE(fs::is_regular_file(built_helper())) << built_helper();
    TempDir dir("vornek-direct");
    const fs::path hosts = dir / "hosts";
    write_file(hosts, "127.0.0.1 localhost\n");
    ScopedEnv env;
    env.set("VORNEK_HELPER", built_helper().string());
    // The helper, as a child process, and the reader called below in this process both have to go
    // by this variable; otherwise they would look at different hosts files.
    env.set("VORNEK_HOSTS_PATH", hosts.string());
    const HelperRunner runner{ElevationMethod::Direct};

    auto added = runner.run(
        {"add-hosts-entry", "--site-id", "7", "--hostname", "demo.test", "--ip", "127.0.0.1"});
    if (!is_process_elevated()) {
        // As an ordinary user the helper refuses to act, and says so.
        ASSERT_FALSE(added.has_value());
        EXPECT_EQ(added.error().message, "NotElevated: helper must run elevated");
        // A refusal must also leave the file untouched, not just report an error.
        EXPECT_EQ(testing::read_file(hosts), "127.0.0.1 localhost\n");
        return;
    }
    ASSERT_TRUE(added.has_value()) << added.error().fmt();
    EXPECT_TRUE(access::managed_block_has("demo.test"));

    // The name has no dot and is turned down by the helper itself, so the error carries the
    // helper's own code. The entry added before must survive this refusal.
    auto refused = runner.run(
        {"add-hosts-entry", "--site-id", "7", "--hostname", "no-extension", "--ip", "127.0.0.1"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message.starts_with("InvalidArgument: "))
        << refused.error().message;
    EXPECT_EQ(refused.error().hint,
              "sudo " + built_helper().string() +
                  " add-hosts-entry --site-id 7 --hostname no-extension --ip 127.0.0.1");
    EXPECT_TRUE(access::managed_block_has("demo.test"));

    // Removal needs only the site id; the host name is not given again.
    ASSERT_TRUE(runner.run({"remove-hosts-entry", "--site-id", "7"}).has_value());
    EXPECT_FALSE(access::managed_block_has("demo.test"));
    // The file must match its starting text byte for byte, so adding and then removing an entry
    // may leave no marker or blank line behind.
    EXPECT_EQ(testing::read_file(hosts), "127.0.0.1 localhost\n");
}

// The choice follows the effective user id, so the expected value is worked out at run time and
// the test holds both for root and for an ordinary user.
TEST(ElevateMethod, RootRunsDirectly) {
    EXPECT_EQ(process_elevation_method(),
              ::geteuid() == 0 ? ElevationMethod::Direct : ElevationMethod::Pkexec);
    EXPECT_EQ(process_helper_runner().method, process_elevation_method());
}

}  // namespace
}  // namespace vornek::app::elevate
