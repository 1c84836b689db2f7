zelko_fuzz(ice_input_fuzz zelko_ice)
