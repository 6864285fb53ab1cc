#pragma once

// The privileged-port grant. The capability never goes on a file the user
// can change: the checked program is copied into a folder only root may
// change, readable and runnable by the invoking user's group alone, and the
// copy gets it.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "vornek/helper/paths.hpp"
#include "vornek/helper/response.hpp"

namespace vornek::helper {

/// The folder under which granted programs are kept, one subfolder per user id.
inline constexpr std::string_view kGrantDir = "/usr/local/libexec/vornek";

/// The largest program that is copied; a bundled web server is far smaller.
inline constexpr std::uint64_t kMaxGrantedProgramBytes = 64ull << 20;

/// Returns the folder granted programs go to: VORNEK_GRANT_DIR where test hooks count, else
/// kGrantDir.
std::filesystem::path grant_root();

/// Returns the answer of allow-port-bind: the checked program is copied to
/// <grant root>/<uid>/<stem>-<sha256> (owner and group root, mode 0700, and
/// an access-control entry that lets the invoking user alone read and run
/// it) and the copy gets cap_net_bind_service; the
/// detail names the copy's path and digest. Changed is false when that copy
/// was there already; a file system without capabilities or access-control
/// lists answers unsupported.
HelperResponse allow_port_bind(const CheckedFile& exe);

}  // namespace vornek::helper
