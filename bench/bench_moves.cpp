// export-import: a site holding the given MiB of upload data (incompressible, like photos) and
// a thousand small text files (like WordPress's own code) is exported and imported again
// through the engine, against bsdtar creating a zip of the same folder and extracting it.
// Three alternating rounds each; the figures are medians, and the last line is the throughput
// ratio ours / bsdtar (higher is better).

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "registry.hpp"
#include "vornek/app/ops/lifecycle.hpp"
#include "vornek/app/ops/moves.hpp"
#include "vornek/app/state/app_state.hpp"
#include "vornek/supervisor/platform.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ops = vornek::app::ops;
namespace platform = vornek::supervisor::platform;
using Clock = std::chrono::steady_clock;

void fill_site(const fs::path& site, std::uint64_t mib) {
    std::mt19937_64 random(42);
    // The block holds 65536 words of 8 bytes, which is 512 KiB, so two files make one MiB and the
    // default of 200 MiB gives 400 files.
    std::vector<std::uint64_t> block(512 * 1024 / 8);
    const fs::path uploads = site / "app" / "wp-content" / "uploads" / "2026" / "12";
    fs::create_directories(uploads);
    for (std::uint64_t i = 0; i < mib * 2; ++i) {
        // Refilled for every file so that no photo repeats another. The fixed seed makes the site
        // the same in each run.
        for (auto& w : block) w = random();
        vornek::testing::write_file(
            uploads / fmt::format("photo-{}.jpg", i),
            std::string_view(reinterpret_cast<const char*>(block.data()), block.size() * 8));
    }
    std::string code;
    // Stops with the first line that reaches 8192 bytes, so each file is that size or slightly
    // larger. Unlike the photos, this repetitive text compresses well.
    for (int line = 0; code.size() < 8192; ++line)
        code += fmt::format("<?php // line {} of a small file\n", line);
    for (int i = 0; i < 1000; ++i) {
        vornek::testing::write_file(
            site / "app" / fmt::format("wp-includes/part-{}/file-{}.php", i / 50, i), code);
    }
}

// Works on a copy, so the caller's list keeps its order. The list must not be empty; for an even
// count this gives the upper of the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The first element is the program and must be present. A failed start, running past 30 minutes
// and an unsuccessful exit all come back as false.
bool run_tool(const std::vector<std::string>& args) {
    platform::SpawnOptions options;
    options.program = args.front();
    options.args.assign(args.begin() + 1, args.end());
    auto ran = platform::run(options, std::chrono::minutes(30));
    return ran && ran->status.success();
}

int export_import(const std::vector<std::string>& args) {
    const std::uint64_t mib = args.empty() ? 200 : std::stoull(args[0]);
    vornek::testing::TempDir dir("vornek-bench-moves");
    // Nothing is downloaded: the imported site's start fails at once and is only a warning.
    ::setenv("VORNEK_MIRROR", "http://127.0.0.1:9", 1);
    auto opened = vornek::app::open_engine_at(
        vornek::core::Paths{dir / "data", dir / "config", dir / "cache"}, 0, 0);
    if (!opened) {
        fmt::print(stderr, "engine: {}\n", opened.error().message);
        return 1;
    }
    // A reference into the opened engine, so that result has to stay alive as long as state is
    // used.
    auto& state = **opened;
    // The folder named in this row must be the one fill_site writes to below, since the export
    // knows the site only by its id.
    vornek::store::NewSite n{"bench",  "bench.local", (dir / "data" / "sites" / "bench").string(),
                             "8.3.14", "nginx",       "mariadb",
                             "11.8.8", "bench",       31000,
                             31001,    false};
    auto site = state.store.insert_site(n);
    if (!site) return 1;
    fill_site(dir / "data" / "sites" / "bench", mib);

    std::vector<double> ours, theirs;
    // Both sides run in every round, so a slow spell of the machine tends to affect both and not
    // just one.
    for (int round = 0; round < 3; ++round) {
        const fs::path zip = dir / fmt::format("ours-{}.zip", round);
        auto began = Clock::now();
        auto exported = ops::export_site_to(state, site->id, zip);
        if (!exported) {
            fmt::print(stderr, "export: {}\n", exported.error().text());
            return 1;
        }
        // The name differs by round, and export and import share one timing because the comparison
        // is about the whole trip.
        auto imported = ops::import_site(state, zip, fmt::format("copy {}", round));
        if (!imported) {
            fmt::print(stderr, "import: {}\n", imported.error().text());
            return 1;
        }
        // The clock is read before the copy is deleted, so the deletion is not counted. Its result
        // is ignored on purpose.
        ours.push_back(std::chrono::duration<double>(Clock::now() - began).count());
        (void)ops::delete_site(state, imported->id);

        const fs::path theirs_zip = dir / fmt::format("bsdtar-{}.zip", round);
        const fs::path out = dir / fmt::format("bsdtar-out-{}", round);
        // Made before the clock starts, because bsdtar's -C needs a folder that already exists.
        fs::create_directories(out);
        began = Clock::now();
        // Archiving "." from inside the site's folder keeps the entry names relative. Extraction
        // runs only if creation succeeded.
        if (!run_tool({"bsdtar", "--format", "zip", "-cf", theirs_zip.string(), "-C",
                       (dir / "data" / "sites" / "bench").string(), "."}) ||
            !run_tool({"bsdtar", "-xf", theirs_zip.string(), "-C", out.string()})) {
            fmt::print(stderr, "bsdtar failed\n");
            return 1;
        }
        theirs.push_back(std::chrono::duration<double>(Clock::now() - began).count());
        // The output is removed after the reading, outside the timing, so that the rounds do not
        // pile up copies on the disk.
        fs::remove_all(out);
        fs::remove(theirs_zip);
        fs::remove(zip);
    }
    // The small files are counted at 8192 bytes each, adding 7.8 MiB: the default run reports
    // 207.8 MiB.
    const double total_mib = static_cast<double>(mib) + 1000.0 * 8192 / (1 << 20);
    const double a = median(ours), b = median(theirs);
    fmt::print("site data: {:.1f} MiB\n", total_mib);
    fmt::print("vornek export+import: {:.3f} s ({:.1f} MiB/s)\n", a, total_mib / a);
    fmt::print("bsdtar create+extract: {:.3f} s ({:.1f} MiB/s)\n", b, total_mib / b);
    // Times are divided the other way round from a plain ours / theirs, since throughput is the
    // inverse of time: 3 s against bsdtar's 6 s gives 2.00.
    fmt::print("ratio {:.2f}\n", b / a);
    return 0;
}

bench::Registration reg{"export-import", "[MiB=200]", export_import};

}  // namespace
