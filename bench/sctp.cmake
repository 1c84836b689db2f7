zelko_bench(sctp_bench zelko_stack)
