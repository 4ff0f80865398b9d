# Test programs under tests/relay/ run the relay in-process (relay_core) and
# share a small harness: an HTTP client, a minimal tunnel client and the
# relay's event-line log.
if(NOT TARGET relay_harness)
  add_library(relay_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/harness.cpp)
  target_link_libraries(relay_harness PUBLIC relay_core test_support)
endif()
target_link_libraries(${name} PRIVATE relay_harness)
add_dependencies(${name} quillfen-relay)
