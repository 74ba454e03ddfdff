# Helpers shared by every target of the project.

set(BRELVO_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# brelvo_library(NAME [SOURCE_ROOT] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library whose headers sit beside its sources and are named after
# its folder: lib/models/db/sqlite.hpp is "models/db/sqlite.hpp".
#
# Each library sees only its own headers and those of the libraries it links:
# its include root is a folder of the build tree holding one link, named after
# the library's folder, to the library's sources. A header of a layer the
# library does not link is therefore not found, so the direction of
# dependencies is checked by the compiler itself. SOURCE_ROOT makes the
# library's folder itself the include root (the shell: "commands/…").
function(brelvo_library name)
  cmake_parse_arguments(ARG "SOURCE_ROOT" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(ARG_SOURCE_ROOT)
    set(root ${CMAKE_CURRENT_SOURCE_DIR})
  else()
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(root ${PROJECT_BINARY_DIR}/include/${name})
    file(MAKE_DIRECTORY ${root})
    if(NOT EXISTS ${root}/${folder})
      file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
    endif()
  endif()
  if(NOT ARG_SOURCES)
    # A module whose sources are not written yet still links as a dependency.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${root})
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${root})
  target_compile_options(${name} PRIVATE ${BRELVO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# brelvo_test_suite(NAME LABEL SOURCES ... LIBS ...)
# One GoogleTest binary per label; each test case becomes a CTest test that
# carries the label, so `ctest -L label` runs one area.
function(brelvo_test_suite name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${BRELVO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} brelvo_testkit GTest::gtest GTest::gmock)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    PROPERTIES LABELS ${ARG_LABEL}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
