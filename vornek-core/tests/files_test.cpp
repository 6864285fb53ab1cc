#include "vornek/core/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vornek/testing/small_tmpfs.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vornek::core::FileErrc;
using vornek::core::FinalLink;
using vornek::core::read_small_file;
using vornek::core::replace_file;
using vornek::testing::read_file;
using vornek::testing::TempDir;
using vornek::testing::write_file;

constexpr std::size_t kBound = 16;

// Everything in a folder but the given names: what a writer left behind.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

std::string read_error(const fs::path& path, FinalLink link) {
    auto text = read_small_file(path, kBound, link);
    return text ? "text:" + *text : "error:" + text.error().message();
}

const std::string kEloop =
    "error:" + std::make_error_code(std::errc::too_many_symbolic_link_levels).message();
const std::string kEnoent =
    "error:" + std::make_error_code(std::errc::no_such_file_or_directory).message();
const std::string kNotRegular = "error:" + make_error_code(FileErrc::not_regular_file).message();
const std::string kTooLarge = "error:" + std::make_error_code(std::errc::file_too_large).message();

// Each row puts one kind of thing at the name "f" in a folder that also holds a file "victim"
// (the target of the links), then reads it both ways and replaces it. A replacement that fails
// leaves what stood there as it was; none leaves a temporary file behind, and none ever writes
// through a link.
TEST(Files, ReadAndReplaceWhateverStandsAtTheName) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& f)> make;
        std::string follow, refuse;  // what read_small_file gives
        std::string replaced;        // what replace_file gives: "" or the error's text
    };
    const std::string eisdir = std::make_error_code(std::errc::is_a_directory).message();
    const std::vector<Case> cases = {
        {"nothing", [](const fs::path&) {}, kEnoent, kEnoent, ""},
        {"a file", [](const fs::path& f) { write_file(f, "old"); }, "text:old", "text:old", ""},
        {"an empty file", [](const fs::path& f) { write_file(f, ""); }, "text:", "text:", ""},
        {"a file at the bound", [](const fs::path& f) { write_file(f, std::string(kBound, 'x')); },
         "text:" + std::string(kBound, 'x'), "text:" + std::string(kBound, 'x'), ""},
        {"a file over the bound",
         [](const fs::path& f) { write_file(f, std::string(kBound + 1, 'x')); }, kTooLarge,
         kTooLarge, ""},
        {"a link to a file", [](const fs::path& f) { fs::create_symlink("victim", f); },
         "text:victim", kEloop, ""},
        {"a dangling link", [](const fs::path& f) { fs::create_symlink("nowhere", f); }, kEnoent,
         kEloop, ""},
        {"a link to a device", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); },
         kNotRegular, kEloop, ""},
        {"a pipe", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, kNotRegular,
         kNotRegular, ""},
        {"a folder", [](const fs::path& f) { write_file(f / "inside", "kept"); }, kNotRegular,
         kNotRegular, eisdir},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "victim", "victim");
        const fs::path f = dir / "f";
        c.make(f);
        const auto before = names_in(dir.path());

        EXPECT_EQ(read_error(f, FinalLink::Follow), c.follow);
        EXPECT_EQ(read_error(f, FinalLink::Refuse), c.refuse);

        const std::error_code ec = replace_file(f, "new text", 0640);
        EXPECT_EQ(ec ? ec.message() : "", c.replaced);
        EXPECT_EQ(read_file(dir / "victim"), "victim");
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
        if (ec) {
            EXPECT_EQ(names_in(dir.path()), before);
            EXPECT_EQ(read_file(f / "inside"), "kept");
        } else {
            EXPECT_TRUE(S_ISREG(mode_of(f)));
            EXPECT_EQ(mode_of(f) & 07777, 0640u);
            EXPECT_EQ(read_file(f), "new text");
            EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"f", "victim"}));
        }
    }
}

// The temporary name is random, so a test chooses it to meet what an attacker could have
// planted there: a taken name is stepped over, never opened, and what stood there is left.
TEST(Files, TakenTemporaryNamesAreNeverOpened) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& taken)> make;
    };
    const std::vector<Case> cases = {
        {"a link to a file", [](const fs::path& t) { fs::create_symlink("victim", t); }},
        {"a dangling link", [](const fs::path& t) { fs::create_symlink("nowhere", t); }},
        {"a file", [](const fs::path& t) { write_file(t, "someone's"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "victim", "victim");
        const fs::path taken = dir / ".f.vornek-tmp-AAAAAA";
        c.make(taken);
        int drawn = 0;
        const auto suffixes = [&] { return ++drawn == 1 ? "AAAAAA" : "BBBBBB"; };
        ASSERT_FALSE(vornek::core::detail::replace_file(dir / "f", "new", 0600, suffixes));
        EXPECT_EQ(drawn, 2);
        EXPECT_EQ(read_file(dir / "f"), "new");
        EXPECT_EQ(read_file(dir / "victim"), "victim");
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
        EXPECT_TRUE(fs::is_symlink(taken) || read_file(taken) == "someone's");
        EXPECT_EQ(names_in(dir.path()),
                  (std::vector<std::string>{".f.vornek-tmp-AAAAAA", "f", "victim"}));
    }

    // When every name drawn is taken, the writer gives up instead of trying for ever.
    TempDir dir;
    fs::create_symlink("victim", dir / ".f.vornek-tmp-AAAAAA");
    const std::error_code ec =
        vornek::core::detail::replace_file(dir / "f", "new", 0600, [] { return "AAAAAA"; });
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".f.vornek-tmp-AAAAAA"}));
}

// The mode asked for is the mode the file gets, whatever the umask would have allowed.
TEST(Files, ReplacedFileHasTheModeAskedForUnderAnyUmask) {
    TempDir dir;
    const mode_t old_mask = ::umask(077);
    const std::error_code ec = replace_file(dir / "shared.conf", "x", 0644);
    ::umask(old_mask);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(mode_of(dir / "shared.conf") & 07777, 0644u);
}

// A file system with no room left: the write fails with the disk's own error, and the old file
// stays byte for byte with no temporary file beside it.
TEST(Files, FullDiskLeavesTheOldFileWhole) {
    TempDir parent;
    const fs::path small = parent / "small";
    fs::create_directories(small);
    const std::string old_text = "the old settings\n";
    std::error_code ec;
    std::string after;
    std::vector<std::string> left;
    const std::string problem = vornek::testing::with_small_tmpfs(small, "64k", [&] {
        write_file(small / "config.toml", old_text);
        ec = replace_file(small / "config.toml", std::string(1 << 20, 'n'), 0600);
        after = read_file(small / "config.toml");
        left = names_in(small);
    });
    ASSERT_EQ(problem, "");
    EXPECT_EQ(ec, std::errc::no_space_on_device) << ec.message();
    EXPECT_EQ(after, old_text);
    EXPECT_EQ(left, (std::vector<std::string>{"config.toml"}));
}

// Two writers replacing one file at once: every read in between and the end see one writer's
// whole text, never a mix or a cut, and no temporary file is left.
TEST(Files, ConcurrentWritersLeaveOneWholeFile) {
    TempDir dir;
    const fs::path f = dir / "pids";
    const std::string a(256 * 1024, 'a'), b(256 * 1024, 'b');
    ASSERT_FALSE(replace_file(f, a, 0644));
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    auto writer = [&](const std::string& text) {
        for (int i = 0; i < 40; ++i) {
            if (replace_file(f, text, 0644)) ++failures;
        }
    };
    std::thread one(writer, std::cref(a)), two(writer, std::cref(b));
    std::thread reader([&] {
        while (!done) {
            auto text = read_small_file(f, a.size(), FinalLink::Refuse);
            if (!text || (*text != a && *text != b)) ++failures;
        }
    });
    one.join();
    two.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    const std::string end = read_file(f);
    EXPECT_TRUE(end == a || end == b);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"pids"}));
}

}  // namespace
