// The import's unpacking: archives from other zip writers come in with their names byte for
// byte, hostile archives are refused with nothing written anywhere, and an existing folder is
// never written over.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "vornek/app/ops/intent.hpp"
#include "vornek/app/ops/moves.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace vornek::app::ops {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The name is café-ß.png spelled as UTF-8 bytes (C3 A9 for é, C3 9F for ß), so the expected bytes
// do not depend on how this source file is encoded. A hex escape swallows each hex digit after it,
// so the character that follows one must not be a hex digit, as "-" and "." are not.
const std::string kUpload = "caf\xC3\xA9-\xC3\x9F.png";

// The command goes through the shell, so callers put paths in single quotes. A failed ASSERT here
// returns from this helper alone; the calling test goes on and fails again at its own checks.
void run(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Writes a zip with Python's zipfile; each entry is "name" -> bytes, and a name ending in "@"
// becomes a symbolic link entry pointing at its bytes.
void python_zip(const fs::path& zip,
                const std::vector<std::pair<std::string, std::string>>& entries,
                const TempDir& dir) {
    // Names and contents reach Python through files, not as text in the script, so backslashes,
    // NULs and quotes in an entry need no escaping; only the temporary paths are pasted in.
    std::string script = "import zipfile, stat\nz = zipfile.ZipFile(r'''" + zip.string() +
                         "''', 'w', zipfile.ZIP_DEFLATED)\n";
    int i = 0;
    for (const auto& [name, bytes] : entries) {
        const fs::path data = dir / ("entry-" + std::to_string(i));
        // The counter moves on here, after its use in the line above, so entry-0 and name-0 belong
        // to the same entry.
        const fs::path name_file = dir / ("name-" + std::to_string(i++));
        write_file(data, bytes);
        const bool link = name.ends_with("@");
        write_file(name_file, link ? name.substr(0, name.size() - 1) : name);
        script += "n = open(r'''" + name_file.string() + "''', encoding='utf-8').read()\n";
        script += "d = open(r'''" + data.string() + "''', 'rb').read()\n";
        if (link) {
            // A link in a zip is an ordinary entry whose system is Unix (3) and whose upper 16
            // attribute bits hold a mode with the link type; its data is the target. So
            // "app/link@" is stored as app/link pointing at the given bytes.
            script +=
                "i = zipfile.ZipInfo(n)\ni.create_system = 3\n"
                "i.external_attr = (stat.S_IFLNK | 0o777) << 16\nz.writestr(i, d)\n";
        } else {
            // zipfile only warns about a name it has already written and stores the second entry
            // too, which the case of a name given twice relies on.
            script += "z.writestr(n, d)\n";
        }
    }
    script += "z.close()\n";
    write_file(dir / "make.py", script);
    run("python3 '" + (dir / "make.py").string() + "'");
}

// Folders end in "/", so an empty folder that was added or lost shows up as well. The iterator
// throws when dir does not exist, so callers create it first.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        names.insert(e.path().lexically_relative(dir).generic_string() +
                     (e.is_directory() ? "/" : ""));
    }
    return names;
}

TEST(Unpack, InfoZipAndPythonArchivesKeepUtf8NamesByteForByte) {
    TempDir dir;
    const fs::path src = dir / "src";
    // The length is given because the bytes hold a NUL: built from the bare literal, the string
    // would stop after 8 of its 10 bytes.
    write_file(src / "app" / "wp-content" / "uploads" / kUpload,
               std::string("\x89PNG\r\n\x1a\n\0\x01", 10));
    write_file(src / "app" / "index.php", "<?php echo 1;\n");
    write_file(src / "run" / "mariadb.pid", "1\n2\n/bin/x\n");
    write_file(src / "temp" / "x", "x");
    // An empty folder holds no file whose path could bring it along, so it survives only if its
    // own entry in the archive is honoured.
    fs::create_directories(src / "db" / "empty");
    // zip runs inside src so that entries are named app/..., run/... and so on, and under a UTF-8
    // locale so that the upload's name is taken as UTF-8.
    run("cd '" + src.string() + "' && LC_ALL=C.UTF-8 zip -qr '" + (dir / "infozip.zip").string() +
        "' .");

    const fs::path infozip_site = dir / "sites" / "a";
    // Nothing has created sites yet, so unpacking has to make the parent folder too.
    ASSERT_TRUE(unpack_site_archive(dir / "infozip.zip", infozip_site).has_value());
    EXPECT_EQ(read_file(infozip_site / "app" / "wp-content" / "uploads" / kUpload),
              read_file(src / "app" / "wp-content" / "uploads" / kUpload));
    EXPECT_TRUE(fs::is_directory(infozip_site / "db" / "empty"));
    // A pid file of the source's live server must never reach the new site; its run folder
    // holds only the creation record that start-up removes a site folder by, should the
    // import never store the site.
    EXPECT_EQ(listing(infozip_site / "run"), std::set<std::string>{"intent.json"});
    auto recorded = read_intent(infozip_site);
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->kind, Intent::Kind::Creation);
    EXPECT_FALSE(fs::exists(infozip_site / "temp"));

    // The entry for app/ comes after a file inside it: the folder already exists by then, and that
    // must not count as a name given twice.
    python_zip(
        dir / "py.zip",
        {{"app/wp-content/uploads/" + kUpload, "bytes"}, {"app/", ""}, {"conf/x.ini", "a=1\n"}},
        dir);
    const fs::path py_site = dir / "sites" / "b";
    ASSERT_TRUE(unpack_site_archive(dir / "py.zip", py_site).has_value());
    // The archive's configuration is never unpacked: the new site's is written afresh.
    EXPECT_EQ(listing(py_site),
              (std::set<std::string>{"app/", "app/wp-content/", "app/wp-content/uploads/",
                                     "app/wp-content/uploads/" + kUpload, "run/",
                                     "run/intent.json"}));
    EXPECT_EQ(read_file(py_site / "app" / "wp-content" / "uploads" / kUpload), "bytes");
    // Nothing but the two sites is left beside them: no staging folder survives.
    EXPECT_EQ(listing(dir / "sites").count("a/") + listing(dir / "sites").count("b/"), 2u);
    // The counts above prove that both sites are there, not that they are alone; this catches a
    // leftover whose name starts with a dot.
    for (const auto& e : fs::directory_iterator(dir / "sites")) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }
}

TEST(Unpack, HostileArchivesAreRefusedWithNothingWritten) {
    TempDir dir;
    // The test never creates this folder, so its mere existence afterwards means that an entry
    // escaped.
    const fs::path outside = dir / "outside";
    struct Case {
        std::string label;
        std::vector<std::pair<std::string, std::string>> entries;
        // A piece of the expected message, so an archive refused for some other reason does not
        // pass.
        std::string reason;
        UnpackLimits limits;
    };
    // 8388608 zero bytes deflate to a few kilobytes, so the limit of 1048576 has to be held
    // against the unpacked size and not the size of the archive.
    const std::string zeros(8 << 20, '\0');
    // Limits are bytes first, then entries; {} keeps the defaults. Two cases start with a harmless
    // app/ok.txt, so a refusal must also leave nothing of the entries before the bad one.
    // Backslashes are refused although they are ordinary name characters on Linux.
    const std::vector<Case> cases = {
        {"parent folder", {{"app/ok.txt", "ok"}, {"../outside/evil", "x"}}, "\"..\"", {}},
        {"parent inside a name", {{"app/../../outside/evil", "x"}}, "\"..\"", {}},
        {"absolute", {{outside.string() + "/evil", "x"}}, "absolute", {}},
        {"backslash climbing out", {{"..\\outside\\evil", "x"}}, "as a separator", {}},
        {"backslash inside",
         {{"app/ok.txt", "ok"}, {"app\\sub\\x.txt", "x"}},
         "as a separator",
         {}},
        {"drive letter", {{"C:/outside/evil", "x"}}, "drive letter", {}},
        {"link entry", {{"app/link@", outside.string()}, {"app/link/evil", "x"}}, "is a link", {}},
        {"name given twice", {{"app/a", "1"}, {"app/a", "2"}}, "twice", {}},
        {"zip bomb", {{"app/zeros", zeros}}, "more than 1048576 bytes", {1 << 20, 100}},
        {"too many entries",
         {{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}},
         "more than 3 entries",
         {1 << 20, 3}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path zip = dir / ("hostile-" + std::to_string(n++) + ".zip");
        python_zip(zip, c.entries, dir);
        const fs::path sites = dir / "sites";
        fs::create_directories(sites);
        const auto before = listing(sites);
        auto got = unpack_site_archive(zip, sites / "site", c.limits);
        ASSERT_FALSE(got.has_value()) << c.label;
        EXPECT_EQ(got.error().kind, CmdError::Kind::Internal) << c.label;
        EXPECT_TRUE(got.error().detail.starts_with("the archive was not imported: "))
            << got.error().detail;
        EXPECT_NE(got.error().detail.find(c.reason), std::string::npos)
            << c.label << ": " << got.error().detail;
        // Resolved from sites/site, "../outside/evil" lands at sites/outside/evil, which this
        // comparison sees; the absolute name and the link would land in outside, which the next
        // check sees.
        EXPECT_EQ(listing(sites), before) << c.label;
        EXPECT_FALSE(fs::exists(outside)) << c.label;
        EXPECT_FALSE(fs::exists(dir / "evil")) << c.label;
    }
}

TEST(Unpack, NeverOverAnExistingFolder) {
    TempDir dir;
    python_zip(dir / "site.zip", {{"app/index.php", "new"}}, dir);
    write_file(dir / "sites" / "blog" / "app" / "index.php", "old");
    auto got = unpack_site_archive(dir / "site.zip", dir / "sites" / "blog");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), unowned_folder_error(dir / "sites" / "blog"));
    EXPECT_EQ(read_file(dir / "sites" / "blog" / "app" / "index.php"), "old");
    // The exact listing also shows that no run/intent.json was put into the folder that was
    // already there.
    EXPECT_EQ(listing(dir / "sites"),
              (std::set<std::string>{"blog/", "blog/app/", "blog/app/index.php"}));

    // The target is free this time, so the refusal comes from the file itself, and it must come
    // without the site folder being left behind.
    write_file(dir / "not-a-zip", "hello");
    auto bad = unpack_site_archive(dir / "not-a-zip", dir / "sites" / "other");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().detail.find("is not a zip archive"), std::string::npos)
        << bad.error().detail;
    EXPECT_FALSE(fs::exists(dir / "sites" / "other"));
}

}  // namespace
}  // namespace vornek::app::ops
