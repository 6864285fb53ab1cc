#include "vornek/runtime/debbundle.hpp"

namespace vornek::runtime {

namespace fs = std::filesystem;

std::optional<std::vector<ArMember>> read_ar_members(std::span<const std::byte>) { return std::nullopt; }

std::expected<void, RuntimeError> extract_deb(const fs::path& deb, const fs::path&) {
    return std::unexpected(RuntimeError::other(deb.string() + ": no data.tar member"));
}

std::expected<fs::path, RuntimeError> install_deb_bundle(const RuntimeCatalogue&, RuntimeKind kind, std::string_view version,
                                                         std::string_view, const std::vector<DebPackage>&,
                                                         std::optional<InstallProgress>) {
    return std::unexpected(RuntimeError::not_found(kind, std::string(version)));
}

std::expected<void, RuntimeError> install_mysql_extras(const fs::path&, const fs::path&) {
    return std::unexpected(RuntimeError::other("mysql extras are not available"));
}

std::expected<void, RuntimeError> install_mysql_extras(const fs::path&, const fs::path&, const std::vector<DebPackage>&) {
    return std::unexpected(RuntimeError::other("mysql extras are not available"));
}

}  // namespace vornek::runtime
