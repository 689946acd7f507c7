# cpack's External generator runs this script on the files it staged: wixl
# builds the MSI from qel.wxs, and msibuild adds what wixl cannot write itself.
#   cpack -G External   ->   qel-<version>-win64.msi
# Windows Installer under wine and on Windows installs the result the same way.
if(NOT CPACK_QEL_WIXL OR NOT CPACK_QEL_MSIBUILD)
  message(FATAL_ERROR "qel MSI: wixl and msibuild are needed (Debian's wixl and msitools: "
                      "scripts/bootstrap windows, as root)")
endif()

set(stage "${CPACK_TEMPORARY_DIRECTORY}")
set(msi "${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi")
file(REMOVE "${msi}")

# The version comes from cpack, so that `cpack -D CPACK_PACKAGE_VERSION=...`
# makes an older or newer MSI of the same files (the upgrade test does).
execute_process(COMMAND "${CPACK_QEL_WIXL}" --arch x64 --define "Version=${CPACK_PACKAGE_VERSION}"
                        --output "${msi}" "${CPACK_QEL_WXS}"
                WORKING_DIRECTORY "${stage}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "qel MSI: wixl failed (${status})")
endif()

# wixl has no <Environment>: the PATH entry goes in as the Environment table
# and the two standard actions that apply it. "=-*PATH" with "[~];..." appends
# the folder to the machine's PATH at install and takes exactly that part
# out again at uninstall.
# Attributes 513 (migrate features, maximum inclusive): the same version built
# again also replaces the installed one instead of going in beside it.
# One query a call: the PATH value holds a ';', which a CMake list would split.
function(msi_query query)
  execute_process(COMMAND "${CPACK_QEL_MSIBUILD}" "${msi}" -q "${query}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "qel MSI: msibuild failed (${status}) on: ${query}")
  endif()
endfunction()
msi_query("CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)")
msi_query("INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) VALUES ('QelPath', '=-*PATH', '[~];[QelBinDir]', 'Command')")
msi_query("INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)")
msi_query("INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)")
# bin\ goes with its files; its parent qel\ only as a folder of the
# component's own (CreateFolder), which RemoveFolders takes once it is empty.
msi_query("INSERT INTO `CreateFolder` (`Directory_`, `Component_`) VALUES ('QelDir', 'Command')")
msi_query("INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveFolders', 3600)")
msi_query("INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('CreateFolders', 3700)")
# Attributes is part of the Upgrade table's key: the row is replaced, not updated.
msi_query("DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED'")
msi_query("INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`) VALUES ('{${CPACK_QEL_UPGRADE_CODE}}', '${CPACK_PACKAGE_VERSION}', 513, 'WIX_UPGRADE_DETECTED')")

set(CPACK_EXTERNAL_BUILT_PACKAGES "${msi}")
