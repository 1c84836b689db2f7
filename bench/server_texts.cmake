# The server texts benchmark runs processes in network namespaces, so it needs root:
# ninja server_texts_bench (a server naming members with names of 4 MiB, sending error
# frames of 1 MiB and readies of 5,000 STUN servers: memory, log and datagrams sent).
add_custom_target(server_texts_bench
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/server_texts_bench.py --zelko-call $<TARGET_FILE:zelko-call>
  DEPENDS zelko-call USES_TERMINAL VERBATIM)
