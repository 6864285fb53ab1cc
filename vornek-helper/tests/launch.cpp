// vornek-helper-test-launch UID PROGRAM ARGS...: runs PROGRAM as root from a
// parent that runs as UID, the way pkexec leaves the helper (it replaces
// itself with the helper, whose parent is then the caller's own process).
// Used by tests only.

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s UID PROGRAM ARGS...\n", argv[0]);
        return 2;
    }
    const uid_t uid = static_cast<uid_t>(std::stoul(argv[1]));
    const passwd* account = ::getpwuid(uid);
    const gid_t gid = account != nullptr ? account->pw_gid : static_cast<gid_t>(uid);
    int gate[2];
    if (::pipe(gate) != 0) return 125;
    const pid_t child = ::fork();
    if (child < 0) return 125;
    if (child == 0) {
        // The program starts only once its parent has become the other user.
        ::close(gate[1]);
        char ready = 0;
        if (::read(gate[0], &ready, 1) != 1) _exit(126);
        ::close(gate[0]);
        ::execv(argv[2], argv + 2);
        _exit(127);
    }
    ::close(gate[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
        return 125;
    }
    if (::write(gate[1], "x", 1) != 1) return 125;
    ::close(gate[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
