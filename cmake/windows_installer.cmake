# The Windows installer, build-win/tolvane.msi: both programs, each signed when a code-signing
# certificate is set, packed into one MSI by wixl (msitools) and signed in turn with
# osslsigncode (packaging/windows/make_msi.sh). The signing settings name files and a key
# outside the repository; the password is read from a file, never given on a command line.
set(TOLVANE_SIGN_CERT "" CACHE FILEPATH "code-signing certificate (PEM/DER with its chain) or PKCS#12 file; empty: unsigned")
set(TOLVANE_SIGN_KEY "" CACHE STRING "its private key file, or a PKCS#11 URI (pkcs11:...) for a key on a token or HSM")
set(TOLVANE_SIGN_PKCS11_MODULE "" CACHE FILEPATH "the PKCS#11 module of the token holding the key")
set(TOLVANE_SIGN_PASSWORD_FILE "" CACHE FILEPATH "a file holding the key's (or PKCS#12 file's) password")
set(TOLVANE_SIGN_TIMESTAMP "" CACHE STRING "an RFC 3161 time-stamping server URL")

find_program(TOLVANE_WIXL wixl REQUIRED)
if(TOLVANE_SIGN_CERT)
  find_program(TOLVANE_OSSLSIGNCODE osslsigncode REQUIRED)
endif()
find_program(TOLVANE_BASH bash REQUIRED)

set(TOLVANE_MSI ${CMAKE_BINARY_DIR}/tolvane.msi)
add_custom_command(OUTPUT ${TOLVANE_MSI}
  COMMAND ${CMAKE_COMMAND} -E env
          "TOLVANE_SIGN_CERT=${TOLVANE_SIGN_CERT}" "TOLVANE_SIGN_KEY=${TOLVANE_SIGN_KEY}"
          "TOLVANE_SIGN_PKCS11_MODULE=${TOLVANE_SIGN_PKCS11_MODULE}"
          "TOLVANE_SIGN_PASSWORD_FILE=${TOLVANE_SIGN_PASSWORD_FILE}" "TOLVANE_SIGN_TIMESTAMP=${TOLVANE_SIGN_TIMESTAMP}"
          ${TOLVANE_BASH} ${CMAKE_SOURCE_DIR}/packaging/windows/make_msi.sh ${TOLVANE_MSI}
          $<TARGET_FILE:tolvane-agent> $<TARGET_FILE:tolvane-tray> ${TRAY_ICON_DIR}/online.ico ${TOLVANE_VERSION}
          ${TOLVANE_HELP_URL}
  DEPENDS tolvane-agent tolvane-tray $<TARGET_FILE:tolvane-agent> $<TARGET_FILE:tolvane-tray> ${TRAY_ICONS}
          ${CMAKE_SOURCE_DIR}/packaging/windows/make_msi.sh ${CMAKE_SOURCE_DIR}/packaging/windows/tolvane.wxs
  COMMENT "Packing the installer tolvane.msi"
  VERBATIM)
add_custom_target(installer ALL DEPENDS ${TOLVANE_MSI})
