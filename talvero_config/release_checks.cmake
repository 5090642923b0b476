# What a release build refuses beyond the forms checked for every build: any
# value that belongs to development, the tests or the demo. A release trusts the
# publisher's real key and talks to the real services only, so each check names
# the setting and the value it refused.

# The source tree's root, also when talvero_config is configured on its own.
get_filename_component(TALVERO_RELEASE_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# The public keys of RFC 8032's test vectors (section 7.1): their secret keys
# are printed in the RFC, so anyone could sign updates for them.
set(TALVERO_RFC8032_TEST_KEYS
  d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a
  3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c
  fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025
  278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e
  ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf)

# Files that hold the project's own test, demo and development values: a key or
# API key found in any of them is not a release's. Bounded by the source tree's
# own folders (a few MB); binary files are read as text and searched the same way.
function(talvero_release_known_files out_var)
  set(root "${TALVERO_RELEASE_SOURCE_ROOT}")
  file(GLOB_RECURSE files LIST_DIRECTORIES false
       "${root}/tests/*" "${root}/scripts/*" "${root}/tools/demo/*" "${root}/bench/*")
  list(APPEND files "${root}/CMakePresets.json")
  # The key of the last demo run, while one is there (scripts/demo makes a fresh one).
  file(GLOB demo_keys "${root}/build/demo-run/keys/*")
  list(APPEND files ${demo_keys})
  set(${out_var} ${files} PARENT_SCOPE)
endfunction()

# Fails when <value> (compared without regard to case) appears in a file of the
# project's tests, demo or presets.
function(talvero_release_refuse_known setting value what)
  string(TOLOWER "${value}" needle)
  talvero_release_known_files(files)
  foreach(file IN LISTS files)
    file(SIZE "${file}" size)
    if(size GREATER 16777216)
      continue()
    endif()
    file(READ "${file}" text)
    string(TOLOWER "${text}" text)
    string(FIND "${text}" "${needle}" at)
    if(NOT at EQUAL -1)
      file(RELATIVE_PATH where "${TALVERO_RELEASE_SOURCE_ROOT}" "${file}")
      talvero_config_fail(${setting} "'${value}' is ${what} (it is in ${where}); a release needs the real one")
    endif()
  endforeach()
endfunction()

# https towards a public host: no plain http, no loopback or unspecified
# address, no name under a TLD reserved for tests and examples (RFC 2606, 6761).
function(talvero_release_check_endpoint setting value)
  if(NOT value MATCHES "^https://")
    talvero_config_fail(${setting} "'${value}': a release talks https only")
  endif()
  string(REGEX REPLACE "^https://([^/:]+|\\[[^]]*\\]).*$" "\\1" host "${value}")
  string(TOLOWER "${host}" host)
  if(host MATCHES "^(127\\.[0-9.]+|0\\.0\\.0\\.0|\\[::1?\\]|\\[::ffff:127\\..*\\]|localhost|.*\\.localhost)$")
    talvero_config_fail(${setting} "'${value}' is a loopback address (the local services); a release needs the real service")
  endif()
  if(host MATCHES "(^|\\.)(example|test|invalid|local|localhost)$" OR host MATCHES "(^|\\.)example\\.(com|net|org)$")
    talvero_config_fail(${setting} "'${value}' is a name reserved for tests and examples; a release needs the real one")
  endif()
endfunction()

function(talvero_release_checks)
  if(TALVERO_PROJECT_ID MATCHES "^demo-")
    talvero_config_fail(TALVERO_PROJECT_ID "'${TALVERO_PROJECT_ID}' is a demo project (demo-…); a release needs the real project id")
  endif()
  string(TOLOWER "${TALVERO_PUBLIC_KEY_HEX}" key)
  if(key IN_LIST TALVERO_RFC8032_TEST_KEYS)
    talvero_config_fail(TALVERO_PUBLIC_KEY_HEX "'${TALVERO_PUBLIC_KEY_HEX}' is a test key of RFC 8032, whose secret key is public; a release needs the publisher's own key")
  endif()
  talvero_release_refuse_known(TALVERO_PUBLIC_KEY_HEX "${key}" "a key of the project's tests or demo")
  talvero_release_refuse_known(TALVERO_FIREBASE_WEB_API_KEY "${TALVERO_FIREBASE_WEB_API_KEY}"
                               "an API key of the project's tests or demo")
  foreach(setting TALVERO_WEBSITE_URL TALVERO_IDENTITY_TOOLKIT_URL TALVERO_SECURE_TOKEN_URL TALVERO_STORAGE_URL)
    talvero_release_check_endpoint(${setting} "${${setting}}")
  endforeach()
  if(NOT TALVERO_CA_BUNDLE STREQUAL "")
    talvero_config_fail(TALVERO_CA_BUNDLE "'${TALVERO_CA_BUNDLE}': a release trusts the system's certificate store only")
  endif()
endfunction()
