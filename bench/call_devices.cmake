# A call's sound on devices that follow the latency asked, beside the keeper-driven
# test devices: ninja call_devices_bench (root: the calls run in network namespaces).
add_custom_target(call_devices_bench
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/call_devices.py --zelko-call $<TARGET_FILE:zelko-call>
  DEPENDS zelko-call USES_TERMINAL VERBATIM)
