# The server flood benchmark runs processes in network namespaces, so it needs root:
# ninja server_flood_bench (ann's peak and final resident memory, with and without a
# flood of huge offers from the chat server).
add_custom_target(server_flood_bench
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/server_flood_bench.py --zelko-call $<TARGET_FILE:zelko-call>
  DEPENDS zelko-call USES_TERMINAL VERBATIM)
