// Placeholder bodies so the library links while the real ones are written.
#include "vornek/runtime/archive.hpp"
#include "vornek/runtime/download.hpp"
#include "vornek/runtime/install.hpp"

namespace vornek::runtime {
namespace fs = std::filesystem;
namespace {
// Each stub that returns an expected with RuntimeError fails through this one value, so a caller
// takes its ordinary error path instead of going on with an empty success.
RuntimeError todo() { return RuntimeError::other("not implemented yet"); }
}
// Fills a default-made object field by field; the two callables and the label are taken by value
// and moved in, so a caller that passes temporaries pays for no copy.
DownloadProgress DownloadProgress::start(std::string label, ProgressReporter reporter, ProgressClock clock) {
    DownloadProgress p;
    p.reporter = std::move(reporter);
    p.label = std::move(label);
    p.clock = std::move(clock);
    // Must come after the clock is set, because now() reads it. The mark lies one second back:
    // with an injected clock standing at 10 s, last_emit becomes 9 s, so a full second already
    // counts as elapsed.
    p.last_emit = p.now() - std::chrono::seconds(1);
    return p;
}
// An empty clock falls back to the steady clock, which does not jump when the system time is
// changed.
std::chrono::steady_clock::time_point DownloadProgress::now() const { return clock ? clock() : std::chrono::steady_clock::now(); }
void report_download_progress(DownloadProgress&, std::uint64_t, std::optional<std::uint64_t>) {}
std::expected<void, RuntimeError> download_to_file(std::string_view, const fs::path&, const DownloadObserver&, const TransferSettings&) { return std::unexpected(todo()); }
std::expected<void, RuntimeError> download_to_file(std::string_view, const fs::path&, InstallProgress) { return std::unexpected(todo()); }
std::expected<void, RuntimeError> download_to_file(std::string_view, const fs::path&, DownloadProgress&) { return std::unexpected(todo()); }
std::expected<std::string, RuntimeError> fetch_text(std::string_view, const TransferSettings&) { return std::unexpected(todo()); }
std::optional<std::uint64_t> parse_content_length(std::string_view) { return std::nullopt; }
std::string mirrored_url(std::string_view url) { return std::string(url); }
// Refuses each pair of URLs, equal ones included, so a caller that asks first follows no redirect.
bool redirect_allowed(std::string_view, std::string_view) { return false; }
std::expected<std::string, RuntimeError> verify_sha256(const fs::path&) { return std::unexpected(todo()); }
// False even for two equal digests: a check built on this turns a file down rather than letting it
// pass uncompared.
bool digest_matches(std::string_view, std::string_view) { return false; }
// nullopt is the answer for a rejected name, so harmless names are refused here as well.
std::optional<fs::path> sanitize_archive_path(std::string_view, std::optional<std::string_view>) { return std::nullopt; }
std::expected<void, RuntimeError> extract_zip(const fs::path&, const fs::path&, std::optional<std::string_view>) { return std::unexpected(todo()); }
std::expected<void, RuntimeError> extract_tar_gz(const fs::path&, const fs::path&, std::optional<std::string_view>) { return std::unexpected(todo()); }
std::expected<void, RuntimeError> extract_tar_xz(const fs::path&, const fs::path&, std::optional<std::string_view>) { return std::unexpected(todo()); }
std::expected<void, RuntimeError> extract_tar_data(std::span<const std::byte>, TarCompression, const fs::path&, const TarOptions&) { return std::unexpected(todo()); }
std::expected<void, RuntimeError> zip_directory(const fs::path&, const fs::path&) { return std::unexpected(todo()); }
std::string resolve_php_version(std::string_view r, Platform) { return std::string(r); }
std::string php_version_alias(std::string_view r) { return std::string(r); }
std::optional<std::string> newest_manifest_php_version(std::string_view) { return std::nullopt; }
std::expected<fs::path, RuntimeError> ensure_runtime(const RuntimeCatalogue&, RuntimeKind, std::string_view, Platform, std::optional<InstallProgress>) { return std::unexpected(todo()); }
std::expected<fs::path, RuntimeError> install_runtime(const RuntimeCatalogue&, const RuntimeSpec&, const fs::path&) { return std::unexpected(todo()); }
std::expected<void, RuntimeError> enable_php_extensions(const fs::path&) { return std::unexpected(todo()); }
std::expected<std::size_t, std::error_code> place_vc_runtime(const fs::path&) { return 0; }
std::optional<fs::path> vc_runtime_source_dir() { return std::nullopt; }
std::expected<std::size_t, std::error_code> copy_vc_runtime_dlls(const fs::path&, const fs::path&) { return 0; }
std::expected<std::size_t, std::error_code> copy_missing_files(const fs::path&, const fs::path&) { return 0; }
// Only cli gets a path, and the platform plays no part in it: dir "/opt/x" gives "/opt/x/php",
// without an ending. The other three fields stay empty.
PhpLayout php_layout(const fs::path& dir, std::string_view, Platform) { return PhpLayout{.cli = dir / "php", .cgi = {}, .lib_path = {}, .ext_dir = {}}; }
std::error_code remove_tree(const fs::path&) { return {}; }
std::expected<void, RuntimeError> write_complete_marker(const fs::path&, std::string_view) { return std::unexpected(todo()); }
std::expected<InstallLock, RuntimeError> InstallLock::acquire(const fs::path&, RuntimeKind, std::string_view) { return std::unexpected(todo()); }
// The source is set to -1, the mark for "no descriptor", so two objects never hold the same one
// after a move.
InstallLock::InstallLock(InstallLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
// Swapping hands the descriptor held so far to o instead of losing it, and makes self-assignment a
// no-op.
InstallLock& InstallLock::operator=(InstallLock&& o) noexcept { std::swap(fd_, o.fd_); return *this; }
InstallLock::~InstallLock() {}
}  // namespace vornek::runtime
