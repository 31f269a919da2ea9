# Cross build for CARDCHECK_CROSS_ARCH with Debian's cross compiler
# (g++-<triplet>); tests run under qemu-user with the cross libraries as the
# root of the target's files, or, for i386, natively.
#
#   CARDCHECK_CROSS_ARCH  triplet                qemu-user
#   aarch64               aarch64-linux-gnu      qemu-aarch64
#   s390x                 s390x-linux-gnu        qemu-s390x
#   armhf                 arm-linux-gnueabihf    qemu-arm
#   ppc64el               powerpc64le-linux-gnu  qemu-ppc64le
#   riscv64               riscv64-linux-gnu      qemu-riscv64
#   i386                  i686-linux-gnu         none: linked statically
#   x86_64                x86_64-linux-gnu       none: linked statically
#                                                (the static release binary,
#                                                cmake/dist.cmake)
if(CARDCHECK_CROSS_ARCH STREQUAL "aarch64")
  set(triplet aarch64-linux-gnu)
  set(processor aarch64)
  set(qemu qemu-aarch64)
elseif(CARDCHECK_CROSS_ARCH STREQUAL "s390x")
  set(triplet s390x-linux-gnu)
  set(processor s390x)
  set(qemu qemu-s390x)
elseif(CARDCHECK_CROSS_ARCH STREQUAL "armhf")
  set(triplet arm-linux-gnueabihf)
  set(processor armv7l)
  set(qemu qemu-arm)
elseif(CARDCHECK_CROSS_ARCH STREQUAL "ppc64el")
  set(triplet powerpc64le-linux-gnu)
  set(processor ppc64le)
  set(qemu qemu-ppc64le)
elseif(CARDCHECK_CROSS_ARCH STREQUAL "riscv64")
  set(triplet riscv64-linux-gnu)
  set(processor riscv64)
  set(qemu qemu-riscv64)
elseif(CARDCHECK_CROSS_ARCH STREQUAL "i386")
  set(triplet i686-linux-gnu)
  set(processor i686)
  set(qemu "")
elseif(CARDCHECK_CROSS_ARCH STREQUAL "x86_64")
  set(triplet x86_64-linux-gnu)
  set(processor x86_64)
  set(qemu "")
else()
  message(FATAL_ERROR "set CARDCHECK_CROSS_ARCH to aarch64, s390x, armhf, ppc64el, riscv64, "
                      "i386 or x86_64, not \"${CARDCHECK_CROSS_ARCH}\"")
endif()
# Compiler checks run this file again in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CARDCHECK_CROSS_ARCH)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${processor})
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(qemu)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${qemu} -L /usr/${triplet})
else()
  # x86-64 kernels run i386 binaries, but the host has no i386 loader or
  # libraries: linked statically (threads included, in libc since glibc
  # 2.34), the tests need neither, and run at native speed. x86-64 is linked
  # statically too: it is built so for the release files alone.
  set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
endif()
