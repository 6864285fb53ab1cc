#pragma once

// Runtime folders seeded from the server programs Debian installs (nginx, PHP with php-cgi and
// php-mysql, MariaDB), laid out the way a downloaded runtime is, each with its .complete marker.

#include <cstdint>
#include <filesystem>

namespace vornek::testing {

/// The install folders of the seeded runtimes.
struct SeededRuntimes {
    std::filesystem::path php_dir;      ///< php, php-cgi
    std::filesystem::path mariadb_dir;  ///< bin/mariadbd, bin/mariadb, bin/mariadb-install-db, ...
    std::filesystem::path nginx_dir;    ///< nginx
};

/// Fills runtimes_dir/{php,mariadb,nginx}/<version> with links to the installed programs; throws
/// when one of them is not installed.
SeededRuntimes seed_debian_runtimes(const std::filesystem::path& runtimes_dir);

/// The paths of an Apache bundle seeded from Debian's apache2.
struct SeededApache {
    std::filesystem::path root;         ///< the bundle folder
    std::filesystem::path exe;          ///< root/usr/sbin/apache2
    std::filesystem::path modules_dir;  ///< root/usr/lib/apache2/modules
    std::filesystem::path mime_types;   ///< root/etc/mime.types
};

/// Fills runtimes_dir/apache/<version> with links to Debian's apache2 in the layout of a bundle;
/// throws when apache2 is not installed.
SeededApache seed_debian_apache(const std::filesystem::path& runtimes_dir);

/// A port P on 127.0.0.1, picked uniformly among those where P and P+1000 to P+4000 are outside
/// the kernel's range of ports for outgoing connections, all free right now and claimed by this
/// process (lock files in the temporary folder) until it ends, so no other test takes them.
std::uint16_t free_site_port();

/// Makes a folder reachable by other users, so
/// servers that drop root to another user, and an unprivileged test run, can enter it.
void open_for_others(const std::filesystem::path& dir);

}  // namespace vornek::testing
