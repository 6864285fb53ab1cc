/*
 * Gives tests a scratch folder tied to an object's lifetime, plus helpers that write and read a
 * whole file and throw when it cannot be opened. The constructor makes the folder on disk and
 * keeps its path; the destructor deletes the whole tree, so paths taken from the object are good
 * only while it lives.
 */
#include "vornek/testing/temp_dir.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vornek::testing {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) : TempDir(prefix, fs::temp_directory_path()) {}

TempDir::TempDir(std::string_view prefix, const fs::path& base) {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string,
    // and afterwards it holds the real name.
    std::string pattern = (base / fmt::format("{}-XXXXXX", prefix)).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(fmt::format("mkdtemp {}: {}", pattern, std::strerror(errno)));
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // Archives and tests may leave folders without write permission; restore it so the
    // removal below can empty them.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links, so without the symlink test a link to a folder elsewhere
        // would get its target's permissions changed. The iterator enters a folder only on the
        // next increment, after its permissions are restored.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    // The error_code overload keeps a failed removal from throwing a filesystem error out of the
    // destructor.
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace vornek::testing
