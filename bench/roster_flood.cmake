# The roster flood benchmark runs processes in network namespaces, so it needs root:
# ninja roster_flood_bench (a server naming many users to one member: her memory, CPU,
# log lines and rows, and the packets her friend gets).
add_custom_target(roster_flood_bench
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/roster_flood_bench.py --zelko-call $<TARGET_FILE:zelko-call>
  DEPENDS zelko-call USES_TERMINAL VERBATIM)
