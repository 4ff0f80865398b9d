# The fake service's test speaks to it with the relay harness's tunnel client.
include(${CMAKE_CURRENT_LIST_DIR}/../relay/links.cmake)
