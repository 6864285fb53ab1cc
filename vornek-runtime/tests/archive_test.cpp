// Designated initialisers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "fixtures.hpp"

#include "vornek/runtime/archive.hpp"
#include "vornek/testing/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>

#include "fixtures.hpp"
#include "vornek/core/logging.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace vr = vornek::runtime;
namespace fs = std::filesystem;
using fixtures::TarItem;
using fixtures::TarKind;
using fixtures::ZipItem;
using Type = TarItem::Type;
using vornek::testing::read_file;
using vornek::testing::TempDir;
using vornek::testing::write_file;

namespace {

// Runs a table of entry names through the sanitizer. An empty expected string and an absent one
// differ: "nginx-1.30.2/" with its own name as prefix is accepted as the destination itself, while
// "a/../b" is refused although it would stay inside.
TEST(SanitizeArchivePath, NamesAndStripPrefixes) {
    struct Case {
        std::string name;
        std::optional<std::string> strip;
        std::optional<std::string> expected;  // none: rejected
    };
    const std::vector<Case> cases = {
        {"nginx-1.30.2/conf/nginx.conf", "nginx-1.30.2/", "conf/nginx.conf"},
        {"nginx-1.30.2/", "nginx-1.30.2/", ""},
        {"other/x", "nginx-1.30.2/", "other/x"},
        {"Nginx-1.30.2/x", "nginx-1.30.2/", "Nginx-1.30.2/x"},
        {"wordpress\\wp-admin\\x.php", "wordpress/", "wp-admin/x.php"},
        {"/etc/passwd", std::nullopt, "etc/passwd"},
        {"\\\\server\\share\\f", std::nullopt, "server/share/f"},
        {"./a/./b//c/", std::nullopt, "a/b/c"},
        {"...", std::nullopt, "..."},
        {"..x", std::nullopt, "..x"},
        {"a/../b", std::nullopt, std::nullopt},
        {"..", std::nullopt, std::nullopt},
        {"C:/x", std::nullopt, std::nullopt},
        {"c:", std::nullopt, std::nullopt},
        {"a/b:c", std::nullopt, std::nullopt},
        {":", std::nullopt, std::nullopt},
        {"a\\..\\..\\evil", std::nullopt, std::nullopt},
        // No component boundary is required by the strip prefix.
        {"pkgextra/x", "pkg", "extra/x"},
    };
    for (const auto& c : cases) {
        // A view into the case's own string, which lives in the table for the whole call.
        std::optional<std::string_view> strip;
        if (c.strip) strip = *c.strip;
        auto got = vr::sanitize_archive_path(c.name, strip);
        if (!c.expected) {
            EXPECT_FALSE(got.has_value()) << c.name;
        } else {
            // ASSERT and not EXPECT, because the next line reads through the optional.
            ASSERT_TRUE(got.has_value()) << c.name;
            // generic_string gives forward slashes, so backslash names such as
            // "wordpress\\wp-admin\\x.php" can be compared with one spelling.
            EXPECT_EQ(got->generic_string(), *c.expected) << c.name;
        }
    }
}

TEST(VerifySha256, DigestsAndErrors) {
    TempDir tmp;
    write_file(tmp / "empty", "");
    write_file(tmp / "abc", "abc");
    // value() throws when the call failed, so a failure ends the test here instead of comparing an
    // empty text.
    EXPECT_EQ(vr::verify_sha256(tmp / "empty").value(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Digests with a leading zero nibble must keep it ("05", not "5").
    EXPECT_EQ(vr::verify_sha256(tmp / "abc").value(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto missing = vr::verify_sha256(tmp / "missing");
    ASSERT_FALSE(missing);
    // A file that cannot be opened must be reported as Io, so a caller can tell it from a digest
    // that does not match.
    EXPECT_EQ(missing.error().kind, vr::RuntimeError::Kind::Io);
    // Hex digits compare without regard to letter case on either side; a shorter text that is
    // merely a prefix of the other is no match.
    EXPECT_TRUE(vr::digest_matches("ABCdef", "abcDEF"));
    EXPECT_FALSE(vr::digest_matches("abc", "abcd"));
}

// Everything below `root` except what lies below `dest`, as relative paths with their content.
std::set<std::string> outside_entries(const fs::path& root, const fs::path& dest) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // The destination itself is left out as well as its content, because extraction is allowed
        // to create it. Without disabling the recursion the iterator would still go down into it.
        if (it->path() == dest) {
            it.disable_recursion_pending();
            continue;
        }
        std::string rel = it->path().lexically_relative(root).string();
        // Joining the content to the name makes an overwritten file show up as a different entry.
        // is_regular_file follows links, so the second test keeps links listed by name alone.
        if (it->is_regular_file() && !it->is_symlink()) rel += "=" + read_file(it->path());
        out.insert(rel);
    }
    return out;
}

enum class Format { TarGz, TarXz, Zip };

// Gives the three extractors one call shape, so a table row can pick its format by value.
std::expected<void, vr::RuntimeError> extract(Format format, const fs::path& archive, const fs::path& dest,
                                              std::optional<std::string_view> strip = std::nullopt) {
    switch (format) {
        case Format::TarGz: return vr::extract_tar_gz(archive, dest, strip);
        case Format::TarXz: return vr::extract_tar_xz(archive, dest, strip);
        case Format::Zip: return vr::extract_zip(archive, dest, strip);
    }
    // Not reached for the three named values, each of which returns above; it covers the path
    // after the switch.
    return {};
}

// A hostile archive is unpacked into root/dest beside root/outside, which holds one secret file;
// afterwards nothing outside dest may have changed, whatever the result.
TEST(HostileArchives, NothingIsWrittenOutsideTheDestination) {
    // One row of the table: format decides which of tar and zip is used, and the other stays
    // empty.
    struct Case {
        std::string title;
        Format format;
        std::vector<TarItem> tar;
        std::vector<ZipItem> zip;
        bool succeeds;
        // An empty text skips the message test, for rows where only the failure itself matters.
        std::string error_has;                           // part of the message when it fails
        std::vector<std::pair<std::string, std::string>> inside;  // files expected below dest
    };
    TempDir tmp;
    // Made before the table, because rows write its absolute path into entry names and link
    // targets.
    const fs::path outside = tmp / "outside";
    const std::string abs_outside = outside.string();
    const std::vector<Case> cases = {
        {"dot-dot name", Format::TarGz, {{.path = "../outside/evil", .data = "x"}}, {}, false,
         "unsafe archive path rejected: ../outside/evil", {}},
        {"absolute name becomes relative", Format::TarGz, {{.path = abs_outside + "/abs", .data = "a"}}, {}, true, "",
         {{fs::path(abs_outside).relative_path().string() + "/abs", "a"}}},
        {"drive letter", Format::TarXz, {{.path = "C:/evil", .data = "x"}}, {}, false, "unsafe archive path", {}},
        {"backslash climb", Format::TarGz, {{.path = "a\\..\\..\\outside\\evil", .data = "x"}}, {}, false,
         "unsafe archive path", {}},
        {"backslash name", Format::TarGz, {{.path = "dir\\file", .data = "b"}}, {}, true, "", {{"dir/file", "b"}}},
        {"absolute link then file below it", Format::TarGz,
         {{.path = "lib", .type = Type::Symlink, .link = abs_outside}, {.path = "lib/x", .data = "evil"}}, {}, false,
         "leads outside", {}},
        {"relative link climbing out then file below it", Format::TarXz,
         {{.path = "up", .type = Type::Symlink, .link = "../outside"}, {.path = "up/y", .data = "evil"}}, {}, false,
         "leads outside", {}},
        {"link then nested folder below it", Format::TarGz,
         {{.path = "lib", .type = Type::Symlink, .link = abs_outside}, {.path = "lib/sub/deeper/z", .data = "evil"}},
         {}, false, "leads outside", {}},
        {"link inside can be written through", Format::TarGz,
         {{.path = "sub", .type = Type::Dir, .mode = 0755},
          {.path = "inner", .type = Type::Symlink, .link = "sub"},
          {.path = "inner/z", .data = "ok"}},
         {}, true, "", {{"sub/z", "ok"}}},
        {"file replaces a link to an outside file", Format::TarGz,
         {{.path = "s", .type = Type::Symlink, .link = abs_outside + "/secret"}, {.path = "s", .data = "mine"}}, {},
         true, "", {{"s", "mine"}}},
        {"hard link climbing out", Format::TarGz,
         {{.path = "h", .type = Type::Hardlink, .link = "../outside/secret"}}, {}, false,
         "unsafe archive path rejected: ../outside/secret", {}},
        {"hard link to an absolute outside path", Format::TarGz,
         {{.path = "h", .type = Type::Hardlink, .link = abs_outside + "/secret"}}, {}, false, "", {}},
        {"hard link through an outside link", Format::TarGz,
         {{.path = "out", .type = Type::Symlink, .link = abs_outside}, {.path = "h", .type = Type::Hardlink, .link = "out/secret"}},
         {}, false, "leads outside", {}},
        {"fifo and device are skipped", Format::TarGz,
         {{.path = "fifo", .type = Type::Fifo}, {.path = "null", .type = Type::CharDevice}, {.path = "after", .data = "1"}},
         {}, true, "", {{"after", "1"}}},
        {"zip dot-dot name", Format::Zip, {}, {{.name = "../outside/evil", .data = "x"}}, false,
         "unsafe archive path rejected: ../outside/evil", {}},
        {"zip drive letter", Format::Zip, {}, {{.name = "c:\\evil", .data = "x"}}, false, "unsafe archive path", {}},
        {"zip absolute name", Format::Zip, {}, {{.name = "/abs/z", .data = "z"}}, true, "", {{"abs/z", "z"}}},
        {"zip symlink mode becomes a plain file", Format::Zip, {},
         {{.name = "lnk", .data = abs_outside, .method = 0, .unix_mode = 0120777}, {.name = "lnk/evil", .data = "x"}},
         false, "", {{"lnk", abs_outside}}},
        {"zip zstd entry unpacks", Format::Zip, {}, {{.name = "z.txt", .data = std::string(5000, 'z'), .method = 93}},
         true, "", {{"z.txt", std::string(5000, 'z')}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // The folder takes n before the increment and the archive below takes it after, so case0
        // goes with archive1. The archive lies beside root, not in it, and stays out of the
        // listing.
        fs::path root = tmp / fmt::format("case{}", n++);
        fs::path dest = root / "dest";
        // The outside folder is shared by all cases; each case also gets its own.
        write_file(outside / "secret", "secret");
        // From root/dest, "../outside" leads to this folder, so relative climbs aim at the case's
        // own copy while absolute paths aim at the shared one. Both must exist, or an escape would
        // fail for lack of a target and prove nothing.
        write_file(root / "outside" / "secret", "secret");
        fs::path archive = tmp / fmt::format("archive{}", n);
        if (c.format == Format::Zip) {
            fixtures::write_bytes(archive, fixtures::zip_bytes(c.zip));
        } else {
            fixtures::write_bytes(archive, fixtures::tar_bytes(c.tar, c.format == Format::TarGz ? TarKind::Gzip : TarKind::Xz));
        }
        // Taken after the setup and right before the extraction, so any difference later comes
        // from the extractor.
        auto before_root = outside_entries(root, dest);
        // "none" does not exist below outside, so this listing leaves nothing out.
        auto before_shared = outside_entries(outside, outside / "none");
        auto result = extract(c.format, archive, dest);
        // The message is streamed only on failure, since error() may not be called on a result
        // that holds a value.
        EXPECT_EQ(result.has_value(), c.succeeds) << (result ? "" : result.error().message());
        if (!result && !c.error_has.empty()) {
            EXPECT_NE(result.error().message().find(c.error_has), std::string::npos) << result.error().message();
        }
        // Compared for failing cases too: an extraction that stops with an error must not have
        // written outside before it noticed.
        EXPECT_EQ(outside_entries(root, dest), before_root);
        EXPECT_EQ(outside_entries(outside, outside / "none"), before_shared);
        struct stat st {};
        ASSERT_EQ(::stat((outside / "secret").c_str(), &st), 0);
        // A hard link made inside dest would change neither the name nor the content of the
        // secret, so the listings would still agree. Only the link count shows it, by going from 1
        // to 2.
        EXPECT_EQ(st.st_nlink, 1u) << "a hard link to the outside file was made";
        // Also checked when the case fails: the zip row with a link mode fails at its second
        // entry, yet the first must already be there as a plain file holding the link text.
        for (const auto& [rel, content] : c.inside) {
            // symlink_status does not follow links, so a link that happens to lead to the right
            // content does not pass as the expected file.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest / rel))) << rel;
            // The failure is already recorded above; this keeps read_file away from a path that is
            // no regular file.
            if (fs::is_regular_file(dest / rel)) {
                EXPECT_EQ(read_file(dest / rel), content) << rel;
            }
        }
        // Chosen by the start of the title, so renaming that row would silently switch off these
        // two tests.
        if (c.title.starts_with("fifo")) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "fifo")));
            EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "null")));
        }
    }
}

TEST(TarExtraction, ModesTimesLinksAndStrip) {
    TempDir tmp;
    // The order of entries is part of the test: the hard link follows its target, the read-only
    // share folder comes before the files inside it, and share/doc appears twice so that the later
    // one must win.
    const std::vector<TarItem> items = {
        {.path = "pkg-1/", .type = Type::Dir, .mode = 0755},
        {.path = "pkg-1/bin/", .type = Type::Dir, .mode = 0755},
        {.path = "pkg-1/bin/tool", .data = "#!/bin/sh\n", .mode = 04755, .mtime = 1600000000},
        {.path = "pkg-1/bin/again", .type = Type::Hardlink, .link = "pkg-1/bin/tool"},
        {.path = "pkg-1/lib/libx.so.1", .data = "elf"},
        {.path = "pkg-1/lib/libx.so", .type = Type::Symlink, .link = "libx.so.1"},
        {.path = "pkg-1/share/", .type = Type::Dir, .mode = 0555},
        {.path = "pkg-1/share/doc", .data = "first"},
        {.path = "pkg-1/share/doc", .data = "second"},
        // A file that replaces an empty folder, then more files in the same parent.
        {.path = "pkg-1/lib/gone/", .type = Type::Dir, .mode = 0755},
        {.path = "pkg-1/lib/gone", .data = "file now"},
        {.path = "pkg-1/lib/after", .data = "after"},
    };
    for (auto kind : {TarKind::Gzip, TarKind::Xz}) {
        fs::path archive = tmp / (kind == TarKind::Gzip ? "a.tar.gz" : "a.tar.xz");
        // None of these folders exists yet, so the extractor has to create the whole chain of
        // parents.
        fs::path dest = tmp / (kind == TarKind::Gzip ? "gz" : "xz") / "not" / "yet";
        fixtures::write_bytes(archive, fixtures::tar_bytes(items, kind));
        // The expected tree is the same for both compressions; only the outer format differs
        // between the two rounds.
        auto ok = kind == TarKind::Gzip ? vr::extract_tar_gz(archive, dest, "pkg-1/")
                                        : vr::extract_tar_xz(archive, dest, "pkg-1/");
        ASSERT_TRUE(ok) << ok.error().message();
        struct stat st {};
        // Read before the hard link is looked at, because the inode number found here is compared
        // below.
        ASSERT_EQ(::stat((dest / "bin/tool").c_str(), &st), 0);
        // The set-user-ID bit is dropped even when we run as root.
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        // The time stored in the archive must be set after the data is written, as a later write
        // would move it to the present.
        EXPECT_EQ(st.st_mtime, 1600000000);
        struct stat again {};
        ASSERT_EQ(::stat((dest / "bin/again").c_str(), &again), 0);
        // Equal inode numbers tell a hard link from a copy with the same bytes.
        EXPECT_EQ(again.st_ino, st.st_ino) << "the hard link's name is stripped like every other";
        // The text of a symbolic link is kept as stored; only hard link targets, which name
        // archive entries, lose the prefix.
        EXPECT_EQ(fs::read_symlink(dest / "lib/libx.so"), "libx.so.1");
        EXPECT_EQ(read_file(dest / "share/doc"), "second");
        EXPECT_EQ(read_file(dest / "lib/gone"), "file now");
        EXPECT_EQ(read_file(dest / "lib/after"), "after");
        // Mode 0555 denies writing to the owner as well, yet two files were unpacked into this
        // folder after its entry. For an ordinary user that works only if the folder's mode is set
        // after its content.
        EXPECT_EQ(fs::status(dest / "share").permissions() & fs::perms::all, static_cast<fs::perms>(0555));
        // A prefix that was not stripped would leave a pkg-1 folder here.
        EXPECT_FALSE(fs::exists(dest / "pkg-1"));
    }
}

TEST(TarExtraction, SparseFilesKeepTheirHolesAndLength) {
    // GNU tar stores holes as sparse maps; a trailing hole is reached by no data block.
    TempDir tmp;
    // std::ofstream does not create folders, so the source folder must exist first.
    fs::create_directories(tmp / "src");
    {
        // The inner block closes the stream, so all bytes are on disk before the file is resized
        // and tar reads it.
        std::ofstream f(tmp / "src/sparse", std::ios::binary);
        f << "head";
        // Seeking past the end and writing there leaves a gap that reads as zeros: the text
        // "middle" starts at 3 MiB.
        f.seekp(3 << 20);
        f << "middle";
    }
    // Grows the file to 8 MiB without writing, which makes the hole at the end.
    fs::resize_file(tmp / "src/sparse", 8 << 20);
    std::string cmd = fmt::format("tar --sparse -C {} -czf {} sparse", (tmp / "src").string(), (tmp / "s.tar.gz").string());
    // Needs a tar on the machine that knows --sparse; status 0 means the shell ran it and it
    // succeeded.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_TRUE(vr::extract_tar_gz(tmp / "s.tar.gz", tmp / "out", std::nullopt));
    std::string got = read_file(tmp / "out/sparse");
    // The last data ends shortly after 3 MiB, so 8 MiB comes out only if the extractor sets the
    // length itself. ASSERT also protects the substr calls below from a text that is too short.
    ASSERT_EQ(got.size(), std::size_t{8} << 20);
    EXPECT_EQ(got.substr(0, 4), "head");
    EXPECT_EQ(got.substr(3 << 20, 6), "middle");
    // The search starts behind "head" and must find its first non-zero byte at 3 MiB, which proves
    // that all bytes between are zeros.
    EXPECT_EQ(got.find_first_not_of('\0', 4), std::size_t{3} << 20);
}

TEST(TarExtraction, CorruptAndMissingArchivesFail) {
    TempDir tmp;
    auto missing = vr::extract_tar_gz(tmp / "none.tar.gz", tmp / "d", std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, vr::RuntimeError::Kind::Io);
    // A large file of one repeated byte still gives a valid archive; keeping the first half of its
    // bytes ends the gzip stream before its trailer.
    std::string good = fixtures::tar_bytes({{.path = "f", .data = std::string(100000, 'q')}}, TarKind::Gzip);
    fixtures::write_bytes(tmp / "cut.tar.gz", good.substr(0, good.size() / 2));
    auto cut = vr::extract_tar_gz(tmp / "cut.tar.gz", tmp / "d", std::nullopt);
    ASSERT_FALSE(cut);
    // A damaged stream must be reported as Io, the same kind as a file that cannot be opened.
    EXPECT_EQ(cut.error().kind, vr::RuntimeError::Kind::Io);
    // An xz file is not a gzip file.
    fixtures::write_bytes(tmp / "x.tar.xz", fixtures::tar_bytes({{.path = "f", .data = "1"}}, TarKind::Xz));
    // The format is fixed by the function called, so valid xz data must not be accepted through
    // detection.
    EXPECT_FALSE(vr::extract_tar_gz(tmp / "x.tar.xz", tmp / "d2", std::nullopt));
}

// Returns data as one complete gzip member with its own header and trailer, so that results can be
// joined end to end. The whole input is compressed in a single call, and avail_in limits it to
// what a uInt can hold.
std::string gzip_member(std::string_view data) {
    z_stream z{};
    // Adding 16 to the window bits asks zlib for a gzip wrapper instead of its own format.
    deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the largest possible output for this stream, so one deflate call with
    // Z_FINISH can complete without a loop. It needs the initialised stream and so comes after
    // deflateInit2.
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    // The cast only fits the type of the field; zlib reads the input and does not change it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // The buffer was sized for the worst case; unused bytes left at the end would follow the
    // member as stray zeros and spoil the join with the next one.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(TarExtraction, GzipOfSeveralMembersWithTrailingZeros) {
    // gzip -c a >> x; gzip -c b >> x makes one stream of two members; tape padding may follow.
    TempDir tmp;
    std::string big(3 << 20, '\0');
    // A varying pattern, so a block that is lost, doubled or out of place changes the content:
    // byte 0 is 0, and byte 1 comes from 7919 >> 5 = 247. A file of zeros would hide such a
    // mistake.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
    const std::string tar = fixtures::tar_bytes(
        {{.path = "big", .data = big}, {.path = "small", .data = "s"}}, TarKind::None);
    // The middle falls inside the 3 MiB file, so its data begins in the first member and ends in
    // the second. A reader that stops after one member gets a cut file.
    const std::size_t half = tar.size() / 2;
    // The zeros at the end are not a member; they must end the input quietly and not count as a
    // damaged header.
    fixtures::write_bytes(tmp / "m.tar.gz", gzip_member(std::string_view(tar).substr(0, half)) +
                                                gzip_member(std::string_view(tar).substr(half)) +
                                                std::string(1024, '\0'));
    auto ok = vr::extract_tar_gz(tmp / "m.tar.gz", tmp / "out", std::nullopt);
    ASSERT_TRUE(ok) << ok.error().message();
    // A plain comparison, because EXPECT_EQ would print both 3 MiB texts on a mismatch.
    EXPECT_TRUE(read_file(tmp / "out/big") == big);
    EXPECT_EQ(read_file(tmp / "out/small"), "s");
}

TEST(ZipExtraction, FoldersFilesAndStrip) {
    TempDir tmp;
    // The entries cover a folder whose name ends in a backslash, stored and compressed files, and
    // index.php twice, where the later entry must replace the earlier one.
    fixtures::write_bytes(tmp / "a.zip", fixtures::zip_bytes({
                                             {.name = "wordpress/", .data = "", .method = 0, .unix_mode = 040755},
                                             {.name = "wordpress/wp-admin\\", .data = "", .method = 0},
                                             {.name = "wordpress/index.php", .data = "<?php", .method = 8},
                                             {.name = "wordpress/wp-admin/x.php", .data = "x", .method = 0},
                                             {.name = "wordpress/run.sh", .data = "#!", .method = 8, .unix_mode = 0104755},
                                             {.name = "wordpress/index.php", .data = "later", .method = 8},
                                         }));
    // The prefix entry "wordpress/" itself becomes empty after stripping and must be passed over
    // without an error.
    auto ok = vr::extract_zip(tmp / "a.zip", tmp / "out", "wordpress/");
    ASSERT_TRUE(ok) << ok.error().message();
    // Shows that the trailing backslash was read as a folder mark and did not become part of a
    // file name.
    EXPECT_TRUE(fs::is_directory(tmp / "out/wp-admin"));
    EXPECT_EQ(read_file(tmp / "out/wp-admin/x.php"), "x");
    EXPECT_EQ(read_file(tmp / "out/index.php"), "later");
    // Stored modes are not applied to zip entries.
    auto perms = fs::status(tmp / "out/run.sh").permissions();
    // Both bits are set in the mode stored for run.sh, so finding neither proves that the mode was
    // not taken over.
    EXPECT_EQ(perms & (fs::perms::set_uid | fs::perms::owner_exec), fs::perms::none);

    write_file(tmp / "junk.zip", "this is not a zip file at all");
    auto junk = vr::extract_zip(tmp / "junk.zip", tmp / "junk", std::nullopt);
    ASSERT_FALSE(junk);
    // Data that is no zip at all gives Other, whereas the damaged gzip stream of the tar test
    // gives Io.
    EXPECT_EQ(junk.error().kind, vr::RuntimeError::Kind::Other);
}

TEST(ZipExtraction, ExistingLinkInDestinationIsNotWrittenThrough) {
    TempDir tmp;
    write_file(tmp / "outside/secret", "secret");
    fs::create_directories(tmp / "dest");
    // This link is on disk before the extraction starts and does not come from the archive, so the
    // extractor must look at what exists in the destination and not only at the links it made
    // itself.
    fs::create_directory_symlink(tmp / "outside", tmp / "dest/lnk");
    // The name "lnk/secret" holds nothing that the name check refuses; only the walk through the
    // folders can stop it.
    fixtures::write_bytes(tmp / "a.zip", fixtures::zip_bytes({{.name = "lnk/secret", .data = "overwritten"}}));
    auto result = vr::extract_zip(tmp / "a.zip", tmp / "dest", std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, vr::RuntimeError::Kind::Io);
    // The error alone is not enough: the file behind the link must also have kept its content.
    EXPECT_EQ(read_file(tmp / "outside/secret"), "secret");
}

// Runs a shell command and returns what it printed; fails the test when it exits non-zero.
std::string run(const std::string& command) {
    // Only standard output is captured; what the command writes to standard error goes to the
    // test's own.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::string out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    // pclose waits for the command and returns its wait status, which is 0 only for a normal exit
    // with code 0.
    const int status = ::pclose(pipe);
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded and the
    // output is still returned.
    EXPECT_EQ(status, 0) << command << "\n" << out;
    return out;
}

// Single quotes keep blanks and other shell characters in the path literal. Nothing is escaped, so
// p must not contain a single quote itself.
std::string quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

// The names of a zip as Python's zipfile reads them, one per line, each followed by a blank and
// whether the entry carries the UTF-8 flag.
std::string python_names(const fs::path& zip) {
    // Mask 0x800 is bit 11 of the entry's flags. An ASCII name prints as "plain.txt False", which
    // is the form the callers search for.
    return run(
        fmt::format("python3 -c 'import sys, zipfile\n"
                    "for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename, "
                    "bool(i.flag_bits & 0x800))' {}",
                    quoted(zip)));
}

// Joins all files of the folder in no fixed order, which is enough for searching single texts. The
// folder must hold only files.
std::string log_text(const fs::path& dir) {
    std::string text;
    for (const auto& entry : fs::directory_iterator(dir)) text += read_file(entry.path());
    return text;
}

TEST(ZipDirectory, RoundTripFollowingLinks) {
    // A folder of its own, so the log files do not lie in the tree that is exported.
    TempDir logs;
    // The guard must live through the export; the log is read only after it has been replaced near
    // the end.
    auto guard = vornek::log::init_logging(logs.path(), vornek::log::SinkOptions{});
    ASSERT_TRUE(guard);
    TempDir tmp;
    fs::path src = tmp / "site";
    write_file(src / "a/b.txt", "bee");
    write_file(src / "top.txt", "top");
    // A folder without files appears in the zip only if it gets an entry of its own.
    fs::create_directories(src / "empty");
    // A site whose configuration and one plugin live elsewhere, linked in: the export carries
    // what the site uses.
    write_file(tmp / "shared/wp-config.php", "<?php // config");
    write_file(tmp / "plugin-src/plugin.php", "<?php // plugin");
    write_file(tmp / "plugin-src/inc/more.php", "<?php // more");
    fs::create_directories(src / "wp-content/plugins");
    fs::create_symlink(tmp / "shared/wp-config.php", src / "wp-config.php");
    fs::create_directory_symlink(tmp / "plugin-src", src / "wp-content/plugins/linked");
    // A link back up to the source and one inside the linked plugin back to itself: both end.
    fs::create_directory_symlink(src, src / "a/loop");
    // The text ".." is resolved from plugin-src/inc and so leads to plugin-src, which makes a loop
    // that never passes through the source folder.
    fs::create_directory_symlink("..", tmp / "plugin-src/inc/up");
    // A link whose target is gone is left out, and named in a warning.
    fs::create_symlink(tmp / "gone.txt", src / "dangling.txt");
    // A running site's database socket and a FIFO are left out; neither may fail or block the zip.
    fs::create_directories(src / "run");
    // Binding a Unix socket creates its file, which gives the export a real socket to meet.
    int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (src / "run/db.sock").string();
    // sun_path has a fixed size. Strictly less leaves room for the ending zero byte, which the
    // copy below includes through size() + 1.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Opening a FIFO for reading waits for a writer, and there is none, so an export that opens it
    // before looking at its type would hang here.
    ASSERT_EQ(::mkfifo((src / "run/pipe").c_str(), 0600), 0);
    // The export is written into the folder it exports: it must not take itself in.
    const fs::path zip = src / "export.zip";
    // The socket stays open during the call and is closed before the first check, so a failed
    // check does not leave it open.
    auto ok = vr::zip_directory(src, zip);
    ::close(sock);
    ASSERT_TRUE(ok) << ok.error().message();

    // Read with libarchive directly, because unpacking with extract_zip would show the resulting
    // files but not the stored names and their order.
    struct archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    ASSERT_EQ(archive_read_open_filename(a, zip.c_str(), 10240), ARCHIVE_OK);
    std::vector<std::string> names;
    struct archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK)
        names.push_back(archive_entry_pathname(e));
    archive_read_free(a);
    // The set is for comparing content without regard to order; the vector is kept for the order
    // test further down.
    std::set<std::string> got(names.begin(), names.end());
    // An exact match also proves what is absent: export.zip, dangling.txt, a/loop, the plugin's
    // inc/up, the socket and the FIFO. Linked files appear under the path of the link, not of the
    // target.
    EXPECT_EQ(got, (std::set<std::string>{
                       "a/", "a/b.txt", "top.txt", "empty/", "run/", "wp-config.php", "wp-content/",
                       "wp-content/plugins/", "wp-content/plugins/linked/",
                       "wp-content/plugins/linked/plugin.php", "wp-content/plugins/linked/inc/",
                       "wp-content/plugins/linked/inc/more.php"}));
    // Gives the index of a name. An absent name gives names.size(), which is larger than any real
    // index.
    auto pos = [&](const std::string& n) {
        return std::find(names.begin(), names.end(), n) - names.begin();
    };
    // Folder entries come before their content, so an unpacker meets the folder first.
    EXPECT_LT(pos("a/"), pos("a/b.txt"));

    ASSERT_TRUE(vr::extract_zip(zip, tmp / "back", std::nullopt));
    EXPECT_EQ(read_file(tmp / "back/a/b.txt"), "bee");
    // The content and not the link was stored, so the copy no longer depends on the shared folder.
    EXPECT_EQ(read_file(tmp / "back/wp-config.php"), "<?php // config");
    EXPECT_EQ(read_file(tmp / "back/wp-content/plugins/linked/inc/more.php"), "<?php // more");
    EXPECT_TRUE(fs::is_directory(tmp / "back/empty"));

    *guard = vornek::log::LogGuard{};  // flush
    // Must follow the flush above; read earlier, the files could lack the last messages.
    const std::string text = log_text(logs.path());
    EXPECT_NE(text.find("WARN"), std::string::npos) << text;
    // Warnings name the link inside the site, which is the path its owner can find and repair.
    EXPECT_NE(text.find((src / "dangling.txt").string()), std::string::npos) << text;
    EXPECT_NE(text.find((src / "a/loop").string()), std::string::npos) << text;

    // A folder without content still gives a valid zip that can be read back, while a source that
    // does not exist is an error.
    fs::create_directories(tmp / "nothing");
    ASSERT_TRUE(vr::zip_directory(tmp / "nothing", tmp / "empty.zip"));
    EXPECT_TRUE(vr::extract_zip(tmp / "empty.zip", tmp / "nothing-back", std::nullopt));
    EXPECT_FALSE(vr::zip_directory(tmp / "missing", tmp / "m.zip"));
}

TEST(ZipDirectory, FileChangingSizeUnderTheExportFails) {
    // A file of the kernel's reports has size 0 when opened and yields bytes when read, exactly
    // what a file growing under the export looks like.
    TempDir tmp;
    write_file(tmp / "site/index.php", "<?php");
    // Links are followed by the export, so this puts the kernel's file into the site without
    // copying it, which would give it a fixed size.
    fs::create_symlink("/proc/self/status", tmp / "site/growing.log");
    auto result = vr::zip_directory(tmp / "site", tmp / "out.zip");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, vr::RuntimeError::Kind::Io);
    // The message must carry the path inside the site and not the target under /proc.
    EXPECT_NE(result.error().message().find((tmp / "site/growing.log").string() + " changed size"),
              std::string::npos)
        << result.error().message();
}

TEST(ZipNames, Utf8NamesReadFromPythonAndWrittenForIt) {
    TempDir tmp;
    // Python's zipfile marks non-ASCII names as UTF-8 (flag bit 11).
    run(
        fmt::format("python3 -c 'import sys, zipfile\n"
                    "z = zipfile.ZipFile(sys.argv[1], \"w\")\n"
                    "z.writestr(\"caf\\u00e9.jpg\", b\"jpeg\")\n"
                    "z.writestr(\"\\u65e5\\u672c/stra\\u00dfe.txt\", b\"text\")\n"
                    "z.close()' {}",
                    quoted(tmp / "py.zip")));
    // This first half reads names written by another program; the second half writes names and
    // lets that program read them, so a mistake made alike in reading and writing cannot cancel
    // out.
    auto ok = vr::extract_zip(tmp / "py.zip", tmp / "out", std::nullopt);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(read_file(tmp / "out/caf\u00e9.jpg"), "jpeg");
    EXPECT_EQ(read_file(tmp / "out/\u65e5\u672c/stra\u00dfe.txt"), "text");

    write_file(tmp / "site/caf\u00e9.jpg", "jpeg");
    write_file(tmp / "site/plain.txt", "p");
    ASSERT_TRUE(vr::zip_directory(tmp / "site", tmp / "export.zip"));
    const std::string names = python_names(tmp / "export.zip");
    // The flag is set per entry: the accented name carries it and the plain ASCII one does not.
    EXPECT_NE(names.find("caf\u00e9.jpg True\n"), std::string::npos) << names;
    EXPECT_NE(names.find("plain.txt False\n"), std::string::npos) << names;
}

TEST(ZipTimes, ExportTimesSurviveAZoneAwayFromUtc) {
    TempDir tmp;
    write_file(tmp / "site/f.txt", "f");
    // Five hours west of UTC, for the export and for the tools that unpack it.
    vornek::testing::ScopedEnv env;
    // "EST5" is a fixed zone without daylight saving. Local time mistaken for UTC would be off by
    // 18000 seconds, far beyond the few seconds allowed below. The variable is also inherited by
    // the tools started through run.
    env.set("TZ", "EST5");
    ::tzset();
    // Two clock readings around the export give the range in which the file's time must lie.
    const time_t before = std::time(nullptr);
    auto ok = vr::zip_directory(tmp / "site", tmp / "t.zip");
    const time_t after = std::time(nullptr);
    ASSERT_TRUE(ok) << ok.error().message();
    // Each tool unpacks into a folder of its own name, which the loop below uses to find the
    // files.
    run(fmt::format("unzip -q {} -d {}", quoted(tmp / "t.zip"), quoted(tmp / "unzip")));
    // bsdtar does not create the folder given with -C, so it is made first; the numbered
    // placeholders use that path twice.
    run(fmt::format("mkdir {0} && bsdtar -xf {1} -C {0}", quoted(tmp / "bsdtar"),
                    quoted(tmp / "t.zip")));
    for (const char* tool : {"unzip", "bsdtar"}) {
        struct stat st {};
        ASSERT_EQ(::stat((tmp / tool / "f.txt").c_str(), &st), 0) << tool;
        // Zip's MS-DOS times count in steps of two seconds and round down, and the file was
        // written shortly before the first reading; the lower end allows for both.
        EXPECT_GE(st.st_mtime, before - 2) << tool;
        EXPECT_LE(st.st_mtime, after) << tool;
    }
    // The MS-DOS fields themselves read as UTC.
    const std::string dos = run(fmt::format(
        "python3 -c 'import sys, "
        "zipfile\nprint(*zipfile.ZipFile(sys.argv[1]).getinfo(\"f.txt\").date_time)' {}",
        quoted(tmp / "t.zip")));
    struct tm utc {};
    gmtime_r(&before, &utc);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    // Python prints the six numbers separated by blanks; any other count means that the output was
    // an error text, which is shown.
    ASSERT_EQ(std::sscanf(dos.c_str(), "%d %d %d %d %d %d", &y, &mo, &d, &h, &mi, &sec), 6) << dos;
    struct tm fields {};
    // struct tm counts years from 1900 and months from 0, so 2024 and 3 become 124 and 2.
    fields.tm_year = y - 1900;
    fields.tm_mon = mo - 1;
    fields.tm_mday = d;
    fields.tm_hour = h;
    fields.tm_min = mi;
    fields.tm_sec = sec;
    // timegm takes the fields as UTC whatever TZ says. mktime would apply the five hours and hide
    // just the mistake looked for.
    const time_t as_utc = timegm(&fields);
    EXPECT_GE(as_utc, before - 2) << dos;
    EXPECT_LE(as_utc, after) << dos;
    // The zone belongs to the whole process, so it is taken back here, and the C library is told
    // again, before other tests run.
    env.unset("TZ");
    ::tzset();
}

TEST(TarData, InMemoryStreamsWithEveryCompression) {
    TempDir tmp;
    // The leading "./" must vanish, so that the file is found below usr and not under a folder
    // named ".".
    const std::vector<TarItem> items = {{.path = "./usr/bin/php", .data = "php", .mode = 0755}};
    // Pairs the fixture's way of packing with the value passed to the extractor: the compression
    // is stated by the caller for each stream.
    for (auto [kind, compression] : std::vector<std::pair<TarKind, vr::TarCompression>>{
             {TarKind::Gzip, vr::TarCompression::Gzip},
             {TarKind::Xz, vr::TarCompression::Xz},
             {TarKind::Zstd, vr::TarCompression::Zstd},
             {TarKind::None, vr::TarCompression::None}}) {
        std::string bytes = fixtures::tar_bytes(items, kind);
        // A folder per kind, so a file left by an earlier round cannot make a later one pass.
        fs::path dest = tmp / fmt::format("d{}", static_cast<int>(kind));
        // The span only points into bytes, which therefore stays alive until the call has
        // returned.
        auto ok = vr::extract_tar_data(std::as_bytes(std::span(bytes.data(), bytes.size())), compression, dest, {});
        ASSERT_TRUE(ok) << ok.error().message();
        EXPECT_EQ(read_file(dest / "usr/bin/php"), "php");
    }
    // Skipping failed entries goes on past an entry below an outside link.
    const fs::path decoy = tmp / "decoy-etc";
    fs::create_directories(decoy);
    std::string hostile =
        fixtures::tar_bytes({{.path = "etc", .type = Type::Symlink, .link = decoy.string()},
                             {.path = "etc/evil", .data = "x"},
                             {.path = "ok", .data = "y"}},
                            TarKind::Gzip);
    std::vector<std::string> skipped;
    vr::TarOptions options;
    // Without this option an entry below a link that leads outside ends the extraction with an
    // error, as the rows of the hostile table expect.
    options.skip_outside_links = true;
    options.on_skipped = [&](std::string_view name, const vr::RuntimeError&) {
        // The name arrives as a view, so it is copied into a string to last beyond the callback.
        skipped.emplace_back(name);
    };
    auto ok = vr::extract_tar_data(std::as_bytes(std::span(hostile.data(), hostile.size())),
                                   vr::TarCompression::Gzip, tmp / "skip", options);
    ASSERT_TRUE(ok) << ok.error().message();
    // Only the file below the link is reported; the link "etc" itself is no skipped entry, and
    // "ok" after it is still unpacked.
    EXPECT_EQ(skipped, std::vector<std::string>{"etc/evil"});
    EXPECT_EQ(read_file(tmp / "skip/ok"), "y");
    // Skipping must mean not writing: the folder behind the link stays empty although the call
    // succeeded.
    EXPECT_TRUE(fs::is_empty(decoy));
}

}  // namespace
