# Run after a test binary is built: writes OUT, a ctest file that registers
# one test per GoogleTest suite of BINARY, each run in WORKDIR with a filter
# that selects the suite's cases. A suite's COST, which ctest uses to start
# the longest first, is its number of cases times WEIGHT.
# Usage: cmake -D BINARY=<path> -D OUT=<file> -D WORKDIR=<dir> -D WEIGHT=<n>
#          -P list_suites.cmake
execute_process(COMMAND ${BINARY} --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${BINARY} --gtest_list_tests failed (${status}):\n${listing}")
endif()
# Suite lines start in the first column and end in a dot, optionally
# followed by a comment naming a type parameter; case lines are indented.
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite ${CMAKE_MATCH_1})
    list(APPEND suites ${suite})
    set(cases_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND DEFINED suite)
    math(EXPR cases_${suite} "${cases_${suite}} + 1")
  endif()
endforeach()
set(script "")
foreach(suite IN LISTS suites)
  math(EXPR cost "${cases_${suite}} * ${WEIGHT}")
  string(APPEND script
    "add_test([==[${suite}]==] [==[${BINARY}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
    " COST ${cost})\n")
endforeach()
file(WRITE ${OUT} "${script}")
