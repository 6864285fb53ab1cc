#pragma once

#include <filesystem>
#include <string_view>

namespace vornek::testing {

/// A fresh private folder under the system temporary folder, removed with all it holds when the
/// owner goes out of scope.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "vornek-test");
    /// The same under the folder base instead of the system temporary folder.
    TempDir(std::string_view prefix, const std::filesystem::path& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    /// The folder's absolute path.
    const std::filesystem::path& path() const { return path_; }
    /// The folder joined with a relative name.
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

/// Writes text to a file, creating its parent folders; throws on failure.
void write_file(const std::filesystem::path& path, std::string_view text);

/// Reads a whole file as text; throws when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace vornek::testing
