# Two peer connections in one process on loopback carrying audio both ways:
# CPU per connection-second, memory per connection and the time to connect,
# beside two aiortc peers doing the same exchange.
if(TARGET zelko_webrtc AND TARGET zelko_stack)
  zelko_bench(peer_connection_bench zelko_webrtc)
endif()
