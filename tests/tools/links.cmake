target_link_libraries(${name} PRIVATE daemon_cli)
