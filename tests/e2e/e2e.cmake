# End-to-end cases on network namespaces (they need root; elsewhere they skip
# with 77). Include this from the top CMakeLists after the layers and tests.
set(ZELKO_E2E_DIR ${CMAKE_CURRENT_LIST_DIR})
set(zelko_e2e_cases layout cleanup aiortc_direct aiortc_nat aiortc_relay aiortc_three)
foreach(case IN LISTS zelko_e2e_cases)
  add_test(NAME e2e_${case} COMMAND /usr/bin/python3 ${ZELKO_E2E_DIR}/e2e_cases.py ${case})
endforeach()
add_test(NAME e2e_session COMMAND /usr/bin/python3 ${ZELKO_E2E_DIR}/e2e_cases.py session
                                  --zelko-call $<TARGET_FILE:zelko-call>)
list(TRANSFORM zelko_e2e_cases PREPEND e2e_)
set_tests_properties(${zelko_e2e_cases} e2e_session PROPERTIES
  LABELS "e2e;integration" PROCESSORS 1 RESOURCE_GROUPS calls:1 TIMEOUT 120 SKIP_RETURN_CODE 77)
add_test(NAME e2e_selftest COMMAND /usr/bin/python3 ${ZELKO_E2E_DIR}/selftest.py)
set_tests_properties(e2e_selftest PROPERTIES LABELS "e2e" TIMEOUT 60)

# zelko-call in calls: one test per case of call_cases.py. Each holds a whole
# call (two or three processes, servers, a sound server), yet mostly waits: a
# two-member call takes about a quarter of a processor, a three-member one a
# third, so a case asks for one ctest slot (half a processor, scripts/test.sh)
# and one of the run's places for calls, which bound how many run side by side
# however many processors the machine names.
# Each case's own time limit comes with its name; ctest's is 40 s above it, so
# the case unwinds its namespaces before ctest would kill it. A fresh tree has no
# timings yet, so the limit stands for the cost: the long calls start first and
# the run does not end on one of them alone.
execute_process(COMMAND /usr/bin/python3 ${ZELKO_E2E_DIR}/call_cases.py --limits
                OUTPUT_VARIABLE zelko_call_cases RESULT_VARIABLE zelko_call_cases_listed
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZELKO_E2E_DIR}/call_cases.py)
if(NOT zelko_call_cases_listed EQUAL 0)
  message(FATAL_ERROR "tests/e2e/call_cases.py --limits failed")
endif()
string(REPLACE "\n" ";" zelko_call_cases "${zelko_call_cases}")
foreach(entry IN LISTS zelko_call_cases)
  string(REPLACE " " ";" entry "${entry}")
  list(GET entry 0 case)
  list(GET entry 1 limit)
  math(EXPR timeout "${limit} + 40")
  if(timeout LESS 120)
    set(timeout 120)
  endif()
  add_test(NAME e2e_${case} COMMAND /usr/bin/python3 ${ZELKO_E2E_DIR}/call_cases.py ${case}
                                    --zelko-call $<TARGET_FILE:zelko-call>)
  set_tests_properties(e2e_${case} PROPERTIES
    LABELS "e2e;integration" PROCESSORS 1 RESOURCE_GROUPS calls:1 TIMEOUT ${timeout}
    SKIP_RETURN_CODE 77 COST ${limit})
endforeach()
