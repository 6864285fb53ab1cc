/*
 * Lets a test started as root run again under an unprivileged account. The running executable is
 * copied into a temporary folder and started through the shell with user and group id 65534 and a
 * gtest filter; its merged output and wait status are handed back.
 */
#include "vornek/testing/unprivileged.hpp"

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "vornek/testing/temp_dir.hpp"

namespace vornek::testing {

namespace fs = std::filesystem;

bool running_as_root() {
    return ::geteuid() == 0;
}

UnprivilegedRun rerun_as_nobody(std::string_view filter) {
    // The build folder may sit under a home nobody cannot enter, so the program is copied out.
    TempDir dir("vornek-nobody");
    // mkdtemp creates the folder with mode 0700, which would keep the other account out.
    fs::permissions(dir.path(), static_cast<fs::perms>(0755));
    const fs::path program = dir / "test-program";
    fs::copy_file(fs::read_symlink("/proc/self/exe"), program);
    fs::permissions(program, static_cast<fs::perms>(0755));
    const std::string command = fmt::format(
        "cd '{0}' && env HOME='{0}' TMPDIR=/tmp setpriv --reuid=65534 --regid=65534 --clear-groups "
        "'{1}' "
        "--gtest_filter='{2}' 2>&1",
        dir.path().string(), program.string(), filter);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    UnprivilegedRun run;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) run.output += buf;
    // pclose gives a wait status, not a plain exit code: exit code 1 arrives as 256.
    run.status = ::pclose(pipe);
    // A filter that matches nothing can also end with status 0, so ran asks for the summary of
    // exactly one passed test.
    run.ran = run.output.find("[  PASSED  ] 1 test.") != std::string::npos;
    return run;
}

}  // namespace vornek::testing
