#include "vornek/provision/error.hpp"

#include <fmt/format.h>

namespace vornek::provision {

std::string to_string(WpStep step) {
    switch (step) {
        case WpStep::Download:
            return "Download";
        case WpStep::Extract:
            return "Extract";
        case WpStep::Config:
            return "Config";
        case WpStep::DbCreate:
            return "DbCreate";
        case WpStep::CoreInstall:
            return "CoreInstall";
        case WpStep::MagicLoginPlugin:
            return "MagicLoginPlugin";
        case WpStep::Done:
            return "Done";
    }
    return "Download";
}

ProvisionError ProvisionError::download(std::string text) {
    ProvisionError e;
    e.kind = Kind::Download;
    e.text = std::move(text);
    return e;
}

ProvisionError ProvisionError::checksum(std::string expected, std::string actual) {
    ProvisionError e;
    e.kind = Kind::Checksum;
    e.expected = std::move(expected);
    e.actual = std::move(actual);
    return e;
}

ProvisionError ProvisionError::wp_cli(WpStep step, std::int32_t exit_code, std::string output) {
    ProvisionError e;
    e.kind = Kind::WpCli;
    e.step = step;
    e.exit_code = exit_code;
    e.output = std::move(output);
    return e;
}

ProvisionError ProvisionError::db_unreachable(std::string address) {
    ProvisionError e;
    e.kind = Kind::DbUnreachable;
    e.text = std::move(address);
    return e;
}

ProvisionError ProvisionError::from_io(std::error_code error, std::string context) {
    ProvisionError e;
    e.kind = Kind::Io;
    e.io = error;
    e.text = std::move(context);
    return e;
}

ProvisionError ProvisionError::other(std::string text) {
    ProvisionError e;
    e.kind = Kind::Other;
    e.text = std::move(text);
    return e;
}

std::string ProvisionError::message() const {
    switch (kind) {
        case Kind::Download:
            return fmt::format("download failed: {}", text);
        case Kind::Checksum:
            return fmt::format("checksum mismatch: expected {}, got {}", expected, actual);
        case Kind::WpCli:
            return fmt::format("wp-cli step {} failed (exit {}): {}", to_string(step), exit_code,
                               output);
        case Kind::DbUnreachable:
            return fmt::format("database unreachable at {}", text);
        case Kind::Io:
            if (text.empty()) return fmt::format("io: {}", io.message());
            return fmt::format("io: {}: {}", text, io.message());
        case Kind::Other:
            return text;
    }
    return text;
}

std::string ProvisionError::debug() const {
    switch (kind) {
        case Kind::Download:
            return fmt::format("Download({:?})", text);
        case Kind::Checksum:
            return fmt::format("Checksum({:?}, {:?})", expected, actual);
        case Kind::WpCli:
            return fmt::format("WpCli({}, {}, {:?})", to_string(step), exit_code, output);
        case Kind::DbUnreachable:
            return fmt::format("DbUnreachable({:?})", text);
        case Kind::Io:
            return fmt::format("Io({}, {:?})", io.value(), text);
        case Kind::Other:
            return fmt::format("Other({:?})", text);
    }
    return "Other";
}

}  // namespace vornek::provision
