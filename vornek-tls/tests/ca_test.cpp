// The local certificate authority against real files and the real openssl verifier.

#include "vornek/tls/ca.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vornek/supervisor/platform.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vornek;
using ::testing::HasSubstr;
using tls::CaError;
using vornek::testing::read_file;
using vornek::testing::TempDir;
using vornek::testing::write_file;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Returns null when the text holds no certificate, so callers that go on to use the result assert
// it first. The BIO reads pem in place and is gone before the function returns.
X509Ptr parse(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Keeps the set-id and sticky bits as well, so a folder with mode 02700 would not pass for 0700.
// The path is followed if it is a link.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

/// Runs the real verifier: openssl verify -x509_strict -CAfile root cert.
std::string openssl_verify(const fs::path& root, const fs::path& cert) {
    supervisor::platform::SpawnOptions o;
    o.program = "openssl";
    // With "-purpose any" the same call suits the root and a site certificate; the intended use is
    // checked elsewhere through the key usage fields.
    o.args = {"verify", "-x509_strict", "-purpose", "any", "-CAfile", root.string(), cert.string()};
    auto out = supervisor::platform::run(o, std::chrono::seconds(30));
    if (!out) return "openssl could not run: " + out.error().message();
    // Both streams are joined because openssl reports ": OK" and its errors on different ones. The
    // added marker shows a failed exit in the text of a failed expectation.
    return out->stdout_bytes + out->stderr_bytes + (out->status.success() ? "" : " [failed]");
}

// Lists the alternative names in the order they are stored, so a test can compare the whole list.
// A certificate without the extension gives an empty list.
std::vector<std::string> dns_names(X509* cert) {
    std::vector<std::string> out;
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
        if (n->type != GEN_DNS) {
            // An entry of another type is kept as a marker rather than skipped, so an unexpected
            // address or mail name breaks the comparison.
            out.push_back("<not DNS>");
            continue;
        }
        // The length is passed because an ASN.1 string need not end with a zero byte.
        out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                         static_cast<std::size_t>(ASN1_STRING_length(n->d.dNSName)));
    }
    // The decoded list is a separate object that belongs to this function; freeing null is
    // allowed.
    GENERAL_NAMES_free(names);
    return out;
}

std::string subject_field(X509* cert, int nid) {
    // Zeroed because a missing field leaves the buffer untouched, and the result is then an empty
    // string.
    char buffer[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), nid, buffer, sizeof buffer);
    return buffer;
}

// Used to compare serials as text, where a difference is readable in the test's output.
std::string serial_hex(X509* cert) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    char* hex = BN_bn2hex(bn);
    std::string out = hex;
    // The text was allocated by OpenSSL and must go back through its own free function, after the
    // copy has been made.
    OPENSSL_free(hex);
    BN_free(bn);
    return out;
}

int serial_bits(X509* cert) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    // A negative serial gives -1, so a single lower bound on the bits also checks the sign.
    int bits = BN_is_negative(bn) ? -1 : BN_num_bits(bn);
    BN_free(bn);
    return bits;
}

// False for a missing extension as well as for one that is not critical, so a true result proves
// both presence and the flag.
bool critical(X509* cert, int nid) {
    int at = X509_get_ext_by_NID(cert, nid, -1);
    return at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert, at)) == 1;
}

bool has_ext(X509* cert, int nid) {
    // The search starts after position -1, that is at the first extension, and a negative result
    // means none was found.
    return X509_get_ext_by_NID(cert, nid, -1) >= 0;
}

// Goes through the broken-down UTC time, so the result does not depend on the time zone of the
// machine running the tests.
std::string time_text(const ASN1_TIME* t) {
    std::tm tm{};
    ASN1_TIME_to_tm(t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
    return buffer;
}

/// Re-signs base/sites/name/cert.pem with the root key of ca_dir, valid only in 2020, keeping its
/// key: a certificate that is right in every way but its dates.
void expire_site_certificate(const fs::path& ca_dir, const fs::path& base,
                             const std::string& name) {
    X509Ptr cert = parse(read_file(tls::site_cert_path(base, name)));
    const std::string key_pem = read_file(tls::root_ca_key_path(ca_dir));
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    // An assertion here only leaves this helper; the calling test goes on.
    ASSERT_TRUE(cert && key);
    ASN1_TIME_set(X509_getm_notBefore(cert.get()), 1577836800);  // 2020-01-01
    ASN1_TIME_set(X509_getm_notAfter(cert.get()), 1609459200);   // 2021-01-01
    // The dates are part of the signed data. Without a new signature the certificate would fail
    // for its signature, and the test would prove nothing about dates.
    ASSERT_GT(X509_sign(cert.get(), key, EVP_sha256()), 0);
    EVP_PKEY_free(key);
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(out.get(), cert.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(out.get(), &data);
    write_file(tls::site_cert_path(base, name), std::string(data, static_cast<std::size_t>(n)));
    // Only the dates are wrong: the real verifier names exactly that.
    EXPECT_THAT(openssl_verify(tls::root_ca_cert_path(ca_dir), tls::site_cert_path(base, name)),
                HasSubstr("certificate has expired"));
}

TEST(TlsRootCa, FirstStartWritesPrivateFilesAndLaterStartsLoadTheSameRoot) {
    TempDir tmp;
    // Neither "data" nor "ca" exists yet, so this also covers the making of parent folders.
    const fs::path ca = tmp / "data/ca";
    auto first = tls::ensure_root_ca(ca);
    ASSERT_TRUE(first) << first.error().message();
    const std::string cert = read_file(tls::root_ca_cert_path(ca));
    const std::string key = read_file(tls::root_ca_key_path(ca));
    // The returned text must be the file's exact bytes, since callers may use either one.
    EXPECT_EQ(first->root_pem, cert);
    EXPECT_EQ(mode_of(ca), 0700u);
    EXPECT_EQ(mode_of(tls::root_ca_key_path(ca)), 0600u);
    EXPECT_THAT(key, HasSubstr("PRIVATE KEY"));
    // A later start loads the same bytes, and puts a widened key mode back to 0600.
    ::chmod(tls::root_ca_key_path(ca).c_str(), 0644);
    auto second = tls::ensure_root_ca(ca);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->root_pem, cert);
    EXPECT_EQ(read_file(tls::root_ca_cert_path(ca)), cert);
    EXPECT_EQ(read_file(tls::root_ca_key_path(ca)), key);
    EXPECT_EQ(mode_of(tls::root_ca_key_path(ca)), 0600u);
    // Nothing is left behind from the writes.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(ca)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"rootCA-key.pem", "rootCA.pem"}));
}

TEST(TlsRootCa, RootCertificateHasTheAuthorityFieldsAndPassesTheStrictVerifier) {
    TempDir tmp;
    auto ca = tls::ensure_root_ca(tmp.path());
    ASSERT_TRUE(ca) << ca.error().message();
    X509Ptr root = parse(ca->root_pem);
    ASSERT_TRUE(root);
    EXPECT_EQ(subject_field(root.get(), NID_commonName), "Vornek Development CA");
    EXPECT_EQ(subject_field(root.get(), NID_organizationName), "Vornek");
    // An equal subject and issuer is what makes the certificate a root.
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(root.get()), X509_get_issuer_name(root.get())),
              0);
    // The value 1 stands for a v3 certificate whose basic constraints say it is an authority;
    // OpenSSL uses other non-zero values for weaker signs of one.
    EXPECT_EQ(X509_check_ca(root.get()), 1);
    EXPECT_TRUE(critical(root.get(), NID_basic_constraints));
    EXPECT_TRUE(critical(root.get(), NID_key_usage));
    // Compared for equality, so an additional usage would fail the test just as a missing one
    // would.
    EXPECT_EQ(X509_get_key_usage(root.get()),
              static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN | KU_DIGITAL_SIGNATURE));
    EXPECT_FALSE(has_ext(root.get(), NID_ext_key_usage));
    EXPECT_TRUE(has_ext(root.get(), NID_subject_key_identifier));
    EXPECT_EQ(time_text(X509_get0_notBefore(root.get())), "2024-01-01 00:00:00");
    EXPECT_EQ(time_text(X509_get0_notAfter(root.get())), "2034-01-01 00:00:00");
    // The code makes serials of 159 bits; the test asks only for 128, so the exact length may
    // change without breaking it.
    EXPECT_GE(serial_bits(root.get()), 128);
    EXPECT_EQ(X509_get_signature_nid(root.get()), NID_ecdsa_with_SHA256);
    const auto root_path = tls::root_ca_cert_path(tmp.path());
    // The root is given both as the trusted file and as the certificate to check, so it has to
    // verify against itself.
    EXPECT_THAT(openssl_verify(root_path, root_path), HasSubstr(": OK"));
}

// Which of the two root files is there before the start, and what the start must do.
struct RootCase {
    const char* name;
    // True leaves the file in place and false removes it before the second start.
    bool cert;
    bool key;
};

TEST(TlsRootCa, AMissingFileMakesANewRootThatBelongsToItsKey) {
    for (const RootCase& c :
         {RootCase{"lone certificate", true, false}, RootCase{"lone key", false, true}}) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        // Makes a complete pair first, so the file that remains is a real one from an earlier
        // authority.
        auto original = tls::ensure_root_ca(tmp.path());
        ASSERT_TRUE(original);
        const std::string old_cert = read_file(tls::root_ca_cert_path(tmp.path()));
        if (!c.cert) fs::remove(tls::root_ca_cert_path(tmp.path()));
        if (!c.key) fs::remove(tls::root_ca_key_path(tmp.path()));
        auto again = tls::ensure_root_ca(tmp.path());
        ASSERT_TRUE(again) << again.error().message();
        // The key and the serial are new, so the certificate must differ even though name and
        // dates are the same.
        EXPECT_NE(again->root_pem, old_cert);
        EXPECT_EQ(read_file(tls::root_ca_cert_path(tmp.path())), again->root_pem);
        // The new pair loads again, which it only does when certificate and key belong together.
        auto third = tls::ensure_root_ca(tmp.path());
        ASSERT_TRUE(third) << third.error().message();
        EXPECT_EQ(third->root_pem, again->root_pem);
    }
}

// A damaged root: the start fails with Gen and neither file changes.
struct BrokenRootCase {
    const char* name;
    // Damages the root in ca; other_ca holds a second, complete authority for cases that need a
    // foreign but valid file.
    void (*damage)(const fs::path& ca, const fs::path& other_ca);
    // A part of the error text that tells which check refused the root.
    const char* message;
};

TEST(TlsRootCa, ARootThatCannotBeUsedFailsTheStartAndIsLeftAsItIs) {
    const BrokenRootCase cases[] = {
        {"key of another authority",
         [](const fs::path& ca, const fs::path& other) {
             // The foreign key is valid PEM, so parsing succeeds and only the comparison of
             // certificate and key can refuse it.
             fs::copy_file(tls::root_ca_key_path(other), tls::root_ca_key_path(ca),
                           fs::copy_options::overwrite_existing);
         },
         "does not belong to the key"},
        {"corrupted key",
         [](const fs::path& ca, const fs::path&) {
             write_file(tls::root_ca_key_path(ca), "garbage\n");
         },
         "is not a PEM private key"},
        {"corrupted certificate",
         [](const fs::path& ca, const fs::path&) {
             // Has the opening line of a certificate but no end line, so it gets past a mere look
             // at the header.
             write_file(tls::root_ca_cert_path(ca), "-----BEGIN CERTIFICATE-----\nAAAA\n");
         },
         "is not a PEM certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        ASSERT_TRUE(tls::ensure_root_ca(tmp / "ca"));
        ASSERT_TRUE(tls::ensure_root_ca(tmp / "other"));
        c.damage(tmp / "ca", tmp / "other");
        // Read after the damage: the test wants the damaged files left byte for byte, not
        // repaired.
        const std::string cert = read_file(tls::root_ca_cert_path(tmp / "ca"));
        const std::string key = read_file(tls::root_ca_key_path(tmp / "ca"));
        auto r = tls::ensure_root_ca(tmp / "ca");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CaError::Kind::Gen);
        EXPECT_THAT(r.error().message(), HasSubstr("certificate generation failed: "));
        EXPECT_THAT(r.error().message(), HasSubstr(c.message));
        EXPECT_EQ(read_file(tls::root_ca_cert_path(tmp / "ca")), cert);
        EXPECT_EQ(read_file(tls::root_ca_key_path(tmp / "ca")), key);
    }
}

// Gives each test a fresh authority in a folder of its own. The same folder serves as the CA
// directory and as the base directory for sites.
class TlsSiteCertificate : public ::testing::Test {
  protected:
    void SetUp() override {
        auto ca = tls::ensure_root_ca(tmp_.path());
        // A fatal failure in SetUp keeps the test body from running with an empty ca_.
        ASSERT_TRUE(ca) << ca.error().message();
        // Copying the result is enough, because the copy shares the issuer with its source.
        ca_ = *ca;
    }
    TempDir tmp_;
    tls::LocalCa ca_;
};

TEST_F(TlsSiteCertificate, CarriesTheDomainAndItsWildcardAndPassesTheStrictVerifier) {
    auto issued = tls::issue_site_certificate(ca_, tmp_.path(), "shop.test");
    ASSERT_TRUE(issued) << issued.error().message();
    const fs::path cert_path = tls::site_cert_path(tmp_.path(), "shop.test");
    EXPECT_EQ(cert_path, tmp_.path() / "sites/shop.test/cert.pem");
    EXPECT_EQ(read_file(cert_path), issued->cert_pem);
    // What is returned and what is on disk must be the same pair, or a caller using one of them
    // would hold a key that does not fit.
    EXPECT_EQ(read_file(tls::site_key_path(tmp_.path(), "shop.test")), issued->key_pem);
    EXPECT_EQ(mode_of(tls::site_key_path(tmp_.path(), "shop.test")), 0600u);
    EXPECT_EQ(mode_of(tmp_.path() / "sites"), 0700u);

    X509Ptr cert = parse(issued->cert_pem);
    X509Ptr root = parse(ca_.root_pem);
    ASSERT_TRUE(cert && root);
    // The whole list is compared, so a third name would fail the test too.
    EXPECT_EQ(dns_names(cert.get()), (std::vector<std::string>{"shop.test", "*.shop.test"}));
    EXPECT_EQ(subject_field(cert.get(), NID_commonName), "shop.test");
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(root.get())),
              0);
    // The key usage lacks certificate signing, so OpenSSL reports 0: this certificate cannot issue
    // others.
    EXPECT_EQ(X509_check_ca(cert.get()), 0);
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
    EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
    EXPECT_TRUE(has_ext(cert.get(), NID_subject_key_identifier));
    ASSERT_TRUE(has_ext(cert.get(), NID_authority_key_identifier));
    // The site's authority key identifier must equal the root's subject key identifier; this is
    // how a verifier tells apart roots that share one name.
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(cert.get()),
                                    X509_get0_subject_key_id(root.get())),
              0);
    EXPECT_EQ(time_text(X509_get0_notBefore(cert.get())), "2024-01-01 00:00:00");
    EXPECT_EQ(time_text(X509_get0_notAfter(cert.get())), "2034-01-01 00:00:00");
    EXPECT_GE(serial_bits(cert.get()), 128);
    // Its own key, never the root's.
    EXPECT_EQ(issued->key_pem.find("PRIVATE KEY") != std::string::npos, true);
    // Would catch a site being handed the authority's own key.
    EXPECT_NE(issued->key_pem, read_file(tls::root_ca_key_path(tmp_.path())));
    EXPECT_THAT(openssl_verify(tls::root_ca_cert_path(tmp_.path()), cert_path), HasSubstr(": OK"));
    // Ties the two functions together: what has just been issued must count as current.
    EXPECT_TRUE(tls::site_certificate_current(ca_, tmp_.path(), "shop.test"));
}

TEST_F(TlsSiteCertificate, ReIssuingReplacesBothFilesWithAFreshSerial) {
    auto first = tls::issue_site_certificate(ca_, tmp_.path(), "blog.local");
    ASSERT_TRUE(first);
    auto second = tls::issue_site_certificate(ca_, tmp_.path(), "blog.local");
    ASSERT_TRUE(second);
    // Re-issuing makes a new key as well and does not sign the old one again.
    EXPECT_NE(first->key_pem, second->key_pem);
    EXPECT_EQ(read_file(tls::site_key_path(tmp_.path(), "blog.local")), second->key_pem);
    EXPECT_EQ(read_file(tls::site_cert_path(tmp_.path(), "blog.local")), second->cert_pem);
    // The parsed certificates are temporaries that live to the end of the statement, long enough
    // for serial_hex to copy the digits out.
    EXPECT_NE(serial_hex(parse(first->cert_pem).get()), serial_hex(parse(second->cert_pem).get()));
    EXPECT_NE(serial_hex(parse(second->cert_pem).get()), serial_hex(parse(ca_.root_pem).get()));
}

TEST_F(TlsSiteCertificate, NamesThatAreNotDomainsAreRefusedBeforeAnythingIsWritten) {
    // Each name breaks one rule: an empty name, an empty first label, no dot, an empty middle
    // label, a leading hyphen, a space, bytes outside ASCII, and a slash.
    for (const char* name : {"", "../escape.test", "shop", "a..b", "-a.test", "sp ace.test",
                             "b\xc3\xa4r.test", "x/y.test"}) {
        SCOPED_TRACE(name);
        auto r = tls::issue_site_certificate(ca_, tmp_.path(), name);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CaError::Kind::Gen);
        EXPECT_THAT(r.error().message(), HasSubstr("invalid DNS name"));
    }
    // The refusal must come before the first folder is made, so not even "sites" may exist.
    EXPECT_FALSE(fs::exists(tmp_.path() / "sites"));
    // This is where "sites/../escape.test" would lead if the name were joined to the path
    // unchecked.
    EXPECT_FALSE(fs::exists(tmp_.path() / "escape.test"));
}

// What makes an existing site certificate unusable, so that it is issued again.
struct StaleCase {
    const char* name;
    // Spoils the stored pair of a.test below base; other is a second authority that can issue a
    // foreign pair.
    void (*spoil)(const fs::path& base, const tls::LocalCa& other);
};

TEST_F(TlsSiteCertificate, ACertificateThatWouldNotChainOrMatchIsNotCurrent) {
    const StaleCase cases[] = {
        {"certificate missing",
         [](const fs::path& base, const tls::LocalCa&) {
             fs::remove(tls::site_cert_path(base, "a.test"));
         }},
        {"key missing",
         [](const fs::path& base, const tls::LocalCa&) {
             fs::remove(tls::site_key_path(base, "a.test"));
         }},
        {"signed by another root",
         [](const fs::path& base, const tls::LocalCa& other) {
             // Issued below a separate folder, so that base/sites changes only through the two
             // writes that follow. The foreign pair fits together and names the right domain,
             // which leaves the chain to the root as the one thing wrong. Both roots have the same
             // subject name, so the name alone cannot give it away.
             auto foreign = tls::issue_site_certificate(other, base / "elsewhere", "a.test");
             ASSERT_TRUE(foreign);
             write_file(tls::site_cert_path(base, "a.test"), foreign->cert_pem);
             write_file(tls::site_key_path(base, "a.test"), foreign->key_pem);
         }},
        {"key of another certificate",
         [](const fs::path& base, const tls::LocalCa& other) {
             auto foreign = tls::issue_site_certificate(other, base / "elsewhere", "a.test");
             ASSERT_TRUE(foreign);
             // Only the key is replaced; the certificate still chains, so the comparison with the
             // key has to catch it.
             write_file(tls::site_key_path(base, "a.test"), foreign->key_pem);
         }},
        {"expired", [](const fs::path& base,
                       const tls::LocalCa&) { expire_site_certificate(base, base, "a.test"); }},
        {"garbage certificate",
         [](const fs::path& base, const tls::LocalCa&) {
             write_file(tls::site_cert_path(base, "a.test"), "x");
         }},
    };
    TempDir other_dir;
    auto other = tls::ensure_root_ca(other_dir.path());
    ASSERT_TRUE(other);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Issues again for each case, which repairs what the previous one spoiled.
        ASSERT_TRUE(tls::issue_site_certificate(ca_, tmp_.path(), "a.test"));
        // Proves that the pair was good beforehand, so the later false can come only from the
        // damage.
        ASSERT_TRUE(tls::site_certificate_current(ca_, tmp_.path(), "a.test"));
        c.spoil(tmp_.path(), *other);
        EXPECT_FALSE(tls::site_certificate_current(ca_, tmp_.path(), "a.test"));
    }
    // A certificate of another domain does not count for this one.
    ASSERT_TRUE(tls::issue_site_certificate(ca_, tmp_.path(), "b.test"));
    // The copied pair fits together and chains to the right root; only the domain is wrong, so
    // this reaches the host name check.
    fs::copy(tmp_.path() / "sites/b.test", tmp_.path() / "sites/c.test");
    EXPECT_FALSE(tls::site_certificate_current(ca_, tmp_.path(), "c.test"));
}

TEST(TlsPrivateKey, IsReplacedWholeThroughAPrivateFileAndNeverFollowsALink) {
    TempDir tmp;
    const fs::path key = tmp / "keys/key.pem";
    ::umask(0);
    // The umask is zero for this call, so the 0600 checked below must come from the code and not
    // from the process's settings.
    auto r = tls::write_private_key(key, "first key text that is long\n");
    ::umask(022);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(mode_of(key), 0600u);
    ASSERT_TRUE(tls::write_private_key(key, "second\n"));
    // The second text is shorter than the first; writing over the old file without cutting it
    // would leave the end of the first text behind.
    EXPECT_EQ(read_file(key), "second\n");
    // A link planted at the key's name is replaced, and its target keeps its text.
    write_file(tmp / "victim", "keep me\n");
    // A symbolic link cannot be created over an existing name, so the key is removed first.
    fs::remove(key);
    fs::create_symlink(tmp / "victim", key);
    ASSERT_TRUE(tls::write_private_key(key, "third\n"));
    // The rename replaces the link itself, so a regular file now stands at the key's name.
    EXPECT_FALSE(fs::is_symlink(key));
    EXPECT_EQ(read_file(key), "third\n");
    EXPECT_EQ(read_file(tmp / "victim"), "keep me\n");
}

TEST(TlsPrivateKey, RestrictingRefusesWhatIsNotAFileOfThisUser) {
    TempDir tmp;
    write_file(tmp / "victim", "x");
    fs::create_symlink(tmp / "victim", tmp / "link");
    fs::create_directory(tmp / "dir");
    struct Case {
        fs::path path;
        const char* reason;
    };
    // The first two reasons are the system's texts for a failed open; the folder opens without
    // error and is refused by the type check.
    std::vector<Case> cases = {{tmp / "missing", "No such file"},
                               {tmp / "link", "symbolic links"},
                               {tmp / "dir", "not a regular file"}};
    // Only the superuser can give a file away, so the case of a foreign owner is added just for
    // such a run.
    if (::geteuid() == 0) {
        write_file(tmp / "theirs", "x");
        ASSERT_EQ(::chown((tmp / "theirs").c_str(), 65534, 65534), 0);
        cases.push_back({tmp / "theirs", "belongs to user 65534"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto r = tls::restrict_key_acl(c.path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CaError::Kind::KeyPermissions);
        EXPECT_EQ(r.error().path, c.path.string());
        // The fixed beginning, path included, is checked here, and the part that varies is checked
        // through reason below.
        EXPECT_THAT(r.error().message(),
                    HasSubstr(fmt::format("could not restrict access to the private key {}: ",
                                          c.path.string())));
        EXPECT_THAT(r.error().reason, HasSubstr(c.reason));
    }
}

TEST(TlsCaError, DisplayTextsOfEveryVariant) {
    struct Case {
        CaError error;
        const char* text;
    };
    const Case cases[] = {
        {CaError::from_io(std::make_error_code(std::errc::permission_denied), "/d/ca"),
         "io: /d/ca: Permission denied"},
        {CaError::gen("invalid DNS name"), "certificate generation failed: invalid DNS name"},
        {CaError::trust("no store"), "trust install failed: no store"},
        {CaError::key_permissions("/d/k.pem", "why"),
         "could not restrict access to the private key /d/k.pem: why"},
    };
    // Compared as whole strings, so a change to the wording, the prefix or the order of the fields
    // shows up here.
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
