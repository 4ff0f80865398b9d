# The tools' tests run the relay in-process and the programs as children.
include(${CMAKE_CURRENT_LIST_DIR}/../relay/links.cmake)
target_link_libraries(${name} PRIVATE daemon_cli)
add_dependencies(${name} quillfen-daemon)
