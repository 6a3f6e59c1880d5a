# norvale_add_tests(<library> <test sources...>)
# Builds one <library>_test binary linked to the library, the shared test
# support and GoogleTest's main, and registers every case with ctest.
function(norvale_add_tests lib)
  set(target ${lib}_test)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE ${lib} norvale_testing norvale_warnings
                        GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    NORVALE_TESTDATA="${PROJECT_SOURCE_DIR}/testdata")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# norvale_library(<folder> [STATIC] <sources...>)
# Declares norvale_<folder>, built from src/<folder>. Its headers are found
# as "<folder>/x.h" only by targets that link it: the library publishes an
# include directory that holds nothing but a link to its own folder, so an
# include across the layering fails to build.
function(norvale_library folder)
  set(lib norvale_${folder})
  add_library(${lib} ${ARGN})
  set(dir ${PROJECT_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${dir}/${folder} SYMBOLIC)
  target_include_directories(${lib} PUBLIC ${dir})
endfunction()
