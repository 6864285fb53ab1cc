#include "vornek/testing/seeded_runtimes.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vornek::testing {

namespace fs = std::filesystem;

namespace {

void link_to(const fs::path& target, const fs::path& link) {
    if (!fs::exists(target)) throw std::runtime_error(fmt::format("{} is not installed (run scripts/setup)", target.string()));
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
}

void mark_complete(const fs::path& dir) {
    fs::create_directories(dir);
    std::FILE* f = std::fopen((dir / ".complete").c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write .complete");
    std::fclose(f);
}

bool port_free(unsigned port) {
    if (port == 0 || port > 65535) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// The kernel's range of local ports for outgoing connections; Linux's default when unreadable.
std::pair<unsigned, unsigned> ephemeral_port_range() {
    unsigned low = 32768;
    unsigned high = 60999;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        unsigned a = 0;
        unsigned b = 0;
        if (std::fscanf(f, "%u %u", &a, &b) == 2 && a <= b && b <= 65535) {
            low = a;
            high = b;
        }
        std::fclose(f);
    }
    return {low, high};
}

// The offsets from a site's HTTP port of its five ports (HTTP, HTTPS, database, mail, mail web).
constexpr unsigned kSitePortOffsets[] = {0, 1000, 2000, 3000, 4000};

// Every first port P from 10000 on whose five ports all lie outside the ephemeral range and
// below 65536, in order; a pick among them is uniform over every usable port.
std::vector<unsigned> site_port_candidates(std::pair<unsigned, unsigned> ephemeral) {
    std::vector<unsigned> out;
    for (unsigned p = 10000; p + 4000 <= 65535; ++p) {
        bool usable = true;
        for (unsigned off : kSitePortOffsets) {
            const unsigned port = p + off;
            if (port >= ephemeral.first && port <= ephemeral.second) usable = false;
        }
        if (usable) out.push_back(p);
    }
    return out;
}

// The folder of the port locks, shared by every test program of every user on the machine
// (root and the unprivileged reruns alike), so it is made world-writable with the sticky bit.
fs::path port_lock_dir() {
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec) / "vornek-port-locks";
    if (::mkdir(dir.c_str(), 0777) == 0) ::chmod(dir.c_str(), 01777);
    return dir;
}

// An exclusive lock on one port's lock file; released when the owner is dropped or the process
// ends, however it ends, so a crashed test never keeps a port from the next run.
class PortLock {
  public:
    static std::optional<PortLock> take(unsigned port) {
        const fs::path file = port_lock_dir() / fmt::format("{}.lock", port);
        // Read-only is enough for flock, so a lock file made by another user still serves. It is
        // opened without O_CREAT when it is there: in a sticky world-writable folder the kernel
        // refuses O_CREAT on another user's file (fs.protected_regular), root included.
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (fd < 0 && errno == EEXIST)
                fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        }
        if (fd < 0) return std::nullopt;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return std::nullopt;
        }
        return PortLock(fd);
    }
    PortLock(PortLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    PortLock& operator=(PortLock&&) = delete;
    PortLock(const PortLock&) = delete;
    ~PortLock() {
        if (fd_ >= 0) ::close(fd_);
    }

  private:
    explicit PortLock(int fd) : fd_(fd) {}
    int fd_;
};

// Keeps a lock until the process ends: a test's servers may use its ports until its very end.
void hold_for_life(PortLock lock) {
    static std::mutex mutex;
    static auto* held = new std::vector<PortLock>();  // never destroyed: held until exit
    std::lock_guard guard(mutex);
    held->push_back(std::move(lock));
}

}  // namespace

SeededRuntimes seed_debian_runtimes(const fs::path& runtimes_dir) {
    SeededRuntimes s;
    s.php_dir = runtimes_dir / "php" / "8.2";
    link_to("/usr/bin/php", s.php_dir / "php");
    link_to("/usr/bin/php-cgi", s.php_dir / "php-cgi");
    mark_complete(s.php_dir);

    // The layout of a MariaDB build: programs in bin (the install script also looks for the
    // server in sbin), its SQL scripts and messages in share/mysql, plugins in lib/mysql/plugin.
    s.mariadb_dir = runtimes_dir / "mariadb" / "10.11";
    link_to("/usr/sbin/mariadbd", s.mariadb_dir / "bin/mariadbd");
    link_to("/usr/sbin/mariadbd", s.mariadb_dir / "sbin/mariadbd");
    for (const char* tool : {"mariadb", "mariadb-dump", "mariadb-install-db", "my_print_defaults", "resolveip"}) {
        link_to(fs::path("/usr/bin") / tool, s.mariadb_dir / "bin" / tool);
    }
    link_to("/usr/share", s.mariadb_dir / "share");
    link_to("/usr/lib", s.mariadb_dir / "lib");
    mark_complete(s.mariadb_dir);

    s.nginx_dir = runtimes_dir / "nginx" / "1.22.1";
    link_to("/usr/sbin/nginx", s.nginx_dir / "nginx");
    mark_complete(s.nginx_dir);
    return s;
}

SeededApache seed_debian_apache(const fs::path& runtimes_dir) {
    SeededApache a;
    a.root = runtimes_dir / "apache" / "2.4";
    a.exe = a.root / "usr/sbin/apache2";
    a.modules_dir = a.root / "usr/lib/apache2/modules";
    a.mime_types = a.root / "etc/mime.types";
    link_to("/usr/sbin/apache2", a.exe);
    link_to("/usr/lib/apache2/modules", a.modules_dir);
    link_to("/etc/mime.types", a.mime_types);
    mark_complete(a.root);
    return a;
}

std::uint16_t free_site_port() {
    // Tests run in parallel, within one run and across runs on one machine. A port that merely
    // looks free can be taken a moment later by a test beside this one, so each picked port is
    // also claimed with a lock file that stays locked for as long as this process lives.
    // The five ports stay clear of the kernel's ephemeral range: a port that is free when we look
    // can otherwise be taken a moment later as the local end of any outgoing connection on the
    // machine, and the site's server then fails to bind it.
    const std::vector<unsigned> candidates = site_port_candidates(ephemeral_port_range());
    if (candidates.empty()) throw std::runtime_error("no site ports outside the ephemeral range");
    std::random_device rd;
    std::uniform_int_distribution<std::size_t> pick(0, candidates.size() - 1);
    for (int attempt = 0; attempt < 400; ++attempt) {
        const unsigned p = candidates[pick(rd)];
        std::vector<PortLock> locks;
        bool all = true;
        for (unsigned off : kSitePortOffsets) {
            auto lock = PortLock::take(p + off);
            if (!lock || !port_free(p + off)) {
                all = false;
                break;
            }
            locks.push_back(std::move(*lock));
        }
        if (!all) continue;
        for (auto& lock : locks) hold_for_life(std::move(lock));
        return static_cast<std::uint16_t>(p);
    }
    throw std::runtime_error(
        fmt::format("no free site port found (port locks in {})", port_lock_dir().string()));
}

void open_for_others(const fs::path& dir) {
    std::error_code ec;
    fs::permissions(dir, fs::perms::others_exec | fs::perms::group_exec | fs::perms::others_read | fs::perms::group_read,
                    fs::perm_options::add, ec);
    if (ec) throw std::runtime_error(fmt::format("chmod {}: {}", dir.string(), ec.message()));
}

}  // namespace vornek::testing
