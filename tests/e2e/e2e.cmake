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
  LABELS "e2e;integration" RUN_SERIAL TRUE TIMEOUT 120 SKIP_RETURN_CODE 77)
add_test(NAME e2e_selftest COMMAND /usr/bin/python3 ${ZELKO_E2E_DIR}/selftest.py)
set_tests_properties(e2e_selftest PROPERTIES LABELS "e2e" TIMEOUT 60)
