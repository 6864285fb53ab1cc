/*
 * Installs the local root certificate in the places that decide whether it is trusted: the system
 * store through the elevated helper, then the user's NSS databases through certutil. A failure at
 * one target is recorded as text and the next target is still tried. Without certutil or a home
 * folder the browser part is skipped with no message, so an empty result does not prove that the
 * databases were updated.
 */
#include "vornek/app/access/trust.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "vornek/app/state/app_state.hpp"
#include "vornek/core/text.hpp"
#include "vornek/supervisor/platform.hpp"
#include "vornek/tls/ca.hpp"

namespace vornek::app::access {
namespace {

namespace fs = std::filesystem;
namespace platform = supervisor::platform;

// Applies to each certutil call separately, so a run over several databases can take longer in
// total.
constexpr auto kCertutilLimit = std::chrono::seconds(30);

std::string display(const fs::path& path) {
    return core::decode_utf8_lossy(path.native());
}

std::optional<fs::path> find_on_path(std::string_view name) {
    const char* path_var = std::getenv("PATH");
    std::string_view rest = path_var != nullptr ? path_var : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const std::size_t colon = rest.find(':');
        const fs::path dir(std::string(rest.substr(0, colon)));
        std::error_code ec;
        // Empty and relative entries are skipped: in ":/usr/bin" the first piece is empty, so the
        // current folder is not searched.
        if (dir.is_absolute() && fs::is_regular_file(dir / name, ec) &&
            ::access((dir / name).c_str(), X_OK) == 0) {
            return dir / name;
        }
        // Without a colon this was the last entry. Going on would compute npos + 1, which wraps to
        // 0, and the same entry would be tried for ever.
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

std::optional<fs::path> home_folder() {
    // An unset, empty or relative HOME falls through to the user's passwd entry.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
        return fs::path(home);
    if (const passwd* entry = ::getpwuid(::getuid());
        entry != nullptr && entry->pw_dir != nullptr) {
        return fs::path(entry->pw_dir);
    }
    return std::nullopt;
}

std::string trimmed(std::string text) {
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.pop_back();
    // The end is trimmed first, so text made only of blanks is already empty here and gives an
    // empty string.
    auto first = std::find_if_not(text.begin(), text.end(),
                                  [&](char c) { return blank(static_cast<unsigned char>(c)); });
    return std::string(first, text.end());
}

// Runs certutil; the reason it failed, or none.
std::optional<std::string> certutil(const fs::path& program, std::vector<std::string> args) {
    platform::SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    auto run = platform::run(options, kCertutilLimit);
    if (!run) return run.error().message();
    if (run->status.success()) return std::nullopt;
    // The reason is taken from stderr, then stdout, then the exit code, so a failed run does not
    // come back with an empty message.
    std::string reason = trimmed(core::decode_utf8_lossy(run->stderr_bytes));
    if (reason.empty()) reason = trimmed(core::decode_utf8_lossy(run->stdout_bytes));
    if (reason.empty()) reason = fmt::format("certutil exited with {}", run->status.as_code());
    return reason;
}

// Adds the root to one database as a trusted issuer of server certificates. An entry of the
// same nickname from an earlier root is removed first, so the database holds the current one.
std::optional<std::string> add_to_database(const fs::path& program, const fs::path& db,
                                           const fs::path& root) {
    const std::string where = "sql:" + db.native();
    (void)certutil(program, {"-D", "-d", where, "-n", kCaNickname});
    // The result of the delete is ignored because it fails on a database that has no such entry
    // yet. The trust fields stand for TLS, email and code signing in that order; only the first is
    // set.
    return certutil(program,
                    {"-A", "-d", where, "-t", "C,,", "-n", kCaNickname, "-i", root.native()});
}

}  // namespace

// The shared database under .pki is listed even when it does not exist, so that trust_ssl can
// create it. Firefox profiles are listed only when they already hold a cert9.db.
std::vector<fs::path> nss_databases(const fs::path& home) {
    std::vector<fs::path> found = {home / ".pki" / "nssdb"};
    for (const fs::path& base : {home / ".mozilla" / "firefox",
                                 home / "snap" / "firefox" / "common" / ".mozilla" / "firefox"}) {
        std::error_code ec;
        std::vector<fs::path> profiles;
        // A base folder that does not exist sets ec and gives an end iterator, so the loop does
        // not run and no error is raised.
        for (const auto& entry : fs::directory_iterator(base, ec)) {
            std::error_code entry_ec;
            if (entry.is_directory(entry_ec) &&
                fs::is_regular_file(entry.path() / "cert9.db", entry_ec)) {
                profiles.push_back(entry.path());
            }
        }
        // Directory order is unspecified; sorting keeps the order of work and of reported problems
        // the same between runs.
        std::sort(profiles.begin(), profiles.end());
        found.insert(found.end(), profiles.begin(), profiles.end());
    }
    return found;
}

std::vector<std::string> trust_ssl(const fs::path& ca_dir, const elevate::HelperRunner& helper) {
    std::vector<std::string> problems;
    const fs::path root = tls::root_ca_cert_path(ca_dir);
    if (auto installed = helper.run(
            {"install-ca", "--cert-path", display(root), "--friendly-name", kCaNickname});
        !installed) {
        problems.push_back(fmt::format("system trust store: {}", installed.error().fmt()));
    }

    // Browsers on Linux keep their own trust lists in NSS databases and ignore the system
    // store; those belong to the user, so no elevation is involved.
    const auto program = find_on_path("certutil");
    const auto home = home_folder();
    if (!program || !home) return problems;
    for (const fs::path& db : nss_databases(*home)) {
        std::error_code ec;
        if (!fs::exists(db / "cert9.db", ec)) {
            // Chromium opens this database when it exists; one made now serves its next start.
            fs::create_directories(db, ec);
            if (ec) {
                problems.push_back(
                    fmt::format("browser certificates {}: {}", display(db), ec.message()));
                continue;
            }
            // Done before certutil creates its files, so they are made in a folder meant for the
            // owner alone.
            fs::permissions(db, fs::perms::owner_all, ec);
            if (auto failed =
                    certutil(*program, {"-N", "-d", "sql:" + db.native(), "--empty-password"})) {
                problems.push_back(
                    fmt::format("browser certificates {}: {}", display(db), *failed));
                // Without a database the add below could only fail too and report the same trouble
                // twice.
                continue;
            }
        }
        if (auto failed = add_to_database(*program, db, root)) {
            problems.push_back(fmt::format("browser certificates {}: {}", display(db), *failed));
        }
    }
    return problems;
}

std::vector<std::string> trust_ssl(AppState& state) {
    return trust_ssl(state.ca_dir, elevate::process_helper_runner());
}

}  // namespace vornek::app::access
