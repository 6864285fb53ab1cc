#pragma once

// The page's files, compiled into the program from ui/ at build time.

#include <cstddef>
#include <string_view>
#include <vector>

namespace vornek::app::shell {

struct EmbeddedFile {
    std::string_view name;  ///< the path below ui/, "/"-separated ("index.html")
    const unsigned char* data;
    std::size_t size;
};

/// Returns every embedded file.
const std::vector<EmbeddedFile>& embedded_files();

}  // namespace vornek::app::shell
