/*
 * Builds small Debian packages in memory for tests and fetches real ones with apt-get. A package
 * grows from the inside out: libarchive turns the entries into a tar held in a string, the ar
 * writer wraps it behind the version and control members, and the result goes to disk in one
 * write. Downloads pass through a per-user cache folder, so only names absent from it reach
 * apt-get, and the caller's folder receives copies.
 */
#include "vornek/testing/deb_writer.hpp"

#include "vornek/testing/temp_dir.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace vornek::testing {

namespace fs = std::filesystem;

namespace {

struct ArchiveWriteDeleter {
    void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

la_ssize_t append_to_string(struct archive*, void* client, const void* buffer, size_t length) {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

// Warnings pass and only worse results throw: libarchive's codes fall from ARCHIVE_OK at 0 through
// ARCHIVE_WARN at -20 to ARCHIVE_FATAL at -30. The error text may be null, hence the question
// mark.
void check(struct archive* a, int rc, std::string_view what) {
    if (rc < ARCHIVE_WARN) {
        throw std::runtime_error(fmt::format("{}: {}", what, archive_error_string(a) ? archive_error_string(a) : "?"));
    }
}

// Runs a program with its arguments (no shell) in a folder and returns its exit status and the
// merged output, so a failing apt-get explains itself in the test log.
std::pair<int, std::string> run_in(const fs::path& dir, const std::vector<std::string>& argv) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(pipe_fds[1], 1);
        ::dup2(pipe_fds[1], 2);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        // The codes follow the shell's habit: 126 when the folder cannot be entered, 127 when the
        // program cannot be started. _exit skips flushing stdio buffers inherited from the parent,
        // whose text would otherwise appear twice.
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string out;
    std::array<char, 4096> buf{};
    // Reading to end of file comes before waitpid, because a child with more output than the pipe
    // holds would block while the parent waited for it. End of file can arrive only because the
    // parent has closed its own copy of the write end.
    for (;;) {
        ssize_t n = ::read(pipe_fds[0], buf.data(), buf.size());
        if (n <= 0) break;
        out.append(buf.data(), static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status; 128 makes it count as a failure.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, out};
}

}  // namespace

// Each member becomes a 60-byte header (16+12+6+6+8+10+2) followed by its data. Owner and time are
// zero, so the same members give the same bytes. The mode is the decimal number 100644 because its
// printed digits are the octal text the format wants.
std::string ar_archive(const std::vector<ArMember>& members) {
    std::string out = "!<arch>\n";
    for (const auto& m : members) {
        // A longer name would push the later header fields out of their fixed columns.
        if (m.name.size() > 16) throw std::runtime_error("ar member name longer than 16 bytes: " + m.name);
        // Header: name(16) mtime(12) uid(6) gid(6) mode(8) size(10) magic(2), all blank-padded.
        out += fmt::format("{:<16}{:<12}{:<6}{:<6}{:<8}{:<10}`\n", m.name, 0, 0, 0, 100644, m.data.size());
        out += m.data;
        // Headers must start at even offsets. A member of 5 bytes states size 5 and is followed by
        // one newline, so it takes up 6; the pad is not part of the size.
        if (m.data.size() % 2 != 0) out += '\n';
    }
    return out;
}

std::string data_member_name(TarFilter filter) {
    switch (filter) {
        case TarFilter::None: return "data.tar";
        case TarFilter::Gzip: return "data.tar.gz";
        case TarFilter::Xz: return "data.tar.xz";
        case TarFilter::Zstd: return "data.tar.zst";
        case TarFilter::Bzip2: return "data.tar.bz2";
    }
    return "data.tar";
}

std::string tar_archive(const std::vector<TarEntry>& entries, TarFilter filter) {
    std::unique_ptr<struct archive, ArchiveWriteDeleter> a(archive_write_new());
    check(a.get(), archive_write_set_format_pax_restricted(a.get()), "tar format");
    switch (filter) {
        case TarFilter::None: break;
        case TarFilter::Gzip: check(a.get(), archive_write_add_filter_gzip(a.get()), "gzip filter"); break;
        case TarFilter::Xz: check(a.get(), archive_write_add_filter_xz(a.get()), "xz filter"); break;
        case TarFilter::Zstd: check(a.get(), archive_write_add_filter_zstd(a.get()), "zstd filter"); break;
        case TarFilter::Bzip2: check(a.get(), archive_write_add_filter_bzip2(a.get()), "bzip2 filter"); break;
    }
    // The value 1 leaves the last block at its real length instead of filling it up to the full
    // block size.
    check(a.get(), archive_write_set_bytes_in_last_block(a.get(), 1), "block size");
    std::string out;
    check(a.get(), archive_write_open2(a.get(), &out, nullptr, append_to_string, nullptr, nullptr), "open");
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), e.path.c_str());
        archive_entry_set_perm(entry.get(), e.mode);
        archive_entry_set_mtime(entry.get(), 1700000000, 0);
        switch (e.type) {
            case TarEntry::Type::File:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
                break;
            case TarEntry::Type::Dir:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                break;
            case TarEntry::Type::Symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), e.link.c_str());
                break;
            // A hard link carries only the name of its target: no size is set, and the data step
            // below is limited to File, so any data in the entry is ignored.
            case TarEntry::Type::Hardlink:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_hardlink(entry.get(), e.link.c_str());
                break;
        }
        check(a.get(), archive_write_header(a.get(), entry.get()), "header " + e.path);
        if (e.type == TarEntry::Type::File && !e.data.empty()) {
            if (archive_write_data(a.get(), e.data.data(), e.data.size()) < 0) check(a.get(), ARCHIVE_FATAL, "data " + e.path);
        }
    }
    // Closing writes the end-of-archive marker and flushes the compressor, so out is complete only
    // after this call.
    check(a.get(), archive_write_close(a.get()), "close");
    return out;
}

void write_deb(const fs::path& path, const std::vector<TarEntry>& data, TarFilter filter) {
    TarEntry control_file;
    control_file.path = "./control";
    control_file.data = "Package: fixture\nVersion: 1.0\nArchitecture: amd64\n";
    const std::vector<TarEntry> control{control_file};
    // The order is part of the package format: the version member first, then control, then data.
    // The data member's suffix and its compression both come from filter, so they agree.
    write_file(path, ar_archive({
                         {"debian-binary", "2.0\n"},
                         {"control.tar.gz", tar_archive(control, TarFilter::Gzip)},
                         {data_member_name(filter), tar_archive(data, filter)},
                     }));
}

namespace {

// The package file of `name` in dir ("<name>_<version>_<arch>.deb"), or an empty path.
fs::path find_package(const fs::path& dir, const std::string& name) {
    std::error_code ec;
    // With the error code, a missing folder yields an empty range and so an empty path instead of
    // an exception.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string file = entry.path().filename().string();
        // The underscore ends the package name: apache2 matches apache2_2.4_amd64.deb but not
        // apache2-bin_2.4_amd64.deb.
        if (file.starts_with(name + "_") && file.ends_with(".deb")) return entry.path();
    }
    return {};
}

}  // namespace

std::vector<fs::path> apt_download(const std::vector<std::string>& names, const fs::path& dir) {
    fs::create_directories(dir);
    // Test programs run one test per process, so packages are kept between runs in a cache
    // folder of this user; a download lands in a private folder first and is renamed in, so
    // parallel tests never see half a file.
    const fs::path cache = fs::temp_directory_path() / fmt::format("vornek-apt-cache-{}", ::geteuid());
    fs::create_directories(cache);
    std::vector<std::string> missing;
    for (const auto& name : names) {
        if (find_package(cache, name).empty()) missing.push_back(name);
    }
    if (!missing.empty()) {
        TempDir fetch("vornek-apt");
        // As root apt-get hands the download to its sandbox user, which cannot write into a
        // private temporary folder; it then warns and downloads unsandboxed. Switching the
        // sandbox off up front keeps the warning out of the log.
        std::vector<std::string> argv{"apt-get", "-q"};
        if (::geteuid() == 0) argv.insert(argv.end(), {"-o", "APT::Sandbox::User=root"});
        argv.push_back("download");
        argv.insert(argv.end(), missing.begin(), missing.end());
        auto [status, output] = run_in(fetch.path(), argv);
        if (status != 0) throw std::runtime_error(fmt::format("apt-get download failed ({}):\n{}", status, output));
        for (const auto& name : missing) {
            const fs::path got = find_package(fetch.path(), name);
            // A zero exit status alone is not enough; each name must also have left its file.
            if (got.empty()) throw std::runtime_error(fmt::format("apt-get download left no file for {}:\n{}", name, output));
            std::error_code ec;
            fs::rename(got, cache / got.filename(), ec);
            if (ec) fs::copy_file(got, cache / got.filename(), fs::copy_options::overwrite_existing);
        }
    }
    // The result follows the order of names, one path for each, and a test that changes its copy
    // leaves the cached package as it was.
    std::vector<fs::path> paths;
    for (const auto& name : names) {
        const fs::path cached = find_package(cache, name);
        const fs::path target = dir / cached.filename();
        fs::copy_file(cached, target, fs::copy_options::overwrite_existing);
        paths.push_back(target);
    }
    return paths;
}

std::string sha256_file(const fs::path& path) {
    const std::string bytes = read_file(path);
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("sha256 failed");
    }
    std::string hex;
    // SHA-256 gives 32 bytes, and two zero-padded digits for each make 64 characters; a byte of 10
    // becomes 0a.
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

}  // namespace vornek::testing
