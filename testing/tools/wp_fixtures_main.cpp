// vornek-wp-fixtures [--mirror] OUTDIR [VERSION]: writes the WP-CLI stand-in phar and Debian's
// WordPress as upstream archives into OUTDIR, for mirrors and manual runs. VERSION defaults to
// the version of Debian's package.
//
// Flat layout (default):
//   OUTDIR/wp-cli.phar
//   OUTDIR/wordpress-<VERSION>-en_US.tar.gz and .zip, each with a .sha1 file beside it
//     (the names of WP-CLI's core cache: copy them into <cache>/core to seed it)
//
// --mirror: the layout VORNEK_MIRROR reads, OUTDIR/<host><path> for each upstream URL the engine
// asks for, taken from the engine's own URL table:
//   the WP-CLI 2.12.0 phar, wordpress-<VERSION>.tar.gz and .zip with their .sha1 files, and the
//   stable-version answer (listing VERSION as latest) as <its path>index.json, since that URL
//   ends in "/".

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "vornek/provision/wordpress.hpp"
#include "vornek/runtime/catalogue.hpp"
#include "vornek/testing/http_server.hpp"
#include "vornek/testing/temp_dir.hpp"
#include "vornek/testing/wp_fixtures.hpp"

namespace fs = std::filesystem;

namespace {

fs::path mirror_file(const fs::path& out, std::string_view url) {
    return out / vornek::testing::MirrorServer::mirror_path(url).substr(1);
}

void copy_into(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

std::string wp_cli_url() {
    for (const auto& spec : vornek::runtime::builtin_runtime_specs()) {
        if (spec.kind == vornek::runtime::RuntimeKind::WpCli && spec.version == "2.12.0")
            return spec.url;
    }
    throw std::runtime_error("the runtime catalogue names no WP-CLI 2.12.0");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool mirror = !args.empty() && args.front() == "--mirror";
    if (mirror) args.erase(args.begin());
    if (args.empty() || args.size() > 2) {
        fmt::print(stderr, "usage: vornek-wp-fixtures [--mirror] OUTDIR [VERSION]\n");
        return 2;
    }
    try {
        const fs::path out = fs::absolute(args[0]);
        const std::string version =
            args.size() == 2 ? args[1] : vornek::testing::debian_wordpress_version();
        if (!vornek::provision::is_wordpress_version(version)) {
            throw std::runtime_error(
                fmt::format("\"{}\" is not a release number such as 6.8.2", version));
        }
        if (!mirror) {
            vornek::testing::build_wp_cli_standin(out / "wp-cli.phar");
            auto archives = vornek::testing::build_wordpress_archives(out, version);
            fmt::print("{}\n{}  {}\n{}  {}\n", (out / "wp-cli.phar").string(), archives.tar_gz_sha1,
                       archives.tar_gz.string(), archives.zip_sha1, archives.zip.string());
            return 0;
        }
        vornek::testing::TempDir work("vornek-wp-fixtures");
        const fs::path phar = mirror_file(out, wp_cli_url());
        vornek::testing::build_wp_cli_standin(phar);
        fmt::print("{}\n", phar.string());
        auto archives = vornek::testing::build_wordpress_archives(work.path(), version);
        for (const auto& [ext, file] :
             {std::pair<std::string_view, fs::path>{"tar.gz", archives.tar_gz},
              std::pair<std::string_view, fs::path>{"zip", archives.zip}}) {
            const auto url = vornek::provision::wordpress_archive_url(version, ext);
            copy_into(file, mirror_file(out, url));
            copy_into(file.string() + ".sha1", mirror_file(out, url + ".sha1"));
            fmt::print("{}\n{}\n", mirror_file(out, url).string(),
                       mirror_file(out, url + ".sha1").string());
        }
        const fs::path stable =
            mirror_file(out, vornek::provision::wordpress_stable_check_url()) / "index.json";
        vornek::testing::write_file(stable, fmt::format("{{\"{}\":\"latest\"}}", version));
        fmt::print("{}\n", stable.string());
        return 0;
    } catch (const std::exception& e) {
        fmt::print(stderr, "vornek-wp-fixtures: {}\n", e.what());
        return 1;
    }
}
