# The Windows test programs, run under Wine through CTest's cross-compiling
# emulator (scripts/wine-run.sh) in this build folder's own Wine prefix: the
# portable suites, whose support needs no POSIX calls, and the Windows
# layer's own suites (tests/windows/*_test.cpp). Suites that drive processes,
# sockets or the X server from Linux stay Linux programs; those under
# tests/wine/ drive the Windows programs from there.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(TESTS ${CMAKE_CURRENT_SOURCE_DIR})
add_library(test_support STATIC
  ${TESTS}/support/env.cpp ${TESTS}/support/temp_home.cpp ${TESTS}/support/fixtures.cpp
  ${TESTS}/support/recording_shell.cpp ${TESTS}/support/scripted_tunnel.cpp
  ${TESTS}/support/loopback_sockets.cpp ${TESTS}/support/http_test_server.cpp
  ${TESTS}/support/fake_service.cpp ${TESTS}/support/tunnel_session.cpp)
target_include_directories(test_support PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(test_support PUBLIC daemon GTest::gtest GTest::gmock ws2_32)
# The Windows programs see the source tree through Wine's drive Z: (the root).
target_compile_definitions(test_support PRIVATE QUILLFEN_TEST_SOURCE_DIR="Z:${CMAKE_SOURCE_DIR}")

set(WINE_TEST_ENV "WINEPREFIX=${CMAKE_BINARY_DIR}/wine;WINEDEBUG=-all")
add_test(NAME wine_prefix_init COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-prefix.sh init)
add_test(NAME wine_prefix_stop COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-prefix.sh stop)
set_tests_properties(wine_prefix_init PROPERTIES FIXTURES_SETUP wine_prefix ENVIRONMENT "${WINE_TEST_ENV}" TIMEOUT 600)
set_tests_properties(wine_prefix_stop PROPERTIES FIXTURES_CLEANUP wine_prefix ENVIRONMENT "${WINE_TEST_ENV}")

set(PORTABLE_SUITES
  daemon/matcher_test daemon/protocol_test daemon/signing_test daemon/matcher_json_test daemon/credentials_test
  daemon/supervisor_test daemon/run_context_test daemon/session_test daemon/delivery_test daemon/local_hold_test
  daemon/nonce_ledger_test
  net/http_client_test
  net/http_rules_test
  account/client_test
  util/json_test util/base64_test util/http_names_test util/unicode_test util/error_test util/hex_test
  util/ascii_test util/headers_test util/stop_test util/rfc3339_test util/listen_address_test util/random_test util/line_buffer_test net/proxy_test net/ws_frame_test
  desktop/settings_test desktop/app_test desktop/emitter_test desktop/tray_test desktop/replay_test
  desktop/history_store_test desktop/export_test desktop/app_history_test desktop/notices_test
  desktop/signatures_test desktop/signing_test)
file(GLOB WINDOWS_SUITES RELATIVE ${TESTS} CONFIGURE_DEPENDS ${TESTS}/windows/*_test.cpp)
list(TRANSFORM WINDOWS_SUITES REPLACE "\\.cpp$" "")
foreach(suite ${PORTABLE_SUITES} ${WINDOWS_SUITES})
  string(REPLACE "/" "_" name ${suite})
  add_executable(${name} ${TESTS}/${suite}.cpp)
  target_link_libraries(${name} PRIVATE test_support GTest::gtest_main)
  if(suite MATCHES "^desktop/")
    target_link_libraries(${name} PRIVATE desktop_core recording_tray)
  endif()
  if(suite MATCHES "^account/")
    # Sign-in and the API client against the relay in-process.
    if(NOT TARGET relay_harness)
      add_library(relay_harness STATIC ${TESTS}/relay/harness.cpp)
      target_link_libraries(relay_harness PUBLIC relay_core test_support)
    endif()
    target_link_libraries(${name} PRIVATE relay_harness)
  endif()
  if(suite MATCHES "^windows/")
    target_link_libraries(${name} PRIVATE platform_windows desktop_core secret_store)
  endif()
  if(suite MATCHES "^windows/(notify_icon_tray|webview2_shell)_test$")
    # Needs a display: an X server of its own, and the prefix to itself.
    add_test(NAME ${name} COMMAND ${TESTS}/windows/with-display.sh $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "${WINE_TEST_ENV}" FIXTURES_REQUIRED wine_prefix TIMEOUT 600)
endforeach()
target_link_libraries(windows_notify_icon_tray_test PRIVATE product_icons)
# Stand-ins for WebView2Loader.dll (no WebView2 runtime runs under Wine),
# built beside the program: one finds no runtime, one finds a runtime that
# fails to start.
foreach(kind no-runtime runtime-fails)
  string(TOUPPER "QF_LOADER_${kind}" define)
  string(REPLACE "-" "_" define ${define})
  set(dll fake-webview2-loader-${kind})
  add_library(${dll} SHARED ${TESTS}/windows/fake_webview2_loader.cpp)
  target_include_directories(${dll} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${dll} PRIVATE ${define})
  target_link_libraries(${dll} PRIVATE ole32)
  target_link_options(${dll} PRIVATE -static -static-libgcc -static-libstdc++)
  set_target_properties(${dll} PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/desktop)
endforeach()

# The stand-in for the WebView2 runtime's client DLL
# (tests/windows/webview2_standin.cpp): EmbeddedBrowserWebView.dll, which the
# tests register in a Wine prefix as the installed runtime is registered.
add_library(webview2-standin SHARED ${TESTS}/windows/webview2_standin.cpp)
target_include_directories(webview2-standin PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(webview2-standin PRIVATE ole32 ws2_32 user32)
target_link_options(webview2-standin PRIVATE -static -static-libgcc -static-libstdc++)
set_target_properties(webview2-standin PROPERTIES PREFIX "" OUTPUT_NAME EmbeddedBrowserWebView
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/webview2-standin)

# The runtime search against registrations and runtime folders of its own.
target_link_libraries(windows_webview2_runtime_test PRIVATE windows_shell)
target_compile_definitions(windows_webview2_runtime_test PRIVATE
  QUILLFEN_STANDIN_DLL="Z:${CMAKE_BINARY_DIR}/tests/webview2-standin/EmbeddedBrowserWebView.dll")
add_dependencies(windows_webview2_runtime_test webview2-standin)

# The program's resources read back from the built .exe (wrestool, on this
# machine).
find_program(PYTHON3 python3 REQUIRED)
add_test(NAME windows_resources
         COMMAND ${PYTHON3} ${TESTS}/windows/resources_test.py $<TARGET_FILE:quillfen-desktop>
                 ${CMAKE_SOURCE_DIR}/assets/icons ${CMAKE_SOURCE_DIR}/desktop/windows/quillfen-desktop.manifest
                 ${QUILLFEN_VERSION})
set_tests_properties(windows_resources PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

# The window shell with the stand-in loaders built beside the program.
target_link_libraries(windows_webview2_shell_test PRIVATE windows_shell)
target_compile_definitions(windows_webview2_shell_test PRIVATE QUILLFEN_FAKE_LOADER_DIR="Z:${CMAKE_BINARY_DIR}/desktop")
add_dependencies(windows_webview2_shell_test fake-webview2-loader-no-runtime fake-webview2-loader-runtime-fails)

# What the Linux-side tests under tests/wine/ ask of Windows itself.
add_executable(quillfen-test-helper ${TESTS}/windows/test_helper.cpp)
target_link_libraries(quillfen-test-helper PRIVATE platform_windows crypt32)
set_target_properties(quillfen-test-helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
