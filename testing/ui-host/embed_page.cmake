# Writes OUTPUT, a C++ source holding the page's files as byte arrays, so the test host serves
# exactly the bytes that were in ui/ when it was built. Run as: cmake -DUI_DIR=... -DOUTPUT=...
# -P embed_page.cmake
set(files index.html app.js)
set(names kIndexHtml kAppJs)
set(body "// Generated from the page's files at build time; do not edit.\n#include <string_view>\n\nnamespace vornek::uihost {\n")
foreach(file name IN ZIP_LISTS files names)
  file(READ "${UI_DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "namespace {\nconstexpr char ${name}Bytes[] = {${bytes} 0};\n}\n")
  string(APPEND body "extern const std::string_view ${name}{${name}Bytes, ${size}};\n")
endforeach()
string(APPEND body "}  // namespace vornek::uihost\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
