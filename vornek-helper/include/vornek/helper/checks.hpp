#pragma once

// The argument checks of the helper. It runs as root, so every value from its
// command line passes one of these before any action sees it. The checks here
// are pure; the ones that look at files are in paths.hpp.

#include "vornek/helper/result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vornek::helper {

/// Why an argument was refused; message() renders the fixed text.
struct CheckError {
    enum class Kind {
        HostnameLength,
        NonAsciiHostname,
        HostnameNoExtension,
        HostnameLabelLength,
        HostnameLabelHyphen,
        HostnameCharacter,
        HostnameAddress,
        TooManyHostnames,
        HostsFileTooLarge,
        Thumbprint,
        InvalidIp,
        NotLoopback,
        EmptySiteId,
        SiteIdNotDigits,
        SiteIdLeadingZero,
        PathError,         // label, detail: the operating system's text
        NoDataDir,         // detail: why no home folder was found
        NotInsideDataDir,  // label, detail: the data directory
        NotRegularFile,    // label
        NotUnderRuntimes,
        NotBundledServer,  // detail: the lower-cased stem
        BadOwner,          // label
        WritableByOthers,  // label
        HardLinked,        // label
        PathChanged,       // label
        KernelFileSystem,  // label
        NotOneCertificate,
        NotCaCertificate,
    };
    Kind kind;
    std::string label = {};
    std::string detail = {};

    /// Returns the message shown in the helper's answer.
    std::string message() const;
};

/// A parsed IP address: 4 bytes for IPv4, 16 for IPv6.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
};

/// The most host names one add-hosts-entry takes.
inline constexpr std::size_t kMaxHostnamesPerCall = 256;
/// The largest hosts file an update may grow it to.
inline constexpr std::size_t kMaxHostsFileBytes = 4 * 1024 * 1024;

/// Returns nothing when the host name may go into the hosts file; fails with
/// the first rule it breaks (length, ASCII, extension, then each label, then
/// the name being an address).
Expected<void, CheckError> validate_hostname(std::string_view name);

/// Returns nothing when one call names at most kMaxHostnamesPerCall host names.
Expected<void, CheckError> validate_hostname_count(std::size_t count);

/// Returns the thumbprint trimmed and in upper case; fails unless it is 40 hex characters.
Expected<std::string, CheckError> validate_thumbprint(std::string_view text);

/// Returns the address of an untrimmed IPv4 or IPv6 text; fails when it does
/// not parse or is not a loopback address (127.0.0.0/8 or ::1).
Expected<IpAddress, CheckError> parse_loopback_ip(std::string_view text);

/// Returns nothing for a site id of decimal digits without a leading zero;
/// fails with "empty site_id" when it is blank, else with the rule it breaks.
Expected<void, CheckError> validate_site_id(std::string_view site_id);

/// Returns the lower-cased stem of a file name (the name without its last
/// extension); bytes that are not UTF-8 become U+FFFD.
std::string server_stem(std::string_view file_name);

/// Returns nothing when a file name's stem is nginx, httpd or apache2; fails with the stem.
Expected<void, CheckError> check_server_stem(std::string_view file_name);

}  // namespace vornek::helper
