# The systemd user units with the path of the installed qel filled in; run at
# install time (cmake --install, cpack), when the prefix that counts is known:
#   cmake -DQEL_COMMAND=/usr/bin/qel -DQEL_UNITS_DIR=<dir> -P QelSystemdUnits.cmake
# Prints nothing; each unit written joins the install manifest when there is one.
get_filename_component(QEL_CONTRIB_DIR ${CMAKE_CURRENT_LIST_DIR}/../contrib/systemd ABSOLUTE)
foreach(unit qel-watch.service qel-watch@.service qel-sync.service)
  configure_file(${QEL_CONTRIB_DIR}/${unit}.in ${QEL_UNITS_DIR}/${unit} @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES ${QEL_UNITS_DIR}/${unit})
endforeach()
configure_file(${QEL_CONTRIB_DIR}/qel-sync.timer ${QEL_UNITS_DIR}/qel-sync.timer COPYONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES ${QEL_UNITS_DIR}/qel-sync.timer)
