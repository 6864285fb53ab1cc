#pragma once

// Installing Linux package bundles: the staged install of a list of .deb packages, the
// unpacking of one package and the extra libraries of a Linux MySQL install.

#include "vornek/runtime/catalogue.hpp"
#include "vornek/runtime/download.hpp"
#include "vornek/runtime/error.hpp"
#include "vornek/runtime/manifests.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornek::runtime {

/// One member of an ar archive, located inside the archive's bytes.
struct ArMember {
    std::string name;  ///< trimmed name field
    std::size_t offset = 0;  ///< where the member's data starts
    std::size_t size = 0;
};

/// Returns the members of an ar archive in order, or none when the magic is missing, a header
/// is malformed or a member's data runs past the end.
std::optional<std::vector<ArMember>> read_ar_members(std::span<const std::byte> bytes);

/// Unpacks the data member of the .deb file into dest; fails with Io, or Other "{}: no
/// data.tar member", "{}: unsupported data compression '{}'" or "unsafe path in {}: {}".
/// Entries that cannot be unpacked are skipped and logged.
std::expected<void, RuntimeError> extract_deb(const std::filesystem::path& deb, const std::filesystem::path& dest);

/// Installs a bundle of packages as root/<kind>/<version> behind its ".complete" marker and
/// returns the main file; an installed bundle is returned without any request. Every package
/// is checked against its digest before it is unpacked (a package without one is refused).
/// Fails with Io, Checksum or Other.
std::expected<std::filesystem::path, RuntimeError> install_deb_bundle(const RuntimeCatalogue& catalogue, RuntimeKind kind,
                                                                      std::string_view version, std::string_view exe,
                                                                      const std::vector<DebPackage>& debs,
                                                                      std::optional<InstallProgress> progress = std::nullopt);

/// Unpacks the MySQL extra library packages into the install folder (downloads go to
/// `downloads`) and marks it with ".extras"; a marked folder returns at once. Fails with Io,
/// Checksum or Other.
std::expected<void, RuntimeError> install_mysql_extras(const std::filesystem::path& install,
                                                       const std::filesystem::path& downloads);

/// Fails as install_mysql_extras(install, downloads) would before its first request: the
/// extras manifest cannot be read or a package has no digest. A marked folder passes. Makes
/// no request and touches no file. Fails with Other.
std::expected<void, RuntimeError> check_mysql_extras(const std::filesystem::path& install);

/// As above with the package list given by the caller.
std::expected<void, RuntimeError> install_mysql_extras(const std::filesystem::path& install,
                                                       const std::filesystem::path& downloads,
                                                       const std::vector<DebPackage>& extras);

}  // namespace vornek::runtime
