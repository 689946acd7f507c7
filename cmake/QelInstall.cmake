# Install rules, the exported CMake package, qel.pc and the Debian package.
#   find_package(qel 0.2 CONFIG REQUIRED)  ->  qel::engine (with qel::platform, which it
#                                             links, and qel::qel, the command)
#   pkg-config --cflags --libs qel
#   cpack -G DEB                             ->  qel_<version>_<arch>.deb
#   cpack (in the mingw build)               ->  qel-<version>-win64.msi and .zip
# Every installed path is relative to the prefix, so an installed tree can be moved;
# only the systemd units name where qel was installed.
include(CMakePackageConfigHelpers)

set(QEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qel)
set(QEL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS qel_engine qel_platform EXPORT qelTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
# The command joins the package when the build has it: looked for at the end of
# the top-level directory, wherever its add_subdirectory stands.
function(qel_install_command)
  if(NOT TARGET qel)
    return()
  endif()
  install(TARGETS qel EXPORT qelTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(NOT WIN32)
    # The systemd user units name the installed qel, so they are written at
    # install time: then `cmake --install --prefix` and the Debian package
    # (installed under /usr) each name where qel is. systemd looks for the
    # package's units in <prefix>/lib/systemd/user.
    if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
      set(qel_bin "${CMAKE_INSTALL_BINDIR}")
    else()
      set(qel_bin "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
    endif()
    install(CODE "
      set(QEL_COMMAND \"${qel_bin}/qel\")
      set(QEL_UNITS_DIR \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\")
      message(STATUS \"Installing: \${QEL_UNITS_DIR}/qel-*.service, qel-sync.timer\")
      include(\"${PROJECT_SOURCE_DIR}/cmake/QelSystemdUnits.cmake\")")
  endif()
endfunction()
cmake_language(DEFER CALL qel_install_command)
if(WIN32)
  # A Windows program keeps its README beside it, and the scheduled tasks that
  # name the path the MSI installs it to.
  install(FILES ${PROJECT_SOURCE_DIR}/README.md
                ${PROJECT_SOURCE_DIR}/contrib/windows/qel-sync-task.xml
                ${PROJECT_SOURCE_DIR}/contrib/windows/qel-watch-task.xml
          DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

install(EXPORT qelTargets NAMESPACE qel:: DESTINATION ${QEL_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qelConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/qelConfig.cmake
                              INSTALL_DESTINATION ${QEL_CMAKE_DIR})
# 0.x releases keep the 0 major: 0.3 still satisfies find_package(qel 0.2).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qelConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qelConfig.cmake ${PROJECT_BINARY_DIR}/qelConfigVersion.cmake
        DESTINATION ${QEL_CMAKE_DIR})

# qel.pc finds the prefix from its own place (${pcfiledir}), unless a directory
# was given as an absolute path.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(QEL_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(QEL_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${QEL_PKGCONFIG_DIR}")
  set(QEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH QEL_PC_UP /qel-prefix/${QEL_PKGCONFIG_DIR} /qel-prefix)
  string(REGEX REPLACE "/$" "" QEL_PC_UP "${QEL_PC_UP}")
  set(QEL_PC_PREFIX "\${pcfiledir}/${QEL_PC_UP}")
endif()
find_package(Threads REQUIRED)
# What Threads::Threads links here (nothing where the C library has the threads).
string(STRIP "-L\${libdir} -lqel -lqel_platform ${CMAKE_THREAD_LIBS_INIT}" QEL_PC_LIBS)
configure_file(${CMAKE_CURRENT_LIST_DIR}/qel.pc.in ${PROJECT_BINARY_DIR}/qel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qel.pc DESTINATION ${QEL_PKGCONFIG_DIR})

# The Debian package: static library, headers, CMake and pkg-config files, the
# command. git runs at every call; the static library was built against this
# compiler's C++ library, which the consumer links in its turn.
set(CPACK_PACKAGE_NAME qel)
set(CPACK_PACKAGE_VENDOR "qel developers")
set(CPACK_PACKAGE_CONTACT "qel developers <qel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "A C++23 static library (qel::engine, pkg-config qel) that applications embed to keep a folder of\nuser data in a git working tree in sync with a remote; headers under qel/.")
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows/QelWindowsPackage.cmake)
else()
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(QEL_DEB_DEPENDS "git")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  string(REGEX MATCH "^[0-9]+" QEL_GCC_MAJOR "${CMAKE_CXX_COMPILER_VERSION}")
  string(APPEND QEL_DEB_DEPENDS ", libstdc++-${QEL_GCC_MAJOR}-dev")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${QEL_DEB_DEPENDS}")
# dpkg-shlibdeps adds what the command's shared libraries need (libc6, libstdc++6, ...).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
