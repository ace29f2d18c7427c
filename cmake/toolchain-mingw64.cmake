# Cross build for 64-bit Windows with Debian's mingw-w64 (x86_64-w64-mingw32).
# Programs are linked with the GCC runtime and the C++ library built in, so
# they run under Wine (the test emulator) without extra DLL paths.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TREVAUX_MINGW_TRIPLE x86_64-w64-mingw32)

# The POSIX thread model: the C++ library's std::mutex and std::thread need it.
find_program(TREVAUX_MINGW_CXX NAMES ${TREVAUX_MINGW_TRIPLE}-g++-posix ${TREVAUX_MINGW_TRIPLE}-g++ REQUIRED)
find_program(TREVAUX_MINGW_CC NAMES ${TREVAUX_MINGW_TRIPLE}-gcc-posix ${TREVAUX_MINGW_TRIPLE}-gcc REQUIRED)
set(CMAKE_C_COMPILER ${TREVAUX_MINGW_CC})
set(CMAKE_CXX_COMPILER ${TREVAUX_MINGW_CXX})
set(CMAKE_RC_COMPILER ${TREVAUX_MINGW_TRIPLE}-windres)

# Libraries built for the target by scripts/build-windows-deps.
set(TREVAUX_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps" CACHE PATH
    "Prefix of the libraries built for Windows")
get_filename_component(TREVAUX_WINDOWS_DEPS "${TREVAUX_WINDOWS_DEPS}" ABSOLUTE)
list(APPEND CMAKE_PREFIX_PATH ${TREVAUX_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH /usr/${TREVAUX_MINGW_TRIPLE} ${TREVAUX_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# winpthread is linked statically as well, so nothing but system DLLs and the
# project's own are needed at run time.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests and test discovery run through the 64-bit Wine loader.
find_program(TREVAUX_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(TREVAUX_WINE64 NAMES wine64 wine)
if(TREVAUX_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TREVAUX_WINE64})
endif()
