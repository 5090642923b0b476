# Every test carries the label of its kind, set where it is declared; a test
# without one stops the configure step with a message that names it. The kinds:
set(TALVERO_TEST_KINDS unit integration e2e ui fuzz wine fixture)
# What Wine's heap checks print (on in cmake/wine64-run and the wine host): a misuse
# of the heap, such as a free of freed memory, which fails the test that shows it.
set(TALVERO_WINE_HEAP_REPORT "[0-9a-f]+:(err|warn):heap:")

include(GoogleTest)

function(_talvero_require_kind what labels)
  foreach(kind IN LISTS TALVERO_TEST_KINDS)
    if(kind IN_LIST labels)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${what} in ${CMAKE_CURRENT_SOURCE_DIR} has no label of its kind "
                      "(LABELS one of: ${TALVERO_TEST_KINDS})")
endfunction()

# gtest_discover_tests as GoogleTest defines it, but the PROPERTIES must give LABELS.
function(gtest_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PROPERTIES")
  set(labels "")
  list(FIND arg_PROPERTIES LABELS at)
  if(NOT at EQUAL -1)
    math(EXPR at "${at} + 1")
    list(LENGTH arg_PROPERTIES n)
    if(at LESS n)
      list(GET arg_PROPERTIES ${at} labels)
    endif()
  endif()
  _talvero_require_kind("gtest_discover_tests(${target})" "${labels}")
  # Passed on argument by argument, a list-valued one (an ENVIRONMENT of two
  # variables) kept as one argument.
  set(args "")
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE ${last})
    string(REPLACE ";" "\\;" arg "${ARGV${i}}")
    list(APPEND args "${arg}")
  endforeach()
  # A failed SetUpTestSuite fails its tests rather than skipping them (support/gtest_setup).
  target_link_libraries(${target} PRIVATE talvero_test_setup_failures)
  # Under Wine a test also fails when Wine reports a misuse of the heap.
  if(CMAKE_CROSSCOMPILING AND WIN32)
    list(FIND args PROPERTIES at)
    math(EXPR at "${at} + 1")
    list(INSERT args ${at} FAIL_REGULAR_EXPRESSION "${TALVERO_WINE_HEAP_REPORT}")
  endif()
  _gtest_discover_tests(${args})
endfunction()

# A GoogleTest program of unit tests that every preset builds, the windows preset as
# a Windows program under Wine. Its tests are labelled unit and, under the windows
# preset, wine too: a discovered test's properties hold one label, so the second one
# is the folder's.
function(talvero_unit_test_program target)
  if(WIN32)
    set_property(DIRECTORY APPEND PROPERTY LABELS wine)
  endif()
  gtest_discover_tests(${target} PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
endfunction()

# Tests made with add_test are checked when their folder has been read, since
# their labels are set after them (set_tests_properties).
function(_talvero_check_folder_labels)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS tests)
    get_test_property("${t}" LABELS labels)
    if(NOT labels)
      set(labels "")
    endif()
    _talvero_require_kind("test ${t}" "${labels}")
  endforeach()
endfunction()

function(add_test)
  set(args "")
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE ${last})
    string(REPLACE ";" "\\;" arg "${ARGV${i}}")
    list(APPEND args "${arg}")
  endforeach()
  _add_test(${args})
  get_property(scheduled DIRECTORY PROPERTY _TALVERO_LABELS_CHECKED)
  if(NOT scheduled)
    set_property(DIRECTORY PROPERTY _TALVERO_LABELS_CHECKED TRUE)
    cmake_language(DEFER CALL _talvero_check_folder_labels)
  endif()
endfunction()
