zelko_fuzz(wire_stun_fuzz zelko_wire)
