# Our 960-point real FFT beside the
# packaged KissFFT on the same input (the comparator lives only here).
zelko_bench(real_fft_bench zelko_audio kissfft::kissfft-float)
