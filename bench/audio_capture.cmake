# The capture chain's cost per 10 ms frame, and our echo canceller side by side
# with the packaged audio-processing library's (benchmark only, never linked
# into the program).
pkg_check_modules(WEBRTC_APM IMPORTED_TARGET webrtc-audio-processing)
if(WEBRTC_APM_FOUND)
  zelko_bench(audio_capture_bench zelko_audio PkgConfig::WEBRTC_APM)
  target_compile_definitions(audio_capture_bench PRIVATE ZELKO_HAVE_COMPARATOR=1)
else()
  zelko_bench(audio_capture_bench zelko_audio)
endif()
