#include "vornek/runtime/version_lists.hpp"

namespace vornek::runtime {

namespace fs = std::filesystem;

std::optional<CachedIndex> parse_cached_index(std::string_view) { return std::nullopt; }
std::string render_cached_index(const CachedIndex&) { return {}; }
std::vector<std::string> scan_php_windows_index(std::string_view, Platform) { return {}; }
std::vector<std::string> scan_php_static_index(std::string_view) { return {}; }
std::vector<std::string> scan_mysql_index(std::string_view) { return {}; }
std::vector<std::string> scan_mariadb_index(std::string_view) { return {}; }
std::vector<std::string> filter_mysql_versions(Platform, std::vector<std::string> v) { return v; }
std::vector<std::string> filter_mariadb_versions(Platform, std::vector<std::string> v, std::optional<GlibcVersion>) { return v; }
void merge_manifest_php_versions(Platform, std::vector<std::string>&) {}

std::expected<std::vector<std::string>, RuntimeError> fetch_php_versions(Platform, const fs::path&, std::chrono::seconds,
                                                                         const VersionListEnv&) {
    return std::unexpected(RuntimeError::other("not yet available"));
}
std::expected<std::vector<std::string>, RuntimeError> fetch_mysql_versions(Platform, const fs::path&, std::chrono::seconds,
                                                                           const VersionListEnv&) {
    return std::unexpected(RuntimeError::other("not yet available"));
}
std::expected<std::vector<std::string>, RuntimeError> fetch_mariadb_versions(Platform, const fs::path&, std::chrono::seconds,
                                                                             const VersionListEnv&) {
    return std::unexpected(RuntimeError::other("not yet available"));
}

}  // namespace vornek::runtime
