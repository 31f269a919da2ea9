# The Windows release, made by `cpack` (the ZIP generator) in a build for
# Windows: one folder holding cardcheck.exe, the licence and the manual as
# plain text, which groff (groff-base) renders on the build machine from the
# man page the build configured. Only these files go in: they are the
# install component "windows", and the rules for Linux's tree (bin/, the
# compressed man page, the Debian copyright) stay out.
find_program(CARDCHECK_GROFF groff REQUIRED)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/cardcheck.txt
  COMMAND ${CARDCHECK_GROFF} -man -Tascii -P-cbou ${CMAKE_BINARY_DIR}/cardcheck.1
          > ${CMAKE_BINARY_DIR}/cardcheck.txt
  DEPENDS ${CMAKE_BINARY_DIR}/cardcheck.1
  COMMENT "Rendering the manual as text"
  VERBATIM)
add_custom_target(windows_manual ALL DEPENDS ${CMAKE_BINARY_DIR}/cardcheck.txt)

install(TARGETS cardcheck RUNTIME DESTINATION . COMPONENT windows)
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT windows)
install(FILES ${CMAKE_BINARY_DIR}/cardcheck.txt DESTINATION . COMPONENT windows)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME cardcheck-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL windows)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "")
# The .exe without its symbols, as the .deb's program is stripped.
set(CPACK_STRIP_FILES ON)
