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


def tone_shares(path, tones, skip_seconds=0.5, width_hz=15.0):
    """{tone: share of the spectrum's energy within width_hz of it} for a WAV,
    so a mix of several friends can show each one's tone; None when the file
    holds less than 0.2 s of sound after skip_seconds."""
    samples, rate = read_wav(path)
    x = samples[int(skip_seconds * rate):]
    if len(x) < rate // 5 or not np.any(x):
        return None
    power = np.abs(np.fft.rfft(x * np.hanning(len(x)))) ** 2
    freqs = np.fft.rfftfreq(len(x), 1.0 / rate)
    total = float(power[freqs >= 50.0].sum()) or 1.0
    return {tone: float(power[np.abs(freqs - tone) <= width_hz].sum()) / total for tone in tones}
