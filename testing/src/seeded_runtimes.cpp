#include "vornek/testing/seeded_runtimes.hpp"

#include <fmt/format.h>

#include <random>
#include <stdexcept>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
    // Tests run in parallel: start from a random spot so two programs rarely try the same port.
    // The five ports stay clear of the kernel's ephemeral range: a port that is free when we look
    // can otherwise be taken a moment later as the local end of any outgoing connection on the
    // machine, and the site's server then fails to bind it.
    const auto [ephemeral_low, ephemeral_high] = ephemeral_port_range();
    std::vector<std::pair<unsigned, unsigned>> spans;  // first ports P with P..P+4000 usable
    if (ephemeral_low > 10000 + 4000) spans.emplace_back(10000, ephemeral_low - 4001);
    if (ephemeral_high + 1 + 4000 <= 65535) spans.emplace_back(ephemeral_high + 1, 65535 - 4000);
    if (spans.empty()) spans.emplace_back(20000, 60000);
    std::random_device rd;
    for (int attempt = 0; attempt < 400; ++attempt) {
        const auto& span = spans[rd() % spans.size()];
        std::uniform_int_distribution<unsigned> pick(span.first, span.second);
        unsigned p = pick(rd);
        bool all = true;
        for (unsigned off : {0u, 1000u, 2000u, 3000u, 4000u}) all = all && port_free(p + off);
        if (all && p + 4000 <= 65535) return static_cast<std::uint16_t>(p);
    }
    throw std::runtime_error("no free site port found");
}

void open_for_others(const fs::path& dir) {
    std::error_code ec;
    fs::permissions(dir, fs::perms::others_exec | fs::perms::group_exec | fs::perms::others_read | fs::perms::group_read,
                    fs::perm_options::add, ec);
    if (ec) throw std::runtime_error(fmt::format("chmod {}: {}", dir.string(), ec.message()));
}

}  // namespace vornek::testing
