# Run at install time (install(CODE) includes it): writes the application's
# desktop entry from its template with Exec= naming the installed executable
# by its absolute path, so tts:// links open Murla whether or not the
# install's bin folder is on the desktop's PATH.
#
# In: MURLA_DESKTOP_TEMPLATE (the template, whose Exec lines start "Exec=murla"),
# and the usual CMAKE_INSTALL_PREFIX and DESTDIR of the install run.

set(exe "${CMAKE_INSTALL_PREFIX}/bin/murla")
if(exe MATCHES "[\n\r]")
  message(FATAL_ERROR "the install prefix holds a line break: ${CMAKE_INSTALL_PREFIX}")
endif()
if(NOT exe MATCHES "^[A-Za-z0-9_./+,:@-]+$")
  # A path with other characters is quoted; inside the quotes ", `, $ and \
  # take a backslash, and the file format doubles every backslash again. A
  # "%" is doubled, or it would read as a field code.
  string(REPLACE "%" "%%" exe "${exe}")
  string(REPLACE "\\" "\\\\\\\\" exe "${exe}")
  string(REPLACE "\"" "\\\\\"" exe "${exe}")
  string(REPLACE "`" "\\\\`" exe "${exe}")
  string(REPLACE "$" "\\\\$" exe "${exe}")
  set(exe "\"${exe}\"")
endif()

file(READ "${MURLA_DESKTOP_TEMPLATE}" entry)
# Every Exec line (the links' and the actions') names the installed program.
string(REPLACE "\nExec=murla" "\nExec=${exe}" entry "${entry}")
if(NOT entry MATCHES "\nExec=[^\n]*/bin/murla\"? %u\n")
  message(FATAL_ERROR "${MURLA_DESKTOP_TEMPLATE}: no \"Exec=murla %u\" line to point at the installed program")
endif()

set(dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications")
message(STATUS "Installing: ${dest}/murla.desktop")
file(MAKE_DIRECTORY "${dest}")
file(WRITE "${dest}/murla.desktop.tmp" "${entry}")
file(RENAME "${dest}/murla.desktop.tmp" "${dest}/murla.desktop")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dest}/murla.desktop")
