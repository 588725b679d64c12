# 32-bit x86 Linux with the Windows DLL's floating point (SSE2, no x87), so the
# library's 32-bit code can be run natively and under valgrind outside Wine:
#   cmake -S . -B build-linux32 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i686.cmake \
#     -DQAR_BUILD_CLI=OFF -DQAR_BUILD_BENCH=OFF
# Needs g++-multilib (and libc6-dbg:i386 for valgrind).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
