# The Windows build's libraries, under the names the Linux build finds them
# by: OpenSSL, libcurl, RE2 and utf8proc from the prefix that
# scripts/build-windows-deps.sh makes (cross-built from Debian's sources,
# cached outside the clone), and Boost from the build machine's headers with
# Boost.JSON, Boost.URL, Asio and Beast compiled once each; SQLite from a
# prefix of its own (scripts/build-windows-sqlite.sh), so that adding it
# rebuilds none of the others.

# Sets the cache path `var` to the prefix that `script` (under scripts/)
# builds or finds: the last line it prints. Kept while its .complete is there.
function(quillfen_win64_prefix var script what)
  set(${var} "" CACHE PATH "Prefix of ${what} (scripts/${script})")
  if(NOT ${var} OR NOT EXISTS ${${var}}/.complete)
    message(STATUS "Building or finding ${what} (scripts/${script})")
    execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/${script}
                    OUTPUT_VARIABLE out RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "scripts/${script} failed (${rc})")
    endif()
    string(STRIP "${out}" out)
    string(REGEX REPLACE ".*\n" "" out "${out}")
    set(${var} ${out} CACHE PATH "" FORCE)
  endif()
endfunction()

quillfen_win64_prefix(QUILLFEN_WIN64_DEPS build-windows-deps.sh "the cross-built Windows libraries")
set(W ${QUILLFEN_WIN64_DEPS})
message(STATUS "Windows libraries: ${W}")

add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${W}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${W}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32")
add_library(OpenSSL::SSL STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${W}/lib/libssl.a
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${W}/lib/libcurl.a
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;ws2_32;crypt32;bcrypt;iphlpapi;secur32")
add_library(PkgConfig::RE2 STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::RE2 PROPERTIES
  IMPORTED_LOCATION ${W}/lib/libre2.a
  INTERFACE_INCLUDE_DIRECTORIES ${W}/include)
add_library(PkgConfig::UTF8PROC STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::UTF8PROC PROPERTIES
  IMPORTED_LOCATION ${W}/lib/libutf8proc.a
  INTERFACE_INCLUDE_DIRECTORIES ${W}/include
  INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)

# SQLite, for the delivery history on disk.
quillfen_win64_prefix(QUILLFEN_WIN64_SQLITE build-windows-sqlite.sh "SQLite for Windows")
add_library(PkgConfig::SQLITE3 STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::SQLITE3 PROPERTIES
  IMPORTED_LOCATION ${QUILLFEN_WIN64_SQLITE}/lib/libsqlite3.a
  INTERFACE_INCLUDE_DIRECTORIES ${QUILLFEN_WIN64_SQLITE}/include)

# Boost's headers without the rest of /usr/include (whose C library headers
# are the build machine's): a folder holding only a link to them.
set(BOOST_HEADERS ${CMAKE_BINARY_DIR}/boost-headers)
file(MAKE_DIRECTORY ${BOOST_HEADERS})
if(NOT EXISTS ${BOOST_HEADERS}/boost)
  file(CREATE_LINK /usr/include/boost ${BOOST_HEADERS}/boost SYMBOLIC)
endif()
add_library(boost_includes INTERFACE)
target_include_directories(boost_includes SYSTEM INTERFACE ${BOOST_HEADERS})
# Asio and Beast compiled once (windows/boost_*_src.cpp) instead of in every
# file that uses them: the Windows headers make each such file slow.
target_compile_definitions(boost_includes INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
target_link_libraries(boost_includes INTERFACE ws2_32 mswsock)

foreach(part asio beast json url)
  add_library(boost_${part}_src STATIC ${CMAKE_SOURCE_DIR}/cmake/windows/boost_${part}_src.cpp)
  target_link_libraries(boost_${part}_src PUBLIC boost_includes)
endforeach()
target_link_libraries(boost_asio_src PUBLIC OpenSSL::SSL)
target_link_libraries(boost_beast_src PUBLIC boost_asio_src)
# Everything that includes Asio or Beast links these through Boost::json.
target_link_libraries(boost_json_src PUBLIC boost_asio_src boost_beast_src)
add_library(Boost::json ALIAS boost_json_src)
add_library(Boost::url ALIAS boost_url_src)
