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

# One test executable per tests/ folder, mirroring src/<folder>.
function(kyt_add_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(kyt_${name}_tests ${sources})
  target_link_libraries(kyt_${name}_tests PRIVATE ${ARG_DEPS} kyt_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # Where the tests find files kept in the repository (resources/, fixtures).
  target_compile_definitions(kyt_${name}_tests PRIVATE KYT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(kyt_${name}_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()
