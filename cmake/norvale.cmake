# norvale_add_tests(<library> <test sources...>)
# Builds one <library>_test binary linked to the library, the shared test
# support and GoogleTest's main, and registers it with ctest one test suite
# at a time (see norvale_register_suites).
function(norvale_add_tests lib)
  set(target ${lib}_test)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE ${lib} norvale_testing norvale_warnings
                        GTest::gmock GTest::gtest_main)
  norvale_test_options(${target})
  norvale_register_suites(${target} ${CMAKE_CURRENT_BINARY_DIR} 1)
endfunction()

# norvale_register_suites(<test binary target> <working directory> <weight>)
# Registers one ctest test per GoogleTest suite of the binary, run as
# `<binary> --gtest_filter=<Suite>.*`: a suite's cases share one process,
# so a suite's fixture (a PostgreSQL server, say) is set up once, and a
# sanitizer build starts a process per suite, not per case. The suites are
# listed after each build, as gtest_discover_tests lists cases. A case's
# weight estimates its time against others' (an end-to-end case that starts
# processes weighs more), so that ctest starts the longest suites first.
function(norvale_register_suites target workdir weight)
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  set(suites ${dir}/${target}_suites.cmake)
  set(include ${dir}/${target}_include.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D BINARY=$<TARGET_FILE:${target}> -D OUT=${suites}
            -D WORKDIR=${workdir} -D WEIGHT=${weight} -P ${PROJECT_SOURCE_DIR}/cmake/list_suites.cmake
    BYPRODUCTS ${suites}
    VERBATIM)
  file(WRITE ${include}
    "if(EXISTS \"${suites}\")\n"
    "  include(\"${suites}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()

# norvale_test_options(<test binary target>)
# In the clang sanitizer build, the test sources themselves compile without
# optimisation, at half the time: clang's warnings do not depend on it, every
# access is still instrumented, and the libraries under test keep -O1. GCC
# builds keep it, since GCC's flow warnings need the optimiser.
function(norvale_test_options target)
  if(NORVALE_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -O0)
  endif()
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
