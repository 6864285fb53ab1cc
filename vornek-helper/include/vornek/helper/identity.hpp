#pragma once

// Who the helper acts for. It runs as root, but every file it is pointed at
// is opened with the rights of the user who asked, so the user can only make
// root act on files that user could read anyway.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "vornek/helper/result.hpp"

namespace vornek::helper {

/// Returns the user who started the helper through pkexec or sudo: PKEXEC_UID
/// when the parent process runs as that user (pkexec replaces itself with the
/// helper, so the parent is the caller), SUDO_UID when the parent is the sudo
/// program or runs as that user; nothing otherwise (a value left over in a
/// root shell names nobody).
std::optional<uid_t> elevating_uid();

/// Returns the user the helper acts for: the elevating user, else the real user.
uid_t invoking_uid();

/// Returns the primary group of a user, or nothing when the user has no account.
std::optional<gid_t> primary_group(uid_t uid);

/// Returns the result of `action` run with the file-system rights (fsuid,
/// fsgid, supplementary groups) of `uid`, restoring root's afterwards; fails
/// with the reason when those rights cannot be taken. Runs `action` unchanged
/// when `uid` is the effective user already.
Expected<void, std::string> with_rights_of(uid_t uid, const std::function<void()>& action);

}  // namespace vornek::helper
