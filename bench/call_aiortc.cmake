# The call benchmark runs processes in network namespaces, so it needs root:
# ninja call_aiortc_bench (or /usr/bin/python3 bench/call_aiortc.py --friends 4).
add_custom_target(call_aiortc_bench
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/call_aiortc.py
  USES_TERMINAL VERBATIM)
