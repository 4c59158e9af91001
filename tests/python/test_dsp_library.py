"""The FFT-size dispatch and the CMSIS-DSP functions as the project builds them, against numpy in
float64 and against the released cmsisdsp wheel (a -ffast-math build: compared with tolerances)."""
import math
import subprocess
import sys

import numpy as np
import pytest

import _corvane_dsp_testing as dsp

SIZES = [16 << i for i in range(9)]  # 16 .. 4096
ANGLES = np.linspace(-2 * np.pi, 2 * np.pi, 20001).astype(np.float32)

# The wheel runs in a child interpreter: it keeps some of the arrays it makes (one per transform),
# which a sanitizer run would count against this process.
WHEEL_SCRIPT = """
import sys
import cmsisdsp
import numpy as np
given = np.load(sys.argv[1])
out = {}
for n in given["sizes"]:
    instance = cmsisdsp.arm_cfft_instance_f32()
    assert cmsisdsp.arm_cfft_init_f32(instance, int(n)) == 0
    x = given["fft%d" % n]
    out["fft%d" % n] = np.asarray(cmsisdsp.arm_cfft_f32(instance, x.view(np.float32).copy(), 0, 1),
                                  dtype=np.float32).view(np.complex64)
out["sin"] = np.array([cmsisdsp.arm_sin_f32(v) for v in given["angles"]], np.float32)
out["cos"] = np.array([cmsisdsp.arm_cos_f32(v) for v in given["angles"]], np.float32)
np.savez(sys.argv[2], **out)
"""


def seeded_complex(n, seed):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    folder = tmp_path_factory.mktemp("wheel")
    given, answers = folder / "given.npz", folder / "answers.npz"
    np.savez(given, sizes=np.array(SIZES), angles=ANGLES[::50],
             **{"fft%d" % n: seeded_complex(n, seed=n) for n in SIZES})
    child = subprocess.run([sys.executable, "-c", WHEEL_SCRIPT, str(given), str(answers)], capture_output=True,
                           text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    return dict(np.load(answers))


@pytest.mark.parametrize("n", SIZES)
def test_fft_matches_numpy_in_float64_and_the_cmsisdsp_wheel(n, wheel):
    x = seeded_complex(n, seed=n)
    got = dsp.cfft(n, x).astype(np.complex128)
    bound = 2e-6 * math.log2(n)

    reference = np.fft.fft(x.astype(np.complex128))
    assert np.max(np.abs(got - reference)) <= bound * np.max(np.abs(reference))

    from_wheel = wheel["fft%d" % n].astype(np.complex128)
    assert np.max(np.abs(got - from_wheel)) <= bound * np.max(np.abs(from_wheel))


@pytest.mark.parametrize("n", [100, 8192])
def test_fft_refuses_sizes_without_an_instance(n):
    with pytest.raises(RuntimeError, match="^fftsize not supported in rangedoppler node: FFTSize %d, expected 16, 32, "
                                           "64, 128, 256, 512, 1024, 2048 or 4096$" % n):
        dsp.cfft(n, np.zeros(n, np.complex64))


def test_sin_and_cos_follow_numpy_within_the_table_interpolation_error(wheel):
    # 512-point table with linear interpolation: the error peaks near (2 pi / 512)^2 / 8 = 1.9e-5.
    exact = ANGLES.astype(np.float64)
    np.testing.assert_allclose(dsp.sin(ANGLES), np.sin(exact), rtol=0, atol=2e-5)
    np.testing.assert_allclose(dsp.cos(ANGLES), np.cos(exact), rtol=0, atol=2e-5)
    np.testing.assert_allclose(dsp.sin(ANGLES[::50]), wheel["sin"], rtol=0, atol=1e-6)
    np.testing.assert_allclose(dsp.cos(ANGLES[::50]), wheel["cos"], rtol=0, atol=1e-6)


def test_quarter_rate_mixer_phases_keep_their_pattern():
    # Phases i * 7.5 pi up to about 4.5e3 rad carry float32 rounding of a few 1e-4 rad.
    phase = (np.arange(192) * np.float32(7.5 * np.pi)).astype(np.float32)
    quarter = np.arange(192) * 7.5 * np.pi
    np.testing.assert_allclose(dsp.cos(phase), np.round(np.cos(quarter)), rtol=0, atol=1e-3)
    np.testing.assert_allclose(dsp.sin(phase), np.round(np.sin(quarter)), rtol=0, atol=1e-3)


def test_mag_squared_and_mult_equal_float32_arithmetic_in_place():
    x = seeded_complex(1000, seed=7)
    re, im = x.real.astype(np.float32), x.imag.astype(np.float32)
    np.testing.assert_array_equal(dsp.mag_squared_in_place(x), re * re + im * im)
    a = re.copy()
    np.testing.assert_array_equal(dsp.mult_in_place(a, im), a * im)


def test_fir_in_blocks_with_a_remainder_follows_the_reversed_tap_order():
    # CMSIS keeps taps time-reversed: taps[-1] multiplies x[n].
    taps = np.array([1.0, 0.5, -0.25], np.float32)
    x = np.random.default_rng(3).standard_normal(3 * 64 + 17).astype(np.float32)
    expected = np.convolve(x.astype(np.float64), taps[::-1].astype(np.float64))[: len(x)]
    for block in (64, 1):
        np.testing.assert_allclose(dsp.fir_in_place(taps, x, block), expected, rtol=1e-6, atol=1e-6)


def test_conv_is_the_full_linear_convolution():
    rng = np.random.default_rng(5)
    x = rng.standard_normal(300).astype(np.float32)
    h = rng.standard_normal(7).astype(np.float32)
    got = dsp.conv(x, h)
    assert got.shape == (306,)
    np.testing.assert_allclose(got, np.convolve(x.astype(np.float64), h.astype(np.float64)), rtol=1e-5, atol=1e-5)
