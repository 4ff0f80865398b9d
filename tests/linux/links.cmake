# Test programs under tests/linux drive the GTK window shell, the tray and
# the desktop program in a private X server and D-Bus session, with a
# stand-in for the desktop panel (status_notifier_host.*) and a look at the X
# windows (x11_windows.*); without GTK they only report a skip.
if(TARGET linux_shell)
  if(NOT TARGET PkgConfig::X11)
    pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
  endif()
  target_sources(${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/status_notifier_host.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/lsan_suppressions.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/x11_windows.cpp)
  target_link_libraries(${name} PRIVATE linux_shell desktop_core PkgConfig::X11)
  if(TARGET quillfen-desktop)
    add_dependencies(${name} quillfen-desktop quillfen-relay)
  endif()
else()
  target_compile_definitions(${name} PRIVATE QUILLFEN_NO_LINUX_SHELL)
endif()
target_compile_definitions(${name} PRIVATE QUILLFEN_CMAKE_COMMAND="${CMAKE_COMMAND}"
                                           QUILLFEN_PACKAGE_VERSION="${PROJECT_VERSION}")
# The desktop notifications and the notification server that receives them.
if(TARGET notify_linux)
  target_sources(${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/notification_server.cpp)
  target_link_libraries(${name} PRIVATE notify_linux desktop_core recording_tray)
else()
  target_compile_definitions(${name} PRIVATE QUILLFEN_NO_NOTIFY_LINUX)
endif()
# The objects the two stand-ins above serve on the bus.
if(TARGET linux_shell OR TARGET notify_linux)
  target_sources(${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/bus_service.cpp)
endif()
