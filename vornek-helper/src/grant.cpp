/*
 * Gives a checked web-server program the right to bind low ports by putting the capability on a
 * root-owned copy in a per-user folder, not on the user's own file. allow_port_bind drives the
 * work: it builds the capability set and access list, opens the folder, streams the program into a
 * temporary file while hashing it, and renames the result to a name that holds the digest. If an
 * equal copy is already in place, the temporary file is dropped and nothing changes. The file
 * steps go through the open folder descriptor, so they stay in the folder that was checked.
 */
#include "vornek/helper/grant.hpp"

#include <acl/libacl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/acl.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "vornek/helper/checks.hpp"
#include "vornek/helper/identity.hpp"
#include "vornek/helper/test_hooks.hpp"
#include "vornek/helper/text.hpp"

namespace vornek::helper {
namespace {

// Effective is set along with permitted, so the program holds the capability from the moment it
// starts and needs no capability calls of its own to bind a port below 1024.
constexpr const char* kGrant = "cap_net_bind_service=+ep";
// The copy is root's, 0700, with one access-control entry that lets the
// invoking user read and run it. A group would not do: users who share a
// primary group (users) could each bind 80 and 443 with another's copy. With
// the entry in place the mode's group bits show the entry's mask, r-x.
constexpr mode_t kGrantedMode = 0750;

// libcap and libacl memory must go back through their own free calls. With these deleters every
// early return below releases what it holds.
struct CapFree {
    void operator()(cap_t caps) const { cap_free(caps); }
};
using CapSet = std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree>;
struct AclFree {
    void operator()(acl_t acl) const { acl_free(acl); }
};
using Acl = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;
struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string errno_text() {
    return std::strerror(errno);
}

std::string display(const std::filesystem::path& path) {
    return to_lossy_utf8(path.native());
}

// Root-owned 0755 passes; 0775 fails on the group write bit. On a folder with an extended access
// list the group bits hold the mask, so an entry that could write shows up here too.
bool root_only(const struct stat& status) {
    return S_ISDIR(status.st_mode) && status.st_uid == 0 &&
           (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens (creating as needed) the grant root and the user's folder in it. Each
// must be a real folder that only root may change, or the copy could be
// swapped or rewritten by whoever may change it.
Expected<UniqueFd, std::string> open_user_folder(const std::filesystem::path& root, uid_t uid) {
    // Creates one level at a time: for /a/b it tries /, /a and /a/b, and a level that already
    // exists is no error.
    std::filesystem::path prefix;
    for (const auto& part : root) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            return Unexpected(display(prefix) + ": " + errno_text());
        }
    }
    // Takes over the descriptor and asks fstat, so the answer is about the folder that was opened,
    // whatever the path names by then.
    const auto checked = [](UniqueFd fd,
                            const std::filesystem::path& shown) -> Expected<UniqueFd, std::string> {
        if (!fd) return Unexpected(display(shown) + ": " + errno_text());
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0)
            return Unexpected(display(shown) + ": " + errno_text());
        if (!root_only(status))
            return Unexpected(display(shown) + " is not a folder that only root may change");
        return fd;
    };
    auto top = checked(
        UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), root);
    if (!top) return top;
    const std::string name = std::to_string(uid);
    // An existing folder is accepted at this point because the check after opening it decides. For
    // uid 1000 the name is 1000.
    if (::mkdirat(top->get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return Unexpected(display(root / name) + ": " + errno_text());
    }
    return checked(UniqueFd(::openat(top->get(), name.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
                   root / name);
}

// A single write may take only part of the data, so the loop carries on with the rest. A result of
// zero counts as failure, which keeps the loop from spinning.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies the program into `out` and returns the lower-case hex SHA-256 of
// exactly the bytes written, so the name always matches the content even if
// the user changes their file meanwhile.
Expected<std::string, std::string> copy_with_digest(int in, int out) {
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return Unexpected(std::string("SHA-256 is not available"));
    }
    char buffer[65536];
    std::uint64_t copied = 0;
    while (true) {
        // Reading by offset starts at byte 0 wherever the descriptor's own position stands.
        const ssize_t n = ::pread(in, buffer, sizeof buffer, static_cast<off_t>(copied));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Unexpected("server path: " + errno_text());
        if (n == 0) break;
        copied += static_cast<std::uint64_t>(n);
        // The limit applies to the running total, before the chunk is hashed or written, so a file
        // that grows during the copy is stopped as well.
        if (copied > kMaxGrantedProgramBytes) {
            return Unexpected(std::string("server path is larger than any bundled web server"));
        }
        if (EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(n)) != 1) {
            return Unexpected(std::string("SHA-256 failed"));
        }
        if (!write_all(out, buffer, static_cast<std::size_t>(n))) return Unexpected(errno_text());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        return Unexpected(std::string("SHA-256 failed"));
    static constexpr char kDigits[] = "0123456789abcdef";
    // Each byte gives two digits, high half first: 0xAF becomes af, and the 32 bytes of SHA-256
    // become 64 characters.
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 0x0F];
    }
    return hex;
}

// The copy's access list: root may do anything, the user may read and run it,
// nobody else anything.
Acl user_only_acl(uid_t uid) {
    // A named-user entry is valid only together with a mask, hence m::r-x. Owner rwx, mask r-x and
    // other --- read back as mode 0750, the value already_granted expects. Null means the text
    // could not be parsed or the list is not valid.
    const std::string text = "u::rwx,u:" + std::to_string(uid) + ":r-x,g::---,m::r-x,o::---";
    Acl acl(acl_from_text(text.c_str()));
    if (acl && acl_valid(acl.get()) != 0) return nullptr;
    return acl;
}

// Whether a copy made before is in place with its owner, group, mode, access list and capability.
bool already_granted(int folder, const std::string& name, acl_t access, cap_t wanted) {
    // Any failure to open or inspect the file counts as "no", and the caller then puts a new copy
    // in its place. The content is not hashed again; the digest in the name stands for it.
    UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0) return false;
    // The mask 07777 takes in the set-uid, set-gid and sticky bits, so a file with one of them
    // does not match. A link count above 1 means the file has another name elsewhere.
    if (!S_ISREG(status.st_mode) || status.st_uid != 0 || status.st_gid != 0 ||
        (status.st_mode & 07777) != kGrantedMode || status.st_nlink != 1) {
        return false;
    }
    Acl held_access(acl_get_fd(fd.get()));
    if (!held_access || acl_cmp(held_access.get(), access) != 0) return false;
    // A file without any capability gives null here, which also means not granted.
    CapSet held(cap_get_fd(fd.get()));
    return held && cap_compare(held.get(), wanted) == 0;
}

}  // namespace

std::filesystem::path grant_root() {
    if (const auto dir = test_variable(kGrantDirVariable)) return std::filesystem::path(*dir);
    return std::filesystem::path(std::string(kGrantDir));
}

HelperResponse allow_port_bind(const CheckedFile& exe) {
    const std::string action = "allow-port-bind";
    const auto failed = [&](std::string message) {
        return error_response(action, HelperErrorCode::PortBindFailed, std::move(message));
    };
    const uid_t uid = invoking_uid();
    // The account only has to exist; its group is not used, since access is given by uid.
    if (!primary_group(uid)) return failed("the invoking user (uid " + std::to_string(uid) + ") has no account");
    CapSet caps(cap_from_text(kGrant));
    if (!caps) return failed(errno_text());
    const Acl access = user_only_acl(uid);
    if (!access) return failed("could not build the access list for uid " + std::to_string(uid));

    const std::filesystem::path root = grant_root();
    auto folder = open_user_folder(root, uid);
    if (!folder) return failed(folder.error());
    const std::filesystem::path user_folder = root / std::to_string(uid);

    std::random_device random;
    // The process id and random number keep helpers that run at once apart, and O_EXCL turns a
    // clash into an error instead of a shared file.
    const std::string temp =
        ".grant-" + std::to_string(::getpid()) + "-" + std::to_string(random()) + ".tmp";
    UniqueFd out(::openat(folder->get(), temp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!out) return failed(display(user_folder / temp) + ": " + errno_text());
    // From here on every exit before the rename goes through this, or the temporary file would
    // stay behind. The response is built before the call, so its errno text is taken before the
    // close and unlink can change errno.
    const auto abandon = [&](HelperResponse response) {
        out.reset();
        (void)::unlinkat(folder->get(), temp.c_str(), 0);
        return response;
    };

    auto digest = copy_with_digest(exe.fd.get(), out.get());
    if (!digest) return abandon(failed(digest.error()));
    // A changed program has another digest and so gets a new name beside the earlier copy.
    const std::string name = server_stem(exe.path.filename().native()) + "-" + *digest;
    const std::filesystem::path granted = user_folder / name;
    nlohmann::ordered_json detail = {
        {"granted", kGrant}, {"path", display(granted)}, {"sha256", *digest}};
    // This can be asked only after the whole copy, because the name depends on the digest.
    if (already_granted(folder->get(), name, access.get(), caps.get())) {
        return abandon(ok_response(action, false, std::move(detail)));
    }
    // The owner, mode and access list come before the capability: changing
    // the owner afterwards would clear it again.
    if (::fchown(out.get(), 0, 0) != 0 || ::fchmod(out.get(), 0700) != 0) {
        return abandon(failed("could not set the owner and mode of " + display(granted) + ": " +
                              errno_text()));
    }
    // Setting the list also turns the mode from 0700 into 0750, as the group bits now show the
    // mask.
    if (acl_set_fd(out.get(), access.get()) != 0) {
        const int error = errno;
        if (error == EOPNOTSUPP || error == ENOTSUP) {
            return abandon(error_response(action, HelperErrorCode::Unsupported,
                                          "the file system of " + display(user_folder) +
                                              " does not support access-control lists"));
        }
        return abandon(failed("could not let uid " + std::to_string(uid) + " alone run " +
                              display(granted) + ": " + std::strerror(error)));
    }
    // The last write to the copy must be over by now: the kernel drops a file's capability when
    // its content is written.
    if (cap_set_fd(out.get(), caps.get()) != 0) {
        const int error = errno;
        if (error == EOPNOTSUPP || error == ENOTSUP) {
            return abandon(error_response(action, HelperErrorCode::Unsupported,
                                          "the file system of " + display(user_folder) +
                                              " does not support file capabilities"));
        }
        return abandon(failed("could not grant " + std::string(kGrant) + " on " + display(granted) +
                              ": " + std::strerror(error)));
    }
    // Flushing first keeps the final name from leading to content that never reached the disk. The
    // rename replaces in one step a file of that name which already_granted turned down.
    if (::fsync(out.get()) != 0 ||
        ::renameat(folder->get(), temp.c_str(), folder->get(), name.c_str()) != 0) {
        return abandon(failed(display(granted) + ": " + errno_text()));
    }
    (void)::fsync(folder->get());
    return ok_response(action, true, std::move(detail));
}

}  // namespace vornek::helper
