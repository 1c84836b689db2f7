zelko_bench(channel_bench zelko_base)
