# Test programs under tests/linux drive the GTK window shell and the tray in
# a private X server and D-Bus session, with a stand-in for the desktop panel
# (status_notifier_host.*); without GTK they only report a skip.
if(TARGET linux_shell)
  target_sources(${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/status_notifier_host.cpp)
  target_link_libraries(${name} PRIVATE linux_shell)
else()
  target_compile_definitions(${name} PRIVATE QUILLFEN_NO_LINUX_SHELL)
endif()
