# Helpers shared by every target of the project.

set(BRELVO_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# brelvo_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library whose headers sit beside its sources; the include roots are
# lib/, src/ and engine/include so that headers are named "common/json.hpp",
# "models/db.hpp", "locales/locales.hpp" and so on.
function(brelvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    # A module whose sources are not written yet still links as a dependency.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE
      ${PROJECT_SOURCE_DIR}/lib ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/engine/include)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC
    ${PROJECT_SOURCE_DIR}/lib ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/engine/include)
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
