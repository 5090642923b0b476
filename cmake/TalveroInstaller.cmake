# TalveroSetup.exe: the NSIS installer (installer/talvero.nsi) of a Windows
# program, made with makensis, with its uninstaller (installer/uninstall.nsi).
# What ships is the program stripped of its symbols; it, the uninstaller and the
# setup are signed when a code-signing certificate is given (TalveroSigning).

include(TalveroSigning)

find_program(TALVERO_MAKENSIS makensis)
if(NOT TALVERO_MAKENSIS)
  message(FATAL_ERROR "TALVERO_MAKENSIS: makensis not found (install the Debian package nsis, or NSIS on Windows)")
endif()
find_program(TALVERO_PYTHON3 python3 REQUIRED)

# Quotes <args> for bash, one word each; $1 stays the script's first argument.
function(talvero_shell_words out_var)
  set(words "")
  foreach(arg IN LISTS ARGN)
    if(arg STREQUAL "$1")
      string(APPEND words " \"$1\"")
      continue()
    endif()
    string(REPLACE "'" "'\\''" arg "${arg}")
    string(APPEND words " '${arg}'")
  endforeach()
  set(${out_var} "${words}" PARENT_SCOPE)
endfunction()

# talvero_installer(<target> PROGRAM <target or file> OUTPUT_DIR <dir> [DIST_DIR <dir>]
#                   [SIGN_PKCS12 <file> | SIGN_CERT <file> SIGN_KEY <file>]
#                   [SIGN_PASSWORD_FILE <file>]
#                   [SIGN_TIMESTAMP_URL <url> | SIGN_TIMESTAMP_ENV <variable> | SIGN_NO_TIMESTAMP]
#                   [SIGN_LAUNCHER <command>...] [SIGN_DEPENDS <target>...])
# Builds in <dir>: Talvero.exe, the program PROGRAM stripped and signed;
# Uninstall.exe, signed; TalveroSetup.exe, which installs both with the licence
# and THIRD-PARTY-NOTICES.txt, signed. DIST_DIR gets the same Talvero.exe and
# TalveroSetup.exe, byte for byte, with the window icon. Without SIGN_ options
# the certificate of the build settings signs; without one the files are
# unsigned, and the build says so (a release build stops instead). SIGN_LAUNCHER
# runs every signing step (a local time-stamp authority in the tests). Each file
# appears only once complete (and signed).
function(talvero_installer name)
  cmake_parse_arguments(I "SIGN_NO_TIMESTAMP"
                        "PROGRAM;OUTPUT_DIR;DIST_DIR;SIGN_PKCS12;SIGN_CERT;SIGN_KEY;SIGN_PASSWORD_FILE;SIGN_TIMESTAMP_URL;SIGN_TIMESTAMP_ENV"
                        "SIGN_DEPENDS;SIGN_LAUNCHER" ${ARGN})
  if(NOT I_PROGRAM OR NOT I_OUTPUT_DIR)
    message(FATAL_ERROR "talvero_installer(${name}): PROGRAM and OUTPUT_DIR are required")
  endif()
  if(TARGET "${I_PROGRAM}")
    set(program "$<TARGET_FILE:${I_PROGRAM}>")
  else()
    set(program "${I_PROGRAM}")
  endif()
  set(sign_given)
  foreach(option PKCS12 CERT KEY PASSWORD_FILE TIMESTAMP_URL TIMESTAMP_ENV)
    if(I_SIGN_${option})
      list(APPEND sign_given ${option} "${I_SIGN_${option}}")
    endif()
  endforeach()
  foreach(option PKCS12 CERT KEY PASSWORD_FILE)
    if(I_SIGN_${option})
      list(APPEND sign_files "${I_SIGN_${option}}")
    endif()
  endforeach()
  if(I_SIGN_NO_TIMESTAMP)
    list(APPEND sign_given NO_TIMESTAMP)
  endif()
  talvero_signing(sign ${sign_given})

  set(dir "${I_OUTPUT_DIR}")
  set(exe "${dir}/Talvero.exe")
  set(uninstaller "${dir}/Uninstall.exe")
  set(setup "${dir}/TalveroSetup.exe")
  set(notices "${dir}/THIRD-PARTY-NOTICES.txt")
  set(finalize "${dir}/finalize-uninstaller")
  set(src "${PROJECT_SOURCE_DIR}/installer")
  set(nsis_sources "${src}/talvero.nsi" "${src}/uninstall.nsi" "${src}/common.nsh")
  set(licence "${src}/LICENSE.txt")
  set(icon "${PROJECT_SOURCE_DIR}/resources/talvero_logo2.ico")
  set(launcher ${I_SIGN_LAUNCHER})
  if(sign)
    if(NOT sign_given)
      set(sign_files ${TALVERO_SIGN_PKCS12} ${TALVERO_SIGN_CERT} ${TALVERO_SIGN_KEY} ${TALVERO_SIGN_PASSWORD_FILE})
    endif()
    set(sign_exe COMMAND ${launcher} "${TALVERO_SIGN_PE}" "${exe}.tmp" ${sign} --name Talvero --url "${TALVERO_WEBSITE_URL}")
    set(sign_setup COMMAND ${launcher} "${TALVERO_SIGN_PE}" "${setup}.tmp" ${sign} --name "Talvero Setup" --url "${TALVERO_WEBSITE_URL}")
    talvero_shell_words(sign_uninstaller "${TALVERO_SIGN_PE}" "$1" ${sign} --name "Talvero Uninstall" --url "${TALVERO_WEBSITE_URL}")
    message(STATUS "${name}: Talvero.exe, Uninstall.exe and TalveroSetup.exe are signed (Authenticode, osslsigncode)")
  else()
    set(unsigned "NOT signed: no code-signing certificate in the build settings (TALVERO_SIGN_PKCS12, or TALVERO_SIGN_CERT and TALVERO_SIGN_KEY)")
    if(TALVERO_RELEASE)
      message(FATAL_ERROR "TALVERO_SIGN_PKCS12: a release is signed; name the code-signing certificate (TALVERO_SIGN_PKCS12, or TALVERO_SIGN_CERT and TALVERO_SIGN_KEY)")
    endif()
    set(sign_exe COMMAND "${CMAKE_COMMAND}" -E echo "Talvero.exe is ${unsigned}")
    set(sign_setup COMMAND "${CMAKE_COMMAND}" -E echo "TalveroSetup.exe is ${unsigned}")
    set(sign_uninstaller " echo 'Uninstall.exe is NOT signed'")
    message(STATUS "${name}: Talvero.exe, Uninstall.exe and TalveroSetup.exe are ${unsigned}")
  endif()
  # makensis hands the finished uninstaller to this script, and reads it back.
  talvero_shell_words(copy_out "${uninstaller}.tmp")
  file(CONFIGURE OUTPUT "${finalize}" @ONLY CONTENT "#!/usr/bin/env bash
# Made by the build (talvero_installer): signs the uninstaller makensis made,
# in place, and keeps a copy for the setup to ship.
set -euo pipefail
@sign_uninstaller@
cp -f \"$1\"@copy_out@
chmod 644@copy_out@
")
  file(CHMOD "${finalize}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)

  set(nsis "${TALVERO_MAKENSIS}" -V2 -WX -INPUTCHARSET UTF8 "-DPROGRAM=${exe}" "-DICON=${icon}"
           "-DWEBSITE=${TALVERO_WEBSITE_URL}")
  add_custom_command(OUTPUT "${exe}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${dir}"
    COMMAND "${CMAKE_STRIP}" --strip-all -o "${exe}.tmp" "${program}"
    ${sign_exe}
    COMMAND "${CMAKE_COMMAND}" -E rename "${exe}.tmp" "${exe}"
    DEPENDS "${I_PROGRAM}" ${sign_files} ${I_SIGN_DEPENDS}
    COMMENT "${name}: Talvero.exe (stripped)"
    VERBATIM)
  add_custom_command(OUTPUT "${uninstaller}"
    COMMAND ${launcher} ${nsis} "-DFINALIZE=${finalize}" "-DOUTFILE=${dir}/uninstall-maker.tmp" "${src}/uninstall.nsi"
    COMMAND "${CMAKE_COMMAND}" -E rm -f "${dir}/uninstall-maker.tmp"
    COMMAND "${CMAKE_COMMAND}" -E rename "${uninstaller}.tmp" "${uninstaller}"
    DEPENDS "${exe}" ${nsis_sources} "${icon}" "${finalize}" ${sign_files} ${I_SIGN_DEPENDS}
    COMMENT "${name}: Uninstall.exe"
    VERBATIM)
  add_custom_command(OUTPUT "${notices}"
    COMMAND "${TALVERO_PYTHON3}" "${src}/third-party-notices" "${TALVERO_WINDOWS_DEPS}" "${notices}"
    DEPENDS "${src}/third-party-notices"
    COMMENT "${name}: THIRD-PARTY-NOTICES.txt"
    VERBATIM)
  add_custom_command(OUTPUT "${setup}"
    COMMAND ${nsis} "-DUNINSTALLER=${uninstaller}" "-DLICENSE=${licence}" "-DNOTICES=${notices}"
            "-DOUTFILE=${setup}.tmp" "${src}/talvero.nsi"
    ${sign_setup}
    COMMAND "${CMAKE_COMMAND}" -E rename "${setup}.tmp" "${setup}"
    DEPENDS "${exe}" "${uninstaller}" "${notices}" "${licence}" ${nsis_sources} "${icon}" ${sign_files}
            ${I_SIGN_DEPENDS}
    COMMENT "${name}: TalveroSetup.exe"
    VERBATIM)
  set(outputs "${exe}" "${uninstaller}" "${setup}")
  if(I_DIST_DIR)
    set(dist "${I_DIST_DIR}")
    add_custom_command(OUTPUT "${dist}/Talvero.exe" "${dist}/TalveroSetup.exe" "${dist}/talvero_logo2.ico"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${dist}"
      COMMAND "${CMAKE_COMMAND}" -E copy "${exe}" "${setup}" "${icon}" "${dist}"
      DEPENDS "${exe}" "${setup}" "${icon}"
      COMMENT "${name}: ${dist}"
      VERBATIM)
    list(APPEND outputs "${dist}/Talvero.exe" "${dist}/TalveroSetup.exe" "${dist}/talvero_logo2.ico")
  endif()
  add_custom_target(${name} ALL DEPENDS ${outputs})
endfunction()
