# Runs at install time: writes quillfen-desktop.desktop naming the installed
# executable by its full path (the prefix need not be on PATH), so that a
# --prefix given to `cmake --install` counts. Set before it runs:
#   ENTRY_TEMPLATE  the .desktop.in file     ENTRY_WORK  a scratch file
#   BINDIR, DATADIR the install folders relative to the prefix
set(exe "${CMAKE_INSTALL_PREFIX}/${BINDIR}/quillfen-desktop")

# The Exec key holds a command line: the path as one double-quoted argument
# with '"', '`', '$' and '\' escaped and '%' doubled; then, like every string
# value of the format (TryExec too), '\' written as "\\".
set(arg "${exe}")
string(REPLACE "\\" "\\\\" arg "${arg}")
string(REPLACE "\"" "\\\"" arg "${arg}")
string(REPLACE "`" "\\`" arg "${arg}")
string(REPLACE "$" "\\$" arg "${arg}")
string(REPLACE "%" "%%" arg "${arg}")
set(DESKTOP_EXEC "\"${arg}\"")
string(REPLACE "\\" "\\\\" DESKTOP_EXEC "${DESKTOP_EXEC}")
set(DESKTOP_TRYEXEC "${exe}")
string(REPLACE "\\" "\\\\" DESKTOP_TRYEXEC "${DESKTOP_TRYEXEC}")
if(exe MATCHES "[\n\r\t]")
  message(FATAL_ERROR "the install prefix holds a control character: ${exe}")
endif()

get_filename_component(work_dir "${ENTRY_WORK}" DIRECTORY)
configure_file("${ENTRY_TEMPLATE}" "${work_dir}/quillfen-desktop.desktop" @ONLY)
file(INSTALL "${work_dir}/quillfen-desktop.desktop" DESTINATION "${CMAKE_INSTALL_PREFIX}/${DATADIR}/applications")
