# The complete launcher for 64-bit Windows: the mingw-w64 cross build, finding its
# libraries (Qt, curl, libzip, libcrypto, nlohmann/json) in the cache that
# scripts/windows-deps fills (TALVERO_WINDOWS_DEPS, else ~/.cache/talvero/windows-deps).
include("${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw64.cmake")

if(DEFINED ENV{TALVERO_WINDOWS_DEPS} AND NOT "$ENV{TALVERO_WINDOWS_DEPS}" STREQUAL "")
  set(TALVERO_WINDOWS_DEPS "$ENV{TALVERO_WINDOWS_DEPS}")
else()
  set(TALVERO_WINDOWS_DEPS "$ENV{HOME}/.cache/talvero/windows-deps")
endif()
if(NOT EXISTS "${TALVERO_WINDOWS_DEPS}/windows-deps.cmake")
  message(FATAL_ERROR "No Windows libraries in ${TALVERO_WINDOWS_DEPS}: run scripts/windows-deps first")
endif()
include("${TALVERO_WINDOWS_DEPS}/windows-deps.cmake")

list(APPEND CMAKE_FIND_ROOT_PATH ${TALVERO_WINDOWS_DEPS_PREFIXES})
list(APPEND CMAKE_PREFIX_PATH ${TALVERO_WINDOWS_DEPS_PREFIXES})
set(pkg_config_dirs "")
foreach(prefix IN LISTS TALVERO_WINDOWS_DEPS_PREFIXES)
  list(APPEND pkg_config_dirs "${prefix}/lib/pkgconfig")
endforeach()
string(REPLACE ";" ":" pkg_config_dirs "${pkg_config_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${pkg_config_dirs}")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(ENV{PKG_CONFIG_PATH} "")

# Everything links statically: no DLL beside the program but Windows' own.
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)
set(CURL_STATICLIB ON)
# Qt's host tools (moc, rcc, uic) are Debian's, of the same Qt version.
set(QT_HOST_PATH "/usr")
set(QT_HOST_PATH_CMAKE_DIR "/usr/lib/x86_64-linux-gnu/cmake")
