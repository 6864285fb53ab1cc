/*
 * Starts the helper and other programs for the tests, collects what they print, and makes test
 * certificates with the openssl command. Each program goes through run_program, which forks, reads
 * both output streams to their end and turns the wait status into an exit code. The two helper
 * runners add a command line and a PATH; shell turns a failing command into an exception, and the
 * certificate functions rely on that and on quote for their paths.
 */
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace vornek::helper::test {

namespace {
constexpr const char* kPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
}

Run run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<std::string> args = argv;
    std::vector<std::string> envs = env;
    std::vector<char*> c_args;
    for (auto& a : args) c_args.push_back(a.data());
    c_args.push_back(nullptr);
    std::vector<char*> c_env;
    for (auto& e : envs) c_env.push_back(e.data());
    c_env.push_back(nullptr);
    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the new program. The copies that dup2 puts
    // on 1 and 2 do not carry the flag, so the output still gets through.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Search the child's own PATH, not the test's.
        for (char* e : c_env) {
            if (e != nullptr && std::string_view(e).starts_with("PATH=")) setenv("PATH", e + 5, 1);
        }
        execvpe(c_args[0], c_args.data(), c_env.data());
        // Reached only when the program could not be started; 127 is what a shell reports for a
        // command not found. _exit skips the exit handlers and buffers copied from the test.
        _exit(127);
    }
    // While the parent holds a write end, read never reports the end of the stream and the loop
    // below would not finish.
    close(out[1]);
    close(err[1]);
    Run run;
    // Both pipes are watched together: a child blocked on one full pipe would wait forever if only
    // the other were read.
    std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
    std::array<std::string*, 2> sinks{&run.out, &run.err};
    int open_count = 2;
    while (open_count > 0 && poll(fds.data(), 2, -1) >= 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                // poll ignores a negative descriptor, so a finished stream is not looked at again.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A program ended by a signal is reported as shells do it: signal 9 gives 137.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

std::string helper_program() { return VORNEK_HELPER_PROGRAM; }

std::string helper_without_test_hooks() { return VORNEK_HELPER_WITHOUT_TEST_HOOKS_PROGRAM; }

std::string launch_program() { return VORNEK_HELPER_LAUNCH_PROGRAM; }

// The launcher starts the helper as root and then becomes parent_uid itself, so the helper's
// parent process belongs to that user. Its exit code is passed on.
Run run_helper_for(uid_t parent_uid, const std::vector<std::string>& args, std::vector<std::string> env) {
    std::vector<std::string> argv{launch_program(), std::to_string(parent_uid), helper_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    env.emplace_back(kPath);
    return run_program(argv, env);
}

Run run_helper(const std::vector<std::string>& args, std::vector<std::string> env) {
    std::vector<std::string> argv{helper_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    env.emplace_back(kPath);
    return run_program(argv, env);
}

// Throws on a non-zero exit, so a command that may fail needs || true. The final line feed stays
// in the result.
std::string shell(const std::string& command) {
    const Run run = run_program({"/bin/sh", "-c", command}, {kPath});
    if (run.exit_code != 0) {
        throw std::runtime_error("command failed (" + std::to_string(run.exit_code) + "): " + command + "\n" +
                                 run.out + run.err);
    }
    return run.out;
}

std::string quote(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
        // added and the quoting opened again: a'b becomes 'a'\''b'.
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::filesystem::path make_certificate(const std::filesystem::path& dir, const std::string& name, bool ca,
                                       bool constraints) {
    const auto cert = dir / (name + ".pem");
    const auto key = dir / (name + "-key.pem");
    std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj " +
                          quote("/CN=" + name) + " -keyout " + quote(key) + " -out " + quote(cert);
    if (constraints) {
        command += ca ? " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
                      : " -addext basicConstraints=critical,CA:FALSE";
    } else {
        // openssl adds CA:TRUE to self-signed certificates unless told to use an empty section.
        const auto config = dir / "no-extensions.cnf";
        shell("printf '[req]\\ndistinguished_name=dn\\n[dn]\\n[empty]\\n' > " + quote(config));
        command += " -config " + quote(config) + " -extensions empty";
    }
    shell(command + " 2>&1");
    return cert;
}

// Signs with ca_name.pem and ca_name-key.pem, which must already be in dir, as make_certificate
// leaves them. The leaf's own file names are fixed, so a second call in the same folder replaces
// the first leaf.
std::filesystem::path make_leaf(const std::filesystem::path& dir, const std::string& ca_name) {
    const auto csr = dir / "leaf.csr";
    const auto key = dir / "leaf-key.pem";
    const auto cert = dir / "leaf.pem";
    shell("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=a.test -keyout " +
          quote(key) + " -out " + quote(csr) + " 2>&1 && openssl x509 -req -days 1 -in " + quote(csr) + " -CA " +
          quote(dir / (ca_name + ".pem")) + " -CAkey " + quote(dir / (ca_name + "-key.pem")) +
          " -CAcreateserial -out " + quote(cert) + " 2>&1");
    return cert;
}

std::string openssl_thumbprint(const std::filesystem::path& cert) {
    std::string out = shell("openssl x509 -noout -fingerprint -sha1 -in " + quote(cert));
    // Keeps what follows the equals sign and then drops the colons and the line feed, so AB:CD
    // becomes ABCD.
    out = out.substr(out.find('=') + 1);
    std::erase(out, ':');
    std::erase(out, '\n');
    return out;
}

}  // namespace vornek::helper::test
