# The account tests run against the relay in-process, through its test harness.
include(${CMAKE_CURRENT_LIST_DIR}/../relay/links.cmake)
