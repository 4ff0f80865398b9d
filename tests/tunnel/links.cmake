# End-to-end tunnel tests run the real relay in-process, like the relay's own
# tests, and share their harness.
include(${CMAKE_CURRENT_LIST_DIR}/../relay/links.cmake)
