// Every engine error converts to the command error of its kind with its own message as the
// detail; the text form adds the kind's prefix, the JSON form does not.

#include "vornek/app/commands/cmd_error.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace vornek;
using app::CmdError;

namespace {

// Table-driven checks of how errors reach the caller of a command. The first test converts errors
// of the store, CA, runtime, service and provision layers and compares the resulting kind, detail,
// text and JSON; the second does the same for errors built directly as CmdError. The third looks
// at the source errors themselves, at their debug form and their cause. The two store errors are
// filled in field by field by small functions, the others come from the factory functions of their
// types.
store::StoreError sqlite_error() {
    store::StoreError e;
    e.kind = store::StoreError::Kind::Sqlite;
    e.detail = "UNIQUE constraint failed: sites.domain";
    e.sqlite_code = 19;
    return e;
}

// Both ends belong to the range: 10000 and 10099 are printed as "10000..=10099".
store::StoreError no_free_port() {
    store::StoreError e;
    e.kind = store::StoreError::Kind::NoFreePort;
    e.first_port = 10000;
    e.last_port = 10099;
    return e;
}

TEST(AppCmdError, EveryConversionKeepsTheSourceMessage) {
    // One row for each source error. The conversion is stored as a function, so it runs inside the
    // loop, where SCOPED_TRACE can name the row that failed.
    struct Case {
        std::string what;
        std::function<CmdError()> convert;
        std::string source_message;  // the source error's own message()
        CmdError::Kind kind;
        std::string detail;
        std::string text;
    };
    // These errors are locals because their rows capture them by reference; they have to live
    // until the loop below has called the last conversion.
    auto ca_key = tls::CaError::key_permissions("/home/u/.local/share/vornek/ca/rootCA-key.pem",
                                                "Operation not permitted");
    auto ca_io = tls::CaError::from_io(std::make_error_code(std::errc::no_such_file_or_directory),
                                       "/ca/rootCA.pem");
    auto rt_checksum = runtime::RuntimeError::checksum("MariaDb 11.8.8", "aa", "bb");
    auto rt_missing = runtime::RuntimeError::not_found(runtime::RuntimeKind::Nginx, "1.29.0");
    // An "other" error passes its text on unchanged. This text starts with the word service
    // itself, so after the kind's prefix the full form reads "service: service site:shop/nginx
    // timed out waiting for readiness".
    auto svc_timeout =
        services::ServiceError::other("service site:shop/nginx timed out waiting for readiness");
    auto svc_provision =
        services::ServiceError::provision(services::ServiceKind::MariaDb, "access denied");
    // The step, the exit status and the output all end up in the message: CoreInstall, -1 and the
    // output give "wp-cli step CoreInstall failed (exit -1): Error: database connection".
    auto wp = provision::ProvisionError::wp_cli(provision::WpStep::CoreInstall, -1,
                                                "Error: database connection");
    auto sum = provision::ProvisionError::checksum("abc", "def");
    // Most rows spell the expected message out, so a changed wording in a source error fails here
    // as well. The sqlite and runtime rows that call message() check only that the conversion
    // keeps whatever the source says.
    const std::vector<Case> cases = {
        {"store sqlite", [] { return CmdError::from_store_error(sqlite_error()); },
         sqlite_error().message(), CmdError::Kind::Internal, sqlite_error().message(),
         "internal: " + sqlite_error().message()},
        {"store free port", [] { return CmdError::from_store_error(no_free_port()); },
         "no free port found in range 10000..=10099", CmdError::Kind::Internal,
         "no free port found in range 10000..=10099",
         "internal: no free port found in range 10000..=10099"},
        {"ca key permissions", [&] { return CmdError::from_ca_error(ca_key); },
         "could not restrict access to the private key "
         "/home/u/.local/share/vornek/ca/rootCA-key.pem: Operation not permitted",
         CmdError::Kind::Tls,
         "could not restrict access to the private key "
         "/home/u/.local/share/vornek/ca/rootCA-key.pem: Operation not permitted",
         "tls: could not restrict access to the private key "
         "/home/u/.local/share/vornek/ca/rootCA-key.pem: Operation not "
         "permitted"},
        {"ca generation", [] { return CmdError::from_ca_error(tls::CaError::gen("bad curve")); },
         "certificate generation failed: bad curve", CmdError::Kind::Tls,
         "certificate generation failed: bad curve",
         "tls: certificate generation failed: bad curve"},
        {"ca trust",
         [] {
             return CmdError::from_ca_error(tls::CaError::trust("update-ca-certificates exited 1"));
         },
         "trust install failed: update-ca-certificates exited 1", CmdError::Kind::Tls,
         "trust install failed: update-ca-certificates exited 1",
         "tls: trust install failed: update-ca-certificates exited 1"},
        {"ca io", [&] { return CmdError::from_ca_error(ca_io); },
         "io: /ca/rootCA.pem: No such file or directory", CmdError::Kind::Tls,
         "io: /ca/rootCA.pem: No such file or directory",
         "tls: io: /ca/rootCA.pem: No such file or directory"},
        {"runtime checksum", [&] { return CmdError::from_runtime_error(rt_checksum); },
         rt_checksum.message(), CmdError::Kind::Runtime, rt_checksum.message(),
         "runtime: " + rt_checksum.message()},
        {"runtime not found", [&] { return CmdError::from_runtime_error(rt_missing); },
         rt_missing.message(), CmdError::Kind::Runtime, rt_missing.message(),
         "runtime: " + rt_missing.message()},
        {"service timeout", [&] { return CmdError::from_services_error(svc_timeout); },
         "service site:shop/nginx timed out waiting for readiness", CmdError::Kind::Service,
         "service site:shop/nginx timed out waiting for readiness",
         "service: service site:shop/nginx timed out waiting for readiness"},
        {"service provision", [&] { return CmdError::from_services_error(svc_provision); },
         "provisioning failed for MariaDb: access denied", CmdError::Kind::Service,
         "provisioning failed for MariaDb: access denied",
         "service: provisioning failed for MariaDb: access denied"},
        {"service unhealthy",
         [] {
             // Carries only the kind of service, so the message is made from its name: "Nginx did
             // not become healthy".
             return CmdError::from_services_error(
                 services::ServiceError::unhealthy(services::ServiceKind::Nginx));
         },
         "Nginx did not become healthy", CmdError::Kind::Service, "Nginx did not become healthy",
         "service: Nginx did not become healthy"},
        {"wp-cli step", [&] { return CmdError::from_provision_error(wp); },
         "wp-cli step CoreInstall failed (exit -1): Error: database connection",
         CmdError::Kind::Provision,
         "wp-cli step CoreInstall failed (exit -1): Error: database connection",
         "provision: wp-cli step CoreInstall failed (exit -1): Error: database connection"},
        {"provision checksum", [&] { return CmdError::from_provision_error(sum); },
         "checksum mismatch: expected abc, got def", CmdError::Kind::Provision,
         "checksum mismatch: expected abc, got def",
         "provision: checksum mismatch: expected abc, got def"},
        {"provision unreachable",
         [] {
             return CmdError::from_provision_error(
                 provision::ProvisionError::db_unreachable("127.0.0.1:12010"));
         },
         "database unreachable at 127.0.0.1:12010", CmdError::Kind::Provision,
         "database unreachable at 127.0.0.1:12010",
         "provision: database unreachable at 127.0.0.1:12010"},
        {"provision download",
         [] {
             return CmdError::from_provision_error(provision::ProvisionError::download("HTTP 404"));
         },
         "download failed: HTTP 404", CmdError::Kind::Provision, "download failed: HTTP 404",
         "provision: download failed: HTTP 404"},
        {"provision other",
         [] { return CmdError::from_provision_error(provision::ProvisionError::other("plain")); },
         "plain", CmdError::Kind::Provision, "plain", "provision: plain"},
        // I/O errors carry what was being done in front of the system's text, whatever their
        // source.
        {"runtime io",
         [] {
             // Traced through: the path and the system's text give the message "io: /rt/php-8.3:
             // No space left on device", which becomes the detail as it is. Only text() puts
             // "runtime: " in front. The inner "io: " belongs to the message and therefore appears
             // in the JSON too.
             return CmdError::from_runtime_error(runtime::RuntimeError::io(
                 std::make_error_code(std::errc::no_space_on_device), "/rt/php-8.3"));
         },
         "io: /rt/php-8.3: No space left on device", CmdError::Kind::Runtime,
         "io: /rt/php-8.3: No space left on device",
         "runtime: io: /rt/php-8.3: No space left on device"},
        {"service io",
         [] {
             // The command error takes its kind from the layer that failed, not from the cause:
             // the same sort of I/O failure is Service here, Runtime above and Provision below.
             return CmdError::from_services_error(services::ServiceError::from_io(
                 std::make_error_code(std::errc::permission_denied), "/s/conf/my.cnf"));
         },
         "io: /s/conf/my.cnf: Permission denied", CmdError::Kind::Service,
         "io: /s/conf/my.cnf: Permission denied", "service: io: /s/conf/my.cnf: Permission denied"},
        {"provision io",
         [] {
             return CmdError::from_provision_error(provision::ProvisionError::from_io(
                 std::make_error_code(std::errc::no_such_file_or_directory), "/wp"));
         },
         "io: /wp: No such file or directory", CmdError::Kind::Provision,
         "io: /wp: No such file or directory", "provision: io: /wp: No such file or directory"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // Converted once; all checks below look at the same result.
        auto e = tc.convert();
        EXPECT_EQ(e.kind, tc.kind);
        // Both columns hold the same text in every row: the detail is the source message alone,
        // without the kind's prefix.
        EXPECT_EQ(e.detail, tc.source_message);
        EXPECT_EQ(e.detail, tc.detail);
        EXPECT_EQ(e.text(), tc.text);
        // The fmt formatter has to give the same text as text(), so log lines and answers agree.
        EXPECT_EQ(fmt::format("{}", e), tc.text);
        // The dumps are compared as strings, so the order of the keys counts. ordered_json keeps
        // kind before detail as inserted; plain nlohmann::json would sort detail first.
        EXPECT_EQ(e.to_json().dump(),
                  nlohmann::ordered_json(
                      {{"kind", std::string(app::kind_name(tc.kind))}, {"detail", tc.detail}})
                      .dump());
    }
}

// Covers the errors that have no source error behind them. Here the prefix in the text and the
// kind in the JSON are separate words: a conflict reads "already exists: shop.local" but has the
// kind "conflict", and not_found is written with a space in the text and an underscore in the
// JSON.
TEST(AppCmdError, KindsRaisedByCallersAndTheirJson) {
    struct Case {
        CmdError error;
        std::string text;
        std::string json;
    };
    // port_busy takes no argument: its text is a fixed sentence, and its JSON has no detail key at
    // all, rather than an empty one. A reader of the JSON can't count on detail being there.
    const std::vector<Case> cases = {
        {CmdError::not_found("site 7"), "not found: site 7",
         R"({"kind":"not_found","detail":"site 7"})"},
        {CmdError::conflict("shop.local"), "already exists: shop.local",
         R"({"kind":"conflict","detail":"shop.local"})"},
        {CmdError::validation("bad name"), "validation: bad name",
         R"({"kind":"validation","detail":"bad name"})"},
        {CmdError::port_busy(), "no free port available", R"({"kind":"port_busy"})"},
        {CmdError::internal("db mutex poisoned"), "internal: db mutex poisoned",
         R"({"kind":"internal","detail":"db mutex poisoned"})"},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(tc.error.text(), tc.text);
        // An exact string comparison, so an added key, a null detail or another key order fails.
        EXPECT_EQ(tc.error.to_json().dump(), tc.json);
    }
}

// The debug form names the variant and lists its fields in the order the factory takes them,
// unlike message(), which is a sentence.
TEST(AppErrorDebugForms, NameTheVariant) {
    EXPECT_EQ(tls::CaError::key_permissions("/k", "r").debug(), R"(KeyPermissions("/k", "r"))");
    EXPECT_EQ(tls::CaError::gen("x").debug(), R"(Gen("x"))");
    // An error made from an error code keeps a cause; one made only from text, like trust below,
    // has none.
    EXPECT_TRUE(
        tls::CaError::from_io(std::make_error_code(std::errc::io_error)).cause().has_value());
    EXPECT_FALSE(tls::CaError::trust("x").cause().has_value());
    // Strings are quoted, while the step and the exit status stand bare.
    EXPECT_EQ(
        provision::ProvisionError::wp_cli(provision::WpStep::MagicLoginPlugin, 2, "o").debug(),
        R"(WpCli(MagicLoginPlugin, 2, "o"))");
}

}  // namespace
