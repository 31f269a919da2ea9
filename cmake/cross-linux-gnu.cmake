# Cross build for CARDCHECK_CROSS_ARCH (aarch64, s390x, ...) with Debian's
# cross compiler; tests run under qemu-user with the cross libraries as the
# root of the target's files.
if(NOT CARDCHECK_CROSS_ARCH)
  message(FATAL_ERROR "set CARDCHECK_CROSS_ARCH, e.g. -DCARDCHECK_CROSS_ARCH=aarch64")
endif()
# Compiler checks run this file again in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CARDCHECK_CROSS_ARCH)
set(triplet ${CARDCHECK_CROSS_ARCH}-linux-gnu)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${CARDCHECK_CROSS_ARCH})
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CARDCHECK_CROSS_ARCH} -L /usr/${triplet})
