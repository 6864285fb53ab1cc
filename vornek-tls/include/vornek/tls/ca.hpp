#pragma once

// The local development certificate authority: one self-signed root kept in <data>/ca and one
// server certificate per site domain, signed by that root. Private keys are written only into
// files that this user alone can read.
//
//   <ca dir>/rootCA.pem, rootCA-key.pem
//   <ca dir>/sites/<domain>/cert.pem, key.pem

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "vornek/tls/error.hpp"

namespace vornek::tls {

/// The subject common name of the root certificate.
inline constexpr std::string_view kRootCommonName = "Vornek Development CA";
/// The subject organisation of the root certificate.
inline constexpr std::string_view kRootOrganisation = "Vornek";

/// The root certificate and key, parsed once; signs site certificates.
struct Issuer;

/// The loaded certificate authority; cheap to copy and read-only after start.
struct LocalCa {
    std::string root_pem;                  ///< the root certificate as PEM text
    std::shared_ptr<const Issuer> issuer;  ///< the parsed root certificate with its key pair
};

/// The two PEM texts of a freshly issued site certificate.
struct SiteCertificate {
    std::string cert_pem;
    std::string key_pem;
};

/// Loads the root from ca_dir, or creates it when either file is missing; fails with Io, or with
/// Gen when a file does not parse or the certificate does not belong to the key (then both
/// files are left as they are), or with KeyPermissions.
std::expected<LocalCa, CaError> ensure_root_ca(const std::filesystem::path& ca_dir);

/// Issues a new key and certificate for the domain name (SANs name and *.name) and writes both
/// below base_dir/sites/name; fails with Gen for a name that is not a domain, Io or KeyPermissions.
std::expected<SiteCertificate, CaError> issue_site_certificate(
    const LocalCa& ca, const std::filesystem::path& base_dir, std::string_view name);

/// True when the site's certificate and key files load, belong together, verify against ca's
/// root and are valid now; false means the certificate must be issued again.
bool site_certificate_current(const LocalCa& ca, const std::filesystem::path& base_dir,
                              std::string_view name);

/// Writes the key text to path through a new 0600 file that this user owns, fsynced and renamed
/// over the target; fails with Io or KeyPermissions.
std::expected<void, CaError> write_private_key(const std::filesystem::path& path,
                                               std::string_view pem);

/// Makes path readable by its owner alone (mode 0600) after checking that it is a regular file
/// this user owns; fails with KeyPermissions carrying the reason.
std::expected<void, CaError> restrict_key_acl(const std::filesystem::path& path);

/// True when name is a domain that may be written into certificates and configuration files:
/// dot-separated labels of ASCII letters, digits and inner hyphens, at least two labels.
bool valid_domain_name(std::string_view name);

/// Returns ca_dir/rootCA.pem.
std::filesystem::path root_ca_cert_path(const std::filesystem::path& ca_dir);
/// Returns ca_dir/rootCA-key.pem.
std::filesystem::path root_ca_key_path(const std::filesystem::path& ca_dir);
/// Returns base_dir/sites/<name>/cert.pem.
std::filesystem::path site_cert_path(const std::filesystem::path& base_dir, std::string_view name);
/// Returns base_dir/sites/<name>/key.pem.
std::filesystem::path site_key_path(const std::filesystem::path& base_dir, std::string_view name);

}  // namespace vornek::tls
