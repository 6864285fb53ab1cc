#include "vornek/runtime/kind.hpp"

#include <array>

namespace vornek::runtime {

namespace {

struct KindNames {
    std::string_view dir;
    std::string_view display;
    std::string_view variant;
};

constexpr std::array<KindNames, 8> kKindNames{{
    {"php", "PHP", "Php"},
    {"mariadb", "MariaDB", "MariaDb"},
    {"mysql", "MySQL", "MySql"},
    {"nginx", "nginx", "Nginx"},
    {"apache", "Apache", "Apache"},
    {"wp-cli", "WP-CLI", "WpCli"},
    {"mailpit", "Mailpit", "Mailpit"},
    {"adminer", "Adminer", "Adminer"},
}};

constexpr std::array<std::string_view, 5> kPlatformNames{
    "windows-x64", "windows-x86", "mac-arm64", "mac-x64", "linux-x64"};

const KindNames& names(RuntimeKind kind) { return kKindNames.at(static_cast<std::size_t>(kind)); }

}  // namespace

std::string_view dir_name(RuntimeKind kind) { return names(kind).dir; }
std::string_view display_name(RuntimeKind kind) { return names(kind).display; }
std::string_view variant_name(RuntimeKind kind) { return names(kind).variant; }

std::string_view platform_name(Platform platform) {
    return kPlatformNames.at(static_cast<std::size_t>(platform));
}

std::optional<Platform> parse_platform(std::string_view name) {
    for (std::size_t i = 0; i < kPlatformNames.size(); ++i) {
        if (kPlatformNames[i] == name) return static_cast<Platform>(i);
    }
    return std::nullopt;
}

Platform host_platform() { return Platform::LinuxX64; }

}  // namespace vornek::runtime
