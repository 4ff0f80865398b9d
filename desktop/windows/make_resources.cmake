# Writes the resource script of quillfen-desktop.exe from its template:
#   cmake -DTEMPLATE=<rc.in> -DOUT=<rc> -DICONS=<assets/icons> -DMANIFEST=<file>
#         -DVERSION_LABEL=<label> -P make_resources.cmake
# The program icon is made here from the six committed PNG images, with no
# image tool: each PNG becomes an icon image resource as it is (Windows reads
# PNG-compressed icon images), and the icon group resource lists them with
# their size in pixels and in bytes. The group is the layout of an icon
# file's directory with a resource id in place of each file offset:
#   WORD reserved 0, WORD type 1, WORD count, then per image
#   BYTE width, BYTE height (0 meaning 256), BYTE colours 0, BYTE reserved 0,
#   WORD planes 1, WORD bits per pixel 32, DWORD bytes, WORD id.
# In the script's raw data a plain number is one WORD and an "L" number one
# DWORD, so each byte pair is written as one little-endian WORD.
foreach(var TEMPLATE OUT ICONS MANIFEST VERSION_LABEL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_resources.cmake: ${var} is not set")
  endif()
endforeach()

set(sizes 256 128 64 32 24 16)
list(LENGTH sizes count)
set(ICON_IMAGES "")
set(ICON_GROUP "  0, 1, ${count}")
set(id 0)
foreach(size ${sizes})
  math(EXPR id "${id} + 1")
  set(png "${ICONS}/program-${size}.png")
  if(NOT EXISTS "${png}")
    message(FATAL_ERROR "make_resources.cmake: ${png} is missing")
  endif()
  # A PNG starts with its 8-byte signature and the IHDR chunk; the width and
  # height there must be the size the file is named after.
  file(READ "${png}" head LIMIT 24 HEX)
  string(SUBSTRING "${head}" 0 16 signature)
  string(SUBSTRING "${head}" 32 16 dimensions)
  math(EXPR expected_w "${size}" OUTPUT_FORMAT HEXADECIMAL)
  string(REPLACE "0x" "" expected_w "${expected_w}")
  string(LENGTH "${expected_w}" len)
  while(len LESS 8)
    string(PREPEND expected_w "0")
    string(LENGTH "${expected_w}" len)
  endwhile()
  if(NOT signature STREQUAL "89504e470d0a1a0a" OR NOT dimensions STREQUAL "${expected_w}${expected_w}")
    message(FATAL_ERROR "make_resources.cmake: ${png} is not a ${size} x ${size} PNG image")
  endif()
  file(SIZE "${png}" bytes)
  string(APPEND ICON_IMAGES "${id} 3 \"${png}\"\n")
  if(size EQUAL 256)
    set(dim 0)
  else()
    set(dim ${size})
  endif()
  math(EXPR wh "${dim} + ${dim} * 256")
  string(APPEND ICON_GROUP ",\n  ${wh}, 0, 1, 32, ${bytes}L, ${id}")
endforeach()
string(APPEND ICON_GROUP "\n")

# Resource strings double their quotes; a label never carries a line break.
string(REPLACE "\"" "\"\"" VERSION_LABEL "${VERSION_LABEL}")
string(REGEX REPLACE "[\r\n]" " " VERSION_LABEL "${VERSION_LABEL}")
configure_file("${TEMPLATE}" "${OUT}" @ONLY)
