# Cross build for macOS with zig 0.11 (cmake/zig-wrapper.cmake):
# CARDCHECK_MACOS_ARCH is x86_64 or aarch64. The program is compiled and
# linked with the project's own options, as a Mac would build it; nothing
# here can run it.
if(NOT CARDCHECK_MACOS_ARCH MATCHES "^(x86_64|aarch64)$")
  message(FATAL_ERROR "set CARDCHECK_MACOS_ARCH to x86_64 or aarch64")
endif()
# Compiler checks run this file again in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CARDCHECK_MACOS_ARCH CARDCHECK_ZIG)
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${CARDCHECK_MACOS_ARCH})
include(${CMAKE_CURRENT_LIST_DIR}/zig-wrapper.cmake)
cardcheck_zig_tools(${CARDCHECK_MACOS_ARCH}-macos)
