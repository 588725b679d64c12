# Cross-build for 32-bit x86 Windows with Debian's mingw-w64 toolchain
# (packages g++-mingw-w64-i686, and wine + wine32:i386 to run the tests):
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
#         -DQAR_BUILD_CLI=OFF -DQAR_BUILD_BENCH=OFF
# scripts/windows-tests.sh does all of it and runs the tests under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QAR_MINGW_TRIPLE i686-w64-mingw32)

# Debian ships each compiler in two thread models: <triple>-gcc-posix (winpthreads
# behind std::thread) and <triple>-gcc-win32 (no std::thread in GCC 12); the plain
# <triple>-gcc is an alternative pointing at one of them (win32 by default). The
# library starts no threads; the posix model is used so that the test programs may,
# and its winpthreads is linked statically below. The plain name is the fallback.
find_program(QAR_MINGW_CC NAMES ${QAR_MINGW_TRIPLE}-gcc-posix ${QAR_MINGW_TRIPLE}-gcc)
find_program(QAR_MINGW_CXX NAMES ${QAR_MINGW_TRIPLE}-g++-posix ${QAR_MINGW_TRIPLE}-g++)
find_program(QAR_MINGW_RC NAMES ${QAR_MINGW_TRIPLE}-windres)
if(NOT QAR_MINGW_CC OR NOT QAR_MINGW_CXX)
  message(FATAL_ERROR "${QAR_MINGW_TRIPLE} compilers not found (apt-get install g++-mingw-w64-i686)")
endif()
set(CMAKE_C_COMPILER ${QAR_MINGW_CC})
set(CMAKE_CXX_COMPILER ${QAR_MINGW_CXX})
if(QAR_MINGW_RC)
  set(CMAKE_RC_COMPILER ${QAR_MINGW_RC})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${QAR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Never pick up the build machine's packages (its GoogleTest, benchmark, ...).
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Floating point in SSE2 registers, as on 64-bit x86: every float and double
# operation is rounded exactly as written, so the DLL reaches the same quantiser
# decisions (and packed streams) as the other builds. The x87 unit's extended
# precision would keep intermediate values unrounded wherever the compiler keeps
# them in registers, and results would then depend on inlining and register
# allocation. SSE2 implies MMX, which the 16-bit correlation path uses.
# -DQAR_WIN32_SSE2=OFF builds for x87 (any Pentium Pro class processor) instead.
set(QAR_WIN32_SSE2 ON CACHE BOOL "Use SSE2 floating point in the 32-bit Windows build")
if(QAR_WIN32_SSE2)
  set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
  set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
endif()

# Runtime linked statically: qar.dll and the test programs need only system DLLs
# (no libgcc_s_*.dll, libstdc++-6.dll or libwinpthread-1.dll beside them).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests run the produced executables under Wine.
find_program(QAR_WINE NAMES wine)
if(QAR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QAR_WINE})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR wine)
endif()
