#include "vornek/helper/checks.hpp"

#include "vornek/helper/text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace vornek::helper {

std::string CheckError::message() const {
    using K = Kind;
    switch (kind) {
    case K::HostnameLength: return "hostname length out of range";
    case K::NonAsciiHostname: return "non-ascii hostname";
    case K::HostnameNoExtension: return "hostname must have an extension, such as .local or .test";
    case K::HostnameLabelLength: return "invalid hostname label length";
    case K::HostnameLabelHyphen: return "hostname label may not start/end with '-'";
    case K::HostnameCharacter: return "invalid character in hostname";
    case K::HostnameAddress: return "hostname may not be an IP address";
    case K::TooManyHostnames:
        return "at most " + std::to_string(kMaxHostnamesPerCall) + " host names may be given at once";
    case K::HostsFileTooLarge:
        return "the hosts file would grow beyond " + std::to_string(kMaxHostsFileBytes / (1024 * 1024)) + " MiB";
    case K::Thumbprint: return "thumbprint must be 40 hex characters";
    case K::InvalidIp: return "invalid IP address";
    case K::NotLoopback: return "IP must be a loopback address";
    case K::EmptySiteId: return "empty site_id";
    case K::SiteIdNotDigits: return "site_id must consist of decimal digits only";
    case K::SiteIdLeadingZero: return "site_id must not have leading zeros";
    case K::PathError: return label + ": " + detail;
    case K::NoDataDir: return "no home folder to resolve the data directory from (" + detail + ")";
    case K::NotInsideDataDir:
        return label + " is not inside the Vornek data directory (" + detail + ")";
    case K::NotRegularFile: return label + " is not a regular file";
    case K::NotUnderRuntimes: return "server path is not under the Vornek runtimes cache";
    case K::NotBundledServer: return detail + " is not a bundled web server";
    case K::BadOwner: return label + " is not owned by root or the invoking user";
    case K::WritableByOthers: return label + " is writable by group or others";
    case K::HardLinked: return label + " has more than one hard link";
    case K::PathChanged: return label + " changed while it was being checked";
    case K::KernelFileSystem: return label + " is a file of the kernel's proc or sys file system";
    case K::NotOneCertificate: return "cert path must hold exactly one certificate";
    case K::NotCaCertificate: return "the certificate is not a CA certificate (CA:TRUE)";
    }
    return "invalid argument";
}

Expected<void, CheckError> validate_hostname(std::string_view name) {
    using K = CheckError::Kind;
    if (name.empty() || name.size() > 253) return Unexpected(CheckError{K::HostnameLength});
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) {
        return Unexpected(CheckError{K::NonAsciiHostname});
    }
    if (name.find('.') == std::string_view::npos) {
        return Unexpected(CheckError{K::HostnameNoExtension});
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label =
            name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63) return Unexpected(CheckError{K::HostnameLabelLength});
        if (label.front() == '-' || label.back() == '-') {
            return Unexpected(CheckError{K::HostnameLabelHyphen});
        }
        for (const char c : label) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok) return Unexpected(CheckError{K::HostnameCharacter});
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // A name that is an address would point that address somewhere else for every program that
    // resolves it: an all-numeric last label, or anything the resolver reads as an IPv4 address
    // in one of its old forms (such as 1.0x7f).
    const std::string_view last = name.substr(name.rfind('.') + 1);
    in_addr parsed{};
    if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        ::inet_aton(std::string(name).c_str(), &parsed) != 0) {
        return Unexpected(CheckError{K::HostnameAddress});
    }
    return {};
}

Expected<void, CheckError> validate_hostname_count(std::size_t count) {
    if (count > kMaxHostnamesPerCall) return Unexpected(CheckError{CheckError::Kind::TooManyHostnames});
    return {};
}

Expected<std::string, CheckError> validate_thumbprint(std::string_view text) {
    const std::string_view trimmed = trim_unicode_space(text);
    const bool hex = std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    if (trimmed.size() != 40 || !hex) return Unexpected(CheckError{CheckError::Kind::Thumbprint});
    std::string upper(trimmed);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

Expected<IpAddress, CheckError> parse_loopback_ip(std::string_view text) {
    using K = CheckError::Kind;
    // inet_pton wants a terminated string; an embedded NUL would cut the text
    // short and let a longer one pass, so it is refused first.
    if (text.find('\0') != std::string_view::npos) return Unexpected(CheckError{K::InvalidIp});
    const std::string terminated(text);
    IpAddress address;
    // glibc's inet_pton takes exactly the dotted quad without leading zeros
    // and the RFC 4291 text forms, and nothing with blanks, brackets or zones.
    if (inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) {
        if (address.bytes[0] != 127) return Unexpected(CheckError{K::NotLoopback});
        return address;
    }
    if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) {
        address.v6 = true;
        const bool loopback = std::all_of(address.bytes.begin(), address.bytes.end() - 1,
                                          [](std::uint8_t b) { return b == 0; }) &&
                              address.bytes[15] == 1;
        if (!loopback) return Unexpected(CheckError{K::NotLoopback});
        return address;
    }
    return Unexpected(CheckError{K::InvalidIp});
}

Expected<void, CheckError> validate_site_id(std::string_view site_id) {
    if (trim_unicode_space(site_id).empty()) return Unexpected(CheckError{CheckError::Kind::EmptySiteId});
    // The desktop program passes the numeric id as decimal text. Anything else
    // (blanks, a sign, a line break) would be written into the hosts file in a
    // form that a later removal by the plain number could never match.
    if (!std::all_of(site_id.begin(), site_id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return Unexpected(CheckError{CheckError::Kind::SiteIdNotDigits});
    }
    // 0007 would be a second spelling of site 7 that removing site 7 never matches.
    if (site_id.size() > 1 && site_id.front() == '0') {
        return Unexpected(CheckError{CheckError::Kind::SiteIdLeadingZero});
    }
    return {};
}

std::string server_stem(std::string_view file_name) {
    std::string stem = to_lossy_utf8(std::filesystem::path(std::string(file_name)).stem().native());
    for (char& c : stem) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return stem;
}

Expected<void, CheckError> check_server_stem(std::string_view file_name) {
    const std::string stem = server_stem(file_name);
    if (stem == "nginx" || stem == "httpd" || stem == "apache2") return {};
    return Unexpected(CheckError{CheckError::Kind::NotBundledServer, {}, stem});
}

}  // namespace vornek::helper
