// Designated initialisers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// Hostile and damaged archives fed to the installers the way an attacker would serve them: at
// the real upstream locations through the mirror, or as bundle packages with matching digests.
// Whatever the outcome, nothing outside the runtimes folder may change.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <map>

#include "fixtures.hpp"
#include "vornek/runtime/debbundle.hpp"
#include "vornek/runtime/install.hpp"
#include "vornek/testing/deb_writer.hpp"
#include "vornek/testing/http_server.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace vr = vornek::runtime;
namespace fs = std::filesystem;
using fixtures::TarItem;
using fixtures::TarKind;
using fixtures::ZipItem;
using vornek::testing::read_file;
using vornek::testing::TempDir;
using vornek::testing::write_file;
using vr::Platform;
using vr::RuntimeKind;
using Type = TarItem::Type;

namespace {

// Every path below root except those below `skip`, with the content of each plain file and the
// target of each link.
std::map<std::string, std::string> snapshot(const fs::path& root, const fs::path& skip) {
    // The map is keyed by relative path, so comparing two snapshots shows added, removed and
    // changed paths alike.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // The skipped folder itself is left out too, and turning off recursion keeps the walk from
        // entering it.
        if (it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string rel = it->path().lexically_relative(root).string();
        // Links are tested first because is_regular_file follows them: a link to a plain file
        // would otherwise be recorded as that file's content, and a swap of one for the other
        // could go unseen.
        if (it->is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            out[rel] = read_file(it->path());
        } else {
            out[rel] = "(folder)";
        }
    }
    return out;
}

// A gzip file whose deflate blocks are stored, so a changed byte of the content still decodes
// and only the trailer's CRC-32 can tell.
std::string gzip_stored(const std::string& data) {
    z_stream z{};
    // Level 0 stores the data without compressing it, and adding 16 to the window bits asks zlib
    // for a gzip header and trailer. The trailer is eight bytes: the CRC-32, then the length, each
    // four bytes with the low byte first.
    deflateInit2(&z, 0, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Flipping the lowest bit guarantees a different byte, for example 0x73 becomes 0x72. The size
// stays the same, and an offset past the end throws through at().
std::string flip_byte(std::string bytes, std::size_t at) {
    bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x01);
    return bytes;
}

// Damages the first byte of the first match. It throws when the text is absent, as it would be in
// compressed data, so that a case can't run by mistake with an undamaged archive.
std::string flip_text(std::string bytes, std::string_view text) {
    const std::size_t at = bytes.find(text);
    if (at == std::string::npos) throw std::runtime_error("text not in the archive");
    return flip_byte(std::move(bytes), at);
}

// Returns a reference into `cat`, which has to outlive it. The version isn't compared: the first
// entry of that kind and platform wins.
const vr::RuntimeSpec& builtin(const vr::RuntimeCatalogue& cat, RuntimeKind kind,
                               Platform platform) {
    for (const auto& e : cat.entries) {
        if (e.kind == kind && e.platform == platform) return e;
    }
    throw std::runtime_error("no such built-in item");
}

vornek::testing::TarEntry deb_file(std::string path, std::string data) {
    vornek::testing::TarEntry e;
    e.path = std::move(path);
    e.data = std::move(data);
    return e;
}

vornek::testing::TarEntry deb_link(std::string path, std::string target) {
    vornek::testing::TarEntry e;
    e.path = std::move(path);
    e.type = vornek::testing::TarEntry::Type::Symlink;
    e.link = std::move(target);
    return e;
}

// Each case installs into a data folder of its own. The rest of the temporary folder is compared
// before and after, so a write that escapes through a link shows up even when the install reports
// success.
TEST(HostileInstalls, FailSafelyAndTouchNothingOutside) {
    TempDir tmp;
    const fs::path decoy = tmp / "decoy";
    // The planted links point here. A write that followed one would replace the word "original".
    const fs::path host_file = decoy / "host-file";
    write_file(host_file, "original");
    fs::create_directories(decoy / "folder");
    vornek::testing::ScopedEnv env;

    const std::string mailpit_bin = "mailpit-bin";
    // Left uncompressed so that gzip_stored can wrap it and the file's bytes stay findable in the
    // result.
    const std::string mailpit = fixtures::tar_bytes(
        {{.path = "mailpit", .data = mailpit_bin, .mode = 0755}}, TarKind::None);

    // A case fills either `bytes` or `debs`. The loop looks at `debs` first and then tells a zip
    // from a tar by its first two bytes.
    struct Served {
        std::string bytes;  // the mailpit archive (Linux) or the MariaDB zip (Windows)
        std::vector<std::vector<vornek::testing::TarEntry>> debs;  // bundle packages instead
        std::function<std::string(std::string)> damage_deb;  // applied to the last package file
    };
    struct Case {
        std::string title;
        Served served;
        std::string error_has;  // empty: the install succeeds
        // Receives catalogue.root, the folder that holds mailpit/, php/ and the .tmp staging area,
        // and not the data folder above it.
        std::function<void(const fs::path& root)> check;
    };
    auto tar_gz = [](const std::vector<TarItem>& items) {
        return fixtures::tar_bytes(items, TarKind::Gzip);
    };
    const std::vector<Case> cases = {
        {"a .complete link planted by the archive",
         {.bytes =
              tar_gz({{.path = "mailpit", .data = mailpit_bin, .mode = 0755},
                      {.path = ".complete", .type = Type::Symlink, .link = host_file.string()}})},
         "",
         [](const fs::path& root) {
             // The marker has to be a plain file of the install's own. Written through the planted
             // link, the version text would have ended up in host-file.
             EXPECT_FALSE(fs::is_symlink(root / "mailpit/1.28.0/.complete"));
             EXPECT_EQ(read_file(root / "mailpit/1.28.0/.complete"), R"({"version":"1.28.0"})");
         }},
        {"a .complete folder planted by the archive",
         {.bytes = tar_gz({{.path = "mailpit", .data = mailpit_bin, .mode = 0755},
                           {.path = ".complete/inner", .data = "x"}})},
         "",
         [](const fs::path& root) {
             // The entry .complete/inner turns the marker's name into a folder, which has to give
             // way before the marker can be written.
             EXPECT_EQ(read_file(root / "mailpit/1.28.0/.complete"), R"({"version":"1.28.0"})");
         }},
        {"a link at the next package's download name",
         {.debs = {{deb_file("./usr/bin/php", "php"),
                    deb_link("./.p2_1_amd64.deb", host_file.string())},
                   {deb_file("./usr/lib/libp2.so.1", "p2")}}},
         "",
         [](const fs::path& root) {
             // The first package plants a link under the name .p2_1_amd64.deb, matching the second
             // package's file name with a dot in front. Finding the second package's content here
             // shows that it was still fetched and unpacked.
             EXPECT_EQ(read_file(root / "php/7.4.33/usr/lib/libp2.so.1"), "p2");
         }},
        {"a zip entry with a wrong CRC",
         {.bytes = flip_text(fixtures::zip_bytes({{.name = "mariadb-11.8.8-winx64/bin/mariadbd.exe",
                                                   .data = "MZ stored program bytes",
                                                   .method = 0}}),
                             "stored program")},
         "ZIP bad CRC",
         [](const fs::path& root) { EXPECT_FALSE(fs::exists(root / "mariadb")); }},
        {"a gzip trailer with a wrong CRC-32",
         {.bytes =
              [&] {
                  std::string gz = gzip_stored(mailpit);
                  // The trailer is the last eight bytes, so size - 8 is the first byte of the
                  // CRC-32. The content itself is untouched.
                  return flip_byte(gz, gz.size() - 8);
              }()},
         "incorrect data check",
         [](const fs::path& root) { EXPECT_FALSE(fs::exists(root / "mailpit")); }},
        {"a wrong CRC-32 after padding the tar reader never reads",
         {.bytes =
              [&] {
                  // A tar reader can stop at the end-of-archive blocks, with 4,194,304 zero bytes
                  // still ahead of the trailer. The error appears only if the rest of the gzip
                  // stream is read to its end as well.
                  std::string gz = gzip_stored(mailpit + std::string(4 << 20, '\0'));
                  return flip_byte(gz, gz.size() - 8);
              }()},
         "incorrect data check",
         [](const fs::path& root) { EXPECT_FALSE(fs::exists(root / "mailpit")); }},
        {"a gzip member whose content changed",
         {.bytes = flip_text(gzip_stored(mailpit), mailpit_bin)},
         "incorrect data check",
         [](const fs::path& root) { EXPECT_FALSE(fs::exists(root / "mailpit")); }},
        {"a gzip trailer with a wrong length",
         {.bytes =
              [&] {
                  std::string gz = gzip_stored(mailpit);
                  // Four bytes from the end the length field begins. The CRC-32 before it still
                  // matches, so zlib gets past that check and reports the length.
                  return flip_byte(gz, gz.size() - 4);
              }()},
         "incorrect length check",
         [](const fs::path& root) { EXPECT_FALSE(fs::exists(root / "mailpit")); }},
        {"a link replaced by a file, then an entry below the old link",
         {.bytes = tar_gz({{.path = "real/", .type = Type::Dir, .mode = 0755},
                           {.path = "a", .type = Type::Symlink, .link = "real"},
                           {.path = "a/x", .data = "x"},
                           {.path = "a", .data = "now a file"},
                           {.path = "a/y", .data = "y"},
                           {.path = "mailpit", .data = mailpit_bin, .mode = 0755}})},
         "Not a directory",
         [](const fs::path& root) {
             EXPECT_FALSE(fs::exists(root / "mailpit"));
             // The file x was written while `a` still led to `real`, and the failed install leaves
             // its staging folder in place, so it can be looked at here.
             EXPECT_TRUE(fs::exists(root / ".tmp/mailpit-1.28.0/real/x"));
             // By the time a/y arrives, `a` is a plain file. An unpacker that remembered `a` as
             // leading to `real` would create this file instead of failing.
             EXPECT_FALSE(fs::exists(root / ".tmp/mailpit-1.28.0/real/y"))
                 << "written through a replaced link";
         }},
        {"a bundle package whose gzip trailer is wrong",
         {.debs = {{deb_file("./usr/bin/php", "php")}, {deb_file("./usr/lib/libp2.so.1", "p2")}},
          .damage_deb = [](std::string deb) { return flip_byte(deb, deb.size() - 8); }},
         "incorrect data check",
         [](const fs::path& root) { EXPECT_FALSE(fs::exists(root / "php")); }},
    };

    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // A fresh folder per case, so that a finished install from an earlier case can't answer a
        // later request without unpacking.
        const fs::path root = tmp / "data" / fmt::format("case{}", n++);
        const auto catalogue = vr::runtime_catalogue(root);
        const auto before = snapshot(tmp.path(), tmp / "data");
        vornek::testing::MirrorServer mirror;
        vornek::testing::HttpServer pool;
        env.set("VORNEK_MIRROR", mirror.mirror_url());
        std::expected<fs::path, vr::RuntimeError> result;
        if (!c.served.debs.empty()) {
            // Packages are served under the pool's own addresses, so the mirror setting made above
            // is taken away for these cases.
            env.unset("VORNEK_MIRROR");
            // The package files live in a folder of their own and not below `tmp`, where they
            // would change the snapshot. They last until the install has returned.
            TempDir packages;
            std::vector<vr::DebPackage> debs;
            for (std::size_t i = 0; i < c.served.debs.size(); ++i) {
                // Numbering starts at 1, so the second package is p2_1_amd64.deb, the name that
                // the planted link relies on.
                const fs::path file = packages / fmt::format("p{}_1_amd64.deb", i + 1);
                vornek::testing::write_deb(file, c.served.debs[i],
                                           vornek::testing::TarFilter::Gzip);
                // Damage is done before the digest is taken below. The digest therefore matches
                // the damaged file, and only the gzip check is left to refuse it.
                if (c.served.damage_deb && i + 1 == c.served.debs.size()) {
                    vornek::testing::write_file(file, c.served.damage_deb(read_file(file)));
                }
                const std::string path = "/pool/" + file.filename().string();
                pool.serve_file(path, file);
                debs.push_back({pool.url(path), vornek::testing::sha256_file(file)});
            }
            result =
                vr::install_deb_bundle(catalogue, RuntimeKind::Php, "7.4.33", "usr/bin/php", debs);
        } else if (c.served.bytes.starts_with("PK")) {
            // Zip bytes begin with "PK" because of the first signature zip_bytes writes, and they
            // go to the MariaDB item, whose Windows archive is a zip.
            mirror.add(builtin(catalogue, RuntimeKind::MariaDb, Platform::WindowsX64).url,
                       c.served.bytes);
            result =
                vr::ensure_runtime(catalogue, RuntimeKind::MariaDb, "11.8.8", Platform::WindowsX64);
        } else {
            // The remaining cases are gzip tars and are served as the Mailpit archive for Linux.
            mirror.add(builtin(catalogue, RuntimeKind::Mailpit, Platform::LinuxX64).url,
                       c.served.bytes);
            result =
                vr::ensure_runtime(catalogue, RuntimeKind::Mailpit, "1.28.0", Platform::LinuxX64);
        }
        if (c.error_has.empty()) {
            EXPECT_TRUE(result) << result.error().message();
        } else {
            // ASSERT leaves the whole test, so an install that wrongly succeeds also stops the
            // cases after it. The error is read only past this point, where it must exist.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, vr::RuntimeError::Kind::Io) << result.error().message();
            EXPECT_NE(result.error().message().find(c.error_has), std::string::npos)
                << result.error().message();
        }
        // Runs for successful and failed installs alike, since a refused archive may have written
        // something before it was refused.
        EXPECT_EQ(snapshot(tmp.path(), tmp / "data"), before);
        EXPECT_EQ(read_file(host_file), "original");
        c.check(catalogue.root);
    }
}

}  // namespace
