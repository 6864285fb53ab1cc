#pragma once

// The trust-store actions.

#include "vornek/helper/paths.hpp"
#include "vornek/helper/response.hpp"

#include <string>
#include <string_view>

namespace vornek::helper {

/// The folder of locally added CA certificates that update-ca-certificates reads.
inline constexpr std::string_view kLocalCaDir = "/usr/local/share/ca-certificates";

/// The system trust store the tool links trusted certificates into.
inline constexpr std::string_view kTrustStoreDir = "/etc/ssl/certs";

/// The tool that rebuilds the system trust store from that folder.
inline constexpr std::string_view kUpdateCaTool = "/usr/sbin/update-ca-certificates";

/// Returns the upper-case hex SHA-1 thumbprint of a PEM or DER certificate
/// text when it holds exactly one certificate with CA:TRUE; fails otherwise.
Expected<std::string, CheckError> ca_certificate_thumbprint(std::string_view contents, std::string* pem_out);

/// Returns the answer of install-ca for a checked certificate file: the
/// certificate goes into the local CA folder and the trust store is rebuilt;
/// when the rebuild fails the certificate file is removed again.
HelperResponse install_ca(const CheckedFile& cert);

/// Returns the answer of uninstall-ca for a checked thumbprint; changed false
/// when neither the file nor the trust store's link to it is there.
HelperResponse uninstall_ca(const std::string& thumbprint);

}  // namespace vornek::helper
