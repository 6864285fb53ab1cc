#include "vornek/provision/wp_cli.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "vornek/core/text.hpp"
#include "vornek/provision/install.hpp"
#include "vornek/provision/wordpress.hpp"
#include "vornek/runtime/install.hpp"
#include "vornek/runtime/kind.hpp"
#include "vornek/supervisor/platform.hpp"

namespace vornek::provision {

namespace fs = std::filesystem;
namespace platform = supervisor::platform;

namespace {

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

template <typename T>
std::expected<T, ProvisionError> from_paths(std::expected<T, core::ConfigError> value) {
    if (!value) return std::unexpected(ProvisionError::other(value.error().message()));
    return std::move(*value);
}

// Appends bytes to sink while it is below the cap; the first byte past the cap puts the marker
// in and everything after it is dropped (still read, so the program never blocks on a full pipe).
void keep(std::string& sink, bool& cut, const char* data, std::size_t n, std::size_t cap) {
    if (cut) return;
    const std::size_t room = cap > sink.size() ? cap - sink.size() : 0;
    if (n <= room) {
        sink.append(data, n);
        return;
    }
    sink.append(data, room);
    sink.append(kOutputCutMarker);
    cut = true;
}

// When the cap cut a stream inside a secret, the start of the secret sits right before the
// marker, where redact cannot recognise it: that start is replaced as well.
void hide_cut_secret(std::string& sink, bool cut, const std::vector<std::string>& secrets) {
    if (!cut) return;
    const std::size_t kept = sink.size() - kOutputCutMarker.size();
    for (const auto& secret : secrets) {
        for (std::size_t k = std::min(secret.size() - (secret.empty() ? 0 : 1), kept); k > 0; --k) {
            if (sink.compare(kept - k, k, secret, 0, k) == 0) {
                sink.replace(kept - k, k, kRedacted);
                return;
            }
        }
    }
}

std::string system_message(const supervisor::SupervisorError& error) {
    if (error.kind == supervisor::SupervisorError::Kind::Io && error.io) return error.io.message();
    return error.message();
}

// Runs one prepared program to its end under the limits and applies the result rules: code 0
// gives the standard output, anything else both streams; a start failure or a run past its
// deadline gives code -1.
std::expected<std::string, RunFailure> run_program(platform::SpawnOptions options,
                                                   const RunInput& input, const RunLimits& limits) {
    using Clock = std::chrono::steady_clock;
    if (!input.stdin_bytes.empty()) {
        options.stdin_mode = platform::StdinMode::Bytes;
        options.stdin_bytes = input.stdin_bytes;
    } else {
        options.stdin_mode = platform::StdinMode::Null;
    }
    options.stdout_mode = platform::OutputMode::Pipe;
    options.stderr_mode = platform::OutputMode::Pipe;
    options.new_session = true;
    const auto deadline = Clock::now() + limits.deadline;

    auto child = platform::spawn(options);
    if (!child) return std::unexpected(RunFailure{-1, system_message(child.error())});

    std::string out, err;
    bool out_cut = false, err_cut = false;
    platform::UniqueFd out_fd = child->take_stdout();
    platform::UniqueFd err_fd = child->take_stderr();
    bool leader_done = false;
    bool timed_out = false;
    char buffer[16384];
    while (out_fd || err_fd) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd fds[2];
        int n = 0, out_i = -1, err_i = -1;
        if (out_fd) {
            out_i = n;
            fds[n++] = {out_fd.get(), POLLIN, 0};
        }
        if (err_fd) {
            err_i = n;
            fds[n++] = {err_fd.get(), POLLIN, 0};
        }
        // Once WP-CLI itself has ended, a descendant holding the pipes must not keep the caller
        // until the deadline: what is buffered is taken and reading stops.
        const int wait_ms = leader_done ? 0 : static_cast<int>(std::min<long long>(left, 100));
        const int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        if (ready < 0 && errno != EINTR) break;
        auto drain = [&](int index, platform::UniqueFd& fd, std::string& sink, bool& cut) {
            if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return false;
            const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
            if (got > 0) {
                keep(sink, cut, buffer, static_cast<std::size_t>(got), limits.output_cap);
                return true;
            }
            if (got == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
            return false;
        };
        bool progressed = drain(out_i, out_fd, out, out_cut);
        progressed = drain(err_i, err_fd, err, err_cut) || progressed;
        if (leader_done && !progressed) break;
        if (!leader_done && child->try_wait()) leader_done = true;
    }

    hide_cut_secret(out, out_cut, input.secrets);
    hide_cut_secret(err, err_cut, input.secrets);
    std::optional<platform::ExitStatus> status;
    if (!timed_out) status = child->wait_until(deadline);
    if (!status) {
        // The whole group goes: WP-CLI may have started the database client or a mailer.
        child->signal_group(SIGKILL);
        (void)child->wait();
        std::string text =
            fmt::format("the run was ended after {} s without finishing",
                        std::chrono::duration_cast<std::chrono::seconds>(limits.deadline).count());
        std::string printed = core::decode_utf8_lossy(out) + core::decode_utf8_lossy(err);
        if (!printed.empty()) text += "; it had printed: " + printed;
        return std::unexpected(RunFailure{-1, redact(std::move(text), input.secrets)});
    }
    child->signal_group(SIGKILL);  // a tool run to completion leaves nothing behind
    auto reaped = child->wait();
    if (!reaped) return std::unexpected(RunFailure{-1, system_message(reaped.error())});
    if (reaped->success()) return redact(core::decode_utf8_lossy(out), input.secrets);
    return std::unexpected(RunFailure{
        static_cast<std::int32_t>(reaped->as_code()),
        redact(core::decode_utf8_lossy(out) + core::decode_utf8_lossy(err), input.secrets)});
}

platform::SpawnOptions base_options(const WpCli& cli, std::vector<std::string> args,
                                    const fs::path& cwd) {
    platform::SpawnOptions options;
    options.program = cli.php;
    options.args = std::move(args);
    options.working_dir = cwd;
    options.env.emplace_back("XDEBUG_MODE", "off");
    if (cli.lib_path) options.env.emplace_back("LD_LIBRARY_PATH", *cli.lib_path);
    return options;
}

void replace_all(std::string& text, std::string_view needle, std::string_view with) {
    if (needle.empty()) return;
    std::size_t at = 0;
    while ((at = text.find(needle, at)) != std::string::npos) {
        text.replace(at, needle.size(), with);
        at += with.size();
    }
}

}  // namespace

std::expected<WpCli, ProvisionError> wp_cli_for_site(const core::Paths& paths,
                                                     const store::Site& site, fs::path phar,
                                                     std::string_view wp_version,
                                                     const fs::path& core_dir) {
    auto php_dir = from_paths(paths.php_dir(site.php_version));
    if (!php_dir) return std::unexpected(php_dir.error());
    auto conf_dir = from_paths(paths.site_conf_dir(site.name));
    if (!conf_dir) return std::unexpected(conf_dir.error());
    auto db_dir = equals_ascii_nocase(site.db_engine, "mysql")
                      ? from_paths(paths.mysql_dir(site.db_version))
                      : from_paths(paths.mariadb_dir(site.db_version));
    if (!db_dir) return std::unexpected(db_dir.error());

    const auto layout = runtime::php_layout(*php_dir, site.php_version, runtime::host_platform());
    WpCli cli;
    cli.php = layout.cli;
    cli.phar = std::move(phar);
    cli.downloads_dir = paths.downloads_dir();
    cli.db_bin_dir = *db_dir / "bin";
    cli.php_version = site.php_version;
    cli.lib_path = layout.lib_path;
    cli.php_ini = *conf_dir / "php" / "php.ini";
    cli.wp_archive = wordpress_archive_path(core_dir, wp_version);
    cli.allow_root = ::geteuid() == 0;
    return cli;
}

std::vector<std::string> wp_cli_base_args(const WpCli& cli, const fs::path& app_dir,
                                          const std::vector<std::string>& step_args) {
    std::vector<std::string> args;
    args.reserve(step_args.size() + 6);
    args.push_back(core::decode_utf8_lossy(cli.phar.string()));
    args.push_back("--path=" + core::decode_utf8_lossy(app_dir.string()));
    args.emplace_back("--skip-themes");
    args.emplace_back("--skip-plugins");
    args.insert(args.end(), step_args.begin(), step_args.end());
    args.emplace_back("--no-color");
    if (cli.allow_root) args.emplace_back("--allow-root");
    return args;
}

std::vector<std::string> wp_cli_command_line(const WpCli& cli,
                                             const std::vector<std::string>& args) {
    std::vector<std::string> out{"-d", "memory_limit=-1", "-d", "error_reporting=8191"};
    if (cli.php_ini) {
        out.emplace_back("-c");
        out.push_back(core::decode_utf8_lossy(cli.php_ini->string()));
    }
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

std::vector<std::string> php_script_command_line(const WpCli& cli,
                                                 const std::vector<std::string>& args) {
    std::vector<std::string> out{"-d", "error_reporting=8191"};
    if (cli.php_ini) {
        out.emplace_back("-c");
        out.push_back(core::decode_utf8_lossy(cli.php_ini->string()));
    }
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

std::string prepend_to_path(const fs::path& dir, std::string_view old_path) {
    std::string out = dir.string();
    if (!old_path.empty()) {
        out += ':';
        out += old_path;
    }
    return out;
}

fs::path wp_cli_work_dir(const WpCli& cli) { return cli.phar.parent_path(); }

std::expected<std::string, RunFailure> wp_cli_run(const WpCli& cli,
                                                  const std::vector<std::string>& args,
                                                  const RunInput& input, const RunLimits& limits) {
    auto options = base_options(cli, wp_cli_command_line(cli, args), wp_cli_work_dir(cli));
    const char* old_path = std::getenv("PATH");
    options.env.emplace_back("PATH", prepend_to_path(cli.db_bin_dir, old_path ? old_path : ""));
    return run_program(std::move(options), input, limits);
}

std::expected<void, RunFailure> wp_cli_run_step(const WpCli& cli,
                                                const std::vector<std::string>& args,
                                                const RunInput& input, const RunLimits& limits) {
    auto ran = wp_cli_run(cli, args, input, limits);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return {};
}

std::expected<std::string, RunFailure> run_php_script(const WpCli& cli,
                                                      const std::vector<std::string>& args,
                                                      const fs::path& cwd, const RunInput& input,
                                                      const RunLimits& limits) {
    return run_program(base_options(cli, php_script_command_line(cli, args), cwd), input, limits);
}

std::expected<std::string, RunFailure> wp_eval_stdin(const WpCli& cli, const fs::path& app_dir,
                                                     std::string_view php_code,
                                                     std::vector<std::string> secrets) {
    RunInput input;
    input.stdin_bytes = std::string(php_code);
    input.secrets = std::move(secrets);
    return wp_cli_run(cli, wp_cli_base_args(cli, app_dir, {"eval-file", "-"}), input);
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        // The forms a program may print a value in: as it is, inside a shell single-quoted word
        // ('\'' for each quote), and with backslashes before quotes and backslashes.
        std::string shell, escaped;
        for (char c : secret) {
            if (c == '\'')
                shell += "'\\''";
            else
                shell += c;
            if (c == '\'' || c == '"' || c == '\\') escaped += '\\';
            escaped += c;
        }
        replace_all(text, secret, kRedacted);
        if (shell != secret) replace_all(text, shell, kRedacted);
        if (escaped != secret) replace_all(text, escaped, kRedacted);
    }
    return text;
}

std::vector<std::string> parse_wp_user_csv(std::string_view text) {
    std::vector<std::string> logins;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const auto first = line.find_first_not_of(" \t\r\v\f");
        if (first == std::string_view::npos) {
            if (end == text.size()) break;
            continue;
        }
        line = line.substr(first, line.find_last_not_of(" \t\r\v\f") - first + 1);
        if (line != "user_login") {
            std::string field;
            bool quoted = false;
            for (std::size_t i = 0; i < line.size(); ++i) {
                const char c = line[i];
                if (c == '"') {
                    if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                        field += '"';
                        ++i;
                    } else {
                        quoted = !quoted;
                    }
                } else if (c == ',' && !quoted) {
                    break;
                } else {
                    field += c;
                }
            }
            if (!field.empty()) logins.push_back(std::move(field));
        }
        if (end == text.size()) break;
    }
    return logins;
}

std::expected<std::vector<std::string>, ProvisionError> wp_admin_logins(const WpCli& cli,
                                                                        const WpInstall& install) {
    if (!cli.php_version.empty() && !php_runs_wp_cli(cli.php_version)) {
        return std::unexpected(ProvisionError::other(fmt::format(
            "PHP {} cannot run WP-CLI, so the user list cannot be read", cli.php_version)));
    }
    auto out = wp_cli_run(cli,
                          wp_cli_base_args(cli, install.path,
                                           {"user", "list", "--role=administrator",
                                            "--field=user_login", "--format=csv"}));
    if (!out)
        return std::unexpected(
            ProvisionError::wp_cli(WpStep::Done, out.error().code, out.error().output));
    auto logins = parse_wp_user_csv(*out);
    if (logins.empty())
        return std::unexpected(ProvisionError::other("this site has no administrator"));
    return logins;
}

namespace {

std::expected<void, ProvisionError> config_steps(
    const WpCli& cli, const WpInstall& install,
    const std::vector<std::vector<std::string>>& steps) {
    for (const auto& step : steps) {
        auto ran = wp_cli_run_step(cli, wp_cli_base_args(cli, install.path, step));
        if (!ran)
            return std::unexpected(
                ProvisionError::wp_cli(WpStep::Config, ran.error().code, ran.error().output));
    }
    return {};
}

}  // namespace

std::expected<void, ProvisionError> wp_set_site_urls(const WpCli& cli, const WpInstall& install) {
    return config_steps(
        cli, install,
        {{"option", "update", "home", install.url}, {"option", "update", "siteurl", install.url}});
}

std::expected<void, ProvisionError> wp_disable_auto_updates(const WpCli& cli,
                                                            const WpInstall& install) {
    return config_steps(
        cli, install,
        {{"config", "set", "WP_AUTO_UPDATE_CORE", "false", "--raw", "--type=constant"},
         {"config", "set", "AUTOMATIC_UPDATER_DISABLED", "true", "--raw", "--type=constant"}});
}

}  // namespace vornek::provision
