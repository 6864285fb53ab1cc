#pragma once

#include <filesystem>
#include <string>

namespace vornek::runtime {

/// The paths of an installed Apache bundle.
struct ApacheLayout {
    std::filesystem::path exe;          ///< the httpd program
    std::filesystem::path modules_dir;  ///< the folder of the loadable modules
    std::filesystem::path mime_types;   ///< the mime.types file
    std::filesystem::path root;         ///< the bundle folder itself
    std::string lib_path;               ///< the bundle's library folders joined with ":"

    friend bool operator==(const ApacheLayout&, const ApacheLayout&) = default;
};

}  // namespace vornek::runtime
