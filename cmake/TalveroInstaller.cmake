# TalveroSetup.exe: the NSIS installer (installer/talvero.nsi) of a Windows
# program, made with makensis; the program and its installer are signed when a
# code-signing certificate is given (TalveroSigning).

include(TalveroSigning)

find_program(TALVERO_MAKENSIS makensis)
if(NOT TALVERO_MAKENSIS)
  message(FATAL_ERROR "TALVERO_MAKENSIS: makensis not found (install the Debian package nsis, or NSIS on Windows)")
endif()

# talvero_installer(<target> PROGRAM <target or file> OUTPUT_DIR <dir>
#                   [SIGN_PKCS12 <file> | SIGN_CERT <file> SIGN_KEY <file>]
#                   [SIGN_PASSWORD_FILE <file>] [SIGN_DEPENDS <target>...])
# Builds <dir>/Talvero.exe, the program PROGRAM signed, and <dir>/TalveroSetup.exe,
# which installs it, signed. Without SIGN_ options the certificate of the build
# settings signs; without one both files are unsigned, and the build says so.
# Each file appears only once complete (and signed).
function(talvero_installer name)
  cmake_parse_arguments(I "" "PROGRAM;OUTPUT_DIR;SIGN_PKCS12;SIGN_CERT;SIGN_KEY;SIGN_PASSWORD_FILE"
                        "SIGN_DEPENDS" ${ARGN})
  if(NOT I_PROGRAM OR NOT I_OUTPUT_DIR)
    message(FATAL_ERROR "talvero_installer(${name}): PROGRAM and OUTPUT_DIR are required")
  endif()
  if(TARGET "${I_PROGRAM}")
    set(program "$<TARGET_FILE:${I_PROGRAM}>")
  else()
    set(program "${I_PROGRAM}")
  endif()
  set(sign_given)
  foreach(option PKCS12 CERT KEY PASSWORD_FILE)
    if(I_SIGN_${option})
      list(APPEND sign_given ${option} "${I_SIGN_${option}}")
      list(APPEND sign_files "${I_SIGN_${option}}")
    endif()
  endforeach()
  talvero_signing(sign ${sign_given})

  set(dir "${I_OUTPUT_DIR}")
  set(exe "${dir}/Talvero.exe")
  set(setup "${dir}/TalveroSetup.exe")
  set(nsi "${PROJECT_SOURCE_DIR}/installer/talvero.nsi")
  set(icon "${PROJECT_SOURCE_DIR}/resources/talvero_logo2.ico")
  if(sign)
    if(NOT sign_given)
      set(sign_files ${TALVERO_SIGN_PKCS12} ${TALVERO_SIGN_CERT} ${TALVERO_SIGN_KEY} ${TALVERO_SIGN_PASSWORD_FILE})
    endif()
    set(sign_exe COMMAND "${TALVERO_SIGN_PE}" "${exe}.tmp" ${sign} --name Talvero --url "${TALVERO_WEBSITE_URL}")
    set(sign_setup COMMAND "${TALVERO_SIGN_PE}" "${setup}.tmp" ${sign} --name "Talvero Setup" --url "${TALVERO_WEBSITE_URL}")
    message(STATUS "${name}: Talvero.exe and TalveroSetup.exe are signed (Authenticode, osslsigncode)")
  else()
    set(unsigned "NOT signed: no code-signing certificate in the build settings (TALVERO_SIGN_PKCS12, or TALVERO_SIGN_CERT and TALVERO_SIGN_KEY)")
    set(sign_exe COMMAND "${CMAKE_COMMAND}" -E echo "Talvero.exe is ${unsigned}")
    set(sign_setup COMMAND "${CMAKE_COMMAND}" -E echo "TalveroSetup.exe is ${unsigned}")
    message(STATUS "${name}: Talvero.exe and TalveroSetup.exe are ${unsigned}")
  endif()

  add_custom_command(OUTPUT "${exe}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${dir}"
    COMMAND "${CMAKE_COMMAND}" -E copy "${program}" "${exe}.tmp"
    ${sign_exe}
    COMMAND "${CMAKE_COMMAND}" -E rename "${exe}.tmp" "${exe}"
    DEPENDS "${I_PROGRAM}" ${sign_files} ${I_SIGN_DEPENDS}
    COMMENT "${name}: Talvero.exe"
    VERBATIM)
  add_custom_command(OUTPUT "${setup}"
    COMMAND "${TALVERO_MAKENSIS}" -V2 -WX -INPUTCHARSET UTF8 "-DPROGRAM=${exe}" "-DICON=${icon}"
            "-DOUTFILE=${setup}.tmp" "${nsi}"
    ${sign_setup}
    COMMAND "${CMAKE_COMMAND}" -E rename "${setup}.tmp" "${setup}"
    DEPENDS "${exe}" "${nsi}" "${icon}" ${sign_files} ${I_SIGN_DEPENDS}
    COMMENT "${name}: TalveroSetup.exe"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${exe}" "${setup}")
endfunction()
