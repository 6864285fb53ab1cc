// vornek-wp-fixtures OUTDIR [VERSION]: writes the WP-CLI stand-in phar and Debian's WordPress
// as upstream archives into OUTDIR, for mirrors and manual runs:
//   OUTDIR/wp-cli.phar
//   OUTDIR/wordpress-<VERSION>-en_US.tar.gz and .zip, each with a .sha1 file beside it
// VERSION defaults to the version of Debian's package.

#include "vornek/testing/wp_fixtures.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fmt::print(stderr, "usage: vornek-wp-fixtures OUTDIR [VERSION]\n");
        return 2;
    }
    try {
        const std::filesystem::path out = std::filesystem::absolute(argv[1]);
        const std::string version = argc == 3 ? argv[2] : vornek::testing::debian_wordpress_version();
        vornek::testing::build_wp_cli_standin(out / "wp-cli.phar");
        auto archives = vornek::testing::build_wordpress_archives(out, version);
        fmt::print("{}\n{}  {}\n{}  {}\n", (out / "wp-cli.phar").string(), archives.tar_gz_sha1,
                   archives.tar_gz.string(), archives.zip_sha1, archives.zip.string());
        return 0;
    } catch (const std::exception& e) {
        fmt::print(stderr, "vornek-wp-fixtures: {}\n", e.what());
        return 1;
    }
}
