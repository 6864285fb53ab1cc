#pragma once

#include <optional>
#include <string_view>

namespace vornek::runtime {

/// The downloadable runtimes, in their fixed order.
enum class RuntimeKind { Php, MariaDb, MySql, Nginx, Apache, WpCli, Mailpit, Adminer };

/// The target platforms, in their fixed order.
enum class Platform { WindowsX64, WindowsX86, MacArm64, MacX64, LinuxX64 };

/// Returns the folder name of a kind ("php", "wp-cli", ...); never fails.
std::string_view dir_name(RuntimeKind kind);

/// Returns the name progress labels show ("PHP", "WP-CLI", ...); never fails.
std::string_view display_name(RuntimeKind kind);

/// Returns the name error messages use ("Php", "WpCli", ...); never fails.
std::string_view variant_name(RuntimeKind kind);

/// Returns the platform's name ("windows-x64", "linux-x64", ...); never fails.
std::string_view platform_name(Platform platform);

/// Returns the platform with that exact name, or none for an unknown name.
std::optional<Platform> parse_platform(std::string_view name);

/// Returns the platform this program runs on (linux-x64 on these hosts).
Platform host_platform();

}  // namespace vornek::runtime
