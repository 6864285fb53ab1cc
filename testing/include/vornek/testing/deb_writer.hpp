#pragma once

// Fixture Debian packages: an ar writer of our own, tar members built with libarchive, and a
// fetch of real packages from the host's package registry with apt-get download.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vornek::testing {

/// One member of an ar archive.
struct ArMember {
    std::string name;  ///< at most 16 bytes; written blank-padded
    std::string data;
};

/// The bytes of an ar archive holding the members in order, each padded to an even offset.
std::string ar_archive(const std::vector<ArMember>& members);

/// One entry of a fixture tar archive.
struct TarEntry {
    enum class Type { File, Dir, Symlink, Hardlink };
    std::string path;       ///< stored exactly as given, "./" and "../" included
    std::string data;       ///< file contents
    Type type = Type::File;
    std::string link;       ///< target of a symbolic or hard link
    unsigned mode = 0644;   ///< permission bits
};

/// The compression of a tar member; the name of the member follows from it.
enum class TarFilter { None, Gzip, Xz, Zstd, Bzip2 };

/// The member name "data.tar" followed by the filter's extension (".gz", ".xz", ...).
std::string data_member_name(TarFilter filter);

/// The bytes of a tar archive with the entries in order, compressed with the filter; throws when
/// libarchive refuses an entry.
std::string tar_archive(const std::vector<TarEntry>& entries, TarFilter filter);

/// Writes a .deb package: debian-binary, control.tar.gz and a data member holding the entries
/// compressed with the filter; throws on failure.
void write_deb(const std::filesystem::path& path, const std::vector<TarEntry>& data,
               TarFilter filter = TarFilter::Xz);

/// Places real packages of the host's release in dir and returns their paths in the order of
/// the names. They are fetched with `apt-get download` once and kept in a per-user cache folder
/// under the temporary folder; throws when apt-get fails or leaves a file missing.
std::vector<std::filesystem::path> apt_download(const std::vector<std::string>& names,
                                                const std::filesystem::path& dir);

/// The lower-case hexadecimal SHA-256 digest of a file's bytes; throws when it cannot be read.
std::string sha256_file(const std::filesystem::path& path);

}  // namespace vornek::testing
