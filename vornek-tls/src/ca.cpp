/*
 * Keeps a local certificate authority on disk and issues certificates for development domains from
 * it. ensure_root_ca loads or makes the root pair and returns a LocalCa whose issuer holds the
 * parsed certificate and key; issue_site_certificate and site_certificate_current both need that
 * issuer, and without it the first fails and the second answers false. A certificate is built in
 * fixed steps: key, name, shell, issuer name, extensions, and the signature last. Failures travel
 * up as CaError values, and the helpers that report OpenSSL failures empty its error queue so that
 * a later message cannot pick up an old cause.
 */
#include "vornek/tls/ca.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>

#include "vornek/core/files.hpp"
#include "vornek/core/unique_fd.hpp"

namespace vornek::tls {

namespace fs = std::filesystem;

namespace {

// ---- RAII owners of the OpenSSL objects used here ----

template <auto Free>
struct Deleter {
    // The type is deduced at the call, so one template serves each OpenSSL type below. The deleter
    // has no state: the free function is part of its type, not a pointer stored beside the object.
    template <typename T>
    void operator()(T* p) const {
        // Some of these functions return a value and others do not; calling it as a plain
        // statement drops the result, so both kinds fit.
        Free(p);
    }
};

using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;

// Both kinds of certificate share one fixed validity: 2024-01-01 to 2034-01-01, 00:00 UTC.
constexpr std::time_t kNotBefore = 1704067200;
// The span is 3653 days: ten years of 365 days and the leap days of 2024, 2028 and 2032.
constexpr std::time_t kNotAfter = 2019686400;

/// The oldest error in OpenSSL's queue as text (the queue is emptied), or the fallback.
std::string openssl_error(std::string_view fallback) {
    // The queue belongs to the calling thread, so this must run on the thread where the OpenSSL
    // call failed.
    unsigned long code = ERR_get_error();
    std::string text;
    if (code != 0) {
        std::array<char, 256> buffer{};
        // The sized variant cuts a long text to 255 characters and the closing zero, so the buffer
        // is a proper C string either way.
        ERR_error_string_n(code, buffer.data(), buffer.size());
        text = buffer.data();
    }
    // One failed call can queue several errors; those left here would be reported as the cause of
    // the next, unrelated failure.
    ERR_clear_error();
    if (text.empty()) return std::string(fallback);
    return fmt::format("{}: {}", fallback, text);
}

// For failures of OpenSSL calls only, because it reads and empties the error queue. Refusals
// decided by this code go through CaError::gen directly.
CaError gen_error(std::string_view what) {
    return CaError::gen(openssl_error(what));
}

// Takes errno as an argument so that the caller reads it straight after the failed call, before
// anything else can overwrite it.
CaError io_error(int err, const fs::path& path) {
    return CaError::from_io(std::error_code(err, std::generic_category()), path.string());
}

// Reads a PEM file of at most 1 MiB. A link at the last part of the path is followed. A wrong file
// type and an oversized file become Gen errors with a text of their own; other failures stay Io
// errors and keep the system's code.
std::expected<std::string, CaError> read_text(const fs::path& path) {
    // Opened without waiting and then checked: a pipe or a device at a certificate's name
    // would otherwise block the read for ever, or never end.
    auto text = core::read_small_file(path, 1024 * 1024, core::FinalLink::Follow);
    if (!text && text.error() == core::FileErrc::not_regular_file)
        return std::unexpected(
            CaError::gen(fmt::format("{} is not a regular file", path.string())));
    if (!text && text.error() == std::errc::file_too_large)
        return std::unexpected(
            CaError::gen(fmt::format("{} is too large to be a PEM file", path.string())));
    if (!text) return std::unexpected(CaError::from_io(text.error(), path.string()));
    return std::move(*text);
}

// Uses stat, not lstat, so a link to an existing file counts as present.
bool exists_with_metadata(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

/// Creates dir (and its parents) and leaves it readable by this user alone. With no_link, a
/// link standing at dir is refused rather than followed.
std::expected<void, CaError> ensure_private_dir(const fs::path& dir, bool no_link = false) {
    // A bare relative name such as "ca" has no parent path, and there is nothing to create above
    // it. Only dir itself gets the private mode; the parents keep the modes they are created with.
    if (dir.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(dir.parent_path(), ec);
        if (ec) return std::unexpected(CaError::from_io(ec, dir.parent_path().string()));
    }
    // EEXIST is no failure yet: it is also what mkdir reports for a file or a link at that name,
    // and the checks below tell these apart.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(io_error(errno, dir));
    struct stat st {};
    // The choice between lstat and stat is the whole effect of no_link. With stat the link is
    // already resolved, so the S_ISLNK branch below can be reached only with no_link.
    if ((no_link ? ::lstat(dir.c_str(), &st) : ::stat(dir.c_str(), &st)) != 0)
        return std::unexpected(io_error(errno, dir));
    if (S_ISLNK(st.st_mode)) {
        return std::unexpected(CaError::from_io(
            std::make_error_code(std::errc::too_many_symbolic_link_levels),
            fmt::format("{} is a link, not a folder of its own; remove it and issue the "
                        "certificate again",
                        dir.string())));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error(ENOTDIR, dir));
    // The mask includes the set-id and sticky bits, so 0755 and 02700 are both brought back to
    // 0700. This also repairs a fresh folder whose mode a strict umask has narrowed. A folder that
    // already has the mode is not touched.
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected(io_error(errno, dir));
    return {};
}

/// Writes a public file (a certificate) through a temporary name, fsync and rename.
std::expected<void, CaError> write_public_file(const fs::path& path, std::string_view text) {
    // Mode 0644 because a certificate holds no secret; write_private_key does the same with 0600.
    if (auto ec = core::replace_file(path, text, 0644))
        return std::unexpected(CaError::from_io(ec, path.string()));
    return {};
}

std::expected<std::string, CaError> pem_of(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        return std::unexpected(gen_error("could not encode the certificate"));
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // The data pointer leads into the BIO's own buffer, so the text is copied here before bio
    // frees it on return.
    return std::string(data, static_cast<std::size_t>(n));
}

// The null cipher means the key is written unencrypted, so the file's mode and its private folder
// are what keep it from other users.
std::expected<std::string, CaError> pem_of(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return std::unexpected(gen_error("could not encode the private key"));
    }
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// The BIO reads directly from pem without copying it, which is fine because it ends with this
// function. Reading stops at the first certificate, and what names the source in the error.
std::expected<X509Ptr, CaError> parse_cert(std::string_view pem, std::string_view what) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) return std::unexpected(gen_error(fmt::format("{} is not a PEM certificate", what)));
    return cert;
}

std::expected<PkeyPtr, CaError> parse_key(std::string_view pem, std::string_view what) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // A null passphrase callback: an encrypted key is refused rather than prompted for.
    PkeyPtr key(bio ? PEM_read_bio_PrivateKey(
                          bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr)
                    : nullptr);
    if (!key) return std::unexpected(gen_error(fmt::format("{} is not a PEM private key", what)));
    return key;
}

// Returns a new key at each call, so the root and each issued certificate have keys of their own.
std::expected<PkeyPtr, CaError> new_p256_key() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return std::unexpected(gen_error("could not generate a P-256 key"));
    return key;
}

/// A random positive serial of 159 bits: the library's default of 0 would repeat issuer and
/// serial on every re-issue, which browsers refuse.
std::expected<void, CaError> set_random_serial(X509* cert) {
    std::array<unsigned char, 20> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return std::unexpected(gen_error("no random serial"));
    // Clearing the top bit keeps the number positive in 20 bytes, and setting the next one fixes
    // its length at 159 bits. A first byte of 0x00 becomes 0x40 and 0xff becomes 0x7f, so the
    // serial can never be zero or need a 21st byte.
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7f) | 0x40);
    BnPtr bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr) {
        return std::unexpected(gen_error("could not set the serial number"));
    }
    return {};
}

// Appends one extension given in OpenSSL's configuration syntax, where a leading "critical," marks
// it critical. The certificate must already have its public key, since "hash" is computed from it,
// and the issuer must already have a subject key identifier if "keyid:always" is asked for. For
// the root, cert and issuer are the same object.
std::expected<void, CaError> add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    // X509_add_ext stores a copy, so ext stays ours to free; -1 appends it after those already
    // there.
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
        return std::unexpected(
            gen_error(fmt::format("could not add the extension {}", OBJ_nid2sn(nid))));
    }
    return {};
}

// Makes the part that root and site certificates have in common: version, serial, validity,
// subject and public key. The result has no issuer, extensions or signature yet; the caller must
// add them, in that order.
std::expected<X509Ptr, CaError> new_cert_shell(EVP_PKEY* key, X509_NAME* subject) {
    X509Ptr cert(X509_new());
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    if (!cert || X509_set_version(cert.get(), 2) != 1)
        return std::unexpected(gen_error("could not start a certificate"));
    if (auto r = set_random_serial(cert.get()); !r) return std::unexpected(r.error());
    if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), kNotBefore) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(cert.get()), kNotAfter) == nullptr) {
        return std::unexpected(gen_error("could not set the validity"));
    }
    // The certificate takes its own copy of the name and its own reference to the key, so the
    // caller may free both afterwards.
    if (X509_set_subject_name(cert.get(), subject) != 1 || X509_set_pubkey(cert.get(), key) != 1) {
        return std::unexpected(gen_error("could not set the subject"));
    }
    return cert;
}

// Builds a name from field and value pairs and keeps their order. Values are taken as UTF-8 with
// an explicit length, so a string_view without a closing zero will do.
std::expected<NamePtr, CaError> name_of(
    std::initializer_list<std::pair<const char*, std::string_view>> parts) {
    NamePtr name(X509_NAME_new());
    if (!name) return std::unexpected(gen_error("could not build a name"));
    for (const auto& [field, value] : parts) {
        // The -1 appends at the end and the 0 starts a new component, so CN and O stay separate
        // parts of the name.
        if (X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), -1, 0) != 1) {
            return std::unexpected(gen_error("could not build a name"));
        }
    }
    return name;
}

// Carries a new root from make_root to ensure_root_ca before anything is on disk; each member is
// owned here until it is moved on.
struct RootPair {
    X509Ptr cert;
    PkeyPtr key;
};

// Makes a self-signed root in memory only; ensure_root_ca does the writing. The same name object
// serves as subject and issuer, which makes the certificate its own issuer.
std::expected<RootPair, CaError> make_root() {
    auto key = new_p256_key();
    if (!key) return std::unexpected(key.error());
    auto subject = name_of({{"CN", kRootCommonName}, {"O", kRootOrganisation}});
    if (!subject) return std::unexpected(subject.error());
    auto cert = new_cert_shell(key->get(), subject->get());
    if (!cert) return std::unexpected(cert.error());
    X509* c = cert->get();
    if (X509_set_issuer_name(c, subject->get()) != 1)
        return std::unexpected(gen_error("could not set the issuer"));
    for (auto [nid, value] :
         {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
          std::pair{NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"},
          std::pair{NID_subject_key_identifier, "hash"}}) {
        // The subject key identifier added here is what add_ext later copies into a site
        // certificate's authority key identifier; without it "keyid:always" would fail there.
        if (auto r = add_ext(c, c, nid, value); !r) return std::unexpected(r.error());
    }
    // The signature covers all the fields above, so a change made after this call would invalidate
    // it. X509_sign returns the signature's length, and 0 means failure.
    if (X509_sign(c, key->get(), EVP_sha256()) == 0)
        return std::unexpected(gen_error("could not sign the root"));
    return RootPair{std::move(*cert), std::move(*key)};
}

/// Checks a loaded root: it must be a CA certificate that belongs to the key.
std::expected<void, CaError> check_root(X509* cert, EVP_PKEY* key, const fs::path& ca_dir) {
    if (X509_check_private_key(cert, key) != 1) {
        // The mismatch leaves an entry in OpenSSL's queue, and the error built below does not read
        // the queue, so it is emptied by hand.
        ERR_clear_error();
        return std::unexpected(CaError::gen(fmt::format(
            "the root certificate {} does not belong to the key {}; both files were left as they "
            "are. Move both "
            "away to make a new authority (certificates issued by the old one stop being trusted)",
            root_ca_cert_path(ca_dir).string(), root_ca_key_path(ca_dir).string())));
    }
    if (X509_check_ca(cert) == 0) {
        return std::unexpected(
            CaError::gen(fmt::format("the root certificate {} is not a CA certificate; both files "
                                     "were left as they are",
                                     root_ca_cert_path(ca_dir).string())));
    }
    return {};
}

// One part between dots: 1 to 63 ASCII letters, digits or hyphens, with no hyphen at either end.
// The ranges are spelled out so that the answer does not depend on the locale.
bool valid_label(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
        return false;
    for (unsigned char c : label) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// The parsed root pair behind a LocalCa. It sits in a shared pointer, so copies of a LocalCa use
// the same key and certificate.
struct Issuer {
    X509Ptr cert;
    PkeyPtr key;
};

bool valid_domain_name(std::string_view name) {
    // A name without a dot is refused, so "shop" fails and "shop.test" passes. The limit of 253
    // counts the dots.
    if (name.empty() || name.size() > 253 || name.find('.') == std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        auto dot = name.find('.', start);
        // For "a..b" the first round checks "a" and moves start to 2; the next dot is also at 2,
        // so the label is empty and the name fails. A trailing dot fails the same way, through an
        // empty last label.
        if (!valid_label(name.substr(
                start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
            return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

fs::path root_ca_cert_path(const fs::path& ca_dir) {
    return ca_dir / "rootCA.pem";
}
fs::path root_ca_key_path(const fs::path& ca_dir) {
    return ca_dir / "rootCA-key.pem";
}
// Does no checking: name must already have passed valid_domain_name, because a slash or an empty
// part would give a path outside the site's own folder.
fs::path site_cert_path(const fs::path& base_dir, std::string_view name) {
    return base_dir / "sites" / name / "cert.pem";
}
fs::path site_key_path(const fs::path& base_dir, std::string_view name) {
    return base_dir / "sites" / name / "key.pem";
}

// Narrows the key to mode 0600 through one open descriptor, so the file that is checked is also
// the file that is changed, even if the name is replaced in between.
std::expected<void, CaError> restrict_key_acl(const fs::path& path) {
    auto refuse = [&](std::string reason) {
        return std::unexpected(CaError::key_permissions(path.string(), std::move(reason)));
    };
    // O_NOFOLLOW makes a link at the last part of the path fail to open, and O_NONBLOCK keeps a
    // pipe at that name from holding up the call before the type check.
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return refuse(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return refuse(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refuse("it is not a regular file");
    // The superuser could change the mode of another user's file, but that owner would still have
    // access to it, so a foreign owner is refused whatever the mode.
    if (st.st_uid != ::geteuid()) {
        return refuse(
            fmt::format("it belongs to user {}, not to this user ({})", st.st_uid, ::geteuid()));
    }
    if (::fchmod(fd.get(), 0600) != 0) return refuse(std::strerror(errno));
    return {};
}

std::expected<void, CaError> write_private_key(const fs::path& path, std::string_view pem) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(CaError::from_io(ec, path.parent_path().string()));
    }
    // The key text only ever goes into a new file that is already 0600 and ours; the final name
    // is replaced by rename, so a reader sees the old key or the new one, never half of one.
    if (auto ec = core::replace_file(path, pem, 0600))
        return std::unexpected(CaError::from_io(ec, path.string()));
    return {};
}

std::expected<LocalCa, CaError> ensure_root_ca(const fs::path& ca_dir) {
    const fs::path cert_path = root_ca_cert_path(ca_dir);
    const fs::path key_path = root_ca_key_path(ca_dir);
    // Comes first, so the folder is already closed to other users when a key is written into it.
    if (auto r = ensure_private_dir(ca_dir); !r) return std::unexpected(r.error());

    auto issuer = std::make_shared<Issuer>();
    std::string root_pem;
    // Both files must be there to be loaded. If either is missing, a whole new pair is made,
    // because a certificate cannot be matched with a newly made key.
    if (exists_with_metadata(cert_path) && exists_with_metadata(key_path)) {
        auto cert_text = read_text(cert_path);
        if (!cert_text) return std::unexpected(cert_text.error());
        auto key_text = read_text(key_path);
        if (!key_text) return std::unexpected(key_text.error());
        auto key = parse_key(*key_text, key_path.string());
        if (!key) return std::unexpected(key.error());
        auto cert = parse_cert(*cert_text, cert_path.string());
        if (!cert) return std::unexpected(cert.error());
        // A root the user may already trust is never replaced: a pair that does not belong
        // together stops the start instead of silently issuing certificates that never chain.
        if (auto r = check_root(cert->get(), key->get(), ca_dir); !r)
            return std::unexpected(r.error());
        // Runs only after the pair has been accepted, so a refused root keeps even its file modes.
        if (auto r = restrict_key_acl(key_path); !r) return std::unexpected(r.error());
        root_pem = std::move(*cert_text);
        issuer->cert = std::move(*cert);
        issuer->key = std::move(*key);
    } else {
        // The new pair is made and encoded in full before the disk is touched, so a failure in
        // OpenSSL leaves a lone file as it was.
        auto root = make_root();
        if (!root) return std::unexpected(root.error());
        auto cert_pem = pem_of(root->cert.get());
        if (!cert_pem) return std::unexpected(cert_pem.error());
        auto key_pem = pem_of(root->key.get());
        if (!key_pem) return std::unexpected(key_pem.error());
        // A lone key goes first: were we stopped between the two writes, the new certificate
        // must not sit beside an old key it does not belong to, which the next start would
        // refuse; a lone certificate is simply made again.
        if (::unlink(key_path.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(io_error(errno, key_path));
        if (auto r = write_public_file(cert_path, *cert_pem); !r) return std::unexpected(r.error());
        if (auto r = write_private_key(key_path, *key_pem); !r) return std::unexpected(r.error());
        // The issuer is built from the written text, as a later start would load it.
        auto cert = parse_cert(*cert_pem, cert_path.string());
        if (!cert) return std::unexpected(cert.error());
        root_pem = std::move(*cert_pem);
        issuer->cert = std::move(*cert);
        issuer->key = std::move(root->key);
    }
    return LocalCa{std::move(root_pem), std::move(issuer)};
}

std::expected<SiteCertificate, CaError> issue_site_certificate(const LocalCa& ca,
                                                               const fs::path& base_dir,
                                                               std::string_view name) {
    if (!ca.issuer) return std::unexpected(CaError::gen("the certificate authority is not loaded"));
    // The name is also a folder name below the CA directory, so it must be a plain domain.
    if (!valid_domain_name(name))
        return std::unexpected(CaError::gen(fmt::format("invalid DNS name {:?}", name)));
    const std::string wildcard = fmt::format("*.{}", name);
    // The wildcard adds two characters: a name of 252 passes the check above, but its wildcard has
    // 254 and is refused. The longest name accepted is therefore 251.
    if (wildcard.size() > 253) return std::unexpected(CaError::gen("invalid wildcard DNS name"));

    auto key = new_p256_key();
    if (!key) return std::unexpected(key.error());
    auto subject = name_of({{"CN", name}});
    if (!subject) return std::unexpected(subject.error());
    auto cert = new_cert_shell(key->get(), subject->get());
    if (!cert) return std::unexpected(cert.error());
    X509* c = cert->get();
    X509* root = ca.issuer->cert.get();
    if (X509_set_issuer_name(c, X509_get_subject_name(root)) != 1) {
        return std::unexpected(gen_error("could not set the issuer"));
    }
    const std::string san = fmt::format("DNS:{},DNS:{}", name, wildcard);
    for (auto [nid, value] :
         {std::pair{NID_subject_alt_name, san.c_str()},
          std::pair{NID_key_usage, "critical,digitalSignature"},
          std::pair{NID_ext_key_usage, "serverAuth"}, std::pair{NID_subject_key_identifier, "hash"},
          std::pair{NID_authority_key_identifier, "keyid:always"}}) {
        if (auto r = add_ext(c, root, nid, value); !r) return std::unexpected(r.error());
    }
    if (X509_sign(c, ca.issuer->key.get(), EVP_sha256()) == 0) {
        return std::unexpected(gen_error("could not sign the site certificate"));
    }
    auto cert_pem = pem_of(c);
    if (!cert_pem) return std::unexpected(cert_pem.error());
    auto key_pem = pem_of(key->get());
    if (!key_pem) return std::unexpected(key_pem.error());

    const fs::path cert_path = site_cert_path(base_dir, name);
    // The certificate and its key are two renames; two issues for one site at once (two
    // refreshes) could otherwise leave one issue's certificate beside the other's key, a pair
    // nginx refuses to load.
    static std::mutex write_mutex;
    // One lock for all sites, held until return so that both files are written under it. The
    // slower key generation and signing are already done by now.
    std::lock_guard lock(write_mutex);
    // The folders below the authority's own are made here and nowhere else: a link in their
    // place would send the new key, and the narrowing of the folder's mode, wherever it points.
    if (auto r = ensure_private_dir(base_dir / "sites", true); !r)
        return std::unexpected(r.error());
    if (auto r = ensure_private_dir(cert_path.parent_path(), true); !r)
        return std::unexpected(r.error());
    if (auto r = write_public_file(cert_path, *cert_pem); !r) return std::unexpected(r.error());
    if (auto r = write_private_key(site_key_path(base_dir, name), *key_pem); !r)
        return std::unexpected(r.error());
    return SiteCertificate{std::move(*cert_pem), std::move(*key_pem)};
}

// Answers whether the stored pair can still be served under this root. An unreadable file, a parse
// failure or a mismatch all give false with no reason, and nothing on disk is changed.
bool site_certificate_current(const LocalCa& ca, const fs::path& base_dir, std::string_view name) {
    if (!ca.issuer || !valid_domain_name(name)) return false;
    auto cert_text = read_text(site_cert_path(base_dir, name));
    auto key_text = read_text(site_key_path(base_dir, name));
    if (!cert_text || !key_text) return false;
    auto cert = parse_cert(*cert_text, "cert.pem");
    auto key = parse_key(*key_text, "key.pem");
    if (!cert || !key) return false;
    if (X509_check_private_key(cert->get(), key->get()) != 1) {
        ERR_clear_error();
        return false;
    }
    // Asks for the bare domain only. With DNS names in the certificate, OpenSSL compares those and
    // ignores the common name.
    if (X509_check_host(cert->get(), name.data(), name.size(), 0, nullptr) != 1) return false;
    // Verification checks the signature against the current root and both certificates' dates.
    StorePtr store(X509_STORE_new());
    // Declared after the store and the certificate, so it is destroyed before them; the context
    // only borrows both.
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!store || !ctx || X509_STORE_add_cert(store.get(), ca.issuer->cert.get()) != 1 ||
        X509_STORE_CTX_init(ctx.get(), store.get(), cert->get(), nullptr) != 1) {
        ERR_clear_error();
        return false;
    }
    // Also requires that the certificate may be used for a TLS server, which the serverAuth
    // extension set at issue allows.
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    const bool ok = X509_verify_cert(ctx.get()) == 1;
    // A failed verification can leave entries in the queue, which would otherwise show up in the
    // next gen_error.
    ERR_clear_error();
    return ok;
}

}  // namespace vornek::tls
