# nlohmann/json for the cross build: the host's header-only package, seen by the
# cross compiler through a directory that holds nothing else (the host's
# /usr/include would shadow the Windows C library headers).
find_path(QEL_HOST_NLOHMANN_INCLUDE nlohmann/json.hpp
  PATHS /usr/include /usr/local/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT QEL_HOST_NLOHMANN_INCLUDE)
  set(nlohmann_json_FOUND FALSE)
  set(nlohmann_json_NOT_FOUND_MESSAGE "nlohmann/json.hpp not found (Debian package nlohmann-json3-dev)")
  return()
endif()
if(NOT TARGET nlohmann_json::nlohmann_json)
  set(_qel_json_include "${CMAKE_BINARY_DIR}/host-headers/nlohmann_json")
  file(MAKE_DIRECTORY "${_qel_json_include}")
  if(NOT EXISTS "${_qel_json_include}/nlohmann")
    file(CREATE_LINK "${QEL_HOST_NLOHMANN_INCLUDE}/nlohmann" "${_qel_json_include}/nlohmann" SYMBOLIC)
  endif()
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_qel_json_include}")
  unset(_qel_json_include)
endif()
set(nlohmann_json_FOUND TRUE)
