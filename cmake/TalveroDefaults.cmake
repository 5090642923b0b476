# Settings every target of the project's own code gets.

# Sources are UTF-8, and so are the program's strings: MSVC must neither guess
# the source encoding from the code page nor convert literals to it.
if(MSVC)
  add_compile_options(/utf-8)
endif()

# talvero_defaults(<target>): warnings as errors on our own code.
function(talvero_defaults target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  elseif(MSVC)
    target_compile_options(${target} PRIVATE /W4 /WX)
  endif()
endfunction()

# Adds every immediate subdirectory of <dir> that has a CMakeLists.txt, in name
# order, so that modules and test folders can be added without editing a shared list.
# EXCEPT names folders to leave out.
function(talvero_add_subdirectories dir)
  cmake_parse_arguments(A "" "" "EXCEPT" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${dir}" "${dir}/*")
  list(SORT children)
  if(A_EXCEPT)
    list(REMOVE_ITEM children ${A_EXCEPT})
  endif()
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${dir}/${child}" AND EXISTS "${dir}/${child}/CMakeLists.txt")
      add_subdirectory("${dir}/${child}")
    endif()
  endforeach()
endfunction()

# talvero_module(<name> <dir> [INCLUDE <dir>] [LIBS ...] [PRIVATE_LIBS ...]):
# a static library of every .cpp directly in <dir> (an interface library while the
# folder holds headers only). INCLUDE is the folder its users include from.
function(talvero_module name dir)
  cmake_parse_arguments(M "" "INCLUDE" "LIBS;PRIVATE_LIBS" ${ARGN})
  if(NOT M_INCLUDE)
    set(M_INCLUDE "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC "${M_INCLUDE}")
    target_link_libraries(${name} PUBLIC ${M_LIBS} PRIVATE ${M_PRIVATE_LIBS})
    target_compile_features(${name} PUBLIC cxx_std_20)
    talvero_defaults(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${M_INCLUDE}")
    target_link_libraries(${name} INTERFACE ${M_LIBS})
  endif()
endfunction()
