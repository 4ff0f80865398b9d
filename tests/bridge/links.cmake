# The loopback bridge in-process (bridge_core), with the relay harness's
# HTTP and WebSocket clients.
target_link_libraries(${name} PRIVATE bridge_core)
include(${CMAKE_CURRENT_LIST_DIR}/../relay/links.cmake)
