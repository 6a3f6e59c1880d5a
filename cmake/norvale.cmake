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
