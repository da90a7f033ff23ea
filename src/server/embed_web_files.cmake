# Writes OUTPUT, a C++ source that holds the bytes of every file in INPUTS (a list of
# paths) under its file name, for orvane::server::WebFiles().
cmake_minimum_required(VERSION 3.25)

# CMake's regular expressions have no counted repetition: spell out 24 bytes a line.
set(line_of_bytes "")
foreach(i RANGE 1 24)
  string(APPEND line_of_bytes "0x[0-9a-f][0-9a-f],")
endforeach()

set(arrays "")
set(entries "")
set(index 0)
foreach(input IN LISTS INPUTS)
  get_filename_component(name ${input} NAME)
  file(READ ${input} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # One "0x..," per byte; a trailing 0 keeps empty files valid C++.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(${line_of_bytes})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char kFile${index}[] = {\n${bytes}0};\n")
  string(APPEND entries "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(kFile${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from the dashboard's web files; do not edit.
#include \"server/web_files.h\"

namespace orvane::server {

namespace {

${arrays}
const WebFile kFiles[] = {
${entries}};

}  // namespace

std::span<const WebFile> WebFiles() {
    return kFiles;
}

}  // namespace orvane::server
")

# Rewriting an unchanged file would rebuild what depends on it for nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} previous)
  if(previous STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${content}")
