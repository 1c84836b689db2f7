# Only the reply reader: the rest of the network layer (its WebSocket) does not build with clang here.
zelko_fuzz(net_sign_in_reply_fuzz zelko_protocol Boost::headers)
target_sources(net_sign_in_reply_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src/net/api_reply.cpp)
