/*
 * Finds out which user started the helper through pkexec or sudo, and can run an action with a
 * given user's file rights. A uid from the environment counts only when /proc confirms it through
 * the parent process; otherwise invoking_uid falls back to the real uid. with_rights_of swaps the
 * groups and file-system ids around a callback and then restores them.
 */
#include "vornek/helper/identity.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace vornek::helper {
namespace {

// Digits only, so signs and blanks are refused. 4294967294 is the largest value accepted, and a
// number too long for the type is reported through ec.
std::optional<uid_t> parse_uid(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    unsigned long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // (uid_t)-1 means "no user" to the kernel and is never a real account.
    if (ec != std::errc{} || end != text.data() + text.size() || value >= UINT32_MAX)
        return std::nullopt;
    return static_cast<uid_t>(value);
}

std::optional<uid_t> env_uid(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : parse_uid(value);
}

// The real uid of a process: the first number of the Uid line of its status.
std::optional<uid_t> real_uid_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("Uid:")) continue;
        std::string_view rest(line);
        rest.remove_prefix(4);
        const auto start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        // For a line with 1000, 0, 0, 0 after the label this returns 1000, the real uid; the
        // effective one comes second.
        return parse_uid(rest.substr(0, rest.find_first_of(" \t")));
    }
    return std::nullopt;
}

// Compares device and inode instead of path text, so different paths to the same program match.
bool runs_sudo(pid_t pid) {
    struct stat exe {};
    if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &exe) != 0) return false;
    for (const char* sudo : {"/usr/bin/sudo", "/bin/sudo"}) {
        struct stat program {};
        if (::stat(sudo, &program) == 0 && program.st_dev == exe.st_dev &&
            program.st_ino == exe.st_ino)
            return true;
    }
    return false;
}

struct Account {
    std::string name;
    gid_t gid = 0;
};

std::optional<Account> account_of(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown uid gives return value 0 with a null result, so both are tested. The name points
    // into the buffer and must be copied before that goes.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return Account{entry.pw_name != nullptr ? entry.pw_name : "", entry.pw_gid};
}

std::vector<gid_t> groups_of(const Account& account) {
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // When the array is too small, count comes back as the number needed: with 100 groups the
    // array grows to 101 and the second call succeeds.
    while (getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count) + 1);
        count = static_cast<int>(groups.size());
    }
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

}  // namespace

std::optional<uid_t> elevating_uid() {
    const pid_t parent = ::getppid();
    const auto parent_uid = real_uid_of(parent);
    std::optional<uid_t> found;
    // An unreadable parent status leaves parent_uid empty, which never equals a uid that is set.
    // sudo may stay on as a parent whose real uid is 0, so there the parent's program can count
    // instead.
    if (const auto uid = env_uid("PKEXEC_UID"); uid && parent_uid == uid) {
        found = uid;
    } else if (const auto sudo = env_uid("SUDO_UID");
               sudo && (parent_uid == sudo || runs_sudo(parent))) {
        found = sudo;
    }
    // A parent that ended meanwhile has handed us to another process; what
    // was read may then describe a stranger.
    if (::getppid() != parent) return std::nullopt;
    return found;
}

uid_t invoking_uid() {
    return elevating_uid().value_or(::getuid());
}

std::optional<gid_t> primary_group(uid_t uid) {
    const auto account = account_of(uid);
    if (!account) return std::nullopt;
    return account->gid;
}

// The action runs only once the switch is confirmed, and an error means it did not run. It must
// return normally, because the restoring steps simply follow it.
Expected<void, std::string> with_rights_of(uid_t uid, const std::function<void()>& action) {
    if (uid == ::geteuid()) {
        action();
        return {};
    }
    const auto account = account_of(uid);
    if (!account) return Unexpected(std::string("uid " + std::to_string(uid) + " has no account"));
    const std::vector<gid_t> groups = groups_of(*account);
    // A size of 0 only asks for the count. The old groups are saved before anything changes.
    const int saved_count = ::getgroups(0, nullptr);
    std::vector<gid_t> saved(static_cast<std::size_t>(std::max(saved_count, 0)));
    if (saved_count < 0 || ::getgroups(saved_count, saved.data()) < 0)
        return Unexpected(std::string(std::strerror(errno)));
    const gid_t saved_gid = ::getegid();
    // Root's supplementary groups would otherwise still open group-readable
    // system files; the kernel drops root's file capabilities itself once the
    // file-system uid is not 0.
    if (::setgroups(groups.size(), groups.data()) != 0)
        return Unexpected(std::string(std::strerror(errno)));
    ::setfsgid(account->gid);
    ::setfsuid(uid);
    // setfsuid reports no errors; asking again with an invalid id returns the current one.
    const bool switched = ::setfsuid(static_cast<uid_t>(-1)) == static_cast<int>(uid) &&
                          ::setfsgid(static_cast<gid_t>(-1)) == static_cast<int>(account->gid);
    // The steps after this run even when the switch failed, since the groups or one of the ids may
    // already have changed.
    if (switched) action();
    ::setfsuid(::geteuid());
    ::setfsgid(saved_gid);
    if (::setgroups(saved.size(), saved.data()) != 0)
        std::abort();  // never act on with a stranger's groups
    if (!switched)
        return Unexpected(std::string("could not take the rights of uid " + std::to_string(uid)));
    return {};
}

}  // namespace vornek::helper
