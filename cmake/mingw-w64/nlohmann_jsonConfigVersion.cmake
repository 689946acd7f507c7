# The version of the host's nlohmann/json headers, read from their macros.
find_path(QEL_HOST_NLOHMANN_INCLUDE nlohmann/json.hpp
  PATHS /usr/include /usr/local/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
set(PACKAGE_VERSION_COMPATIBLE FALSE)
set(PACKAGE_VERSION_EXACT FALSE)
set(PACKAGE_VERSION "0")
if(QEL_HOST_NLOHMANN_INCLUDE)
  # Newer releases keep the version macros in detail/abi_macros.hpp.
  set(_qel_json_header "${QEL_HOST_NLOHMANN_INCLUDE}/nlohmann/detail/abi_macros.hpp")
  if(NOT EXISTS "${_qel_json_header}")
    set(_qel_json_header "${QEL_HOST_NLOHMANN_INCLUDE}/nlohmann/json.hpp")
  endif()
  file(STRINGS "${_qel_json_header}" _qel_json_version
       REGEX "^#define NLOHMANN_JSON_VERSION_(MAJOR|MINOR|PATCH) [0-9]+")
  unset(_qel_json_header)
  string(REGEX REPLACE ".*MAJOR ([0-9]+).*MINOR ([0-9]+).*PATCH ([0-9]+).*" "\\1.\\2.\\3"
         PACKAGE_VERSION "${_qel_json_version}")
  unset(_qel_json_version)
  if(NOT PACKAGE_VERSION VERSION_LESS PACKAGE_FIND_VERSION)
    string(REGEX MATCH "^[0-9]+" _qel_major "${PACKAGE_VERSION}")
    if(NOT PACKAGE_FIND_VERSION_MAJOR OR _qel_major EQUAL PACKAGE_FIND_VERSION_MAJOR)
      set(PACKAGE_VERSION_COMPATIBLE TRUE)
    endif()
    unset(_qel_major)
  endif()
  if(PACKAGE_VERSION VERSION_EQUAL PACKAGE_FIND_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
