#pragma once

// Trusting the local certificate authority: the system trust store through the helper, and the
// browsers' own certificate databases (NSS), which on Linux do not read the system store.

#include <filesystem>
#include <string>
#include <vector>

#include "vornek/app/elevate/elevate.hpp"

namespace vornek::app {
struct AppState;
}

namespace vornek::app::access {

/// The nickname the root carries in the browsers' databases.
inline constexpr const char* kCaNickname = "Vornek Development CA";

/// Returns the NSS databases of the user with this home folder: ~/.pki/nssdb (Chromium) and
/// every Firefox profile that holds a cert9.db, in that order.
std::vector<std::filesystem::path> nss_databases(const std::filesystem::path& home);

/// Adds ca_dir/rootCA.pem to the system trust store through the helper and, when certutil is
/// installed, to each NSS database of the user (creating ~/.pki/nssdb when it is missing);
/// returns one problem text per failure, the system store's first.
std::vector<std::string> trust_ssl(const std::filesystem::path& ca_dir,
                                   const elevate::HelperRunner& helper);
/// The same with the engine state's CA folder and this process's helper runner.
std::vector<std::string> trust_ssl(AppState& state);

}  // namespace vornek::app::access
