#include "vornek/helper/trust.hpp"

#include "vornek/helper/process.hpp"
#include "vornek/helper/text.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vornek::helper {
namespace {

using K = CheckError::Kind;

// A root CA in PEM form is a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxCertificateBytes = 1 << 20;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct OpensslFree {
    void operator()(void* p) const { OPENSSL_free(p); }
};
struct BasicConstraintsFree {
    void operator()(BASIC_CONSTRAINTS* bc) const { BASIC_CONSTRAINTS_free(bc); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;

Cert decode_der(const unsigned char* data, long length) {
    const unsigned char* cursor = data;
    Cert cert(d2i_X509(nullptr, &cursor, length));
    // Trailing bytes after the certificate mean it is not one clean certificate.
    if (cert && cursor != data + length) cert.reset();
    return cert;
}

// Every PEM block of the text is read; only CERTIFICATE blocks count, so a
// key stored beside the certificate is skipped and never copied anywhere.
Expected<Cert, CheckError> single_certificate(std::string_view contents) {
    Bio bio(BIO_new_mem_buf(contents.data(), static_cast<int>(contents.size())));
    if (!bio) return Unexpected(CheckError{K::NotOneCertificate});
    Cert found;
    int blocks = 0;
    int certificates = 0;
    while (true) {
        char* raw_name = nullptr;
        char* raw_header = nullptr;
        unsigned char* raw_data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &raw_name, &raw_header, &raw_data, &length) != 1) break;
        std::unique_ptr<char, OpensslFree> name(raw_name);
        std::unique_ptr<char, OpensslFree> header(raw_header);
        std::unique_ptr<unsigned char, OpensslFree> data(raw_data);
        ++blocks;
        if (std::strcmp(name.get(), PEM_STRING_X509) != 0) continue;
        ++certificates;
        found = decode_der(data.get(), length);
        if (!found) return Unexpected(CheckError{K::NotOneCertificate});
    }
    ERR_clear_error();
    if (blocks == 0) {
        found = decode_der(reinterpret_cast<const unsigned char*>(contents.data()),
                           static_cast<long>(contents.size()));
        certificates = found ? 1 : 0;
    }
    if (certificates != 1) return Unexpected(CheckError{K::NotOneCertificate});
    return found;
}

Expected<std::string, std::string> read_limited(int fd) {
    std::string contents;
    char buffer[16384];
    while (true) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(contents.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Unexpected(std::string(std::strerror(errno)));
        if (n == 0) return contents;
        contents.append(buffer, static_cast<std::size_t>(n));
        if (contents.size() > kMaxCertificateBytes) return Unexpected(std::string("the file is too large for a certificate"));
    }
}

std::string upper_hex(const unsigned char* bytes, unsigned length) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

std::string local_ca_file(const std::string& thumbprint) {
    return std::string(kLocalCaDir) + "/vornek-" + thumbprint + ".crt";
}

// update-ca-certificates links each certificate it trusts into the store under
// the file's base name with ".pem"; the link dangles once the file is gone but
// stays until the tool runs again.
bool trust_store_links(const std::string& thumbprint) {
    const std::string link = std::string(kTrustStoreDir) + "/vornek-" + thumbprint + ".pem";
    struct stat status {};
    return ::lstat(link.c_str(), &status) == 0;
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes the file others read under a temporary name, then renames it into place.
Expected<void, std::string> write_public_file(const std::string& path, std::string_view text) {
    const std::string temp = path + ".tmp";
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
    if (!fd) return Unexpected(std::string(std::strerror(errno)));
    if (!write_all(fd.get(), text) || ::fchmod(fd.get(), 0644) != 0 || ::fsync(fd.get()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return Unexpected(std::string(std::strerror(error)));
    }
    fd.reset();
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return Unexpected(std::string(std::strerror(error)));
    }
    return {};
}

HelperResponse run_update_tool(const std::string& action, const std::vector<std::string>& args) {
    const ToolRun run = run_tool(std::string(kUpdateCaTool), args);
    if (!run.started) return error_response(action, HelperErrorCode::CertutilFailed, run.start_error);
    if (run.exit_code != 0) return error_response(action, HelperErrorCode::CertutilFailed, run.err);
    return ok_response(action, true);
}

}  // namespace

Expected<std::string, CheckError> ca_certificate_thumbprint(std::string_view contents, std::string* pem_out) {
    auto cert = single_certificate(contents);
    if (!cert) return Unexpected(std::move(cert).error());
    int critical = 0;
    std::unique_ptr<BASIC_CONSTRAINTS, BasicConstraintsFree> constraints(static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(cert->get(), NID_basic_constraints, &critical, nullptr)));
    if (!constraints || constraints->ca == 0) return Unexpected(CheckError{K::NotCaCertificate});
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (X509_digest(cert->get(), EVP_sha1(), digest, &length) != 1) {
        return Unexpected(CheckError{K::NotOneCertificate});
    }
    if (pem_out != nullptr) {
        Bio out(BIO_new(BIO_s_mem()));
        if (!out || PEM_write_bio_X509(out.get(), cert->get()) != 1) return Unexpected(CheckError{K::NotOneCertificate});
        char* data = nullptr;
        const long size = BIO_get_mem_data(out.get(), &data);
        pem_out->assign(data, static_cast<std::size_t>(size));
    }
    return upper_hex(digest, length);
}

HelperResponse install_ca(const CheckedFile& cert) {
    const std::string action = "install-ca";
    auto contents = read_limited(cert.fd.get());
    if (!contents) {
        return error_response(action, HelperErrorCode::InvalidArgument, "cert path: " + contents.error());
    }
    // The certificate is written back re-encoded from what was parsed, so
    // nothing else in the file reaches the world-readable trust folder.
    std::string pem;
    auto thumbprint = ca_certificate_thumbprint(*contents, &pem);
    if (!thumbprint) return error_response(action, HelperErrorCode::InvalidArgument, thumbprint.error().message());
    // Everyone reads the trust store through links into this folder, so a
    // new one gets 0755 whatever umask the helper inherited.
    const std::string folder(kLocalCaDir);
    if (::mkdir(folder.c_str(), 0755) == 0) {
        (void)::chmod(folder.c_str(), 0755);
    } else if (errno != EEXIST) {
        return error_response(action, HelperErrorCode::CertutilFailed, std::strerror(errno));
    }
    const std::string file = local_ca_file(*thumbprint);
    // A certificate installed before is trusted already; a failing tool must
    // not take that trust away by removing its file.
    struct stat before {};
    const bool existed = ::lstat(file.c_str(), &before) == 0;
    if (auto written = write_public_file(file, pem); !written) {
        return error_response(action, HelperErrorCode::CertutilFailed, written.error());
    }
    HelperResponse response = run_update_tool(action, {});
    // A failed first install leaves nothing behind that a later run of the
    // tool would trust without anyone asking for it.
    if (std::holds_alternative<HelperError>(response) && !existed) (void)::unlink(file.c_str());
    return response;
}

HelperResponse uninstall_ca(const std::string& thumbprint) {
    const std::string action = "uninstall-ca";
    if (::unlink(local_ca_file(thumbprint).c_str()) != 0) {
        if (errno != ENOENT) return error_response(action, HelperErrorCode::CertutilFailed, std::strerror(errno));
        // The file can be gone while the store still trusts it: an earlier
        // uninstall removed it and then the tool failed.
        if (!trust_store_links(thumbprint)) return ok_response(action, false);
    }
    // A plain run only adds links; --fresh rebuilds them so the removed
    // certificate's hash link goes too.
    return run_update_tool(action, {"--fresh"});
}

}  // namespace vornek::helper
