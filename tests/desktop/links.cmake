# Test programs under tests/desktop test the desktop core; the account
# operations run against the relay in-process.
target_link_libraries(${name} PRIVATE desktop_core recording_tray)
include(${CMAKE_CURRENT_LIST_DIR}/../relay/links.cmake)
