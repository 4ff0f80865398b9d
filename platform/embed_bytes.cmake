# Helpers for the scripts that compile files into C++ sources.

# embed_bytes(<file> <literal-var> <size-var>): the file's bytes as the body of
# a C string literal ("\x89\x50...") and their count.
function(embed_bytes file literal_var size_var)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  set(${literal_var} "${escaped}" PARENT_SCOPE)
  set(${size_var} ${size} PARENT_SCOPE)
endfunction()

# write_if_changed(<file> <content>): rewrites the file only when its content
# differs, so an unchanged input costs no recompilation.
function(write_if_changed file content)
  if(EXISTS ${file})
    file(READ ${file} old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${file} "${content}")
endfunction()
