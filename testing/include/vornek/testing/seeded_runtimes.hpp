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

/// A port P on 127.0.0.1 such that P and P+1000 to P+4000 are all free right now.
std::uint16_t free_site_port();

/// Makes a folder reachable by other users, so
/// servers that drop root to another user, and an unprivileged test run, can enter it.
void open_for_others(const std::filesystem::path& dir);

}  // namespace vornek::testing
