/*
 * Builds WordPress test material on the local machine: a phar that stands in for WP-CLI, and
 * tar.gz and zip archives packed from the Debian package's files, with SHA-1 sums beside them. The
 * build functions write where the caller says, while the shared accessors run them once per
 * process into a temporary folder and return references to the result. For the archives, the
 * source tree is listed once, both formats are written from that list, and the finished files are
 * then hashed.
 */
#include "vornek/testing/wp_fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "vornek/testing/temp_dir.hpp"

#ifndef VORNEK_WPCLI_SOURCE_DIR
#error "VORNEK_WPCLI_SOURCE_DIR must name testing/wpcli"
#endif

namespace vornek::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDebianWordPress = "/usr/share/wordpress";

// Runs a program (no shell) and returns its exit status and merged output.
std::pair<int, std::string> run_program(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(pipe_fds[1], 1);
        ::dup2(pipe_fds[1], 2);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        std::vector<char*> args;
        // execvp wants non-const pointers but leaves the strings alone; the array must end in a
        // null pointer.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string out;
    std::array<char, 4096> buf{};
    // The output is drained before waitpid, because a child that fills the pipe would block on its
    // write while the parent waited for its exit. End of file arrives only because the parent has
    // closed its own copy of the write end.
    for (;;) {
        ssize_t n = ::read(pipe_fds[0], buf.data(), buf.size());
        if (n <= 0) break;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and is reported as 128; a program that could not
    // be started shows up as 127.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, out};
}

// Frees the libarchive handle on every way out of write_archive, including an exception from
// check.
struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
using Writer = std::unique_ptr<archive, WriterDeleter>;

// The files of Debian's WordPress as the archive lists them: relative names, links followed,
// sorted so that two builds hold the same entries in the same order.
struct SourceEntry {
    // Relative to the WordPress folder, with forward slashes; a folder's name ends in one, as in
    // "wp-admin/".
    std::string name;
    fs::path source;
    bool directory = false;
};

std::vector<SourceEntry> debian_entries() {
    std::vector<SourceEntry> entries;
    const fs::path root = kDebianWordPress;
    if (!fs::is_directory(root))
        throw std::runtime_error("/usr/share/wordpress is missing (run scripts/setup)");
    for (auto it = fs::recursive_directory_iterator(
             root, fs::directory_options::follow_directory_symlink);
         it != fs::recursive_directory_iterator(); ++it) {
        // lexically_relative works on the text of the paths alone, so a linked file keeps its
        // place in the tree instead of taking its target's path.
        const fs::path rel = it->path().lexically_relative(root);
        // Debian's wp-config.php reads /etc/wordpress and its .htaccess is a link into /etc; the
        // upstream archive has neither.
        if (it.depth() == 0 && (rel == "wp-config.php" || rel == ".htaccess")) continue;
        std::error_code ec;
        auto status = fs::status(it->path(), ec);
        if (ec || !fs::exists(status)) continue;  // a link whose target is gone
        if (fs::is_directory(status)) {
            entries.push_back({rel.generic_string() + "/", it->path(), true});
        } else if (fs::is_regular_file(status)) {
            entries.push_back({rel.generic_string(), it->path(), false});
        }
    }
    // Directory iteration has no fixed order. The trailing slash also puts a folder before its
    // contents, since "wp-admin/" is a prefix of "wp-admin/about.php".
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    return entries;
}

// libarchive's codes fall from ARCHIVE_OK (0) through ARCHIVE_WARN (-20) to ARCHIVE_FAILED (-25)
// and ARCHIVE_FATAL (-30), so warnings pass and real failures throw.
void check(archive* a, int rc, const std::string& what) {
    if (rc < ARCHIVE_WARN)
        throw std::runtime_error(fmt::format("{}: {}", what, archive_error_string(a)));
}

// Packs the entries under one top folder, so "index.php" is stored as "wordpress/index.php". The
// format and filter must be set before the options that address them, and all of these before the
// file is opened.
void write_archive(const fs::path& dest, bool zip, const std::vector<SourceEntry>& entries) {
    Writer w(archive_write_new());
    if (zip) {
        check(w.get(), archive_write_set_format_zip(w.get()), "zip format");
        check(w.get(), archive_write_set_options(w.get(), "zip:compression-level=1"),
              "zip options");
    } else {
        check(w.get(), archive_write_set_format_pax_restricted(w.get()), "tar format");
        check(w.get(), archive_write_add_filter_gzip(w.get()), "gzip filter");
        check(w.get(), archive_write_set_options(w.get(), "gzip:compression-level=1"),
              "gzip options");
    }
    // The archive grows under a temporary name and takes its final one only after a successful
    // close, so a failed build leaves no half-written file at dest.
    const fs::path tmp = dest.string() + ".tmp";
    check(w.get(), archive_write_open_filename(w.get(), tmp.c_str()), "open " + tmp.string());
    auto add = [&](const std::string& name, bool directory, const std::string& data) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, directory ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e, directory ? 0755 : 0644);
        // The header carries the size and goes out before the data, which is why a file's whole
        // content is passed in as a string.
        archive_entry_set_size(e, directory ? 0 : static_cast<la_int64_t>(data.size()));
        // The fixed time, like the fixed permissions above, keeps the source files' own metadata
        // out of the archive.
        archive_entry_set_mtime(e, 1700000000, 0);
        int rc = archive_write_header(w.get(), e);
        // Freed before the check, which may throw.
        archive_entry_free(e);
        check(w.get(), rc, "header " + name);
        if (!directory && !data.empty()) {
            if (archive_write_data(w.get(), data.data(), data.size()) < 0) {
                throw std::runtime_error(
                    fmt::format("data {}: {}", name, archive_error_string(w.get())));
            }
        }
    };
    add("wordpress/", true, {});
    for (const auto& entry : entries) {
        add("wordpress/" + entry.name, entry.directory,
            entry.directory ? std::string{} : read_file(entry.source));
    }
    // Closing writes the remaining data and the archive's end, so errors can still appear here;
    // left to the deleter, they would go unnoticed.
    check(w.get(), archive_write_close(w.get()), "close " + tmp.string());
    fs::rename(tmp, dest);
}

std::once_flag standin_once;
std::once_flag archives_once;

// The folder of this program's shared fixtures, removed when the program ends.
const fs::path& fixture_root() {
    static TempDir dir("vornek-wp-fixtures");
    return dir.path();
}

}  // namespace

fs::path wp_cli_standin_sources() {
    return VORNEK_WPCLI_SOURCE_DIR;
}

void build_wp_cli_standin(const fs::path& phar) {
    fs::create_directories(phar.parent_path());
    // PHP refuses to create phars while phar.readonly is on, as it is by default, so the setting
    // is turned off for this one process.
    auto [status, output] =
        run_program({"php", "-d", "phar.readonly=0",
                     (wp_cli_standin_sources() / "build.php").string(), phar.string()});
    // The file is looked for as well, so a script that exits with 0 but leaves no phar counts as a
    // failure.
    if (status != 0 || !fs::is_regular_file(phar)) {
        throw std::runtime_error(
            fmt::format("building the WP-CLI stand-in failed ({}):\n{}", status, output));
    }
}

// Concurrent first callers wait in call_once for a single build. If that build throws, the flag
// stays unset and the next call tries again.
const fs::path& wp_cli_standin() {
    static fs::path phar;
    std::call_once(standin_once, [] {
        phar = fixture_root() / "wp-cli.phar";
        build_wp_cli_standin(phar);
    });
    return phar;
}

std::string debian_wordpress_version() {
    const std::string text = read_file(fs::path(kDebianWordPress) / "wp-includes" / "version.php");
    std::smatch m;
    // For the line $wp_version = '6.8.2'; the first group holds 6.8.2.
    static const std::regex pattern(R"(\$wp_version\s*=\s*'([^']+)')");
    if (!std::regex_search(text, m, pattern))
        throw std::runtime_error("no $wp_version in Debian's WordPress");
    return m[1].str();
}

std::string sha1_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("sha1 init failed");
    std::array<char, 1 << 16> buf{};
    // The last read usually reaches the end of the file and fails the stream, yet gcount still
    // tells how many bytes came in, so the tail is hashed before the loop ends.
    while (in) {
        in.read(buf.data(), buf.size());
        if (in.gcount() > 0)
            EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
    std::string hex;
    // Two digits per byte with a leading zero, so 10 becomes "0a" and a SHA-1 sum always has 40
    // characters.
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

// The version only names the files and fills the result; what gets packed is whatever the Debian
// package holds, even when the two differ.
WordPressArchives build_wordpress_archives(const fs::path& dir, std::string_view version) {
    fs::create_directories(dir);
    const auto entries = debian_entries();
    WordPressArchives a;
    a.version = std::string(version);
    a.tar_gz = dir / fmt::format("wordpress-{}-en_US.tar.gz", version);
    a.zip = dir / fmt::format("wordpress-{}-en_US.zip", version);
    write_archive(a.tar_gz, false, entries);
    write_archive(a.zip, true, entries);
    a.tar_gz_sha1 = sha1_file(a.tar_gz);
    a.zip_sha1 = sha1_file(a.zip);
    // The .sha1 file holds the bare digits, with no file name or newline after them.
    write_file(a.tar_gz.string() + ".sha1", a.tar_gz_sha1);
    write_file(a.zip.string() + ".sha1", a.zip_sha1);
    return a;
}

// The first caller pays for the build; later ones get the same object, whose paths lie in the
// shared fixture folder.
const WordPressArchives& shared_wordpress_archives() {
    static WordPressArchives archives;
    std::call_once(archives_once, [] {
        archives =
            build_wordpress_archives(fixture_root() / "archives", debian_wordpress_version());
    });
    return archives;
}

// Copies both archives under their own file names and replaces older copies; the .sha1 files stay
// behind.
void seed_wp_cli_cache(const fs::path& core_dir, const WordPressArchives& archives) {
    fs::create_directories(core_dir);
    fs::copy_file(archives.tar_gz, core_dir / archives.tar_gz.filename(),
                  fs::copy_options::overwrite_existing);
    fs::copy_file(archives.zip, core_dir / archives.zip.filename(),
                  fs::copy_options::overwrite_existing);
}

}  // namespace vornek::testing
