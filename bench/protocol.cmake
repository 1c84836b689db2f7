# nlohmann::json is the yardstick only: the protocol layer itself uses no JSON library.
find_package(nlohmann_json 3 REQUIRED)
zelko_bench(protocol_read_bench zelko_protocol nlohmann_json::nlohmann_json)
