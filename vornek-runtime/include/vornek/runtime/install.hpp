#pragma once

#include "vornek/runtime/catalogue.hpp"
#include "vornek/runtime/download.hpp"
#include "vornek/runtime/error.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vornek::runtime {

/// Where the programs of an installed PHP lie.
struct PhpLayout {
    std::filesystem::path cli;
    std::optional<std::filesystem::path> cgi;
    std::optional<std::string> lib_path;
    std::optional<std::filesystem::path> ext_dir;

    friend bool operator==(const PhpLayout&, const PhpLayout&) = default;
};

/// Returns the full PHP version for a request: trimmed, with short forms ("8.3", "latest")
/// completed; an unknown request comes back trimmed. Never fails.
std::string resolve_php_version(std::string_view request, Platform platform);

/// Returns the full version for a known short PHP request, else the request unchanged.
std::string php_version_alias(std::string_view request);

/// Returns the newest PHP version of the Linux bundle manifest in a version line ("7.4"), or
/// none when the manifest has none the host can run.
std::optional<std::string> newest_manifest_php_version(std::string_view line);

/// Makes one runtime present and returns the path of its main file; a runtime already marked
/// complete is returned without any request. Fails with the RuntimeError of the failing step.
std::expected<std::filesystem::path, RuntimeError> ensure_runtime(const RuntimeCatalogue& catalogue, RuntimeKind kind,
                                                                  std::string_view version, Platform platform,
                                                                  std::optional<InstallProgress> progress = std::nullopt);

/// Checks, unpacks and moves one downloaded item into place behind its ".complete" marker and
/// returns its main file; fails with Checksum, Io or Other.
std::expected<std::filesystem::path, RuntimeError> install_runtime(const RuntimeCatalogue& catalogue,
                                                                   const RuntimeSpec& item,
                                                                   const std::filesystem::path& file);

/// Writes a php.ini that loads the build's bundled extensions when the build has a MySQL
/// extension and no php.ini yet; fails with Io.
std::expected<void, RuntimeError> enable_php_extensions(const std::filesystem::path& php);

/// Copies the missing Visual C++ runtime files beside a main file and returns how many; fails
/// with the input/output error.
std::expected<std::size_t, std::error_code> place_vc_runtime(const std::filesystem::path& exe);

/// Returns the "vcruntime" folder beside the running program, or none when there is none.
std::optional<std::filesystem::path> vc_runtime_source_dir();

/// Copies the DLL files of source missing from dest (and the Microsoft.VC90.CRT folder) and
/// returns how many; fails with the input/output error.
std::expected<std::size_t, std::error_code> copy_vc_runtime_dlls(const std::filesystem::path& source,
                                                                 const std::filesystem::path& dest);

/// Copies the plain files of source missing from dest and returns how many; fails with the
/// input/output error.
std::expected<std::size_t, std::error_code> copy_missing_files(const std::filesystem::path& source,
                                                               const std::filesystem::path& dest);

/// Returns where the programs of the PHP installed in dir lie. Never fails.
PhpLayout php_layout(const std::filesystem::path& dir, std::string_view version, Platform platform);

/// Removes a file or folder tree without following any link, first giving the owner write
/// access to folders an archive left read-only. A missing path is not an error.
std::error_code remove_tree(const std::filesystem::path& path);

/// Flushes the file system holding dir, then writes dir/.complete holding
/// {"version":"<version>"} and flushes it to disk; fails with Io.
std::expected<void, RuntimeError> write_complete_marker(const std::filesystem::path& dir, std::string_view version);

/// Moves a marked staging folder to final_dir, replacing an unmarked leftover there, and
/// flushes the parent folder so the rename survives a power loss; fails with Io.
std::expected<void, RuntimeError> publish_install(const std::filesystem::path& staging,
                                                  const std::filesystem::path& final_dir);

/// Holds an exclusive lock on one (kind, version) under the runtimes root for its lifetime, so
/// two installs of the same runtime never share a staging folder.
class InstallLock {
public:
    /// Returns the held lock, blocking while another install holds it; fails with Io.
    static std::expected<InstallLock, RuntimeError> acquire(const std::filesystem::path& root, RuntimeKind kind,
                                                            std::string_view version);
    InstallLock(InstallLock&& other) noexcept;
    InstallLock& operator=(InstallLock&& other) noexcept;
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;
    ~InstallLock();

private:
    explicit InstallLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace vornek::runtime
