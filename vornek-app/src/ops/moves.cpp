#include "vornek/app/ops/moves.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <locale.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "vornek/app/ops/address.hpp"
#include "vornek/app/ops/changes.hpp"
#include "vornek/app/ops/create.hpp"
#include "vornek/app/ops/intent.hpp"
#include "vornek/app/ops/lifecycle.hpp"
#include "vornek/app/ops/runtimes.hpp"
#include "vornek/app/ops/site_views.hpp"
#include "vornek/app/ops/wp_config.hpp"
#include "vornek/app/state/app_state.hpp"
#include "vornek/core/files.hpp"
#include "vornek/core/log.hpp"
#include "vornek/core/text.hpp"
#include "vornek/runtime/archive.hpp"
#include "vornek/runtime/install.hpp"
#include "vornek/services/configs.hpp"
#include "vornek/services/site_services.hpp"
#include "vornek/tls/ca.hpp"

namespace vornek::app::ops {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "vornek_app::ops";

// The eight manifest keys in file order; the last one is the only boolean.
constexpr std::array<std::string_view, 8> kManifestKeys = {
    "name", "domain", "php_version", "web_server", "db_engine", "db_version", "db_name", "https"};

std::string json_string(std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string system_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// Reads the manifest with the SAX interface so a repeated key is seen (the DOM keeps the last
// value silently). Values nested below the top level are passed over: they can only belong to
// keys the reader skips.
class ManifestReader final : public json::json_sax_t {
  public:
    bool null() override { return value(Kind::Other, nullptr, false); }
    bool boolean(bool b) override { return value(Kind::Bool, nullptr, b); }
    bool number_integer(number_integer_t) override { return value(Kind::Other, nullptr, false); }
    bool number_unsigned(number_unsigned_t) override { return value(Kind::Other, nullptr, false); }
    bool number_float(number_float_t, const string_t&) override {
        return value(Kind::Other, nullptr, false);
    }
    bool string(string_t& s) override { return value(Kind::String, &s, false); }
    bool binary(binary_t&) override { return value(Kind::Other, nullptr, false); }
    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            top_ = Top::Object;
        } else if (!value(Kind::Other, nullptr, false)) {
            return false;
        }
        ++depth_;
        return true;
    }
    bool key(string_t& k) override {
        if (depth_ != 1) return true;
        if (!keys_.insert(k).second)
            return fail(fmt::format("the key {} is given twice", json_string(k)));
        key_ = k;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) {
            top_ = Top::Array;
        } else if (!value(Kind::Other, nullptr, false)) {
            return false;
        }
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const json::exception& ex) override {
        if (error_.empty()) error_ = ex.what();
        return false;
    }

    std::expected<SiteManifest, std::string> finish(bool parsed) {
        if (!parsed || !error_.empty())
            return std::unexpected(error_.empty() ? "it is not JSON" : error_);
        for (std::size_t i = 0; i < kManifestKeys.size(); ++i) {
            if (set_[i]) continue;
            if (top_ == Top::Array) {
                return std::unexpected(
                    fmt::format("the array holds {} values instead of eight", next_));
            }
            return std::unexpected(
                fmt::format("the key {} is missing", json_string(kManifestKeys[i])));
        }
        return manifest_;
    }

  private:
    enum class Kind { String, Bool, Other };
    enum class Top { None, Object, Array };

    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    bool value(Kind kind, string_t* text, bool flag) {
        if (depth_ == 0) return fail("it is not a JSON object");
        if (depth_ != 1) return true;
        std::size_t index = 0;
        if (top_ == Top::Array) {
            index = next_++;
            if (index >= kManifestKeys.size())
                return fail("the array holds more than eight values");
        } else {
            auto it = std::find(kManifestKeys.begin(), kManifestKeys.end(), key_);
            if (it == kManifestKeys.end()) return true;  // a key of a later version: skipped
            index = static_cast<std::size_t>(it - kManifestKeys.begin());
        }
        const bool wants_bool = index == kManifestKeys.size() - 1;
        if (kind != (wants_bool ? Kind::Bool : Kind::String)) {
            return fail(fmt::format("{} must be {}", json_string(kManifestKeys[index]),
                                    wants_bool ? "true or false" : "a string"));
        }
        set_[index] = true;
        std::string* fields[] = {&manifest_.name,        &manifest_.domain,
                                 &manifest_.php_version, &manifest_.web_server,
                                 &manifest_.db_engine,   &manifest_.db_version,
                                 &manifest_.db_name};
        if (wants_bool) {
            manifest_.https = flag;
        } else {
            *fields[index] = std::move(*text);
        }
        return true;
    }

    int depth_ = 0;
    Top top_ = Top::None;
    std::set<std::string> keys_;
    std::string key_;
    std::size_t next_ = 0;
    std::array<bool, 8> set_{};
    SiteManifest manifest_;
    std::string error_;
};

bool three_dotted_numbers(std::string_view v) {
    if (v.empty() || v.size() > 32) return false;
    int dots = 0;
    char previous = '.';
    for (char c : v) {
        if (c == '.') {
            if (previous == '.') return false;
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
        previous = c;
    }
    return dots == 2 && previous != '.';
}

// Database names reach the dump tool's argument list and SQL: letters, digits and "_", with
// "-" after the first character because site creation names a database after its slug. The
// server's own schemas are never a site's: the site's login would be granted everything in them.
bool usable_db_name(std::string_view n) {
    if (n.empty() || n.size() > 64 || n.front() == '-' || services::is_server_schema(n))
        return false;
    for (char c : n) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// A value from an archive, shown in a warning: control characters replaced, cut to 40 bytes.
std::string shown_value(std::string_view v) {
    std::string out;
    for (char c : v.substr(0, 40)) {
        const auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7f) ? '?' : c;
    }
    out = core::decode_utf8_lossy(out);
    if (v.size() > 40) out += "...";
    return out;
}

// Writes text to path through a new file in the same folder, fsynced and renamed over it, with
// the given mode; the old file stays whole until the rename.
std::expected<void, std::string> write_file_replacing(const fs::path& path, std::string_view text,
                                                      mode_t mode) {
    if (auto ec = core::replace_file(path, text, mode)) return std::unexpected(ec.message());
    return {};
}

enum class ReadFailure { Missing, Other };
std::expected<std::string, std::pair<ReadFailure, std::string>> read_utf8_file(
    const fs::path& path) {
    auto read = core::read_small_file(path, 16 * 1024 * 1024, core::FinalLink::Follow);
    if (!read) {
        const bool missing = read.error() == std::errc::no_such_file_or_directory;
        return std::unexpected(
            std::pair{missing ? ReadFailure::Missing : ReadFailure::Other, read.error().message()});
    }
    std::string text = std::move(*read);
    if (!core::valid_utf8(text)) {
        return std::unexpected(std::pair{ReadFailure::Other, std::string("the text is not UTF-8")});
    }
    return text;
}

struct ReaderFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

CmdError refused(std::string_view reason) {
    return CmdError::internal(fmt::format("the archive was not imported: {}", reason));
}

// The relative path an entry name stands for, or the reason it is refused.
std::expected<fs::path, std::string> entry_relative_path(std::string_view name) {
    if (name.empty()) return std::unexpected("an entry has an empty name");
    const std::string shown = shown_value(name);
    if (name.find('\\') != std::string_view::npos) {
        return std::unexpected(fmt::format("the entry name {} uses \"\\\" as a separator", shown));
    }
    if (name.front() == '/')
        return std::unexpected(fmt::format("the entry name {} is absolute", shown));
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
        return std::unexpected(fmt::format("the entry name {} holds a drive letter", shown));
    }
    fs::path rel;
    std::size_t start = 0;
    for (;;) {
        const auto slash = name.find('/', start);
        const auto part =
            name.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part == "..")
            return std::unexpected(fmt::format("the entry name {} climbs out with \"..\"", shown));
        if (!part.empty() && part != ".") rel /= std::string(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return rel;
}

std::expected<void, std::string> write_entry_data(struct archive* reader, int fd,
                                                  std::uint64_t& total,
                                                  const UnpackLimits& limits) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    std::uint64_t written = 0;
    for (;;) {
        const int r = archive_read_data_block(reader, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
            const char* s = archive_error_string(reader);
            return std::unexpected(
                fmt::format("the archive is damaged ({})", s ? s : "read error"));
        }
        const auto at = static_cast<std::uint64_t>(offset);
        if (at < written)
            return std::unexpected("the archive is damaged (an entry's data goes backwards)");
        total += (at - written) + size;
        if (total > limits.max_total_bytes) {
            return std::unexpected(
                fmt::format("it unpacks to more than {} bytes, far more than a site holds; it is "
                            "damaged or built to fill the "
                            "disk",
                            limits.max_total_bytes));
        }
        const auto* p = static_cast<const char*>(block);
        std::size_t left = size;
        off_t pos = static_cast<off_t>(at);
        while (left > 0) {
            ssize_t n = ::pwrite(fd, p, left, pos);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(system_text(errno));
            }
            p += n;
            pos += n;
            left -= static_cast<std::size_t>(n);
        }
        written = at + size;
    }
    // A sparse tail (zeros the archive did not store) still sets the file's length.
    if (::ftruncate(fd, static_cast<off_t>(written)) != 0)
        return std::unexpected(system_text(errno));
    return {};
}

// libarchive turns the backslashes of a zip entry name into "/" before the name reaches us, so
// the stored names are read from the archive's central directory first: a name that uses "\"
// as a separator was written for another system's paths and is refused as it stands. An archive
// whose directory cannot be found here is left to libarchive, which reports it.
std::optional<std::string> backslash_name(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 22) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t tail_size = std::min<std::uint64_t>(size, 65557);
    std::string tail(tail_size, '\0');
    if (::pread(fd, tail.data(), tail_size, static_cast<off_t>(size - tail_size)) !=
        static_cast<ssize_t>(tail_size)) {
        return std::nullopt;
    }
    auto u16 = [](const char* p) {
        const auto* b = reinterpret_cast<const unsigned char*>(p);
        return static_cast<std::uint64_t>(b[0] | (b[1] << 8));
    };
    auto u32 = [&](const char* p) { return u16(p) | (u16(p + 2) << 16); };
    auto u64 = [&](const char* p) { return u32(p) | (u32(p + 4) << 32); };
    std::size_t at = std::string::npos;
    for (std::size_t i = tail_size - 22 + 1; i-- > 0;) {
        if (u32(tail.data() + i) == 0x06054b50) {
            at = i;
            break;
        }
    }
    if (at == std::string::npos) return std::nullopt;
    std::uint64_t cd_size = u32(tail.data() + at + 12);
    std::uint64_t cd_offset = u32(tail.data() + at + 16);
    if ((cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) && at >= 20 &&
        u32(tail.data() + at - 20) == 0x07064b50) {
        char record[56];
        const std::uint64_t where = u64(tail.data() + at - 20 + 8);
        if (::pread(fd, record, sizeof record, static_cast<off_t>(where)) !=
                static_cast<ssize_t>(sizeof record) ||
            u32(record) != 0x06064b50) {
            return std::nullopt;
        }
        cd_size = u64(record + 40);
        cd_offset = u64(record + 48);
    }
    if (cd_offset > size || cd_size > size - cd_offset || cd_size > (std::uint64_t{1} << 30))
        return std::nullopt;
    std::string cd(cd_size, '\0');
    if (::pread(fd, cd.data(), cd_size, static_cast<off_t>(cd_offset)) !=
        static_cast<ssize_t>(cd_size)) {
        return std::nullopt;
    }
    for (std::size_t p = 0; p + 46 <= cd.size() && u32(cd.data() + p) == 0x02014b50;) {
        const std::size_t name_len = u16(cd.data() + p + 28);
        const std::size_t extra_len = u16(cd.data() + p + 30);
        const std::size_t comment_len = u16(cd.data() + p + 32);
        if (p + 46 + name_len > cd.size()) break;
        std::string name = cd.substr(p + 46, name_len);
        if (name.find('\\') != std::string::npos) return name;
        p += 46 + name_len + extra_len + comment_len;
    }
    return std::nullopt;
}

// The largest root option file read from an archive; ours is three short lines.
constexpr la_int64_t kMaxRootOptionFile = 4096;

// Reads the data of the current entry into memory, up to limit bytes; none when it is larger
// or cannot be read.
std::optional<std::string> read_small_entry(struct archive* reader, la_int64_t limit) {
    std::string text;
    char buf[1024];
    for (;;) {
        const la_ssize_t n = archive_read_data(reader, buf, sizeof buf);
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        if (static_cast<la_int64_t>(text.size()) + n > limit) return std::nullopt;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

std::expected<void, std::string> unpack_into(const fs::path& archive, const fs::path& staging,
                                             const UnpackLimits& limits,
                                             std::optional<std::string>& root_password) {
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(
            fmt::format("{} cannot be opened: {}", archive.string(), system_text(errno)));
    struct FdClose {
        int fd;
        ~FdClose() { ::close(fd); }
    } closer{fd};
    if (auto name = backslash_name(fd)) {
        return std::unexpected(
            fmt::format("the entry name {} uses \"\\\" as a separator", shown_value(*name)));
    }
    runtime::Utf8NamesInThisThread utf8;
    std::unique_ptr<struct archive, ReaderFree> reader(archive_read_new());
    archive_read_support_format_zip_seekable(reader.get());
    if (archive_read_open_fd(reader.get(), fd, 64 * 1024) != ARCHIVE_OK) {
        const char* s = archive_error_string(reader.get());
        return std::unexpected(
            fmt::format("{} is not a zip archive ({})", archive.string(), s ? s : "unreadable"));
    }
    std::uint64_t entries = 0;
    std::uint64_t total = 0;
    struct archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
            const char* s = archive_error_string(reader.get());
            return std::unexpected(
                fmt::format("the archive is damaged ({})", s ? s : "read error"));
        }
        if (++entries > limits.max_entries) {
            return std::unexpected(fmt::format(
                "it holds more than {} entries; it is damaged or hostile", limits.max_entries));
        }
        const char* raw = archive_entry_pathname_utf8(entry);
        if (raw == nullptr) raw = archive_entry_pathname(entry);
        if (raw == nullptr) return std::unexpected("an entry name cannot be read");
        const std::string_view name(raw);
        if (!core::valid_utf8(name)) {
            return std::unexpected(
                fmt::format("the entry name {} is not UTF-8", shown_value(name)));
        }
        auto rel = entry_relative_path(name);
        if (!rel) return std::unexpected(rel.error());
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFLNK || archive_entry_hardlink(entry) != nullptr) {
            return std::unexpected(fmt::format(
                "the entry {} is a link, and an import creates no links", shown_value(name)));
        }
        if (archive_entry_is_encrypted(entry)) {
            return std::unexpected(fmt::format("the entry {} is encrypted", shown_value(name)));
        }
        const bool is_dir = type == AE_IFDIR || name.back() == '/';
        if (!is_dir && type != AE_IFREG && type != 0) {
            return std::unexpected(
                fmt::format("the entry {} is not a file or a folder", shown_value(name)));
        }
        if (rel->empty()) continue;
        // What only a running site has is never brought in: a pid file of the source's live
        // server would make the new site's start end that server.
        const auto top = *rel->begin();
        if (top == "run" || top == "temp") continue;
        // The configuration is never taken from an archive: its PHP ini files and the database
        // tools' option files can load code and run commands, so every one of them is written
        // afresh for the new site. Only the database root password, which the archived data
        // folder needs, is taken, as a plain value.
        if (top == "conf") {
            if (*rel == fs::path("conf/mariadb/root.cnf") && !is_dir) {
                if (auto text = read_small_entry(reader.get(), kMaxRootOptionFile))
                    root_password = services::root_password_of(*text);
            }
            continue;
        }

        // The staging folder is private and nothing in it is a link (none is ever created), so
        // the validated names cannot lead out of it.
        const fs::path target = staging / *rel;
        std::error_code ec;
        if (is_dir) {
            fs::create_directories(target, ec);
            if (ec || !fs::is_directory(fs::symlink_status(target))) {
                return std::unexpected(fmt::format("the folder {} cannot be made ({})",
                                                   shown_value(name),
                                                   ec ? ec.message() : "a file has that name"));
            }
            continue;
        }
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
            return std::unexpected(fmt::format("the folder for {} cannot be made ({})",
                                               shown_value(name), ec.message()));
        }
        const int out =
            ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (out < 0) {
            if (errno == EEXIST)
                return std::unexpected(fmt::format("it holds {} twice", shown_value(name)));
            return std::unexpected(
                fmt::format("{} cannot be written ({})", shown_value(name), system_text(errno)));
        }
        auto wrote = write_entry_data(reader.get(), out, total, limits);
        const int closed = ::close(out);
        if (!wrote) return std::unexpected(wrote.error());
        if (closed != 0)
            return std::unexpected(
                fmt::format("{} cannot be written ({})", shown_value(name), system_text(errno)));
    }
    return {};
}

std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return fs::path(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
        return fs::path(pw->pw_dir);
    return std::nullopt;
}

std::string disk_full_text(const fs::path& dest) {
    return fmt::format("the disk is full: the archive {} could not be written; free some space "
                       "and export again",
                       dest.string());
}

// The text of a failed packing: a full disk (or quota) is said as such with the archive's name,
// since the file being packed at the time is not what ran out of room.
std::string export_failure_text(const fs::path& dest, const runtime::RuntimeError& error) {
    if (error.kind == runtime::RuntimeError::Kind::Io &&
        (error.code.value() == ENOSPC || error.code.value() == EDQUOT) &&
        error.code.category() == std::generic_category()) {
        return disk_full_text(dest);
    }
    return error.message();
}

std::string left_stopped_warning(std::string_view db_host) {
    return fmt::format(
        "the copy was left stopped: its wp-config.php does not define DB_HOST in a way Vornek "
        "could rewrite, so it would use another site's database; set DB_HOST to '{}' in "
        "wp-config.php and start it",
        db_host);
}

}  // namespace

SiteManifest manifest_of(const store::Site& site) {
    return SiteManifest{site.name,      site.domain,     site.php_version, site.web_server,
                        site.db_engine, site.db_version, site.db_name,     site.https};
}

std::string render_manifest(const SiteManifest& m) {
    const std::string* texts[] = {&m.name,      &m.domain,     &m.php_version, &m.web_server,
                                  &m.db_engine, &m.db_version, &m.db_name};
    std::string out = "{\n";
    for (std::size_t i = 0; i < 7; ++i) {
        out += fmt::format("  \"{}\": {},\n", kManifestKeys[i], json_string(*texts[i]));
    }
    out += fmt::format("  \"https\": {}\n}}", m.https ? "true" : "false");
    return out;
}

std::expected<SiteManifest, std::string> parse_manifest(std::string_view text) {
    ManifestReader reader;
    bool parsed = false;
    try {
        parsed =
            json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true);
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return reader.finish(parsed);
}

SiteManifest checked_manifest(const SiteManifest& manifest, const ImportDefaults& defaults,
                              std::vector<std::string>& warnings) {
    SiteManifest out = manifest;
    auto replace = [&](std::string& field, std::string_view key, const std::string& fallback) {
        warnings.push_back(
            fmt::format("{} gives {} as \"{}\", which Vornek cannot use, so {} was used instead",
                        kManifestName, key, shown_value(field), fallback));
        field = fallback;
    };
    if (out.db_engine != "mariadb" && out.db_engine != "mysql")
        replace(out.db_engine, "db_engine", defaults.db_engine);
    if (out.web_server != "nginx" && out.web_server != "apache") {
        replace(out.web_server, "web_server", defaults.web_server);
    }
    if (!three_dotted_numbers(out.php_version))
        replace(out.php_version, "php_version", defaults.php_version);
    if (!three_dotted_numbers(out.db_version)) {
        // A version of one engine means nothing for the other, so a replaced version brings the
        // default engine with it.
        if (out.db_engine != defaults.db_engine)
            replace(out.db_engine, "db_engine", defaults.db_engine);
        replace(out.db_version, "db_version", defaults.db_version);
    }
    if (!usable_db_name(out.db_name)) replace(out.db_name, "db_name", defaults.db_name);
    return out;
}

std::expected<void, CmdError> unpack_site_archive(const fs::path& archive, const fs::path& dest,
                                                  const UnpackLimits& limits) {
    // A folder already there is never written into, nor taken over; the check saves unpacking
    // for nothing, and the rename at the end decides.
    std::error_code ec;
    if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found)
        return std::unexpected(unowned_folder_error(dest));
    // The private staging folder sits beside the final one, so the last step is one rename on
    // the same file system, and an unpacking that fails or is refused leaves nothing behind.
    auto staging = StagedSiteFolder::make(dest, kImportMark);
    if (!staging) return std::unexpected(staging.error());
    std::optional<std::string> root_password;
    if (auto unpacked = unpack_into(archive, staging->path(), limits, root_password); !unpacked) {
        return std::unexpected(refused(unpacked.error()));
    }
    if (root_password) {
        if (auto written = services::write_db_root_option_file(staging->path(), *root_password);
            !written) {
            return std::unexpected(CmdError::internal(written.error().message()));
        }
    }
    // Never over an existing folder: a second import of the same name loses here. The folder
    // carries a creation record from then on, until the import has stored the site.
    return staging->place();
}

std::optional<fs::path> user_download_dir(const fs::path& home,
                                          const std::optional<fs::path>& config_home) {
    const fs::path dirs_file = (config_home ? *config_home : home / ".config") / "user-dirs.dirs";
    std::optional<fs::path> named;
    auto text = core::read_small_file(dirs_file, 64 * 1024, core::FinalLink::Follow);
    std::istringstream in(text ? *text : std::string());
    for (std::string line; in && std::getline(in, line);) {
        std::string_view l = line;
        while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
        if (!l.starts_with("XDG_DOWNLOAD_DIR=")) continue;
        l.remove_prefix(std::string_view("XDG_DOWNLOAD_DIR=").size());
        while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r'))
            l.remove_suffix(1);
        if (l.size() < 2 || l.front() != '"' || l.back() != '"') continue;
        l = l.substr(1, l.size() - 2);
        // The file's own rule: a path is either absolute or relative to $HOME written as such.
        if (l.starts_with("$HOME/")) {
            named = home / std::string(l.substr(6));
        } else if (l == "$HOME") {
            named = home;
        } else if (l.starts_with("/")) {
            named = fs::path(std::string(l));
        }
    }
    std::error_code ec;
    for (const auto& candidate : {named, std::optional<fs::path>(home / "Downloads")}) {
        if (candidate && fs::is_directory(*candidate, ec)) return candidate->lexically_normal();
    }
    return std::nullopt;
}

namespace {

// The page's paths of archives, read the same way for export and import, so the file an
// export just wrote is found again by the same text: "~/" is the home folder, and any other
// relative path lies in the download folder (the home folder without one).
fs::path resolve_user_path(std::string_view text, const fs::path& home,
                           const std::optional<fs::path>& download_dir) {
    fs::path path{std::string(text)};
    if (text.starts_with("~/")) path = home / std::string(text.substr(2));
    if (path.is_relative()) path = (download_dir ? *download_dir : home) / path;
    return path.lexically_normal();
}

struct UserFolders {
    fs::path home;
    std::optional<fs::path> downloads;
};

std::expected<UserFolders, CmdError> user_folders() {
    auto home = home_dir();
    if (!home) return std::unexpected(CmdError::internal("the home folder cannot be found"));
    std::optional<fs::path> config_home;
    if (const char* c = std::getenv("XDG_CONFIG_HOME"); c != nullptr && c[0] == '/')
        config_home = fs::path(c);
    return UserFolders{*home, user_download_dir(*home, config_home)};
}

}  // namespace

std::expected<fs::path, CmdError> resolve_export_path(std::string_view dest, const fs::path& home,
                                                      const std::optional<fs::path>& download_dir) {
    if (dest.empty()) return std::unexpected(CmdError::validation("the export needs a file name"));
    fs::path path = resolve_user_path(dest, home, download_dir);
    if (!path.has_filename() || path.filename() == "." || path.filename() == "..") {
        return std::unexpected(CmdError::validation(
            fmt::format("{} names a folder; give the export a file name", path.string())));
    }
    return path;
}

std::expected<fs::path, CmdError> resolve_import_path(std::string_view zip, const fs::path& home,
                                                      const std::optional<fs::path>& download_dir) {
    if (zip.empty())
        return std::unexpected(CmdError::validation("the import needs the path of an archive"));
    return resolve_user_path(zip, home, download_dir);
}

std::expected<fs::path, CmdError> export_site(AppState& state, std::int64_t id,
                                              std::string_view dest) {
    auto folders = user_folders();
    if (!folders) return std::unexpected(folders.error());
    auto path = resolve_export_path(dest, folders->home, folders->downloads);
    if (!path) return std::unexpected(path.error());
    return export_site_to(state, id, *path);
}

std::expected<SiteView, CmdError> import_site_from(AppState& state, std::string_view zip,
                                                   std::string_view name) {
    auto folders = user_folders();
    if (!folders) return std::unexpected(folders.error());
    auto path = resolve_import_path(zip, folders->home, folders->downloads);
    if (!path) return std::unexpected(path.error());
    return import_site(state, *path, name);
}

std::expected<fs::path, CmdError> export_site_to(AppState& state, std::int64_t id,
                                                 const fs::path& dest) {
    auto site = load_site(state, id);
    if (!site) return std::unexpected(site.error());
    auto site_dir = state.paths.site_dir(site->name);
    if (!site_dir) return std::unexpected(CmdError::internal(site_dir.error().message()));
    std::error_code ec;
    if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found) {
        return std::unexpected(CmdError::conflict(
            fmt::format("{} already exists; choose another file name", dest.string())));
    }
    fs::create_directories(dest.parent_path(), ec);
    if (ec)
        return std::unexpected(CmdError::internal(
            fmt::format("create {}: {}", dest.parent_path().string(), ec.message())));

    // The archive is written under a private name beside dest and renamed into place only when
    // it is complete, so dest never holds half an archive; it holds the site's database and
    // wp-config.php, so it stays readable by its owner only.
    std::string part =
        (dest.parent_path() / ("." + dest.filename().string() + ".part-XXXXXX")).string();
    const int part_fd = ::mkstemp(part.data());
    if (part_fd < 0)
        return std::unexpected(
            CmdError::internal(fmt::format("create {}: {}", dest.string(), system_text(errno))));
    ::close(part_fd);
    struct PartFile {
        std::string path;
        ~PartFile() {
            if (!path.empty()) ::unlink(path.c_str());
        }
    } part_owner{part};
    // Should the program die while packing, the next start removes the partial archive.
    Intent intent;
    intent.kind = Intent::Kind::Export;
    intent.part_file = part;
    if (auto recorded = write_intent(*site_dir, intent); !recorded)
        return std::unexpected(recorded.error());
    const IntentCleanup intent_cleanup{*site_dir};

    const fs::path manifest_path = *site_dir / kManifestName;
    if (auto written =
            write_file_replacing(manifest_path, render_manifest(manifest_of(*site)), 0600);
        !written) {
        return std::unexpected(CmdError::internal(written.error()));
    }

    // A running database keeps changing its files; the copy is taken while the site is down so
    // the archive holds a data folder the server closed cleanly.
    const bool running = site->status == store::SiteStatus::Running;
    const auto config = site_service_config(state, *site);
    if (running) {
        log::info(kLogTarget, "stopping the site while its files are packed",
                  {log::field("site", site->name)});
        services::stop_site_services(config, state.supervisor);
    }
    // The database browser's wrapper and its secrets (its token, session and login key) and
    // the key that lets the site's web server through to its PHP stay with this site: an
    // archive is handed to other people and machines.
    auto zipped = runtime::zip_directory(*site_dir, part, [](std::string_view name) {
        return name == "run" || name == "temp" || name == "logs" || name == "adminer" ||
               name == "app/adminer.php" || name == "app/adminer-engine.php" ||
               name == "conf/php-door.key" || name == "conf/nginx/door.conf" ||
               name == "conf/apache/door.conf";
    });
    std::error_code removed;
    fs::remove(manifest_path, removed);
    std::optional<CmdError> restart_error;
    if (running) {
        if (auto started = services::start_site_services(config, state.supervisor,
                                                         resolve_site_runtimes(state, *site));
            !started) {
            (void)state.store.set_site_status(id, store::SiteStatus::Error);
            restart_error = CmdError::from_services_error(started.error());
        }
    }
    if (!zipped) {
        CmdError e = CmdError::internal(export_failure_text(dest, zipped.error()));
        if (restart_error)
            e.detail +=
                fmt::format("; and the site could not be started again: {}", restart_error->text());
        return std::unexpected(e);
    }
    {
        const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) {
            const int err = errno;
            if (fd >= 0) ::close(fd);
            if (err == ENOSPC || err == EDQUOT) return std::unexpected(CmdError::internal(disk_full_text(dest)));
            return std::unexpected(
                CmdError::internal(fmt::format("write {}: {}", dest.string(), system_text(err))));
        }
        ::close(fd);
    }
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        if (err == EEXIST) {
            return std::unexpected(CmdError::conflict(
                fmt::format("{} already exists; choose another file name", dest.string())));
        }
        return std::unexpected(
            CmdError::internal(fmt::format("write {}: {}", dest.string(), system_text(err))));
    }
    part_owner.path.clear();
    if (restart_error) {
        return std::unexpected(CmdError::service(
            fmt::format("the site was exported to {}, but it could not be started again: {}",
                        dest.string(), restart_error->text())));
    }
    return dest;
}

namespace {

// The steps of an import after its record is stored: the certificate, the copy's own database
// host, its start and its address move. An error here is undone by the caller.
std::expected<SiteView, CmdError> make_imported_site(AppState& state, const store::Site& stored,
                                                     const std::optional<SiteManifest>& manifest,
                                                     std::vector<std::string> warnings) {
    const std::int64_t id = stored.id;
    const std::string& domain = stored.domain;
    auto site_dir = state.paths.site_dir(stored.name);
    if (!site_dir) return std::unexpected(CmdError::internal(site_dir.error().message()));
    if (auto cert = tls::issue_site_certificate(state.ca, state.ca_dir, domain); !cert) {
        return std::unexpected(CmdError::from_ca_error(cert.error()));
    }
    // Every site logs into its database with the same login, so a copy whose WordPress reaches
    // the source's database server would change the source's data. Its DB_HOST is pointed at
    // its own server first, and its address move is recorded as owed before it starts: the
    // start asks its WordPress which server it reached, before the copy is made reachable, and
    // makes the move only when that is the copy's own. A copy whose DB_HOST cannot be pointed
    // at its own server is not started; its first start that passes the check moves it.
    const std::string db_host =
        fmt::format("127.0.0.1:{}", static_cast<std::uint16_t>(stored.http_port + 2000));
    PendingAddressMove pending;
    if (manifest) {
        pending.source_domain = manifest->domain;
        pending.old_url =
            fmt::format("{}://{}", manifest->https ? "https" : "http", manifest->domain);
    }
    if (auto kept = write_pending_address_move(*site_dir, pending); !kept)
        return std::unexpected(kept.error());
    bool may_start = false;
    if (auto host = set_wp_config_db_host(state, stored); !host) {
        warnings.push_back(fmt::format("wp-config.php still names the old database port: {}",
                                       host.error().text()));
        warnings.push_back(left_stopped_warning(db_host));
    } else if (!*host) {
        warnings.push_back(left_stopped_warning(db_host));
    } else {
        may_start = true;
    }
    if (may_start) {
        std::optional<ReachRefusal> refused;
        if (auto started = start_site_checked(state, id, refused); started) {
            warnings.insert(warnings.end(), started->warnings.begin(), started->warnings.end());
        } else if (refused) {
            warnings.push_back(copy_left_stopped_text(*refused));
        } else {
            warnings.push_back(
                fmt::format("imported, but it did not start: {}", started.error().text()));
        }
    }
    auto fresh = state.store.get_site(id);
    if (!fresh) return std::unexpected(CmdError::from_store_error(fresh.error()));
    auto site = site_or_removed(std::move(*fresh), id);
    if (!site) return std::unexpected(site.error());
    SiteView view = site_view(state, *site);
    view.warnings = std::move(warnings);
    return view;
}

// The slug a new copy named name gets, once neither it nor its domain is a stored site's and
// nothing stands at its folder's place; validation, conflict or internal otherwise. Nothing is
// written.
std::expected<std::string, CmdError> copy_slug(const AppState& state, std::string_view name) {
    const std::string slug = site_slug(name);
    if (slug.empty()) return std::unexpected(CmdError::validation("invalid site name"));
    if (services::is_server_schema(slug)) return std::unexpected(server_schema_name_error(slug));
    const std::string domain = fmt::format("{}.local", slug);
    auto taken = state.store.get_site_by_domain(domain);
    if (!taken) return std::unexpected(CmdError::from_store_error(taken.error()));
    if (*taken)
        return std::unexpected(CmdError::conflict(fmt::format("domain {} already exists", domain)));
    if (auto free = check_site_name_free(state, slug); !free) return std::unexpected(free.error());
    // A folder at the copy's place that no site owns is never taken over.
    auto dir = state.paths.site_dir(slug);
    if (!dir) return std::unexpected(CmdError::internal(dir.error().message()));
    std::error_code ec;
    if (fs::symlink_status(*dir, ec).type() != fs::file_type::not_found)
        return std::unexpected(unowned_folder_error(*dir));
    return slug;
}

}  // namespace

std::expected<SiteView, CmdError> import_site(AppState& state, const fs::path& archive,
                                              std::string_view name, const UnpackLimits& limits) {
    auto checked = copy_slug(state, name);
    if (!checked) return std::unexpected(checked.error());
    const std::string slug = std::move(*checked);
    const std::string domain = fmt::format("{}.local", slug);

    auto site_dir = state.paths.site_dir(slug);
    if (!site_dir) return std::unexpected(CmdError::internal(site_dir.error().message()));
    if (auto unpacked = unpack_site_archive(archive, *site_dir, limits); !unpacked) {
        return std::unexpected(unpacked.error());
    }
    // Until its database host and address are its own, the copy could reach another site's
    // database: the folder carries a creation record, and should the program die before the
    // import is through, the next start removes the half-made copy (and its record, once
    // stored) as it removes an interrupted creation. The record goes only once the import is.
    reached_step(state, "import.unpacked");

    std::vector<std::string> warnings;
    ImportDefaults defaults;
    defaults.php_version = state.config.default_php;
    defaults.db_version = pick_runnable_mariadb(state);
    defaults.db_name = slug;
    const std::string defaults_text =
        fmt::format("PHP {}, MariaDB {}, and the database named after this site",
                    defaults.php_version, defaults.db_version);
    const fs::path manifest_path = *site_dir / kManifestName;
    std::optional<SiteManifest> manifest;
    if (auto text = read_utf8_file(manifest_path); !text) {
        if (text.error().first == ReadFailure::Missing) {
            warnings.push_back(
                fmt::format("the archive does not say which PHP and database wrote it (no {}: it "
                            "predates manifests, or the "
                            "directory was zipped by hand), so the defaults were used ({}) "
                            "\xE2\x80\x94 check them before "
                            "starting it",
                            kManifestName, defaults_text));
        } else {
            warnings.push_back(
                fmt::format("{} could not be read ({}), so this site was described with the "
                            "defaults ({}) \xE2\x80\x94 check "
                            "them before starting it",
                            kManifestName, text.error().second, defaults_text));
        }
    } else if (auto parsed = parse_manifest(*text); !parsed) {
        warnings.push_back(
            fmt::format("{} in the archive could not be understood ({}), so this site was "
                        "described with the defaults ({}) "
                        "\xE2\x80\x94 check them before starting it",
                        kManifestName, parsed.error(), defaults_text));
    } else {
        manifest = checked_manifest(*parsed, defaults, warnings);
    }
    std::error_code ec;
    fs::remove(manifest_path, ec);

    store::NewSite record;
    record.name = slug;
    record.domain = domain;
    record.path = site_dir->string();
    record.php_version = manifest ? manifest->php_version : defaults.php_version;
    record.web_server = manifest ? manifest->web_server : defaults.web_server;
    record.db_engine = manifest ? manifest->db_engine : defaults.db_engine;
    record.db_version = manifest ? manifest->db_version : defaults.db_version;
    record.db_name = manifest ? manifest->db_name : defaults.db_name;
    record.https = manifest ? manifest->https : defaults.https;
    // The same reserving insert as site creation: the ports are chosen in its transaction.
    auto stored = state.store.insert_site_with_free_ports(record, state.config.http_port_base,
                                                          state.config.https_port_base);
    if (!stored) {
        // The folder was made by this import a moment ago; without a record nothing owns it.
        (void)remove_site_folder(state, *site_dir);
        return std::unexpected(site_insert_error(stored.error(), record));
    }
    const std::int64_t id = stored->id;
    // The new record shows in the list at once; no other command may change the site before
    // the import has made it.
    auto hold = state.guards.try_hold(id, "an import");
    reached_step(state, "import.stored");
    auto made = make_imported_site(state, *stored, manifest, std::move(warnings));
    // A copy that could not be made is undone as a failed creation is, never left half made.
    if (!made) return std::unexpected(clean_up_half_made_site(state, *stored, made.error()));
    remove_intent(*site_dir);
    return made;
}

std::expected<SiteView, CmdError> clone_site(AppState& state, std::int64_t id,
                                             std::string_view new_name) {
    // The copy holds the site's database and secrets: it goes into a private folder beside the
    // site folders, one only we can enter, which is removed whatever happens here and, should
    // the program die meanwhile, at the next start.
    // A name the copy cannot have is refused before the source is stopped to be packed.
    auto slug = copy_slug(state, new_name);
    if (!slug) return std::unexpected(slug.error());
    auto dest = state.paths.site_dir(*slug);
    if (!dest) return std::unexpected(CmdError::internal(dest.error().message()));
    auto folder = StagedSiteFolder::make(*dest, kImportMark);
    if (!folder) return std::unexpected(folder.error());
    const fs::path archive = folder->path() / "site.zip";
    if (auto exported = export_site_to(state, id, archive); !exported)
        return std::unexpected(exported.error());
    reached_step(state, "clone.exported");
    return import_site(state, archive, new_name);
}

}  // namespace vornek::app::ops
