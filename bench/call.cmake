# The call benchmark runs processes in network namespaces, so it needs root:
# ninja call_bench (two zelko-call beside two aiortc friends, then a 4-way call).
add_custom_target(call_bench
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/call_bench.py --zelko-call $<TARGET_FILE:zelko-call>
  DEPENDS zelko-call USES_TERMINAL VERBATIM)
