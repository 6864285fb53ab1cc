#pragma once

// Shared by the helper's tests: running programs (the built helper among
// them) with an exact environment, and certificates made with openssl.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vornek::helper::test {

struct Run {
    int exit_code = -1;
    std::string out;
    std::string err;
};

/// Runs argv[0] (searched in PATH when it has no slash) with exactly this environment.
Run run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env);

/// The built helper program.
std::string helper_program();

/// The same helper built without test hooks.
std::string helper_without_test_hooks();

/// The program that starts another as root from a parent running as a given uid, as pkexec does.
std::string launch_program();

/// Runs the helper as root from a parent running as `parent_uid`, with the
/// environment entries plus a plain PATH.
Run run_helper_for(uid_t parent_uid, const std::vector<std::string>& args, std::vector<std::string> env = {});

/// Runs the helper with the arguments and environment entries (NAME=value) plus a plain PATH.
Run run_helper(const std::vector<std::string>& args, std::vector<std::string> env = {});

/// Runs a shell command line under sh -c with PATH set; throws when it exits non-zero.
std::string shell(const std::string& command);

/// Quotes a text for a POSIX shell.
std::string quote(const std::string& text);

/// Makes a self-signed certificate and its key in dir (name.pem, name-key.pem); `ca` selects
/// CA:TRUE or CA:FALSE basic constraints, `constraints` false leaves them out.
std::filesystem::path make_certificate(const std::filesystem::path& dir, const std::string& name, bool ca,
                                       bool constraints = true);

/// Makes a leaf certificate for a.test signed by the CA at ca_dir/name.pem.
std::filesystem::path make_leaf(const std::filesystem::path& dir, const std::string& ca_name);

/// The upper-case SHA-1 thumbprint openssl reports for a PEM certificate.
std::string openssl_thumbprint(const std::filesystem::path& cert);

}  // namespace vornek::helper::test
