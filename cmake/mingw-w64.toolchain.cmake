# Cross-builds for 64-bit Windows with mingw-w64 (POSIX thread model); executables run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QEL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QEL_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QEL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Plain -static: -static-libgcc -static-libstdc++ alone still import
# libwinpthread-1.dll, and an executable that needs a DLL we do not ship cannot
# start (wine reports status 53).
# --allow-multiple-definition: in C++23 mode g++ 12's <typeinfo> defines
# type_info::operator== inline, and the static libstdc++ has it too; the two
# are the same function (fixed in later releases of g++).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")

# Header-only nlohmann/json and CLI11, and the GoogleTest sources come from the host's
# Debian packages; the package files in mingw-w64/ adapt them to the cross build.
set(nlohmann_json_DIR "${CMAKE_CURRENT_LIST_DIR}/mingw-w64" CACHE PATH "nlohmann/json for the cross build")
set(CLI11_DIR "${CMAKE_CURRENT_LIST_DIR}/mingw-w64" CACHE PATH "CLI11 for the cross build")
set(GTest_DIR "${CMAKE_CURRENT_LIST_DIR}/mingw-w64" CACHE PATH "GoogleTest for the cross build")
set(QEL_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources, built inside the cross build")

# CTest (and test discovery) run the Windows executables through wine.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run")
