# The Windows build's libraries, under the names the Linux build finds them
# by: OpenSSL, libcurl, RE2 and utf8proc from the prefix that
# scripts/build-windows-deps.sh makes (cross-built from Debian's sources,
# cached outside the clone), and Boost from the build machine's headers with
# Boost.JSON, Boost.URL, Asio and Beast compiled once each.
set(QUILLFEN_WIN64_DEPS "" CACHE PATH "Prefix of the cross-built Windows libraries (scripts/build-windows-deps.sh)")
if(NOT QUILLFEN_WIN64_DEPS OR NOT EXISTS ${QUILLFEN_WIN64_DEPS}/.complete)
  message(STATUS "Building or finding the Windows libraries (scripts/build-windows-deps.sh)")
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/build-windows-deps.sh
                  OUTPUT_VARIABLE deps_out RESULT_VARIABLE deps_rc)
  if(NOT deps_rc EQUAL 0)
    message(FATAL_ERROR "scripts/build-windows-deps.sh failed (${deps_rc})")
  endif()
  string(STRIP "${deps_out}" deps_out)
  string(REGEX REPLACE ".*\n" "" deps_out "${deps_out}")
  set(QUILLFEN_WIN64_DEPS ${deps_out} CACHE PATH "" FORCE)
endif()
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

# SQLite (the delivery history on disk), from a cache prefix of its own
# (scripts/build-windows-sqlite.sh), so that it never rebuilds the others.
set(QUILLFEN_WIN64_SQLITE "" CACHE PATH "Prefix of the cross-built SQLite (scripts/build-windows-sqlite.sh)")
if(NOT QUILLFEN_WIN64_SQLITE OR NOT EXISTS ${QUILLFEN_WIN64_SQLITE}/.complete)
  message(STATUS "Building or finding SQLite for Windows (scripts/build-windows-sqlite.sh)")
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/build-windows-sqlite.sh
                  OUTPUT_VARIABLE sqlite_out RESULT_VARIABLE sqlite_rc)
  if(NOT sqlite_rc EQUAL 0)
    message(FATAL_ERROR "scripts/build-windows-sqlite.sh failed (${sqlite_rc})")
  endif()
  string(STRIP "${sqlite_out}" sqlite_out)
  string(REGEX REPLACE ".*\n" "" sqlite_out "${sqlite_out}")
  set(QUILLFEN_WIN64_SQLITE ${sqlite_out} CACHE PATH "" FORCE)
endif()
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
