# Cross-builds the 32-bit Windows console program with MinGW-w64.
set(MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
# 4 GiB of address space instead of 2 on 64-bit Windows: every connection has a thread.
set(MINGW_EXTRA_LINK_FLAGS "-Wl,--large-address-aware")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
