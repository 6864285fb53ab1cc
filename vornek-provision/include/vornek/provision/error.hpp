#pragma once

// The error of WordPress provisioning.

#include <cstdint>
#include <string>
#include <system_error>

namespace vornek::provision {

/// A step of the WP-CLI provisioning, named in its failure.
enum class WpStep { Download, Extract, Config, DbCreate, CoreInstall, MagicLoginPlugin, Done };

/// Returns the step's name exactly as written in the enumeration ("DbCreate").
std::string to_string(WpStep step);

/// A failure of WordPress provisioning.
struct ProvisionError {
    enum class Kind { Download, Checksum, WpCli, DbUnreachable, Io, Other };

    Kind kind = Kind::Other;
    std::string text;       ///< Download, Other: the detail; DbUnreachable: the address; Io: context
    std::string expected;   ///< Checksum
    std::string actual;     ///< Checksum
    WpStep step = WpStep::Download;  ///< WpCli
    std::int32_t exit_code = 0;      ///< WpCli
    std::string output;              ///< WpCli
    std::error_code io;              ///< Io

    /// A Download error with the transfer's message.
    static ProvisionError download(std::string text);
    /// A Checksum error with the expected and the computed digest.
    static ProvisionError checksum(std::string expected, std::string actual);
    /// A WpCli error for the failed step, its exit code and its output.
    static ProvisionError wp_cli(WpStep step, std::int32_t exit_code, std::string output);
    /// A DbUnreachable error naming the address tried.
    static ProvisionError db_unreachable(std::string address);
    /// An Io error; context (a path, for example) is shown before the system's text.
    static ProvisionError from_io(std::error_code error, std::string context = {});
    /// An Other error whose text is the whole message.
    static ProvisionError other(std::string text);

    /// Returns the fixed text of the variant with its fields filled in.
    std::string message() const;
    /// Returns the variant name and fields, for diagnostics only.
    std::string debug() const;
};

}  // namespace vornek::provision
