# Cross-compiling for Windows x86-64 with mingw-w64, posix thread model.
# The -posix compiler names are called directly: the unsuffixed names may select the win32
# thread model, whose GCC 12 library has no std::mutex or std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VORN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VORN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VORN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VORN_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VORN_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VORN_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and packages come from the mingw sysroot and the prefixes on CMAKE_PREFIX_PATH
# (the dependency prefix), never from the build machine's /usr.
# VORN_WIN_DEPS_PREFIX: the prefix scripts/windows/build_deps.sh fills (lz4, RE2, nlohmann-json,
# GoogleTest). It is searched as a root of its own, beside the mingw sysroot.
set(CMAKE_FIND_ROOT_PATH /usr/${VORN_MINGW_TRIPLE} ${VORN_WIN_DEPS_PREFIX})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORN_WIN_DEPS_PREFIX)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static archives first, so nothing pulls in a runtime DLL.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .dll.a .lib)

# Test programs run under wine (CTest prefixes every test command naming a built program).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine_run.sh)
