# Fails when a value-parameterised test case is known only by its index: give
# its INSTANTIATE_TEST_SUITE_P a name generator. Run by ctest with
# -DPROGRAMS=<test programs>.
set(unnamed "")
foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND ${program} --gtest_list_tests
                  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${program} --gtest_list_tests failed (${rc})")
  endif()
  # The printed parameters go first: they may hold anything, list separators too.
  string(REGEX REPLACE "  # GetParam\\(\\) = [^\n]*" " (value)" listing "${listing}")
  string(REGEX REPLACE "  # TypeParam = [^\n]*" "" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[^ ]")
      set(suite "${line}")
    elseif(line MATCHES "^  ([^ ]+/[0-9]+) \\(value\\)$")
      list(APPEND unnamed "${suite}${CMAKE_MATCH_1}")
    endif()
  endforeach()
endforeach()
if(unnamed)
  list(JOIN unnamed "\n  " shown)
  message(FATAL_ERROR "parameterised cases without a name:\n  ${shown}")
endif()
