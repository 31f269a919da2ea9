# Run by CPack on the staged files before packaging: strips the program as
# Debian's dh_strip does, so the package carries no symbols and none of the
# sections a program does not need at run time (.comment, .note).
file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_CARDCHECK_STRIP}" --remove-section=.comment
                          --remove-section=.note --strip-unneeded "${program}"
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
