/*
 * Exercises the platform layer against real processes, descriptors and /proc entries instead of
 * mocks. Most tests build SpawnOptions through sh, then either run the script to its end under a
 * time limit or keep the Child from spawn and inspect it by pid and group. The pid-file tests
 * cover parsing, the contents built for the test process itself and atomic replacement. Tests that
 * change process-wide state, such as descriptors 0 to 2 or the current folder, put it back before
 * an ASSERT on the run's outcome can leave the test.
 */
#include "vornek/supervisor/platform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "vornek/testing/temp_dir.hpp"

namespace vornek::supervisor::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits up to a second for a killed group to be reaped by init.
bool group_vanishes(std::uint32_t pgid) {
    // The group is polled every 10 ms, and an empty group returns on the first pass without
    // sleeping. Running out of time gives false rather than a failure, so reporting is left to the
    // caller's EXPECT.
    auto until = Clock::now() + 1s;
    while (Clock::now() < until) {
        if (group_members(pgid).empty()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The script is a single argument after -c, so $$ in it is the pid of the spawned shell. A script
// that uses exec replaces the shell and keeps that pid, which is why such a child can be found by
// the same number afterwards.
SpawnOptions sh(std::string script) {
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", std::move(script)};
    return o;
}

// A failed run is recorded as a non-fatal failure and becomes an empty RunOutput, so callers can
// read its fields without checking for an error. The 10 s limit keeps a hung child from blocking
// the whole test program.
RunOutput run_ok(const SpawnOptions& o) {
    auto out = run(o, 10s);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
    return out ? *out : RunOutput{};
}

TEST(PidFile, ParsePidRefusesWhatCouldSignalTheWrongProcesses) {
    const auto max = pid_max();
    struct Case {
        std::string text;
        std::optional<std::uint32_t> pid;
    };
    // 4294967295 fits in 32 bits but turns into -1 as a pid_t, which kill takes as every process.
    // 18446744073709551617 is 2^64 + 1 and would wrap to 1 in unchecked 64-bit arithmetic. The
    // upper limit is inclusive: max parses, max + 1 does not, and the sum is widened first so that
    // it cannot wrap.
    const std::vector<Case> cases = {
        {"123", 123u},   {"+5", 5u},          {"  7 \r", 7u},   {"0", std::nullopt}, {"1", std::nullopt},
        {"-1", std::nullopt}, {"", std::nullopt}, {"12a", std::nullopt}, {"4294967295", std::nullopt},
        {"18446744073709551617", std::nullopt}, {std::to_string(max), max},
        {std::to_string(std::uint64_t{max} + 1), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_pid(c.text), c.pid) << "'" << c.text << "'";
}

TEST(PidFile, ParseReadsThreeLinesInAnyLineEndingForm) {
    struct Case {
        std::string text;
        std::optional<std::uint32_t> pid;
        std::optional<std::uint64_t> start;
        std::optional<std::string> program;
        // Defaulted so that rows in the three-line form can leave the boot id out.
        std::optional<std::string> boot = std::nullopt;
    };
    // Only an unusable pid voids the whole record. Any other blank or unreadable line empties just
    // its own field: "42\nsoon\n\n" still gives pid 42, with no start time and no program.
    const std::vector<Case> cases = {
        {"42\n9000\n/usr/bin/php-cgi\n", 42u, 9000u, "/usr/bin/php-cgi"},
        {"42\n9000\n/usr/bin/php-cgi\n 2f1c-boot \n", 42u, 9000u, "/usr/bin/php-cgi", "2f1c-boot"},
        {" 42 \r\n 9000\r\n /usr/bin/php-cgi \r\n", 42u, 9000u, "/usr/bin/php-cgi"},
        {"42\n\n/usr/sbin/nginx\n", 42u, std::nullopt, "/usr/sbin/nginx"},
        {"42", 42u, std::nullopt, std::nullopt},
        {"42\nsoon\n\n", 42u, std::nullopt, std::nullopt},
        {"nginx\n1\n/x\n", std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto record = parse_pid_file(c.text);
        ASSERT_EQ(record.has_value(), c.pid.has_value()) << c.text;
        // The ASSERT above has shown that record and c.pid are either both set or both empty, so
        // *c.pid below is valid whenever this line is passed.
        if (!record) continue;
        EXPECT_EQ(record->pid, *c.pid);
        EXPECT_EQ(record->start_time, c.start);
        EXPECT_EQ(record->program, c.program);
        EXPECT_EQ(record->boot_id, c.boot);
    }
}

TEST(PidFile, ContentsRecordOwnStartTimeAndWriteReplacesAtomically) {
    testing::TempDir dir;
    // Our own pid is used because its start time must be readable from a live process, once for
    // the contents and again for the comparison.
    auto self = static_cast<std::uint32_t>(::getpid());
    auto text = pid_file_contents(self, "/usr/bin/prog");
    auto record = parse_pid_file(text);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, self);
    EXPECT_EQ(record->start_time, process_start_time(self));
    EXPECT_EQ(record->program, "/usr/bin/prog");
    EXPECT_EQ(record->boot_id, boot_id());
    // Two empty values would also compare equal in the line above, so the boot id must be shown to
    // exist for that check to mean anything.
    ASSERT_TRUE(boot_id());

    auto path = dir / "x.pid";
    // The first write creates the file and the second has to replace one that already exists.
    ASSERT_TRUE(write_file_atomic(path, "old\n"));
    ASSERT_TRUE(write_file_atomic(path, text));
    EXPECT_EQ(testing::read_file(path), text);
    // Temporaries are made beside the target, so a leftover would show up as a second entry in
    // this folder.
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1) << "the temporary file was left behind";
}

TEST(PidFile, WriteGetsPastTemporariesLeftByACrashWithOurPid) {
    // An earlier process with our pid died between open and rename, leaving the very names this
    // process would use next (far more of them than this program ever writes).
    testing::TempDir dir;
    auto path = dir / "php.pid";
    constexpr int kStale = 1024;
    // Occupies php.pid.tmp-<pid>-0 to php.pid.tmp-<pid>-1023. A writer that creates its temporary
    // exclusively and gives up at the first taken name would fail here.
    for (int i = 0; i < kStale; ++i) testing::write_file(dir / fmt::format("php.pid.tmp-{}-{}", ::getpid(), i), "");
    for (const char* text : {"1st\n", "2nd\n"}) {
        auto written = write_file_atomic(path, text);
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(testing::read_file(path), text);
    }
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    // 1024 stale files plus php.pid make 1025 entries. The stale ones must survive, since the
    // writer cannot tell whether another write still uses them.
    EXPECT_EQ(entries, kStale + 1) << "a temporary was left behind or a stale one removed";
}

// A group is signalled by passing its negated id to kill, where 0 means the caller's own group and
// -1 means every process it may signal. Group ids 0 and 1 therefore can never be passed on.
TEST(Identity, GroupSignalRefusesInitEveryoneAndOurOwnGroup) {
    // Signal 0 only checks: nothing is sent even where the guard would be missing.
    for (std::uint32_t pgid : {0u, 1u, static_cast<std::uint32_t>(::getpgrp())}) {
        EXPECT_FALSE(signal_process_group(pgid, 0)) << pgid;
    }
    // The counterpart to the refusals: a child in a group of its own must be accepted, or a
    // function that refuses everything would pass.
    auto child = spawn(sh("exec sleep 600"));
    ASSERT_TRUE(child);
    EXPECT_TRUE(signal_process_group(static_cast<std::uint32_t>(child->pgid()), 0));
}

TEST(Identity, SamePathComponents) {
    struct Case {
        std::string a, b;
        bool same;
    };
    // Doubled slashes, "." and a trailing slash do not count, while letter case and the leading
    // slash do. php against php8 shows that the last component has to match whole and not as a
    // prefix.
    const std::vector<Case> cases = {
        {"/usr/bin/php", "/usr/bin/php", true},
        {"/usr//bin/./php/", "/usr/bin/php", true},
        {"/usr/bin/PHP", "/usr/bin/php", false},
        {"usr/bin/php", "/usr/bin/php", false},
        {"/usr/bin/php", "/usr/bin/php8", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_path_components(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(Identity, ExistenceStartTimeAndImage) {
    auto self = static_cast<std::uint32_t>(::getpid());
    EXPECT_FALSE(process_exists(0));
    EXPECT_TRUE(process_exists(self));
    EXPECT_FALSE(process_exists(pid_max() + 1));
    EXPECT_EQ(process_image_path(self), std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_TRUE(process_start_time(self).has_value());

    // A child that has ended but is not yet reaped is a zombie: it counts as gone.
    auto child = spawn(sh("exit 0"));
    ASSERT_TRUE(child);
    // Without this wait the check below could run while the shell is still alive.
    ASSERT_TRUE(child->wait_until(Clock::now() + 5s));
    EXPECT_FALSE(process_exists(static_cast<std::uint32_t>(child->pid())));
}

TEST(Identity, IsSameProcessByStartTimeOrRealPath) {
    testing::TempDir dir;
    // A link to the program, as Debian's alternatives make for php-cgi.
    std::filesystem::create_symlink("/bin/sleep", dir / "sleep-link");
    SpawnOptions o;
    // The link is what gets executed, but /proc/<pid>/exe names the file behind it. A plain
    // comparison of the recorded path with the image path would therefore call this a different
    // process.
    o.program = dir / "sleep-link";
    o.args = {"600"};
    auto child = spawn(o);
    ASSERT_TRUE(child);
    auto pid = static_cast<std::uint32_t>(child->pid());
    auto start = process_start_time(pid);
    ASSERT_TRUE(start);

    struct Case {
        const char* what;
        std::optional<std::uint64_t> start;
        std::optional<std::string> program;
        bool same;
    };
    // A recorded start time decides alone: the second row has the right program and is still
    // refused because its time is off by one. The path counts only when no time was recorded, and
    // a record with neither proves nothing.
    const std::vector<Case> cases = {
        {"recorded start time", *start, std::nullopt, true},
        {"other start time, path ignored", *start + 1, (dir / "sleep-link").string(), false},
        {"no time, program through a link", std::nullopt, (dir / "sleep-link").string(), true},
        {"no time, other program", std::nullopt, "/bin/cat", false},
        {"nothing recorded", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_same_process(pid, c.start, c.program), c.same) << c.what;
}

TEST(Spawn, ChildSeesOnlyStandardDescriptorsAndCleanSignals) {
    // A descriptor of ours without close-on-exec must still not reach the child.
    int leaked = ::open("/dev/null", O_RDONLY);
    // A number below 3 would be replaced by the child's own standard descriptors, and the test
    // would show nothing about leaks.
    ASSERT_GE(leaked, 3);
    // An ignored signal would otherwise be inherited across exec.
    auto old = ::signal(SIGPIPE, SIG_IGN);
    // The shell expands $$ to its own pid before ls and grep start, so both report on the shell
    // rather than on themselves. An all-zero mask means that no signal is blocked or ignored.
    auto out = run_ok(sh("ls /proc/$$/fd; grep -E '^Sig(Blk|Ign)' /proc/$$/status"));
    ::signal(SIGPIPE, old);
    ::close(leaked);
    // ls itself sees the shell's 0, 1, 2 and nothing else (ls lists another process's table).
    EXPECT_EQ(out.stdout_bytes, "0\n1\n2\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Spawn, ChildGetsItsDescriptorsWhenOursAreClosed) {
    // With our own 0 (and 1) closed, /dev/null and the pipes take those numbers in the parent.
    struct Case {
        const char* what;
        std::vector<int> closed;
        SpawnOptions options;
        std::string out, err;
    };
    // readlink names what descriptor 0 refers to, and cat proves that it can be read: it meets the
    // end of /dev/null at once and returns 0, whereas a closed descriptor would make it fail.
    auto null_stdin = sh("readlink /proc/$$/fd/0; cat; echo rc=$?");
    // Stdout goes to /dev/null here, so its target is captured first and then reported on stderr.
    // Using /proc/$$ looks at the shell's descriptor 1 and not at the pipe of the command
    // substitution.
    auto bytes_and_null_out = sh("out=$(readlink /proc/$$/fd/1); cat >&2; echo \"$out\" >&2");
    bytes_and_null_out.stdin_mode = StdinMode::Bytes;
    bytes_and_null_out.stdin_bytes = "in\n";
    bytes_and_null_out.stdout_mode = OutputMode::Null;
    const std::vector<Case> cases = {
        {"stdin from /dev/null while our 0 is closed", {0}, null_stdin, "/dev/null\nrc=0\n", ""},
        {"stdin bytes and stdout to /dev/null while our 0 and 1 are closed", {0, 1}, bytes_and_null_out, "",
         "in\n/dev/null\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<int, int>> saved;
        for (int fd : c.closed) {
            // The copy gets number 10 or higher, which leaves the low numbers free for the run,
            // and it is close-on-exec so that the child does not receive it.
            saved.emplace_back(fd, ::fcntl(fd, F_DUPFD_CLOEXEC, 10));
            ::close(fd);
        }
        // New descriptors take the lowest free numbers, so one meant for the child may already sit
        // at its target number. dup2 onto the same number leaves close-on-exec set, and such a
        // descriptor would be gone after exec unless it is handled separately.
        auto out = run(c.options, 10s);
        // Nothing may be printed before our own descriptors are back.
        for (auto [fd, copy] : saved) {
            // A negative copy means the test program itself was started without this descriptor,
            // so there is nothing to restore.
            if (copy < 0) continue;
            ::dup2(copy, fd);
            ::close(copy);
        }
        ASSERT_TRUE(out) << c.what << ": " << out.error().message();
        EXPECT_EQ(out->stdout_bytes, c.out) << c.what;
        EXPECT_EQ(out->stderr_bytes, c.err) << c.what;
    }
}

TEST(Spawn, InheritingADescriptorWeDoNotHaveGivesDevNull) {
    // With all of our 0 to 2 closed, /dev/null and the error pipe take those numbers; none of
    // them may reach the child as its "inherited" descriptor.
    testing::TempDir dir;
    auto report = dir / "fds";
    // The result goes to a file because descriptors 1 and 2 are themselves what is being examined
    // and lead nowhere.
    SpawnOptions o = sh(fmt::format(
        "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); printf '%s\\n' \"$fds\" > '{}'; echo noise >&2",
        report.string()));
    o.stdin_mode = StdinMode::Inherit;
    o.stdout_mode = OutputMode::Inherit;
    o.stderr_mode = OutputMode::Inherit;
    int saved[3];
    for (int fd = 0; fd < 3; ++fd) {
        saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
        ::close(fd);
    }
    auto out = run(o, 10s);
    // Restored before the ASSERT below, which needs a working stdout to print its message.
    for (int fd = 0; fd < 3; ++fd) {
        ::dup2(saved[fd], fd);
        ::close(saved[fd]);
    }
    ASSERT_TRUE(out) << out.error().message();
    // The script ends with an echo to stderr, so its exit status also shows that descriptor 2 can
    // be written to.
    EXPECT_TRUE(out->status.success());
    EXPECT_EQ(testing::read_file(report), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST(Spawn, LeadsItsOwnGroupAndSession) {
    auto child = spawn(sh("exec sleep 600"));
    ASSERT_TRUE(child);
    auto pid = static_cast<std::uint32_t>(child->pid());
    EXPECT_EQ(child->pgid(), child->pid());
    EXPECT_EQ(process_group(pid), pid);
    // A session id equal to the pid belongs to a session leader. In a session of its own the child
    // is cut off from our terminal, so a Ctrl-C meant for us does not reach it.
    EXPECT_EQ(process_session(pid), pid);
}

TEST(Spawn, MissingProgramOrFolderIsAnIoError) {
    struct Case {
        const char* what;
        SpawnOptions options;
        int err;
    };
    // The rows take different routes to the same error: a program with a slash is used as a path,
    // a bare name is searched for on PATH, and a valid program fails on its working folder.
    SpawnOptions missing;
    missing.program = "/nonexistent/program";
    SpawnOptions not_on_path;
    not_on_path.program = "vornek-no-such-program";
    SpawnOptions bad_dir = sh("true");
    bad_dir.working_dir = "/nonexistent/folder";
    const std::vector<Case> cases = {
        {"missing path", missing, ENOENT}, {"bare name not on PATH", not_on_path, ENOENT}, {"bad folder", bad_dir, ENOENT}};
    for (const auto& c : cases) {
        auto child = spawn(c.options);
        // The failure has to come back from spawn itself and not as a child that starts and then
        // exits with an error code.
        ASSERT_FALSE(child) << c.what;
        EXPECT_EQ(child.error().kind, SupervisorError::Kind::Io) << c.what;
        EXPECT_EQ(child.error().io.value(), c.err) << c.what;
        EXPECT_TRUE(child.error().message().starts_with("io: ")) << child.error().message();
    }
}

TEST(Run, CollectsOutputExitCodeEnvironmentAndFolder) {
    testing::TempDir dir;
    auto o = sh("echo out; echo err >&2; echo \"$VORNEK_A $HOME\"; pwd; exit 3");
    // One variable is new and the other overrides a value that is normally inherited.
    o.env = {{"VORNEK_A", "one"}, {"HOME", "/elsewhere"}};
    o.working_dir = dir.path();
    auto out = run_ok(o);
    // A non-zero exit code is still a successful run: the error side of the result is not used for
    // it.
    EXPECT_EQ(out.status.code, 3);
    // The temporary folder may be reached through a link, so the path is resolved before it is
    // compared with what pwd prints.
    EXPECT_EQ(out.stdout_bytes, "out\none /elsewhere\n" + std::filesystem::canonical(dir.path()).string() + "\n");
    EXPECT_EQ(out.stderr_bytes, "err\n");
}

TEST(Run, FeedsStdinBytesLargerThanAPipe) {
    // Secrets such as provisioning SQL go through stdin; 1 MiB exceeds any pipe buffer.
    auto o = sh("cat");
    o.stdin_mode = StdinMode::Bytes;
    o.stdin_bytes.assign(1 << 20, 'x');
    // The input is now 1048579 bytes. cat writes while it reads, so a parent that wrote everything
    // before reading would deadlock once both pipes were full. The marker at the end shows that
    // the tail is not lost.
    o.stdin_bytes += "end";
    auto out = run_ok(o);
    EXPECT_TRUE(out.status.success());
    EXPECT_EQ(out.stdout_bytes, o.stdin_bytes);

    // A program that never reads its input must not hang the run or raise SIGPIPE in us.
    auto quiet = sh("exit 0");
    quiet.stdin_mode = StdinMode::Bytes;
    quiet.stdin_bytes.assign(1 << 20, 'y');
    EXPECT_TRUE(run_ok(quiet).status.success());
}

TEST(Run, DescendantHoldingThePipesDoesNotHoldTheCaller) {
    // A quiet descendant and one that never stops writing: both end with the program.
    for (const char* script : {"sleep 30 & echo done", "(while :; do echo spam; done) & sleep 0.1; echo done >&2"}) {
        auto start = Clock::now();
        auto out = run_ok(sh(script));
        EXPECT_TRUE(out.stdout_bytes == "done\n" || out.stderr_bytes == "done\n") << script;
        // 5 s lies below both the 30 s sleep and the 10 s limit in run_ok, so neither of them can
        // be what let the call return.
        EXPECT_LT(Clock::now() - start, 5s) << script;
    }
}

TEST(Run, TimeoutKillsTheWholeTree) {
    testing::TempDir dir;
    // A timed-out run returns no Child, so the shell records its own pid in a file. That pid is
    // also the group id, and it stays valid across the exec.
    auto o = sh("echo $$ > leader; sleep 600 & exec sleep 600");
    o.working_dir = dir.path();
    auto start = Clock::now();
    auto out = run(o, 500ms);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, SupervisorError::Kind::Timeout);
    EXPECT_LT(Clock::now() - start, 3s);
    auto pgid = parse_pid(testing::read_file(dir / "leader"));
    ASSERT_TRUE(pgid);
    EXPECT_TRUE(group_vanishes(*pgid));
}

TEST(Child, DropAndTerminateEndTheWholeTree) {
    {
        auto child = spawn(sh("sleep 600 & exec sleep 600"));
        ASSERT_TRUE(child);
        auto pgid = static_cast<std::uint32_t>(child->pgid());
        // Wait until the background sleep exists, so the group really has two members.
        auto until = Clock::now() + 2s;
        while (group_members(pgid).size() < 2 && Clock::now() < until) std::this_thread::sleep_for(5ms);
        // Two members are the background sleep and the leader, which is the shell or the sleep
        // that replaced it.
        ASSERT_EQ(group_members(pgid).size(), 2u);
        child = {};  // drop
        EXPECT_TRUE(group_vanishes(pgid));
    }
    {
        // A tree that ignores SIGTERM is killed once the grace period is over.
        auto child = spawn(sh("trap '' TERM; sleep 600 & wait"));
        ASSERT_TRUE(child);
        auto pgid = static_cast<std::uint32_t>(child->pgid());
        // Gives the shell time to set its trap, since a SIGTERM that came earlier would simply end
        // it. The background sleep inherits the ignored signal, so it too needs SIGKILL.
        std::this_thread::sleep_for(100ms);
        auto start = Clock::now();
        auto status = child->terminate(300ms);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->signal, SIGKILL);
        EXPECT_GE(Clock::now() - start, 300ms);
        EXPECT_TRUE(group_vanishes(pgid));
    }
    {
        // A program that obeys SIGTERM ends without waiting for the grace period.
        auto child = spawn(sh("exec sleep 600"));
        ASSERT_TRUE(child);
        auto start = Clock::now();
        auto status = child->terminate(5s);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->signal, SIGTERM);
        // Follows the shell convention for a death by signal: 128 + 15 = 143.
        EXPECT_EQ(status->as_code(), 128 + SIGTERM);
        EXPECT_LT(Clock::now() - start, 2s);
    }
}

TEST(Child, DetachLeavesTheProgramRunningAndCollectsItLater) {
    auto child = spawn(sh("exec sleep 0.3"));
    ASSERT_TRUE(child);
    // Taken before detach, which resets the pid of the owner to 0.
    auto pid = static_cast<std::uint32_t>(child->pid());
    child->detach();
    EXPECT_EQ(child->pid(), 0);
    *child = {};  // dropping the empty owner touches nothing
    EXPECT_TRUE(process_exists(pid));
    // Once it ends, the waiter reaps it: no zombie of ours stays behind.
    auto until = Clock::now() + 3s;
    // The /proc entry is checked directly because process_exists already counts a zombie as gone.
    // The entry disappears only when the process has really been reaped.
    while (::access(fmt::format("/proc/{}", pid).c_str(), F_OK) == 0 && Clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(::access(fmt::format("/proc/{}", pid).c_str(), F_OK), 0);
}

TEST(Spawn, RelativeProgramIsFoundFromOurFolderNotTheChilds) {
    // The tool exists only in the first folder. Looked up after the change to working_dir,
    // "./tool.sh" would be searched for in the second one and the run would fail.
    testing::TempDir here, there;
    testing::write_file(here / "tool.sh", "#!/bin/sh\necho from-here\n");
    std::filesystem::permissions(here / "tool.sh", std::filesystem::perms(0755));
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(here.path());
    SpawnOptions o;
    o.program = "./tool.sh";
    o.working_dir = there.path();
    auto out = run(o, 10s);
    // The current folder belongs to the whole process, so it is restored before an ASSERT can
    // leave the test.
    std::filesystem::current_path(old);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->stdout_bytes, "from-here\n");
}

}  // namespace
}  // namespace vornek::supervisor::platform
