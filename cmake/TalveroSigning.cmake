# Authenticode signing of the Windows programs (Talvero.exe, Uninstall.exe,
# TalveroSetup.exe) with osslsigncode. The build settings name the certificate
# and its key, as a PKCS#12 file or as a PEM pair; a password, if any, is read
# from a file at build time, so no secret is stored in the cache or shown in the
# build log. Without a certificate the output is unsigned, and the build says so.
# A signature carries an RFC 3161 time-stamp, so that it still verifies once the
# certificate has expired; signing without one takes an explicit opt-out.

set(TALVERO_SIGN_PKCS12 "" CACHE FILEPATH "Code-signing certificate and key, PKCS#12 (or use TALVERO_SIGN_CERT and TALVERO_SIGN_KEY)")
set(TALVERO_SIGN_CERT "" CACHE FILEPATH "Code-signing certificate chain, PEM (with TALVERO_SIGN_KEY)")
set(TALVERO_SIGN_KEY "" CACHE FILEPATH "Private key of TALVERO_SIGN_CERT, PEM")
set(TALVERO_SIGN_PASSWORD_FILE "" CACHE FILEPATH "File whose first line is the password of the PKCS#12 file or of the key (optional)")
set(TALVERO_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamp server of the signatures (required when signing)")
option(TALVERO_SIGN_WITHOUT_TIMESTAMP "Sign without a time-stamp: the signatures stop verifying when the certificate expires" OFF)

set(TALVERO_SIGN_PE "${CMAKE_CURRENT_LIST_DIR}/sign-pe")

function(talvero_signing_fail setting why)
  message(FATAL_ERROR "${setting}: ${why}")
endfunction()

# talvero_signing(<out_var> [PKCS12 <file>] [CERT <file> KEY <file>]
#                 [PASSWORD_FILE <file>]
#                 [TIMESTAMP_URL <url> | TIMESTAMP_ENV <variable> | NO_TIMESTAMP])
# Sets <out_var> to the sign-pe options for the certificate given, or for the
# build settings when none is given; to nothing when there is no certificate.
# TIMESTAMP_ENV names an environment variable that holds the time-stamp server's
# address when the signing runs (a local authority started around the build step).
function(talvero_signing out_var)
  cmake_parse_arguments(S "NO_TIMESTAMP" "PKCS12;CERT;KEY;PASSWORD_FILE;TIMESTAMP_URL;TIMESTAMP_ENV" "" ${ARGN})
  if(NOT S_PKCS12 AND NOT S_CERT AND NOT S_KEY)
    set(S_PKCS12 "${TALVERO_SIGN_PKCS12}")
    set(S_CERT "${TALVERO_SIGN_CERT}")
    set(S_KEY "${TALVERO_SIGN_KEY}")
    set(S_PASSWORD_FILE "${TALVERO_SIGN_PASSWORD_FILE}")
    set(S_TIMESTAMP_URL "${TALVERO_SIGN_TIMESTAMP_URL}")
    set(S_NO_TIMESTAMP ${TALVERO_SIGN_WITHOUT_TIMESTAMP})
  endif()
  if(NOT S_PKCS12 AND NOT S_CERT AND NOT S_KEY)
    set(${out_var} "" PARENT_SCOPE)
    return()
  endif()
  if(S_PKCS12 AND (S_CERT OR S_KEY))
    talvero_signing_fail(TALVERO_SIGN_PKCS12 "name either a PKCS#12 file or a PEM pair (TALVERO_SIGN_CERT and TALVERO_SIGN_KEY), not both")
  endif()
  if(NOT S_PKCS12 AND NOT (S_CERT AND S_KEY))
    talvero_signing_fail(TALVERO_SIGN_CERT "a PEM pair needs both TALVERO_SIGN_CERT and TALVERO_SIGN_KEY")
  endif()
  if(S_PKCS12)
    set(files PKCS12 "${S_PKCS12}")
    set(options --pkcs12 "${S_PKCS12}")
  else()
    set(files CERT "${S_CERT}" KEY "${S_KEY}")
    set(options --cert "${S_CERT}" --key "${S_KEY}")
  endif()
  if(S_PASSWORD_FILE)
    list(APPEND files PASSWORD_FILE "${S_PASSWORD_FILE}")
    list(APPEND options --password-file "${S_PASSWORD_FILE}")
  endif()
  # The files are made at build time when a target of this build makes them
  # (the tests' throwaway certificate); otherwise they must be there now.
  while(files)
    list(POP_FRONT files what path)
    if(NOT IS_ABSOLUTE "${path}")
      talvero_signing_fail(TALVERO_SIGN_${what} "'${path}' must be an absolute path")
    endif()
    string(FIND "${path}" "${CMAKE_BINARY_DIR}/" in_build)
    if(NOT EXISTS "${path}" AND NOT in_build EQUAL 0)
      talvero_signing_fail(TALVERO_SIGN_${what} "no file at '${path}'")
    endif()
  endwhile()
  if(S_TIMESTAMP_URL AND S_NO_TIMESTAMP)
    talvero_signing_fail(TALVERO_SIGN_WITHOUT_TIMESTAMP "is ON while TALVERO_SIGN_TIMESTAMP_URL names a time-stamp server: choose one")
  endif()
  if(S_TIMESTAMP_URL)
    if(NOT S_TIMESTAMP_URL MATCHES "^https?://[^ ]+$")
      talvero_signing_fail(TALVERO_SIGN_TIMESTAMP_URL "'${S_TIMESTAMP_URL}' is not an http or https address")
    endif()
    list(APPEND options --timestamp "${S_TIMESTAMP_URL}")
  elseif(S_TIMESTAMP_ENV)
    list(APPEND options --timestamp-env "${S_TIMESTAMP_ENV}")
  elseif(NOT S_NO_TIMESTAMP)
    talvero_signing_fail(TALVERO_SIGN_TIMESTAMP_URL "is required when signing: without a time-stamp the signatures stop verifying when the certificate expires (set TALVERO_SIGN_WITHOUT_TIMESTAMP=ON to sign without one)")
  endif()
  set(${out_var} ${options} PARENT_SCOPE)
endfunction()
