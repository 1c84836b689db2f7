zelko_bench(stack_bench zelko_stack PkgConfig::SRTP2)
