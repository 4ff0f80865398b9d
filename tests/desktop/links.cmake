# Test programs under tests/desktop test the desktop core.
target_link_libraries(${name} PRIVATE desktop_core)
