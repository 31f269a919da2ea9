# The Windows release, made by `cpack` (the ZIP generator) in a build for
# Windows: one folder holding cardcheck.exe, the licence and the manual as
# plain text, which groff (groff-base) renders on the build machine from the
# man page the build configured. Only these files go in: they are the
# install component "windows", and the rules for Linux's tree (bin/, the
# compressed man page, the Debian copyright) stay out.
#
# The manual is the page's Windows rendering (-rwindows=1: cmd and
# PowerShell examples, none of what only Unix systems have), and both text
# files get CR LF line ends (cmake/crlf.cmake).
find_program(CARDCHECK_GROFF groff REQUIRED)
set(windows_text ${CMAKE_BINARY_DIR}/windows-text)
add_custom_command(
  OUTPUT ${windows_text}/cardcheck.txt
  COMMAND ${CMAKE_COMMAND} -E make_directory ${windows_text}
  COMMAND ${CARDCHECK_GROFF} -man -Tascii -P-cbou -rwindows=1 ${CMAKE_BINARY_DIR}/cardcheck.1
          > ${windows_text}/cardcheck-lf.txt
  COMMAND ${CMAKE_COMMAND} -D in=${windows_text}/cardcheck-lf.txt
          -D out=${windows_text}/cardcheck.txt -P ${CMAKE_SOURCE_DIR}/cmake/crlf.cmake
  DEPENDS ${CMAKE_BINARY_DIR}/cardcheck.1 ${CMAKE_SOURCE_DIR}/cmake/crlf.cmake
  COMMENT "Rendering the manual for Windows as text"
  VERBATIM)
add_custom_command(
  OUTPUT ${windows_text}/LICENSE.txt
  COMMAND ${CMAKE_COMMAND} -D in=${CMAKE_SOURCE_DIR}/LICENSE -D out=${windows_text}/LICENSE.txt
          -P ${CMAKE_SOURCE_DIR}/cmake/crlf.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/cmake/crlf.cmake
  VERBATIM)
add_custom_target(windows_text ALL
                  DEPENDS ${windows_text}/cardcheck.txt ${windows_text}/LICENSE.txt)

install(TARGETS cardcheck RUNTIME DESTINATION . COMPONENT windows)
install(FILES ${windows_text}/LICENSE.txt ${windows_text}/cardcheck.txt DESTINATION .
        COMPONENT windows)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME cardcheck-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL windows)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "")
# The .exe without its symbols, as the .deb's program is stripped.
set(CPACK_STRIP_FILES ON)
