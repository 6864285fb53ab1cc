# Writes a C++ source that holds files as byte arrays, for programs that serve them from memory.
# Called at build time: cmake -DOUTPUT=<file.cpp> -DBASE=<folder> -DFILES=<a|b|c> -P EmbedFiles.cmake
# Each entry is named by its path relative to BASE, with "/" separators.

string(REPLACE "|" ";" files "${FILES}")
set(body "")
set(table "")
set(index 0)
foreach(file IN LISTS files)
  file(RELATIVE_PATH name "${BASE}" "${file}")
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "static const unsigned char file_${index}[] = {${bytes}0x00};\n")
  string(APPEND table "    {\"${name}\", file_${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from the files of the page; do not edit.\n#include \"embedded_files.hpp\"\n\nnamespace {\n${body}}  // namespace\n\nnamespace vornek::app::shell {\nconst std::vector<EmbeddedFile>& embedded_files() {\n    static const std::vector<EmbeddedFile> files = {\n${table}    };\n    return files;\n}\n}  // namespace vornek::app::shell\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
