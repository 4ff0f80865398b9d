# Test programs under tests/desktop test the desktop core; the account
# operations run against the relay in-process.
target_link_libraries(${name} PRIVATE desktop_core recording_tray)
include(${CMAKE_CURRENT_LIST_DIR}/../relay/links.cmake)
# Whether the real tunnel can be linked yet (its session is in the engine).
if(EXISTS ${CMAKE_SOURCE_DIR}/daemon/session.cpp)
  target_compile_definitions(${name} PRIVATE QUILLFEN_WITH_TUNNEL)
endif()
