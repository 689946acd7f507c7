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

# GNU ld spends 20-30 s on each of our executables for Windows (about 220 s of
# CPU for one build's 44 links), ld.lld under a second: gcc links through
# mingw-w64/lld/collect2, which runs ld.lld, when it is installed (Debian's lld).
# QEL_MINGW_LLD=OFF keeps GNU ld. ld.lld reserves 1 MiB of stack where GNU ld
# reserves 2 MiB: --stack keeps GNU ld's (std::regex over a long text and the
# long-path tests under wine need more than 1 MiB).
option(QEL_MINGW_LLD "Link the Windows executables with ld.lld when it is installed" ON)
find_program(QEL_LD_LLD ld.lld)
if(QEL_MINGW_LLD AND QEL_LD_LLD)
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT
         " -B${CMAKE_CURRENT_LIST_DIR}/mingw-w64/lld/ -Wl,--stack,2097152")
endif()

# Header-only nlohmann/json and CLI11, and the GoogleTest sources come from the host's
# Debian packages; the package files in mingw-w64/ adapt them to the cross build.
set(nlohmann_json_DIR "${CMAKE_CURRENT_LIST_DIR}/mingw-w64" CACHE PATH "nlohmann/json for the cross build")
set(CLI11_DIR "${CMAKE_CURRENT_LIST_DIR}/mingw-w64" CACHE PATH "CLI11 for the cross build")
set(GTest_DIR "${CMAKE_CURRENT_LIST_DIR}/mingw-w64" CACHE PATH "GoogleTest for the cross build")
set(QEL_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources, built inside the cross build")

# CTest (and test discovery) run the Windows executables through wine.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run")
