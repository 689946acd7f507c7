# The Windows packages of a mingw-w64 build, both from one staged install:
#   qel-<version>-win64.zip  everything: qel.exe, its README and scheduled tasks,
#                            and the library (headers, libqel.a, CMake and
#                            pkg-config files) for find_package(qel) with mingw-w64
#   qel-<version>-win64.msi  the command only, into %ProgramFiles%\qel\bin, on
#                            the machine's PATH (QelMsi.cmake, with wixl)
set(CPACK_GENERATOR "ZIP;External")
set(CPACK_PACKAGE_FILE_NAME "qel-${PROJECT_VERSION}-win64")
# The Debug build's symbols are no use to someone who installs the program.
set(CPACK_STRIP_FILES ON)
set(CPACK_EXTERNAL_ENABLE_STAGING ON)
set(CPACK_EXTERNAL_REQUESTED_VERSIONS "1.0")
set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/QelMsi.cmake)

# Never change the upgrade code: it is what makes a newer MSI replace an older
# one. The component keeps its id while it holds the same files.
set(QEL_MSI_UPGRADE_CODE 2A94356F-982C-4634-9475-E9A0849F00EC)
set(QEL_MSI_COMMAND_GUID 89345CC9-483F-492D-BF1E-C932109FEF53)
set(CPACK_QEL_UPGRADE_CODE ${QEL_MSI_UPGRADE_CODE})
configure_file(${CMAKE_CURRENT_LIST_DIR}/qel.wxs.in ${PROJECT_BINARY_DIR}/qel.wxs @ONLY)
set(CPACK_QEL_WXS ${PROJECT_BINARY_DIR}/qel.wxs)
find_program(CPACK_QEL_WIXL wixl)
find_program(CPACK_QEL_MSIBUILD msibuild)
