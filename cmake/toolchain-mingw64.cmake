# Cross-build for 64-bit Windows with Debian's MinGW-w64 (POSIX thread model, for std::jthread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PARLEVO_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PARLEVO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PARLEVO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${PARLEVO_MINGW}-windres)
set(CMAKE_AR /usr/bin/${PARLEVO_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${PARLEVO_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")
# Test executables run under Wine (its 64-bit loader) when ctest asks for them.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# Libraries come only from our own prefix (scripts/windows-deps.sh), never from the Linux host.
set(CMAKE_FIND_ROOT_PATH /usr/${PARLEVO_MINGW} ${PARLEVO_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One static program each: no MinGW runtime DLLs beside the .exe.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Windows 10 API level, Unicode APIs, and no min/max macros to trip std::min.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
# GCC 12's libstdc++ builds std::counting_semaphore here from a mutex and a condition variable
# whose waiter tests the count before it locks while the releaser notifies without the lock: a
# wake-up can be lost, and condition_variable_any::wait with a stop_token (which waits on such a
# semaphore when another thread requests the stop) then never returns. winpthreads' sem_t has no
# such window. Every translation unit must agree, or the semaphore's layout differs between them.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)

# Release programs: -O2 (GCC 12's -O3 warns falsely under -Werror), symbols stripped at link.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE "-s" CACHE STRING "")
