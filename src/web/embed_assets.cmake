# Writes a C++ source that holds the page's files as string literals, run at build time as
#   cmake -DSOURCE_DIR=<src/web> -DOUTPUT=<file.cpp> -P embed_assets.cmake
# Every file but the page itself is served under a name that carries a digest of its contents, so
# that browsers may keep it for good; the page names them and is checked again on every visit.

set(assets drop.js keys.js send.js receive.js app.js style.css icon.svg)
set(type_js "text/javascript; charset=utf-8")
set(type_css "text/css; charset=utf-8")
set(type_svg "image/svg+xml")
set(delimiter "glimra_asset")
set(immutable "public, max-age=31536000, immutable")

function(literal_of contents out)
  string(FIND "${contents}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "an asset holds the literal's closing sequence")
  endif()
  set(${out} "R\"${delimiter}(${contents})${delimiter}\"" PARENT_SCOPE)
endfunction()

file(READ "${SOURCE_DIR}/index.html" page)
set(rows "")
foreach(file_name IN LISTS assets)
  string(REGEX REPLACE "^(.*)\\.([a-z]+)$" "\\1" stem "${file_name}")
  string(REGEX REPLACE "^(.*)\\.([a-z]+)$" "\\2" extension "${file_name}")
  set(content_type "${type_${extension}}")
  file(READ "${SOURCE_DIR}/${file_name}" contents)
  string(SHA256 digest "${contents}")
  string(SUBSTRING "${digest}" 0 16 digest)
  set(served "${stem}.${digest}.${extension}")
  # The page names each file as "{{file name}}", by a relative address.
  string(REPLACE "{{${file_name}}}" "${served}" page "${page}")
  literal_of("${contents}" literal)
  string(APPEND rows
         "    Asset{\"/${served}\", \"${content_type}\", \"${immutable}\",\n          ${literal}},\n")
endforeach()
string(FIND "${page}" "{{" unresolved)
if(NOT unresolved EQUAL -1)
  message(FATAL_ERROR "index.html names a file that is not embedded")
endif()
literal_of("${page}" page_literal)

file(CONFIGURE OUTPUT "${OUTPUT}.new" @ONLY CONTENT [=[
// Generated from src/web by embed_assets.cmake; do not edit.
#include <array>

#include "web/page.hpp"

namespace glimra::web {

std::span<const Asset> Assets() {
  static constexpr std::array kAssets = {
    Asset{"/", "text/html; charset=utf-8", "no-cache",
          @page_literal@},
@rows@  };
  return kAssets;
}

}  // namespace glimra::web
]=])
# Rewriting an unchanged file would rebuild its object for nothing.
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
