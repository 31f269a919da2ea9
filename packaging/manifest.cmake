# Included by the install script twice, first (cardcheck_step "begin")
# before anything is installed, then ("end") after the last file. It keeps
# a manifest of what installs from this build directory put on this system,
# for the uninstall target (packaging/uninstall.cmake): every file with
# its SHA-256 and every directory the install created, each path with
# DESTDIR in front, as it is on disk.
#
# CMake's own install_manifest.txt cannot serve: it drops DESTDIR, and
# cpack, installing into its staging directory through DESTDIR, rewrites it
# with the bare /usr paths, the files dpkg owns. cpack's installs are left
# out here (packaging/cpack.cmake marks them).
#
# Expects cardcheck_manifest (the manifest's path) and
# cardcheck_destinations (the directories the rules install into, as
# GNUInstallDirs gives them).

# Install scripts run under the policies of CMake 2.8 (no IN_LIST).
cmake_policy(VERSION 3.25)
if(DEFINED ENV{CARDCHECK_CPACK_STAGING})
  return()
endif()

if(cardcheck_step STREQUAL "begin")
  # The directories missing now, to be removed on uninstall if empty; those
  # already there (/usr/local/share/man, say) are never removed.
  set(cardcheck_created_directories "")
  foreach(destination IN LISTS cardcheck_destinations)
    if(NOT IS_ABSOLUTE "${destination}")
      set(destination "${CMAKE_INSTALL_PREFIX}/${destination}")
    endif()
    set(directory "$ENV{DESTDIR}${destination}")
    cmake_path(NORMAL_PATH directory)
    string(REGEX REPLACE "(.)/$" "\\1" directory "${directory}")
    while(NOT EXISTS "${directory}")
      list(APPEND cardcheck_created_directories "${directory}")
      cmake_path(GET directory PARENT_PATH parent)
      if(parent STREQUAL "" OR parent STREQUAL directory)
        break()
      endif()
      set(directory "${parent}")
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES cardcheck_created_directories)
  return()
endif()

set(entries "")
set(paths "")
foreach(installed IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  set(file "$ENV{DESTDIR}${installed}")
  if(EXISTS "${file}" AND NOT IS_DIRECTORY "${file}")
    file(SHA256 "${file}" hash)
    list(APPEND entries "file ${hash} ${file}")
    list(APPEND paths "${file}")
  endif()
endforeach()
foreach(directory IN LISTS cardcheck_created_directories)
  if(IS_DIRECTORY "${directory}")
    list(APPEND entries "dir ${directory}")
    list(APPEND paths "${directory}")
  endif()
endforeach()

# Earlier installs (other prefixes, or the same one before a rebuild) stay
# listed, but each path once, as this install left it.
if(EXISTS "${cardcheck_manifest}")
  file(STRINGS "${cardcheck_manifest}" earlier)
  foreach(entry IN LISTS earlier)
    string(REGEX REPLACE "^(file [0-9a-f]+|dir) " "" path "${entry}")
    if(NOT path IN_LIST paths)
      list(APPEND entries "${entry}")
    endif()
  endforeach()
endif()
list(JOIN entries "\n" text)
file(WRITE "${cardcheck_manifest}" "${text}\n")
