# The call benchmark runs processes in network namespaces, so it needs root:
# ninja call_bench (zelko-call 1:1 and 4-way beside the paced floor, aiortc,
# GStreamer and Chromium; installs bench/packages.txt when missing).
add_custom_target(call_bench
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/call_bench.py --zelko-call $<TARGET_FILE:zelko-call>
          --floor $<TARGET_FILE:audio_floor_bench>
  DEPENDS zelko-call audio_floor_bench USES_TERMINAL VERBATIM)
