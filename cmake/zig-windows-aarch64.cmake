# Cross build for Windows on Arm (aarch64) with zig 0.11 and its MinGW-w64
# runtime (cmake/zig-wrapper.cmake), linked statically as the x86-64 build
# is (cmake/mingw-w64.cmake): only the DLLs Windows itself has. Nothing here
# can run it: wine64 runs x86-64 only.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CARDCHECK_ZIG)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/zig-wrapper.cmake)
cardcheck_zig_tools(aarch64-windows-gnu)
# zig's MinGW-w64 runtime has no libssp, where GCC's stack protector and
# _FORTIFY_SOURCE's checked functions live on Windows.
set(CARDCHECK_NO_LIBSSP ON)
