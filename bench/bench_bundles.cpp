// Benchmarks of the Linux package bundles and the upstream version lists:
//   bundle-install [deb files...]  installs a bundle served from a loopback server
//   manifest-lookup [iterations]   looks a version up in a full-size PHP manifest
//   version-scan [MiB]             scans a large release listing

#include "registry.hpp"

#include "vornek/runtime/debbundle.hpp"
#include "vornek/runtime/manifests.hpp"
#include "vornek/runtime/version_lists.hpp"
#include "vornek/testing/deb_writer.hpp"
#include "vornek/testing/http_server.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/temp_dir.hpp"

#include <fmt/format.h>

#include <chrono>
#include <random>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vornek;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Without arguments: 20 packages of 50 files of 64 KiB of incompressible bytes each.
std::vector<fs::path> synthetic_packages(const fs::path& dir) {
    // The fixed seed gives the same bytes in every run, which keeps results comparable. The files
    // add up to 20 x 50 x 64 KiB, or 62.5 MiB.
    std::mt19937 rng(42);
    std::vector<fs::path> files;
    for (int p = 0; p < 20; ++p) {
        std::vector<testing::TarEntry> entries;
        for (int f = 0; f < 50; ++f) {
            testing::TarEntry e;
            e.path = fmt::format("./usr/lib/x86_64-linux-gnu/pkg{}/file{}.so", p, f);
            e.data.resize(64 * 1024);
            for (auto& c : e.data) c = static_cast<char>(rng());
            entries.push_back(std::move(e));
        }
        // Every package carries this same executable path, which is the one bundle_install asks
        // for when it runs without arguments.
        testing::TarEntry exe;
        exe.path = "./usr/bin/php";
        exe.data = "#!/bin/sh\n";
        exe.mode = 0755;
        entries.push_back(exe);
        files.push_back(dir / fmt::format("pkg{}_1_amd64.deb", p));
        testing::write_deb(files.back(), entries, testing::TarFilter::Zstd);
    }
    return files;
}

// Packages given as arguments have to contain usr/bin/php8.2 between them, since that is the
// executable then expected. The version "7.4.33" is passed in both cases.
int bundle_install(const std::vector<std::string>& args) {
    testing::TempDir work("vornek-bench-bundle");
    std::vector<fs::path> files;
    for (const auto& a : args) files.emplace_back(a);
    if (files.empty()) files = synthetic_packages(work / "debs");

    testing::HttpServer server;
    std::vector<runtime::DebPackage> debs;
    std::uintmax_t bytes = 0;
    for (const auto& f : files) {
        // Only the file name goes into the URL, so packages given from different folders need
        // different names.
        const std::string path = "/pool/" + f.filename().string();
        server.serve_file(path, f);
        // The digest is computed here, before the clock starts, so hashing on the benchmark's side
        // is not part of the measured time.
        debs.push_back({server.url(path), testing::sha256_file(f)});
        bytes += fs::file_size(f);
    }
    // The catalogue lies in the new temporary folder, so no earlier run can have left an installed
    // bundle there.
    const auto catalogue = runtime::runtime_catalogue(work / "data");
    const auto start = Clock::now();
    auto exe = runtime::install_deb_bundle(catalogue, runtime::RuntimeKind::Php, "7.4.33",
                                           args.empty() ? "usr/bin/php" : "usr/bin/php8.2", debs);
    const double ms = ms_since(start);
    if (!exe) {
        fmt::print(stderr, "bundle-install: {}\n", exe.error().message());
        return 1;
    }
    // The size is that of the .deb files as served, not of the unpacked content: 62.5 MiB in 500
    // ms would be reported as 125 MiB/s.
    fmt::print("bundle-install: {} packages, {:.1f} MiB in {:.1f} ms ({:.1f} MiB/s)\n", debs.size(),
               static_cast<double>(bytes) / (1 << 20), ms, static_cast<double>(bytes) / (1 << 20) / (ms / 1000));
    return 0;
}

// A PHP manifest of the full size: nine versions, 670 package URLs, each with its digest.
std::string full_size_manifest() {
    const char* versions[] = {"5.2.0", "5.2.6", "5.3.3", "5.4.45", "5.6.33", "7.0.33", "7.2.24", "7.3.31", "7.4.33"};
    // Runs parallel to the versions above, so entry v of both belongs together and the loop bound
    // of 9 must match both lengths. The counts add up to 670.
    const int counts[] = {60, 65, 71, 78, 67, 78, 87, 82, 82};
    std::string out = R"({"generated":"bench","versions":{)";
    for (int v = 0; v < 9; ++v) {
        std::string debs;
        std::string digests;
        for (int p = 0; p < counts[v]; ++p) {
            const std::string url = fmt::format(
                "http://archive.debian.org/debian/pool/main/p/php{}/lib-package-number-{}_{}-1_amd64.deb", v, p,
                versions[v]);
            debs += fmt::format("{}\"{}\"", p ? "," : "", url);
            // 64 characters is the length of a SHA-256 digest in hex, so the document gets a
            // realistic size. Each URL appears twice, in the list and as the key of its digest.
            digests += fmt::format("{}\"{}\":\"{}\"", p ? "," : "", url, std::string(64, 'a'));
        }
        // Doubled braces are fmt's escape for a literal one. The run at the end prints the
        // digests, then closes the sha256 object and the version's object.
        out += fmt::format(R"({}"{}":{{"exe":"usr/bin/php","min_glibc":"2.3","debs":[{}],"sha256":{{{}}}}})", v ? "," : "",
                           versions[v], debs, digests);
    }
    return out + "}}";
}

int manifest_lookup(const std::vector<std::string>& args) {
    const int iterations = args.empty() ? 200 : std::stoi(args[0]);
    testing::TempDir dir("vornek-bench-manifest");
    const std::string text = full_size_manifest();
    testing::write_file(dir / "php.json", text);
    testing::ScopedEnv env;
    // Set before the first lookup, so that the lookups find the php.json just written instead of
    // another manifest.
    env.set("VORNEK_BUNDLE_MANIFESTS", dir.path().string());
    const auto start = Clock::now();
    std::size_t found = 0;
    // Counting the hits gives the check below something to test: a single miss in 200 leaves 199
    // and ends the command without a figure.
    for (int i = 0; i < iterations; ++i) found += runtime::php_linux_manifest("7.4.33") ? 1 : 0;
    const double ms = ms_since(start);
    if (found != static_cast<std::size_t>(iterations)) return 1;
    fmt::print("manifest-lookup: {} bytes, {:.3f} ms per lookup over {} lookups\n", text.size(), ms / iterations,
               iterations);
    return 0;
}

int version_scan(const std::vector<std::string>& args) {
    const std::size_t mib = args.empty() ? 8 : std::stoul(args[0]);
    std::string page;
    // The shift binds tighter than the comparison, so the limit is mib x 1048576 bytes. The page
    // ends after a whole pair of lines and may run slightly past it.
    for (int i = 0; page.size() < mib << 20; ++i) {
        // Each step adds a non-thread-safe and a thread-safe build of one version. The three
        // remainders repeat together only after 9 x 40 x 97 = 34920 steps; the default 8 MiB takes
        // more than 50000, so the scan also meets duplicates.
        page += fmt::format(
            "<a href=\"php-{0}.{1}.{2}-nts-Win32-vs16-x64.zip\">php-{0}.{1}.{2}-nts-Win32-vs16-x64.zip</a>\n"
            "<a href=\"php-{0}.{1}.{2}-Win32-vs16-x64.zip\">php-{0}.{1}.{2}-Win32-vs16-x64.zip</a>\n",
            i % 9, i % 40, i % 97);
    }
    const auto start = Clock::now();
    auto versions = runtime::scan_php_windows_index(page, runtime::Platform::WindowsX64);
    const double ms = ms_since(start);
    fmt::print("version-scan: {:.1f} MiB, {} versions in {:.1f} ms ({:.0f} MiB/s)\n",
               static_cast<double>(page.size()) / (1 << 20), versions.size(), ms,
               static_cast<double>(page.size()) / (1 << 20) / (ms / 1000));
    return 0;
}

bench::Registration reg_install{"bundle-install", "[deb files...]", bundle_install};
bench::Registration reg_manifest{"manifest-lookup", "[iterations]", manifest_lookup};
bench::Registration reg_scan{"version-scan", "[MiB]", version_scan};

}  // namespace
