# The real-time pipeline on a private sound server's null devices, side by
# side with the bare processing core driven by a loop.
zelko_bench(audio_pipeline_bench zelko_audio)
target_include_directories(audio_pipeline_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/audio)
