# The launcher's version: the build setting TALVERO_VERSION (default: the project's
# version, project(... VERSION ...)) is the one source. It reaches the code and the
# Windows version resource through talvero_version.h, and the installer by reading
# the resource back from the program it packages.

# talvero_version_header(<include dir> <version>): writes
# <include dir>/talvero_config/talvero_version.h for <version> (1 to 4 numbers,
# missing ones are 0), for the resource compiler and the C++ code alike.
function(talvero_version_header include_dir version)
  if(version STREQUAL "")
    message(FATAL_ERROR "talvero_version_header: no version (give the project one: project(... VERSION ...))")
  endif()
  if(NOT version MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?$")
    message(FATAL_ERROR "talvero_version_header: '${version}' is not a version of 1 to 4 numbers")
  endif()
  talvero_version_full(full "${version}")
  string(REPLACE "." ";" numbers "${full}")
  foreach(n IN LISTS numbers)
    if(n GREATER 65535)
      message(FATAL_ERROR "talvero_version_header: '${version}': each number must be at most 65535")
    endif()
  endforeach()
  list(GET numbers 0 TALVERO_VERSION_MAJOR)
  list(GET numbers 1 TALVERO_VERSION_MINOR)
  list(GET numbers 2 TALVERO_VERSION_PATCH)
  list(GET numbers 3 TALVERO_VERSION_TWEAK)
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../talvero_config/talvero_version.h.in"
                 "${include_dir}/talvero_config/talvero_version.h" @ONLY)
endfunction()

# talvero_version_full(<out var> <version>): the version's four numbers with dots
# ("1.0" gives "1.0.0.0"), as the header, the version resource and the installer show it.
function(talvero_version_full out version)
  string(REPLACE "." ";" numbers "${version}")
  list(LENGTH numbers count)
  while(count LESS 4)
    list(APPEND numbers 0)
    math(EXPR count "${count} + 1")
  endwhile()
  list(JOIN numbers "." full)
  set(${out} "${full}" PARENT_SCOPE)
endfunction()
