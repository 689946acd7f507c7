# CLI11 for the cross build: the host's header-only package, seen by the cross
# compiler through a directory that holds nothing else (the host's /usr/include
# would shadow the Windows C library headers).
find_path(QEL_HOST_CLI11_INCLUDE CLI/CLI.hpp
  PATHS /usr/include /usr/local/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT QEL_HOST_CLI11_INCLUDE)
  set(CLI11_FOUND FALSE)
  set(CLI11_NOT_FOUND_MESSAGE "CLI/CLI.hpp not found (Debian package libcli11-dev)")
  return()
endif()
if(NOT TARGET CLI11::CLI11)
  set(_qel_cli11_include "${CMAKE_BINARY_DIR}/host-headers/cli11")
  file(MAKE_DIRECTORY "${_qel_cli11_include}")
  if(NOT EXISTS "${_qel_cli11_include}/CLI")
    file(CREATE_LINK "${QEL_HOST_CLI11_INCLUDE}/CLI" "${_qel_cli11_include}/CLI" SYMBOLIC)
  endif()
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_qel_cli11_include}")
  unset(_qel_cli11_include)
endif()
set(CLI11_FOUND TRUE)
