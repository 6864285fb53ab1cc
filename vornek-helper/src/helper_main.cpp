#include "vornek/helper/helper_main.hpp"

#include "vornek/helper/checks.hpp"
#include "vornek/helper/grant.hpp"
#include "vornek/helper/hosts.hpp"
#include "vornek/helper/identity.hpp"
#include "vornek/helper/paths.hpp"
#include "vornek/helper/trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace vornek::helper {
namespace {

HelperResponse refused(std::string action, const CheckError& error) {
    return error_response(std::move(action), HelperErrorCode::InvalidArgument, error.message());
}

HelperResponse run(const AddHostsEntry& request) {
    const std::string action = "add-hosts-entry";
    if (auto ip = parse_loopback_ip(request.ip); !ip) return refused(action, ip.error());
    if (auto count = validate_hostname_count(request.hostnames.size()); !count) return refused(action, count.error());
    for (const auto& hostname : request.hostnames) {
        if (auto checked = validate_hostname(hostname); !checked) return refused(action, checked.error());
    }
    if (auto site = validate_site_id(request.site_id); !site) return refused(action, site.error());
    return add_hosts_entries(request.site_id, request.hostnames, request.ip);
}

HelperResponse run(const RemoveHostsEntry& request) {
    if (auto site = validate_site_id(request.site_id); !site) return refused("remove-hosts-entry", site.error());
    return remove_hosts_entries(request.site_id);
}

HelperResponse run(const InstallCa& request) {
    auto cert = validate_cert_path(request.cert_path);
    if (!cert) return refused("install-ca", cert.error());
    return install_ca(*cert);
}

HelperResponse run(const UninstallCa& request) {
    auto thumbprint = validate_thumbprint(request.thumbprint);
    if (!thumbprint) return refused("uninstall-ca", thumbprint.error());
    return uninstall_ca(*thumbprint);
}

HelperResponse run(const AllowPortBind& request) {
    auto exe = validate_server_exe(request.exe);
    if (!exe) return refused("allow-port-bind", exe.error());
    return allow_port_bind(*exe);
}

}  // namespace

bool is_elevated() { return ::geteuid() == 0; }

HelperResponse dispatch(const Command& command) {
    return std::visit([](const auto& request) { return run(request); }, command);
}

bool write_response_file(const std::filesystem::path& path, std::string_view text) {
    const std::filesystem::path parent = path.parent_path().empty() ? "." : path.parent_path();
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return false;
    // The file goes to the user who elevated the helper, and only in a folder
    // of theirs (the fresh one the desktop program made): anywhere else that
    // user could have root create a file of their naming in a place only root
    // may write. A run without such a user (root's own) writes where it is told.
    const auto invoker = is_elevated() ? elevating_uid() : std::nullopt;
    const bool hand_over = invoker && *invoker != 0;
    if (hand_over) {
        struct stat status {};
        if (::fstat(dir.get(), &status) != 0 || status.st_uid != *invoker ||
            (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return false;
        }
    }
    UniqueFd fd(::openat(dir.get(), path.filename().c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd) return false;
    // The file is whole before the invoking user gets it, and a file that
    // could not be made whole does not stay: a reader never sees half an answer.
    const auto written = [&] {
        std::string_view rest = text;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        if (::fsync(fd.get()) != 0) return false;
        // A user without an account keeps the group; fchown leaves it alone for -1.
        return !(hand_over &&
                 ::fchown(fd.get(), *invoker, primary_group(*invoker).value_or(static_cast<gid_t>(-1))) != 0);
    }();
    if (!written) (void)::unlinkat(dir.get(), path.filename().c_str(), 0);
    return written;
}

int helper_main(const std::vector<std::string>& args) {
    ParseOutcome parsed = parse_cli(args);
    if (!parsed.failed && !parsed.cli) {
        std::fwrite(parsed.printed.data(), 1, parsed.printed.size(), stdout);
        std::fflush(stdout);
        return 0;
    }
    HelperResponse response =
        parsed.failed ? error_response("*", HelperErrorCode::InvalidArgument, "failed to parse arguments")
        : !is_elevated() ? error_response("*", HelperErrorCode::NotElevated, "helper must run elevated")
                         : dispatch(parsed.cli->command);
    const std::string text = to_json_text(response);
    // A parse failure never writes the file: the path itself may be part of what failed.
    if (!parsed.failed && parsed.cli->out) (void)write_response_file(*parsed.cli->out, text);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return exit_code(response);
}

}  // namespace vornek::helper
