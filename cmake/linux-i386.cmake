# Builds for 32-bit x86 Linux with the host's multilib g++ (32-bit size_t, long and pointers)
# and runs the results under qemu-user: this kernel may run no 32-bit program itself.
# glibc's 64-bit time_t and file offsets are asked for, as a current 32-bit distribution does.
# Static linking, so qemu needs no 32-bit system libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32 -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-m32 -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 -static")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386-static)
