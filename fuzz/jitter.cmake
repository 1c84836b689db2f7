zelko_fuzz(jitter_fuzz zelko_audio)
