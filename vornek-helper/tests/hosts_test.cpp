// The managed hosts block, through the built helper and a fixture hosts file.

#include "support.hpp"
#include "vornek/testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vornek::helper {
namespace {

namespace fs = std::filesystem;
using test::run_helper;
using vornek::testing::read_file;
using vornek::testing::TempDir;
using vornek::testing::write_file;

constexpr const char* kBegin = "# BEGIN vornek managed block\n";
constexpr const char* kEnd = "# END vornek managed block\n";

// Each entry in lines must bring its own line feed, or the END marker would be glued to the last
// entry.
std::string block(const std::string& lines) { return kBegin + lines + kEnd; }

// Repeats --hostname for each name in the order given, so that sorting and dropping doubles is
// left to the helper and can be tested. An empty ip leaves --ip out, and the expected files then
// show 127.0.0.1.
std::vector<std::string> add(const std::string& site, const std::vector<std::string>& hostnames,
                             const std::string& ip = "") {
    std::vector<std::string> args{"add-hosts-entry", "--site-id", site};
    for (const auto& h : hostnames) {
        args.push_back("--hostname");
        args.push_back(h);
    }
    if (!ip.empty()) {
        args.push_back("--ip");
        args.push_back(ip);
    }
    return args;
}

std::vector<std::string> remove(const std::string& site) { return {"remove-hosts-entry", "--site-id", site}; }

struct Case {
    const char* name;
    std::optional<std::string> before;  // no file when empty
    std::vector<std::string> args;
    // The whole file afterwards; nullopt means that the helper must not have created one.
    std::optional<std::string> after;
    // What the answer must report. It follows the bytes of the file and not the entries: turning
    // CRLF into LF counts as a change even when the site to remove is absent.
    bool changed;
};

TEST(HelperHosts, ManagedBlockTable) {
    const std::string outside = "127.0.0.1 localhost\n# a comment\n\n::1 ip6-localhost\n";
    // Many rows remove a site that is not there. Such a call still writes the file back in its
    // normal form, so it shows how odd input is read without an edit getting in the way. Entries
    // are ordered as text, first by site and then by name: site:10 comes before site:2 because '1'
    // is less than '2', and B.test before b.test because capitals have the lower codes.
    const std::vector<Case> cases = {
        {"add to a file without a block", outside, add("7", {"my-site.local"}), outside + block("127.0.0.1 my-site.local # site:7\n"), true},
        {"the same add again", outside + block("127.0.0.1 my-site.local # site:7\n"), add("7", {"my-site.local"}),
         outside + block("127.0.0.1 my-site.local # site:7\n"), false},
        {"replace a site's names, sorted, other sites kept",
         outside + block("127.0.0.1 c.test # site:7\n127.0.0.1 x.test # site:8\n"), add("7", {"b.test", "a.test"}),
         outside + block("127.0.0.1 a.test # site:7\n127.0.0.1 b.test # site:7\n127.0.0.1 x.test # site:8\n"), true},
        {"remove the only site drops the markers", outside + block("127.0.0.1 a.test # site:7\n"), remove("7"), outside,
         true},
        {"remove an absent site", outside + block("127.0.0.1 a.test # site:7\n"), remove("9"),
         outside + block("127.0.0.1 a.test # site:7\n"), false},
        {"CRLF file is written back with LF", "127.0.0.1 localhost\r\n::1 ip6-localhost\r\n", remove("7"),
         "127.0.0.1 localhost\n::1 ip6-localhost\n", true},
        {"a last line without LF gains one", "127.0.0.1 localhost", remove("7"), "127.0.0.1 localhost\n", true},
        {"a lone CR inside a line stays", "a\rb\n", remove("7"), "a\rb\n", false},
        {"a block in the middle moves to the end", "first\n" + block("127.0.0.1 a.test # site:7\n") + "last\n",
         add("8", {"b.test"}), "first\nlast\n" + block("127.0.0.1 a.test # site:7\n127.0.0.1 b.test # site:8\n"), true},
        {"duplicates collapse", block("127.0.0.1 a.test # site:7\n127.0.0.1 a.test # site:7\n"), add("8", {"b.test", "b.test"}),
         block("127.0.0.1 a.test # site:7\n127.0.0.1 b.test # site:8\n"), true},
        {"an entry without site: survives other removals",
         block("127.0.0.1 old.test # hand-written\n127.0.0.1 a.test # site:7\n"), remove("7"),
         block("127.0.0.1 old.test # site:\n"), true},
        {"comments and blanks inside the block go, outside they stay",
         "# keep\n\n" + block("# note\n\n127.0.0.1 a.test # site:7\nno-hash-line\n"), add("7", {"a.test"}),
         "# keep\n\n" + block("127.0.0.1 a.test # site:7\n"), true},
        {"BEGIN without END takes the rest of the file", "top\n" + std::string(kBegin) + "127.0.0.1 a.test # site:7\ntail line\n",
         remove("8"), "top\n" + block("127.0.0.1 a.test # site:7\n"), true},
        {"an END without BEGIN is dropped", "top\n" + std::string(kEnd), remove("8"), "top\n", true},
        {"indented markers are markers", "top\n  # BEGIN vornek managed block \t\n127.0.0.1 a.test # site:7\n\t# END vornek managed block\n",
         remove("8"), "top\n" + block("127.0.0.1 a.test # site:7\n"), true},
        {"a marker in other letter case is an ordinary line", "# begin VORNEK managed block\n", add("7", {"a.test"}),
         "# begin VORNEK managed block\n" + block("127.0.0.1 a.test # site:7\n"), true},
        {"site 10 sorts before site 2, upper case before lower",
         block("127.0.0.1 b.test # site:2\n"), add("10", {"b.test", "B.test"}),
         block("127.0.0.1 B.test # site:10\n127.0.0.1 b.test # site:10\n127.0.0.1 b.test # site:2\n"), true},
        {"several blocks merge; the lines between stay in place",
         block("127.0.0.1 a.test # site:7\n") + "between\n" + block("127.0.0.1 b.test # site:8\n"), remove("9"),
         "between\n" + block("127.0.0.1 a.test # site:7\n127.0.0.1 b.test # site:8\n"), true},
        {"extra words and spacing in an entry line are read", block("127.0.0.1\t a.test  alias.test   #   site:7\n"),
         remove("9"), block("127.0.0.1 a.test # site:7\n"), true},
        {"the IP is written as given", outside, add("7", {"a.test"}, "0:0:0:0:0:0:0:1"),
         outside + block("0:0:0:0:0:0:0:1 a.test # site:7\n"), true},
        {"add creates a missing file", std::nullopt, add("7", {"a.test"}), block("127.0.0.1 a.test # site:7\n"), true},
        {"remove leaves a missing file missing", std::nullopt, remove("7"), std::nullopt, false},
    };
    for (const auto& c : cases) {
        // A new folder for each row, so a row without a before text really starts with no file and
        // with no leftovers of the row before.
        TempDir dir;
        const fs::path hosts = dir / "hosts";
        if (c.before) write_file(hosts, *c.before);
        const auto run = run_helper(c.args, {"VORNEK_HOSTS_PATH=" + hosts.string()});
        // Exit code 0 is expected in every row, also where nothing changes: an absent site or a
        // missing file is no error for a removal.
        ASSERT_EQ(run.exit_code, 0) << c.name << ": " << run.out;
        const auto json = nlohmann::json::parse(run.out);
        EXPECT_EQ(json["status"], "ok") << c.name;
        EXPECT_EQ(json["action"], c.args[0]) << c.name;
        EXPECT_EQ(json["changed"], c.changed) << c.name;
        if (c.after) {
            EXPECT_EQ(read_file(hosts), *c.after) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(hosts)) << c.name;
        }
        // hosts has no extension to replace, so its temporary name is the file name with
        // .vornek.tmp added. It must be gone whether or not the call had something to write.
        EXPECT_FALSE(fs::exists(dir / "hosts.vornek.tmp")) << c.name;
    }
}

// The members are built in the order they are declared, and each later one is made from an earlier
// one: hosts lies in dir, and env names hosts. Moving them around would use a member before it
// exists.
class HelperHostsFile : public ::testing::Test {
protected:
    TempDir dir;
    fs::path hosts = dir / "hosts.txt";
    std::vector<std::string> env{"VORNEK_HOSTS_PATH=" + hosts.string()};
};

TEST_F(HelperHostsFile, OneCallIsBoundedInNamesAndInTheFileItWrites) {
    constexpr std::size_t kMaxNames = 256;
    constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;
    std::vector<std::string> many;
    // Makes 257 names, s0.test to s256.test; most leaves the last one out and so has exactly the
    // 256 allowed.
    for (std::size_t i = 0; i < kMaxNames + 1; ++i) many.push_back("s" + std::to_string(i) + ".test");
    const std::vector<std::string> most(many.begin(), many.end() - 1);
    // Two characters, 4194304 - 3 times x and a line feed make exactly 4194304 bytes, so one more
    // entry goes over.
    const std::string big_line = "# " + std::string(kMaxBytes - 3, 'x') + "\n";  // the limit exactly
    struct Bound {
        const char* name;
        std::string before;
        std::vector<std::string> args;
        std::string answer;  // "" when the call succeeds
    };
    // The last row shows that the limit is on growth and not on size: the file has 4194304 + 2 +
    // 82 bytes, and without the 82-byte block it is still 2 bytes over, yet the call succeeds.
    const std::vector<Bound> cases = {
        {"the most names at once", "", add("7", most), ""},
        {"one name more", "", add("7", many), "at most 256 host names may be given at once"},
        {"an address among the names", "", add("7", {"a.test", "10.0.0.1"}), "hostname may not be an IP address"},
        {"a file at the limit cannot grow", big_line, add("7", {"a.test"}), "the hosts file would grow beyond 4 MiB"},
        {"a larger file can still shrink", big_line + "x\n" + block("127.0.0.1 a.test # site:7\n"), remove("7"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(hosts, c.before);
        const auto run = run_helper(c.args, env);
        const auto json = nlohmann::json::parse(run.out);
        if (c.answer.empty()) {
            EXPECT_EQ(run.exit_code, 0) << run.out;
            EXPECT_EQ(json["changed"], true);
            EXPECT_NE(read_file(hosts), c.before);
        } else {
            EXPECT_EQ(run.exit_code, 2) << run.out;
            EXPECT_EQ(json["code"], "invalid_argument");
            EXPECT_EQ(json["message"], c.answer);
            // A refused call must leave the file as it was, byte for byte.
            EXPECT_EQ(read_file(hosts), c.before);
        }
        EXPECT_FALSE(fs::exists(dir / "hosts.vornek.tmp"));
    }
}

TEST_F(HelperHostsFile, UnreadableFileIsLeftUntouched) {
    // In UTF-8 the byte E9 opens a sequence of three, and the dot after it cannot continue one, so
    // the text is invalid. The dot also ends the hex escape, which would otherwise take in any hex
    // digit that follows.
    const std::string latin1 = "127.0.0.1 caf\xE9.test\n";
    write_file(hosts, latin1);
    const auto run = run_helper(add("7", {"a.test"}), env);
    // The whole line is compared, with its key order and line feed, and not just single fields.
    // The line feed is a separate literal because a raw string keeps \n as two characters.
    EXPECT_EQ(run.out, R"({"status":"error","action":"add-hosts-entry","code":"hosts_io","message":")" +
                           hosts.string() +
                           R"( exists but could not be read (the file is not valid UTF-8 text); nothing was changed"})"
                           "\n");
    EXPECT_EQ(run.exit_code, 4);
    EXPECT_EQ(read_file(hosts), latin1);

    const fs::path folder = dir / "folder";
    fs::create_directory(folder);
    // A folder is not treated like a missing file. Removing from a missing file succeeds with no
    // change, while here even a removal must fail.
    const auto from_folder = run_helper(remove("7"), {"VORNEK_HOSTS_PATH=" + folder.string()});
    EXPECT_EQ(nlohmann::json::parse(from_folder.out)["message"],
              folder.string() + " exists but could not be read (Is a directory); nothing was changed");
    EXPECT_EQ(from_folder.exit_code, 4);
}

TEST_F(HelperHostsFile, ReplacementKeepsModeAndOwnerThroughTheTemporaryName) {
    write_file(hosts, "127.0.0.1 localhost\n");
    // A new file made by root would normally get neither this mode nor this owner, so finding them
    // afterwards shows that they were carried over.
    ASSERT_EQ(::chmod(hosts.c_str(), 0640), 0);
    ASSERT_EQ(::chown(hosts.c_str(), 65534, 65534), 0);
    struct stat before {};
    ASSERT_EQ(::stat(hosts.c_str(), &before), 0);

    // The extension is replaced: hosts.txt is written through hosts.vornek.tmp.
    fs::create_directory(dir / "hosts.vornek.tmp");
    // The folder made above takes the temporary name and cannot be opened for writing, so the call
    // fails while the real file is still whole.
    const auto blocked = run_helper(add("7", {"a.test"}), env);
    EXPECT_EQ(nlohmann::json::parse(blocked.out)["code"], "hosts_io");
    EXPECT_EQ(blocked.exit_code, 4);
    EXPECT_EQ(read_file(hosts), "127.0.0.1 localhost\n");
    fs::remove(dir / "hosts.vornek.tmp");

    const auto run = run_helper(add("7", {"a.test"}), env);
    EXPECT_EQ(run.exit_code, 0) << run.out;
    struct stat after {};
    ASSERT_EQ(::stat(hosts.c_str(), &after), 0);
    // A file rewritten in place would keep its inode number; a new file renamed over the old one
    // brings its own.
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced by rename, not rewritten";
    // The mask drops the file type: 0100640 & 07777 is 0640. The set-id and sticky bits stay in
    // the comparison.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, 65534u);
    EXPECT_EQ(after.st_gid, 65534u);
    EXPECT_EQ(read_file(hosts), "127.0.0.1 localhost\n" + block("127.0.0.1 a.test # site:7\n"));
}

// The path is followed where it leads: a link stays a link and its target
// gets the block; a name that is not UTF-8 is still the name meant.
TEST_F(HelperHostsFile, PathIsWrittenWhereItLeads) {
    const std::string before = "127.0.0.1 localhost\n";
    const std::string after = before + block("127.0.0.1 a.test # site:7\n");
    const fs::path real = dir / "etc" / "real-hosts";
    write_file(real, before);
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    // A relative link is resolved from the folder it lies in, so this leads to etc/real-hosts
    // under dir whatever the working directory is. The link's text is compared again at the end.
    fs::create_symlink("etc/real-hosts", hosts);
    fs::create_symlink(hosts, dir / "hosts-link-to-link");
    const fs::path latin1 = dir / "hosts-caf\xE9";
    struct Case {
        fs::path given;
        fs::path written;
    };
    // Were the path not taken, the helper would write /etc/hosts: a decoy
    // stands in for it in a private mount namespace.
    const fs::path decoy = dir / "decoy";
    write_file(decoy, before);
    // The && chain keeps the helper from starting at all if the decoy could not be mounted. The
    // path under test is handed over in the environment and so needs no quoting here.
    const std::string script = "mount --make-rprivate / && mount --bind " + test::quote(decoy.string()) +
                               " /etc/hosts && exec " + test::quote(test::helper_program()) +
                               " add-hosts-entry --site-id 7 --hostname a.test";
    for (const Case& c : {Case{hosts, real}, Case{dir / "hosts-link-to-link", real}, Case{latin1, latin1}}) {
        // Two rows lead to the same real file. Without this reset the second would find its entry
        // already there and answer changed: false.
        write_file(c.written, before);
        const auto run = test::run_program({"unshare", "--mount", "sh", "-c", script},
                                           {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "VORNEK_HOSTS_PATH=" + c.given.string()});
        EXPECT_EQ(run.out, R"({"status":"ok","action":"add-hosts-entry","changed":true,"detail":null})"
                           "\n")
            << c.given;
        EXPECT_EQ(read_file(c.written), after) << c.given;
    }
    // Renaming a new file over the link itself would leave a plain file here.
    EXPECT_TRUE(fs::is_symlink(hosts));
    EXPECT_EQ(fs::read_symlink(hosts), "etc/real-hosts");
    EXPECT_TRUE(fs::is_symlink(dir / "hosts-link-to-link"));
    EXPECT_EQ(fs::status(real).permissions(), fs::perms(0640)) << "the real file keeps its mode";
    EXPECT_FALSE(fs::exists(dir / "hosts.vornek.tmp"));
    EXPECT_FALSE(fs::exists(dir / "etc" / "real-hosts.vornek.tmp"));
    // Shows that the path was taken in each round, the one with the name that is not UTF-8
    // included.
    EXPECT_EQ(read_file(decoy), before);
}

// Helpers started together take turns, so none loses another's entry or
// renames a file another one is still writing.
TEST_F(HelperHostsFile, ConcurrentHelpersEachKeepTheirEntry) {
    write_file(hosts, "127.0.0.1 localhost\n");
    // Each helper goes to the background and wait collects them. A plain wait returns 0 whatever
    // they returned, so the exit code checked below says nothing of the single helpers; a failed
    // one shows as a missing entry in the file.
    const std::string script = "for i in $(seq 1 24); do VORNEK_HOSTS_PATH=" + test::quote(hosts.string()) + " " +
                               test::quote(test::helper_program()) +
                               " add-hosts-entry --site-id $i --hostname s$i.test > /dev/null & done; wait";
    const auto run = test::run_program({"sh", "-c", script}, {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::string expected = "127.0.0.1 localhost\n# BEGIN vornek managed block\n";
    std::vector<std::string> lines;
    for (int i = 1; i <= 24; ++i) lines.push_back("127.0.0.1 s" + std::to_string(i) + ".test # site:" + std::to_string(i) + "\n");
    // Compares the text from "site:" on. The line feed after the number sorts before a digit, so
    // the order is 1, 10 to 19, 2, 20 to 24, then 3 to 9, the order in which the helper is
    // expected to write them.
    std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        return a.substr(a.find("site:")) < b.substr(b.find("site:"));
    });
    for (const auto& line : lines) expected += line;
    expected += "# END vornek managed block\n";
    EXPECT_EQ(read_file(hosts), expected);
}

// Containers bind-mount /etc/hosts; it cannot be renamed over, so it is written in place.
TEST_F(HelperHostsFile, MountPointIsRewrittenInPlace) {
    const std::string local = "127.0.0.1 localhost\n";
    struct Case {
        const char* name;
        std::string before;
        std::string args;
        // The rows differ in how its length compares with before: 82 bytes more with a new block,
        // 2 bytes less when two CRs go.
        std::string after;
    };
    // A shorter text is padded while it is written and then cut: the file must end exactly where the text does.
    const std::vector<Case> cases = {
        {"a longer text", local, "add-hosts-entry --site-id 7 --hostname a.test",
         local + block("127.0.0.1 a.test # site:7\n")},
        {"shorter by two lines",
         local + block("127.0.0.1 a.test # site:7\n127.0.0.1 b.test # site:7\n127.0.0.1 c.test # site:8\n"),
         "remove-hosts-entry --site-id 7", local + block("127.0.0.1 c.test # site:8\n")},
        {"shorter by a few bytes", "127.0.0.1 localhost\r\n::1 ip6-localhost\r\n", "remove-hosts-entry --site-id 7",
         local + "::1 ip6-localhost\n"},
        {"without the block", local + block("127.0.0.1 a.test # site:7\n"), "remove-hosts-entry --site-id 7", local},
    };
    for (const auto& c : cases) {
        const fs::path source = dir / "source";
        write_file(source, c.before);
        // A bind mount needs an existing file to lie on. This one is empty, so a text found in it
        // later would have been written past the mount.
        write_file(hosts, "");
        const fs::path out = dir / "answer.json";
        // Removes the answer of the row before, so that it cannot be read as this row's.
        fs::remove(out);
        // The mount and the helper share one shell in the new namespace, since the mount is not
        // visible outside it. The answer goes to a file through --out and is read from there
        // afterwards.
        const std::string script = "mount --make-rprivate / && mount --bind " + test::quote(source.string()) + " " +
                                   test::quote(hosts.string()) + " && VORNEK_HOSTS_PATH=" +
                                   test::quote(hosts.string()) + " " + test::quote(test::helper_program()) + " " +
                                   c.args + " --out " + test::quote(out.string());
        const auto run =
            test::run_program({"unshare", "--mount", "sh", "-c", script}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
        ASSERT_EQ(run.exit_code, 0) << c.name << run.out << run.err;
        const auto json = nlohmann::json::parse(read_file(out));
        EXPECT_EQ(json["changed"], true) << c.name;
        // A replacement by rename answers with a null detail, so this key shows which of the two
        // ways was taken.
        EXPECT_EQ(json["detail"]["written_in_place"],
                  hosts.string() + " is a mount point, so it was rewritten in place")
            << c.name;
        // source is the file that was mounted on hosts, so what the helper wrote is still here
        // once the namespace has ended.
        EXPECT_EQ(read_file(source), c.after) << c.name;
        EXPECT_EQ(read_file(hosts), "") << c.name << ": the mount was private to the namespace";
        EXPECT_FALSE(fs::exists(dir / "hosts.vornek.tmp")) << c.name;
    }
}

}  // namespace
}  // namespace vornek::helper
