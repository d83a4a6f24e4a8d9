# One static library per source folder: every .cpp in the folder belongs to it,
# and its headers are included as "<folder>/<name>.h" from src/.
function(kyt_add_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY KYT_MODULES kyt_${name})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(kyt_${name} STATIC ${sources})
  else()
    add_library(kyt_${name} INTERFACE)  # a folder whose first module is still to come
    target_include_directories(kyt_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kyt_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  target_include_directories(kyt_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kyt_${name} PUBLIC ${ARG_DEPS})
endfunction()

# One test executable per tests/ folder, mirroring src/<folder>; LABELS gives its tests CTest labels.
function(kyt_add_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # A shared fixture of the folder is compiled once, into its library (kyt_add_test_fixture), and linked from DEPS.
  get_property(fixture_sources GLOBAL PROPERTY KYT_TEST_FIXTURE_SOURCES)
  if(sources AND fixture_sources)
    list(REMOVE_ITEM sources ${fixture_sources})
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(kyt_${name}_tests ${sources})
  target_link_libraries(kyt_${name}_tests PRIVATE ${ARG_DEPS} kyt_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # Where the tests find files kept in the repository (resources/, fixtures).
  kyt_path_definitions(kyt_${name}_tests KYT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(ARG_LABELS)
    gtest_discover_tests(kyt_${name}_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300 LABELS "${ARG_LABELS}")
  else()
    gtest_discover_tests(kyt_${name}_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# A fixture that the tests of several folders (or the benchmarks) share: a static library of the given sources of
# one tests/ folder, compiled once, whose headers are found as "<name>.h" by those that link it. The folder's own
# test executable leaves the sources out and links the library.
function(kyt_add_test_fixture name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(sources "")
  foreach(source ${ARG_SOURCES})
    get_filename_component(path ${source} ABSOLUTE)
    list(APPEND sources ${path})
    get_filename_component(dir ${path} DIRECTORY)
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KYT_TEST_FIXTURE_SOURCES ${sources})
  add_library(kyt_fixture_${name} STATIC ${sources})
  target_include_directories(kyt_fixture_${name} PUBLIC ${dir})
  target_link_libraries(kyt_fixture_${name} PUBLIC ${ARG_DEPS})
endfunction()

# Definitions that hold absolute paths (the checkout, built programs), given only to those sources of the target
# that name the macro: every other source then compiles to the same command in any checkout, and the compiler
# cache serves clones in other folders. The sources are read at configure time: a source that starts using one of
# these macros needs CMake to run again (a new file does that by itself).
function(kyt_path_definitions target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(definition ${ARGN})
    string(REGEX REPLACE "=.*" "" macro "${definition}")
    foreach(source ${sources})
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${dir})
      if(EXISTS ${path})
        file(STRINGS ${path} uses REGEX "${macro}([^A-Z_]|$)" LIMIT_COUNT 1)
        if(uses)
          set_property(SOURCE ${path} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_DEFINITIONS "${definition}")
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()
