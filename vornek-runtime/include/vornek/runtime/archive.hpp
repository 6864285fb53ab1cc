#pragma once

#include "vornek/runtime/error.hpp"

#include <clocale>
#include <cstddef>
#include <locale.h>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vornek::runtime {

/// While it lives, the calling thread reads and writes archive entry names as UTF-8: libarchive
/// converts names between the archive's UTF-8 and the current locale, the engine never sets a
/// locale, and in the C locale every non-ASCII name fails that conversion (and the zip writer
/// leaves the UTF-8 flag off). Only the calling thread's locale changes.
class Utf8NamesInThisThread {
  public:
    Utf8NamesInThisThread();
    ~Utf8NamesInThisThread();
    Utf8NamesInThisThread(const Utf8NamesInThisThread&) = delete;
    Utf8NamesInThisThread& operator=(const Utf8NamesInThisThread&) = delete;

  private:
    locale_t previous_ = nullptr;
};


/// Returns the SHA-256 digest of a file as 64 lower-case hex digits, or Io when it cannot be read.
std::expected<std::string, RuntimeError> verify_sha256(const std::filesystem::path& path);

/// Returns true when two digest texts are equal ignoring ASCII letter case.
bool digest_matches(std::string_view expected, std::string_view got);

/// Returns the relative path an archive entry name may be written to (backslashes made "/",
/// the strip prefix removed, empty and "." parts dropped; possibly empty), or none when a part
/// is ".." or holds a colon. Pure.
std::optional<std::filesystem::path> sanitize_archive_path(std::string_view name,
                                                           std::optional<std::string_view> strip);

/// Unpacks a zip file into dest; every non-folder entry becomes a regular file. Fails with Io
/// or Other ("unsafe archive path rejected: {}" for a refused name).
std::expected<void, RuntimeError> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                              std::optional<std::string_view> strip);

/// Unpacks a gzip-compressed tar file into dest; fails with Io or Other.
std::expected<void, RuntimeError> extract_tar_gz(const std::filesystem::path& archive,
                                                 const std::filesystem::path& dest,
                                                 std::optional<std::string_view> strip);

/// How an archive is unpacked over a folder that is already in use.
struct ExtractOptions {
    std::optional<std::string> strip;
    /// When true a link already standing in dest stays a link: every entry at the link or below
    /// it is left out instead of replacing the link by a folder or writing through it.
    bool keep_links = false;
    /// Called once for every link kept, with its path relative to dest.
    std::function<void(const std::filesystem::path& link)> on_kept_link;
};

/// As extract_zip with the options' strip prefix and link handling.
std::expected<void, RuntimeError> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                              const ExtractOptions& options);

/// As extract_tar_gz with the options' strip prefix and link handling.
std::expected<void, RuntimeError> extract_tar_gz(const std::filesystem::path& archive,
                                                 const std::filesystem::path& dest, const ExtractOptions& options);

/// Unpacks an xz-compressed tar file into dest; fails with Io or Other.
std::expected<void, RuntimeError> extract_tar_xz(const std::filesystem::path& archive,
                                                 const std::filesystem::path& dest,
                                                 std::optional<std::string_view> strip);

/// The compression around a tar stream held in memory.
enum class TarCompression { None, Gzip, Xz, Zstd };

/// How `extract_tar_data` treats names and failing entries.
struct TarOptions {
    std::optional<std::string> strip;
    /// Builds the error for a name `sanitize_archive_path` refuses; empty gives
    /// Other "unsafe archive path rejected: {name}".
    std::function<RuntimeError(std::string_view name)> rejected;
    /// When true an entry refused because a link would lead it out of dest is skipped and the
    /// rest goes on; when false that refusal ends the extraction with Io. Every other failure
    /// (a full disk, a read error) always ends it.
    bool skip_outside_links = false;
    /// Replaces `sanitize_archive_path` (and `strip`) for entry and hard-link names when set;
    /// the .deb unpacking uses it to accept the colons of Debian file names.
    std::function<std::optional<std::filesystem::path>(std::string_view name)> sanitize;
    /// Called for every entry skipped under `skip_outside_links`, with its name and error.
    std::function<void(std::string_view name, const RuntimeError& error)> on_skipped;
    /// As ExtractOptions::keep_links and on_kept_link.
    bool keep_links = false;
    std::function<void(const std::filesystem::path& link)> on_kept_link;
};

/// Unpacks a tar stream held in memory into dest with the same entry handling and containment
/// checks as `extract_tar_gz`; fails with Io or Other. Used for the data member of .deb files.
std::expected<void, RuntimeError> extract_tar_data(std::span<const std::byte> data, TarCompression compression,
                                                   const std::filesystem::path& dest, const TarOptions& options);

/// Writes a new zip file at dest holding everything below source, names relative to source
/// (UTF-8, marked so). Links are followed (a folder reached again through a link is left out,
/// as is a link whose target is missing, each with a warning); the zip itself is left out when
/// it lies inside source. Fails with Io or Other, leaving a partial file; a file whose size
/// changes while it is read fails with Io.
std::expected<void, RuntimeError> zip_directory(const std::filesystem::path& source,
                                                const std::filesystem::path& dest);

/// As zip_directory, leaving out every file and folder (with its contents) whose name relative
/// to source ("/" separated, no trailing "/") leave_out answers true for.
std::expected<void, RuntimeError> zip_directory(const std::filesystem::path& source,
                                                const std::filesystem::path& dest,
                                                std::function<bool(std::string_view name)> leave_out);

}  // namespace vornek::runtime
