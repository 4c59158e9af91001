"""The Trevi detector core as built here: its CMSIS-DSP kernels bit for bit against the cmsisdsp
wheel, and whole frame sequences bit for bit against the reference model of trevi_reference.py
(itself driven by the wheel's kernels), at the build's optimisation and at -O0."""
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import _trevi_testing as core
import _trevi_testing_O0 as core_O0
import trevi_reference as reference

INT_MIN, INT_MAX = -2 ** 31, 2 ** 31 - 1

# The wheel runs in a child interpreter: it keeps some arrays it makes, which a sanitizer run would
# count against this process. Requests arrive as an npz of named inputs; answers go back the same way.
WHEEL_SERVER = r"""
import sys
import cmsisdsp as dsp
import numpy as np
given = dict(np.load(sys.argv[1]))
out = {}
for name, x in given.items():
    kind, n, _ = name.split(":", 2)
    n = int(n)
    if kind == "cfft_q31":
        inst = dsp.arm_cfft_instance_q31(); assert dsp.arm_cfft_init_q31(inst, n) == 0
        out[name] = np.asarray(dsp.arm_cfft_q31(inst, x.copy(), 0, 1), dtype=np.int32)
    elif kind == "cfft_f32":
        inst = dsp.arm_cfft_instance_f32(); assert dsp.arm_cfft_init_f32(inst, n) == 0
        out[name] = np.asarray(dsp.arm_cfft_f32(inst, x.copy(), 0, 1), dtype=np.float32)
    elif kind == "shift_q31":
        out[name] = np.asarray(dsp.arm_shift_q31(x.copy(), n), dtype=np.int32)
    elif kind == "mag_q31":
        out[name] = np.asarray(dsp.arm_cmplx_mag_squared_q31(x.copy()), dtype=np.int32)
np.savez(sys.argv[2], **out)
"""


def run_wheel(tmp_path, requests):
    given, answers = tmp_path / "given.npz", tmp_path / "answers.npz"
    np.savez(given, **requests)
    child = subprocess.run([sys.executable, "-c", WHEEL_SERVER, str(given), str(answers)], capture_output=True,
                           text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    return dict(np.load(answers))


def q31_inputs(n):
    """Named interleaved q31 vectors of n complex values: seeded random, impulses, DC, +-full scale,
    -2^31."""
    rng = np.random.default_rng(n)
    cases = {
        "random": rng.integers(INT_MIN, INT_MAX, 2 * n, endpoint=True, dtype=np.int64),
        "small": rng.integers(-(1 << 20), 1 << 20, 2 * n, dtype=np.int64),
        "dc": np.full(2 * n, 1 << 28, dtype=np.int64),
        "full_plus": np.full(2 * n, INT_MAX, dtype=np.int64),
        "full_alternating": np.where(np.arange(2 * n) % 2 == 0, INT_MAX, INT_MIN),
        "min": np.full(2 * n, INT_MIN, dtype=np.int64),
    }
    for at in (0, 1, n // 2, n - 1):
        x = np.zeros(2 * n, dtype=np.int64)
        x[2 * at] = INT_MAX
        x[2 * at + 1] = INT_MIN
        cases["impulse%d" % at] = x
    return {k: v.astype(np.int32) for k, v in cases.items()}


def test_the_fixed_point_kernels_equal_the_wheel_bit_for_bit(tmp_path):
    requests = {}
    for n in (16, 32, 64, 128):
        for label, x in q31_inputs(n).items():
            requests["cfft_q31:%d:%s" % (n, label)] = x
            requests["mag_q31:0:%d%s" % (n, label)] = x
    # The shift saturates from |x| 512 at 22 bits and from 128 at 24 bits.
    around = np.array([0, 1, -1, 511, 512, -512, -513, 127, 128, -128, -129, 32767, -32768, INT_MAX, INT_MIN],
                      dtype=np.int32)
    for shift in (22, 24, 0, 31, -3):
        requests["shift_q31:%d:edges" % shift] = around
    wheel = run_wheel(tmp_path, requests)
    for name, x in requests.items():
        kind, n, _ = name.split(":", 2)
        for module in (core, core_O0):
            if kind == "cfft_q31":
                mine = module.cfft_q31(int(n), x)
            elif kind == "mag_q31":
                mine = module.cmplx_mag_squared_q31(x)
            else:
                mine = module.shift_q31(x, int(n))
            np.testing.assert_array_equal(mine, wheel[name], err_msg=name)


def test_the_float_kernel_equals_the_wheel_bit_for_bit(tmp_path):
    requests = {}
    rng = np.random.default_rng(7)
    for n in (16, 32, 64):
        requests["cfft_f32:%d:random" % n] = rng.standard_normal(2 * n).astype(np.float32) * 1000
        requests["cfft_f32:%d:history" % n] = (rng.integers(-32768, 32768, 2 * n) * np.float32(0.71)).astype(np.float32)
        x = np.zeros(2 * n, np.float32)
        x[2] = 1.0
        requests["cfft_f32:%d:impulse" % n] = x
        requests["cfft_f32:%d:dc" % n] = np.full(2 * n, 3.0, np.float32)
    wheel = run_wheel(tmp_path, requests)
    for name, x in requests.items():
        n = int(name.split(":")[1])
        for module in (core, core_O0):
            mine = module.cfft_f32(n, x)
            np.testing.assert_array_equal(mine.view(np.uint32), wheel[name].view(np.uint32), err_msg=name)


@pytest.mark.parametrize("value, root", [(0, 0), (1, 1), (2, 1), (3, 1), (4, 2), (15, 3), (16, 4), (17, 4),
                                         (65535 ** 2 - 1, 65534), (65535 ** 2, 65535), (0xFFFFFFFF, 65535),
                                         (2 ** 31, 46340)])
def test_integer_square_root_is_the_floor(value, root):
    assert core.isqrt32(value) == root
    assert reference.isqrt32(value) == root


# ---- whole frame sequences against the reference model -------------------------------------------

MODEL_SCRIPT = r"""
import sys
import cmsisdsp as dsp
import numpy as np
sys.path.insert(0, sys.argv[3])
import trevi_reference as reference

def cfft_q31(n, x):
    inst = dsp.arm_cfft_instance_q31(); dsp.arm_cfft_init_q31(inst, n)
    return np.asarray(dsp.arm_cfft_q31(inst, x.astype(np.int32), 0, 1), dtype=np.int32)

def cfft_f32(n, x):
    inst = dsp.arm_cfft_instance_f32(); dsp.arm_cfft_init_f32(inst, n)
    return np.asarray(dsp.arm_cfft_f32(inst, x.astype(np.float32), 0, 1), dtype=np.float32)

kernels = {"cfft_q31": cfft_q31, "cfft_f32": cfft_f32,
           "shift_q31": lambda x, s: np.asarray(dsp.arm_shift_q31(x.astype(np.int32), s), dtype=np.int32),
           "mag_squared_q31": lambda x: np.asarray(dsp.arm_cmplx_mag_squared_q31(x.astype(np.int32)), dtype=np.int32)}
given = np.load(sys.argv[1], allow_pickle=True)
settings = given["settings"].item()
model = reference.Detector(settings, kernels)
out = {}
for f, (x, state, countdown) in enumerate(zip(given["frames"], given["states"], given["countdowns"])):
    for key, value in model.step(x, int(state), int(countdown)).items():
        out["%s:%d" % (key, f)] = np.asarray(value)
np.savez(sys.argv[2], **out)
"""

KEYS = ("detections", "metric1", "metric2", "pnCorrected", "clutterFree", "spectrum", "referenceAmplitude")


def synthetic_frames(seed, count, saturate=False, target=400.0):
    """Static clutter in every bin, a target that walks through the zone with a Doppler shift,
    a phase noise common to all bins, receiver noise; optionally bursts that clip at 16 bits."""
    rng = np.random.default_rng(seed)
    clutter = rng.uniform(200, 3000, 18) * np.exp(2j * np.pi * rng.uniform(0, 1, 18))
    clutter[2] = 9000 * np.exp(0.3j)  # the reference bin
    theta = 0.0
    frames = []
    for t in range(count):
        theta += rng.normal(0, 0.05)
        x = clutter.copy()
        bin_ = 5 + (t // 12) % 10
        x[bin_] += target * np.exp(2j * np.pi * 0.11 * t)
        x[bin_ + 1] += 0.6 * target * np.exp(2j * np.pi * 0.23 * t) * (t % 29 < 20)
        x *= np.exp(1j * theta)
        x += rng.normal(0, 6, 18) + 1j * rng.normal(0, 6, 18)
        if saturate and t % 17 in (3, 4):
            x *= 40
        iq = np.stack([x.real, x.imag], axis=1)
        frames.append(np.clip(np.round(iq), -32768, 32767).astype(np.int16))
    return np.array(frames)


def state_schedule(count, seed):
    """Start-up, searching, then the presence states with 2 <-> 3/4 changes."""
    rng = np.random.default_rng(seed)
    plan = [0] * 3 + [1] * 6 + [3] * 40 + [2] * 12 + [4] * 36 + [2] * 5 + [3] * 10 + [1] * 4 + [4] * 40
    while len(plan) < count:
        plan += [int(rng.choice([1, 2, 3, 4]))] * int(rng.integers(3, 20))
    states = np.array(plan[:count])
    countdowns = np.full(count, -1)
    countdowns[[20, 90]] = 2  # the host restarts the clutter estimate
    return states, countdowns


def thresholds(seed, scale):
    rng = np.random.default_rng(seed)
    return rng.integers(scale // 8, scale, (3, 2, 18)).clip(0, 65535)


SCENARIOS = {
    "time_domain_mixed_pn": dict(detectorType=[1, 1], pnFloat=[0, 1], clutterShift=[0, 2, 3, 4, 5],
                                 firstZoneBin=3, zoneBins=12, thr_scale=60000, target=110.0),
    "doppler_float_fill_up": dict(detectorType=[2, 2], pnFloat=[1, 1], clutterShift=[1, 3, 2, 4, 6],
                                  firstZoneBin=2, zoneBins=14, useTDUntilFrameBufferFilled=1,
                                  fillUpPowerScale=3, dopplerLow=[1, 9], dopplerHigh=[8, 24], thr_scale=65535),
    "doppler_fixed_no_fill_up_integer_pn": dict(detectorType=[2, 2], pnFloat=[0, 0], useFixedPointFFT=1,
                                                clutterShift=[2, 2, 3, 3, 7], firstZoneBin=0, zoneBins=18,
                                                useTDUntilFrameBufferFilled=0, dopplerLow=[0, 12],
                                                dopplerHigh=[11, 32], thr_scale=4000, saturate=True),
    "doppler_fixed_fill_up_td_in_no_presence": dict(detectorType=[1, 2], pnFloat=[1, 0], useFixedPointFFT=1,
                                                    clutterShift=[0, 1, 2, 3, 4], firstZoneBin=4, zoneBins=9,
                                                    fillUpPowerScale=-7, dopplerLow=[2, 20], dopplerHigh=[6, 31],
                                                    enableNoPresenceMinorDetections=0, thr_scale=30000,
                                                    saturate=True),
    "doppler_float_empty_window_no_minor": dict(detectorType=[2, 2], pnFloat=[1, 0], clutterShift=[3, 3, 3, 3, 3],
                                                firstZoneBin=1, zoneBins=17, useTDUntilFrameBufferFilled=0,
                                                dopplerLow=[9, 4], dopplerHigh=[8, 30],
                                                enableNoPresenceMinorDetections=0, thr_scale=65535,
                                                saturate=True),
}


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_frame_sequences_equal_the_reference_model_bit_for_bit(tmp_path, name):
    scenario = dict(SCENARIOS[name])
    count = 170
    seed = sorted(SCENARIOS).index(name) + 11
    frames = synthetic_frames(seed, count, saturate=scenario.pop("saturate", False), target=scenario.pop("target", 400.0))
    settings = dict(scenario, referenceBin=2, thresholds=thresholds(seed, scenario.pop("thr_scale")))
    states, countdowns = state_schedule(count, seed)

    given, answers = tmp_path / "given.npz", tmp_path / "answers.npz"
    np.savez(given, settings=np.array(settings, dtype=object), frames=frames, states=states, countdowns=countdowns)
    child = subprocess.run([sys.executable, "-c", MODEL_SCRIPT, str(given), str(answers),
                            str(pathlib.Path(__file__).parent)],
                           capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr
    model = np.load(answers)

    detected = 0
    for module in (core, core_O0):
        detector = module.Detector(settings)
        for f in range(count):
            mine = detector.step(frames[f], int(states[f]), int(countdowns[f]))
            for key in KEYS:
                expected = model["%s:%d" % (key, f)]
                got = np.asarray(mine[key])
                if got.dtype == np.float32:
                    got, expected = got.view(np.uint32), expected.astype(np.float32).view(np.uint32)
                np.testing.assert_array_equal(got, expected, err_msg="%s frame %d state %d" % (key, f, states[f]))
            detected += int(mine["detections"][:, 0].sum())
    # The sequence exercises the search: some frames detect, some do not.
    assert 0 < detected < 2 * 2 * count
