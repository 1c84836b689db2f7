# The receive chain (jitter buffers, decoding or concealment, leveling, mixing,
# limiter) with 1 and 8 friends, cost per 10 ms frame; and the whole tick.
zelko_bench(audio_receive_bench zelko_audio)
