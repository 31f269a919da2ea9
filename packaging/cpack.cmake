# Read by cpack before it packages (CPACK_PROJECT_CONFIG_FILE).
#
# Two cpack runs of the same commit give the same .deb: CPack stamps every
# file and archive member with SOURCE_DATE_EPOCH when it is set. Unless the
# caller chose one, it is the last commit's date; outside a git checkout
# (a tarball), the date of the changelog's newest entry, which is what
# dpkg-buildpackage takes.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "")
  if(EXISTS "${CPACK_CARDCHECK_SOURCE_DIR}/.git")
    execute_process(COMMAND git -C "${CPACK_CARDCHECK_SOURCE_DIR}" log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    execute_process(COMMAND dpkg-parsechangelog -l "${CPACK_CARDCHECK_CHANGELOG}"
                            -S Timestamp
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  else()
    message(WARNING "no commit or changelog date: the package carries today's")
  endif()
endif()

# What cpack installs goes to its staging directory; the uninstall manifest
# must not take it for an install on this system.
set(ENV{CARDCHECK_CPACK_STAGING} 1)
