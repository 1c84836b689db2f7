# The floor of a call's CPU, read by the call benchmark: the capture and
# receive chains paced at 10 ms for a call's length (audio_floor_bench --seconds 20).
zelko_bench(audio_floor_bench zelko_audio)
