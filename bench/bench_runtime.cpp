// Runtime manager flows, timed by a person against the standard tools on the same input:
//   vornek-bench extract <archive> <dest>   (our extraction; against bsdtar -xf)
//   vornek-bench sha256 <file>              (verify_sha256; against sha256sum)
//   vornek-bench download <url> <dest>      (download_to_file; against curl -o)
// Each prints nothing but errors and exits non-zero on failure.

#include "registry.hpp"

#include "vornek/runtime/archive.hpp"
#include "vornek/runtime/download.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace {

namespace vr = vornek::runtime;

int usage_error(std::string_view usage) {
    fmt::print(stderr, "usage: vornek-bench {}\n", usage);
    return 2;
}

int report(const std::expected<void, vr::RuntimeError>& result) {
    if (result) return 0;
    fmt::print(stderr, "{}\n", result.error().message());
    return 1;
}

int run_extract(const std::vector<std::string>& args) {
    if (args.size() != 2) return usage_error("extract <archive> <dest>");
    const std::string& archive = args[0];
    auto ends = [&](std::string_view s) { return archive.ends_with(s); };
    if (ends(".zip")) return report(vr::extract_zip(archive, args[1], std::nullopt));
    if (ends(".tar.gz") || ends(".tgz")) return report(vr::extract_tar_gz(archive, args[1], std::nullopt));
    if (ends(".tar.xz") || ends(".txz")) return report(vr::extract_tar_xz(archive, args[1], std::nullopt));
    fmt::print(stderr, "extract: {} is not a .zip, .tar.gz or .tar.xz file\n", archive);
    return 2;
}

int run_sha256(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage_error("sha256 <file>");
    auto digest = vr::verify_sha256(args[0]);
    if (!digest) {
        fmt::print(stderr, "{}\n", digest.error().message());
        return 1;
    }
    return 0;
}

int run_download(const std::vector<std::string>& args) {
    if (args.size() != 2) return usage_error("download <url> <dest>");
    return report(vr::download_to_file(args[0], args[1]));
}

bench::Registration extract_reg{"extract", "<archive> <dest>", run_extract};
bench::Registration sha256_reg{"sha256", "<file>", run_sha256};
bench::Registration download_reg{"download", "<url> <dest>", run_download};

}  // namespace
