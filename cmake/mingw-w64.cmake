# Cross build for 64-bit Windows with Debian's MinGW-w64 compiler of the
# POSIX thread model (std::thread needs it; the win32 model has none in GCC
# 12); tests run under wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${triplet}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The MinGW runtime, libgcc, libstdc++ and winpthread linked in, so that
# every .exe needs only the DLLs Windows itself has (KERNEL32, msvcrt). The
# stack protector the release build compiles in (-fstack-protector-strong)
# lives in GCC's libssp on MinGW, which the driver links only when told so
# at link time too.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -fstack-protector-strong")

# Windows x64 keeps the stack 16-byte aligned, and GCC spills 32-byte AVX2
# vectors to it with aligned moves all the same (GCC bug 54412): the AVX2
# code would fault wherever a spill lands off a 32-byte boundary. The
# assembler writes those moves unaligned instead, which costs nothing on an
# aligned address.
set(CMAKE_CXX_FLAGS_INIT -Wa,-muse-unaligned-vector-move)

# wine64 runs the tests: Debian keeps it in /usr/lib/wine. A fresh
# WINEPREFIX and WINEDEBUG=-all come from the caller (.ci/run).
find_program(CARDCHECK_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(CARDCHECK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CARDCHECK_WINE})
endif()
