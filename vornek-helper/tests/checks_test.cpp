// The pure argument checks and the certificate check, as tables.

#include "support.hpp"
#include "vornek/helper/checks.hpp"
#include "vornek/helper/text.hpp"
#include "vornek/helper/trust.hpp"
#include "vornek/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vornek::helper {
namespace {

using vornek::testing::read_file;
using vornek::testing::TempDir;

// Every case pairs an input with the message it must fail with, or "" when it passes.
struct Case {
    std::string input;
    std::string message;
};

template <class Result>
std::string failure(const Result& result) {
    return result ? std::string() : result.error().message();
}

TEST(HelperChecks, HostnameRulesApplyInOrder) {
    const std::string label63(63, 'a');
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    const std::vector<Case> cases = {
        {"my-site.local", ""},
        {"Shop.Test", ""},
        {"a.b", ""},
        {name253, ""},
        {label63 + ".test", ""},
        {"", "hostname length out of range"},
        {name253 + "c", "hostname length out of range"},
        {"caf\xC3\xA9", "non-ascii hostname"},  // the ASCII rule comes before the dot rule
        {"localhost", "hostname must have an extension, such as .local or .test"},
        {"a..b", "invalid hostname label length"},
        {".a.b", "invalid hostname label length"},
        {"a.b.", "invalid hostname label length"},
        {label63 + "a.test", "invalid hostname label length"},
        {"-a.test", "hostname label may not start/end with '-'"},
        {"a-.test", "hostname label may not start/end with '-'"},
        {"a_b.test", "invalid character in hostname"},
        // What would break the hosts line: blanks, a comment sign, a line break.
        {"a b.test", "invalid character in hostname"},
        {"a#b.test", "invalid character in hostname"},
        {"a.test\n127.0.0.1", "invalid character in hostname"},
        {std::string("a.te\0st", 7), "invalid character in hostname"},
        // A name that is an address would take that address over for every program.
        {"1.2.3.4", "hostname may not be an IP address"},
        {"127.0.0.1", "hostname may not be an IP address"},
        {"shop.test.123", "hostname may not be an IP address"},
        {"1.0x7f", "hostname may not be an IP address"},
        {"0x7f.0x1", "hostname may not be an IP address"},
        {"shop.test1", ""},
        {"123.test", ""},
        // Names outside the development ones stay the user's choice (the program warns).
        {"www.google.com", ""},
    };
    ASSERT_EQ(name253.size(), 253u);
    for (const auto& c : cases) {
        EXPECT_EQ(failure(validate_hostname(c.input)), c.message) << c.input;
    }
}

TEST(HelperChecks, ThumbprintIsTrimmedAndUpperCased) {
    const std::string mixed = "0123456789abcdefABCDEF0123456789abcdefAB";
    const auto ok = validate_thumbprint("  \t" + mixed + " \xC2\xA0");  // NO-BREAK SPACE is white space too
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "0123456789ABCDEFABCDEF0123456789ABCDEFAB");
    const std::string message = "thumbprint must be 40 hex characters";
    for (const std::string& bad : {mixed.substr(1), mixed + "0", "g" + mixed.substr(1),
                                   mixed.substr(0, 20) + " " + mixed.substr(21), std::string()}) {
        EXPECT_EQ(failure(validate_thumbprint(bad)), message) << bad;
    }
}

TEST(HelperChecks, OnlyLoopbackAddressesPass) {
    const std::string invalid = "invalid IP address";
    const std::string not_loopback = "IP must be a loopback address";
    const std::vector<Case> cases = {
        {"127.0.0.1", ""},
        {"127.1.2.3", ""},
        {"::1", ""},
        {"0:0:0:0:0:0:0:1", ""},
        {"10.0.0.1", not_loopback},
        {"::ffff:127.0.0.1", not_loopback},
        {"::127.0.0.1", not_loopback},
        {"::", not_loopback},
        {"localhost", invalid},
        {"127.0.0.01", invalid},
        {"[::1]", invalid},
        {" 127.0.0.1", invalid},
        {"127.0.0.1 ", invalid},
        {"::1%lo", invalid},
        {"127.0.0.1:80", invalid},
        {"127.1", invalid},
        {"", invalid},
        // inet_pton would stop at the NUL and see a loopback address.
        {std::string("127.0.0.1\0.evil", 15), invalid},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(parse_loopback_ip(c.input)), c.message) << c.input;
    }
}

TEST(HelperChecks, SiteIdMustBeDecimalDigits) {
    const std::string digits = "site_id must consist of decimal digits only";
    const std::vector<Case> cases = {
        {"7", ""},
        {"10", ""},
        {"0", ""},
        // Another spelling of site 7, which removing site 7 would never match.
        {"0007", "site_id must not have leading zeros"},
        {"07", "site_id must not have leading zeros"},
        {"00", "site_id must not have leading zeros"},
        {"", "empty site_id"},
        {" ", "empty site_id"},
        {"\t\r\n", "empty site_id"},
        {" 7", digits},
        {"7 ", digits},
        {"+7", digits},
        {"-7", digits},
        {"7\n", digits},
        {"7\r", digits},
        {"1e3", digits},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(validate_site_id(c.input)), c.message) << c.input;
    }
}

TEST(HelperChecks, ServerStemIsTheLowerCasedNameWithoutItsLastExtension) {
    const std::vector<Case> cases = {
        {"nginx", ""},
        {"NGINX.EXE", ""},
        {"httpd", ""},
        {"apache2", ""},
        {"nginx-1.exe", "nginx-1 is not a bundled web server"},
        {"php.exe", "php is not a bundled web server"},
        {"php-cgi", "php-cgi is not a bundled web server"},
        {".nginx", ".nginx is not a bundled web server"},
        {"\xFFnginx", "\xEF\xBF\xBDnginx is not a bundled web server"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(check_server_stem(c.input)), c.message) << c.input;
    }
}

TEST(HelperChecks, CertificateMustBeOneCaCertificate) {
    TempDir dir;
    const auto ca = test::make_certificate(dir.path(), "ca", true);
    const auto leaf = test::make_certificate(dir.path(), "leaf", false);
    const auto bare = test::make_certificate(dir.path(), "bare", true, false);
    const std::string ca_pem = read_file(ca);
    const std::string ca_der = test::shell("openssl x509 -outform DER -in " + test::quote(ca));
    const std::string one = "cert path must hold exactly one certificate";
    const std::string not_ca = "the certificate is not a CA certificate (CA:TRUE)";
    const std::vector<Case> cases = {
        {ca_pem, ""},
        {ca_der, ""},
        {ca_pem + read_file(dir / "ca-key.pem"), ""},  // the key beside it is skipped
        {read_file(leaf), not_ca},
        {read_file(bare), not_ca},
        {ca_pem + read_file(leaf), one},
        {"not a certificate", one},
        {"", one},
        {ca_der + "x", one},
    };
    for (const auto& c : cases) {
        std::string pem;
        const auto thumbprint = ca_certificate_thumbprint(c.input, &pem);
        EXPECT_EQ(failure(thumbprint), c.message) << c.input.substr(0, 40);
        if (thumbprint) {
            EXPECT_EQ(*thumbprint, test::openssl_thumbprint(ca));
            EXPECT_EQ(pem.find("PRIVATE KEY"), std::string::npos);
            EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
        }
    }
}

// Each broken sequence becomes one U+FFFD, so a message keeps its shape.
TEST(HelperText, InvalidUtf8BecomesOneReplacementPerBrokenSequence) {
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<Case> cases = {
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"caf\xE9", "caf" + r},
        {"\xE9\x97\xFF", r + r},        // a truncated three-byte sequence, then a stray byte
        {"\xF0\x9F\x98", r},             // a truncated four-byte sequence
        {"\xC0\xAF", r + r},             // an overlong form is two bad bytes
        {"\xED\xA0\x80", r + r + r},    // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_lossy_utf8(c.input), c.message) << c.input;
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.message) << c.input;
    }
}

}  // namespace
}  // namespace vornek::helper
