"""What a recorded WAV holds: its length and its strongest frequency."""

import wave

import numpy as np


def read_wav(path):
    """(samples as float mono, rate) of a 16-bit PCM WAV; channels are averaged."""
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2:
            raise ValueError(f"{path}: {8 * w.getsampwidth()}-bit samples, expected 16-bit")
        rate, channels = w.getframerate(), w.getnchannels()
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)
    if channels > 1:
        data = data[: len(data) // channels * channels].reshape(-1, channels).mean(axis=1)
    return data, rate


def dominant_hz(samples, rate, skip_seconds=0.5, floor_hz=50.0):
    """The strongest frequency above floor_hz (Hann window, parabolic peak), or
    None when there is less than 0.2 s of sound after skip_seconds."""
    x = samples[int(skip_seconds * rate):]
    if len(x) < rate // 5 or not np.any(x):
        return None
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x))))
    spectrum[: int(floor_hz * len(x) / rate) + 1] = 0
    k = int(np.argmax(spectrum))
    if 0 < k < len(spectrum) - 1:
        a, b, c = np.log(spectrum[k - 1:k + 2] + 1e-12)
        denom = a - 2 * b + c
        k = k + (0.5 * (a - c) / denom if denom else 0.0)
    return k * rate / len(x)


def wav_dominant_hz(path, skip_seconds=0.5):
    samples, rate = read_wav(path)
    return dominant_hz(samples, rate, skip_seconds), len(samples) / rate


def tone_seconds(path, tones, window_s=0.5, share=0.2, width_hz=15.0):
    """{tone: seconds of the WAV in which it holds at least `share` of the
    energy}, in windows of window_s: a mix shows each friend for as long as its
    link brought sound, whatever the others' links brought."""
    samples, rate = read_wav(path)
    n = int(window_s * rate)
    freqs = np.fft.rfftfreq(n, 1.0 / rate)
    window = np.hanning(n)
    heard = {tone: 0.0 for tone in tones}
    for start in range(0, len(samples) - n + 1, n):
        power = np.abs(np.fft.rfft(samples[start:start + n] * window)) ** 2
        total = float(power[freqs >= 50.0].sum())
        if total <= 0.0:
            continue
        for tone in tones:
            if float(power[np.abs(freqs - tone) <= width_hz].sum()) / total >= share:
                heard[tone] += window_s
    return heard


def silent_runs(samples, rate, window_s=0.1):
    """(start, end) in seconds of each run of windows whose samples are all exactly 0."""
    n = max(1, int(window_s * rate))
    runs, start = [], None
    for i in range(0, len(samples) // n):
        quiet = not np.any(samples[i * n:(i + 1) * n])
        if quiet and start is None:
            start = i * window_s
        elif not quiet and start is not None:
            runs.append((start, i * window_s))
            start = None
    if start is not None:
        runs.append((start, len(samples) // n * window_s))
    return runs


def joined_runs(runs, bridge_s):
    """The runs, those apart by less than bridge_s made one."""
    joined = []
    for start, end in runs:
        if joined and start - joined[-1][1] < bridge_s:
            joined[-1] = (joined[-1][0], end)
        else:
            joined.append((start, end))
    return joined
