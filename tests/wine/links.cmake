# Test programs under tests/wine/ run the Windows programs of the Windows
# build (QUILLFEN_WIN64_BUILD_DIR, set by make test) under Wine against the
# relay in-process and local servers on loopback; without that build they
# report a skip. They share the build's Wine prefix, one at a time.
include(${CMAKE_CURRENT_LIST_DIR}/../relay/links.cmake)
target_compile_definitions(${name} PRIVATE QUILLFEN_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
