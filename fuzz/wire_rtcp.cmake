zelko_fuzz(wire_rtcp_fuzz zelko_wire)
