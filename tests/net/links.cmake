# net_curl_missing_test links its own copy of the libcurl loader, made to
# look for a library that does not exist; the linker then leaves the
# daemon library's copy out.
if(name STREQUAL "net_curl_missing_test")
  target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/daemon/net/curl_library.cpp)
  target_compile_definitions(${name} PRIVATE QUILLFEN_LIBCURL="libquillfen-missing-curl.so.4")
endif()
