# Shared part of the MinGW-w64 toolchain files; they set MINGW_TRIPLE and the processor.
# The posix-thread compilers are needed for std::thread and std::mutex; -static makes the
# exe standalone (libgcc, libstdc++ and winpthread linked in, only system DLLs imported).
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The header names the oldest Windows the exe runs on: Vista (6.0), the first with inet_pton
# and GetTickCount64, which it imports.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--major-os-version,6,--minor-os-version,0 \
-Wl,--major-subsystem-version,6,--minor-subsystem-version,0 ${MINGW_EXTRA_LINK_FLAGS}")
