"""numpy reference of the static removal -> slow-time buffer -> range-Doppler chain, written from the
algorithm descriptions alone (float32 where the nodes compute in float32, float64 FFT)."""
import numpy

TWO_PI = numpy.float32(6.2831855)


def coefficient_ramp(target, steady_count, frames):
    """c of each of `frames` frames: target ** (N / k) for k = 1..N, then the target; 0 with N <= 0."""
    target = numpy.float32(target)
    c = numpy.float32(0.0)
    out = []
    for k in range(frames):
        if k < steady_count:
            c = numpy.float32(numpy.power(target, numpy.float32(steady_count) / numpy.float32(k + 1)))
        out.append(c)
    return out


def iir_static_removal(x, target, steady_count):
    """x: [frames, lanes] float32 -> filtered, float32, the running means starting at zero."""
    x = numpy.asarray(x, dtype=numpy.float32)
    y = numpy.empty_like(x)
    m = numpy.zeros(x.shape[1], dtype=numpy.float32)
    one, half = numpy.float32(1), numpy.float32(0.5)
    for k, c in enumerate(coefficient_ramp(target, steady_count, len(x))):
        g = (c + one) * half
        y[k] = (x[k] - m) * g
        m = (one - c) * x[k] + c * m
    return y


def emission_frames(frames, p, u, s=0):
    """1-based input frame numbers on which the slow-time buffer emits."""
    first = p + s
    return list(range(first, frames + 1, u))


def slow_time(filtered_iq, end_frame, p):
    """The [bins] sequences of the last p frames up to 1-based frame `end_frame`: complex [bins, p]."""
    block = filtered_iq[end_frame - p:end_frame]  # [p, 2, bins]
    return (block[:, 0, :].astype(numpy.float64) + 1j * block[:, 1, :].astype(numpy.float64)).T


def hanning(length):
    i = numpy.arange(1, length + 1, dtype=numpy.float32)
    return ((numpy.float32(1) - numpy.cos(i * (TWO_PI / numpy.float32(length + 1)))) * numpy.float32(0.5)).astype(
        numpy.float32)


def hann_box(length, percent):
    half = length // 2
    flat_float = numpy.float32(half) * numpy.float32(percent) / numpy.float32(100)
    flat = int(numpy.floor(numpy.float64(flat_float) + 0.5))  # halves away from zero (non-negative)
    taper = half - flat
    w = numpy.ones(length, dtype=numpy.float32)
    hann = hanning(2 * taper)
    w[:taper] = hann[:taper]
    if taper:
        w[length - taper:] = hann[taper:]
    return w


def window(kind, length, percent=0.0):
    if kind == 0:
        return numpy.ones(length, dtype=numpy.float32)
    if kind == 1:
        return hanning(length)
    return hann_box(length, percent)


def window_sum(w):
    total = numpy.float32(0)
    for value in w:
        total = numpy.float32(total + value)
    return total


def doppler_rows(sequences, w, fft_size, normalization=1.0, dc_removal=False):
    """Complex spectra [rows, fft_size] of sequences [rows, n] (n <= fft_size), in natural order."""
    sequences = numpy.atleast_2d(sequences)
    n = sequences.shape[1]
    s = float(window_sum(w))
    weights = w[:n].astype(numpy.float64)
    if dc_removal:
        mean = (sequences * weights).sum(axis=1, keepdims=True) / s
        sequences = sequences - mean
    padded = numpy.zeros((len(sequences), fft_size), dtype=numpy.complex128)
    padded[:, :n] = sequences * weights * (normalization / s)
    return numpy.fft.fft(padded, axis=1)


def power_map(spectra):
    """fft-shifted |X|^2 rows: zero Doppler in column fft_size / 2."""
    return numpy.fft.fftshift(numpy.abs(spectra) ** 2, axes=1)


def complex_map(spectra):
    """fft-shifted rows of interleaved (re, im) pairs."""
    shifted = numpy.fft.fftshift(spectra, axes=1)
    return numpy.stack([shifted.real, shifted.imag], axis=-1).reshape(len(spectra), -1)
