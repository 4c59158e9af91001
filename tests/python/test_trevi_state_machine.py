"""The Trevi state-machine core as built here against the float32 model of trevi_sm_reference.py:
state, confidence, distance and counts equal bit for bit on every frame of seeded detection
sequences, over tables that reach the corners (N 0, M 0, M > N, N beyond the ring, N above
32767), absolute and relative windows and both update orders, at the build's level and at -O0."""
import functools

import numpy as np
import pytest

import _trevi_testing as core
import _trevi_testing_O0 as core_O0
import trevi_sm_reference as reference

F = np.float32


def table(default=(3, 5), **entries):
    """[25, 2] M-of-N table; entries named t<current><target>."""
    t = np.zeros((25, 2), dtype=np.int64)
    for current in range(5):
        for target in range(5):
            t[current * 5 + target] = entries.get(f"t{current}{target}", default)
    return t


def windows(w3, w4):
    w = np.zeros((5, 5, 2), dtype=F)
    w[:, 3] = w3
    w[:, 4] = w4
    return w


def detections(seed, frames):
    """A person who comes, moves about and goes, with clutter detections around the visits."""
    rng = np.random.default_rng(seed)
    out, t = [], 0
    while len(out) < frames:
        visit = rng.integers(20, 120)
        bin_ = float(rng.integers(2, 16))
        for _ in range(visit):
            bin_ = float(np.clip(bin_ + rng.normal(0, 0.6), 0, 17))
            major = rng.random() < 0.7
            minor = rng.random() < 0.8
            mb = int(round(bin_)) if major else int(rng.integers(0, 18))
            nb = int(np.clip(round(bin_ + rng.normal(0, 1.5)), 0, 17))
            out.append((int(major), int(minor), nb, mb))
        for _ in range(rng.integers(20, 150)):
            noise = rng.random() < 0.1
            out.append((int(noise and rng.random() < 0.5), int(noise), int(rng.integers(0, 18)),
                        int(rng.integers(0, 18)) if rng.random() < 0.7 else 0))
        t += 1
    return out[:frames]


ABSOLUTE = windows((0.3, 2.0), (0.8, 1.5))
RELATIVE = windows((-0.6, 0.6), (-0.3, 0.3))
CASES = {
    "plain": dict(m_of_n=table(), windows=ABSOLUTE, offset=0.0),
    "relative-from-start": dict(m_of_n=table(), windows=RELATIVE, offset=0.125),
    "zeros-and-inverted": dict(m_of_n=table((2, 6), t12=(0, 0), t13=(0, 4), t24=(7, 3), t32=(9, 4)),
                               windows=ABSOLUTE, offset=0.0),
    "ring-walked-twice": dict(m_of_n=table((300, 600), t12=(2, 3), t22=(1, 700), t34=(500, 1100),
                                           t32=(800, 1030), t42=(600, 1030)),
                              windows=RELATIVE, offset=0.05),
    "signed-window-length": dict(m_of_n=table((4, 8), t32=(3, 40000), t42=(3, 40000), t23=(1, 40000)),
                                 windows=ABSOLUTE, offset=0.0),
    "long-windows": dict(m_of_n=table((30, 60), t32=(50, 80), t42=(40, 60)), windows=RELATIVE, offset=0.0),
}


def arguments(name, order):
    case = CASES[name]
    return dict(countdown=7, m_of_n=case["m_of_n"], windows=case["windows"], order=list(order), offset=case["offset"],
                bin_length=0.1, coefficients=[0.25, 0.4])


DEFAULT = F(4.5)


# The model's frames of one table and order, for both builds of the core: the model is the slow side.
@functools.lru_cache(maxsize=None)
def modelled(name, order):
    """(seed, [(detection, expected outcome)] of every frame)."""
    seed = 1 + sum(order) + 3 * order[1]
    args = arguments(name, order)
    model = reference.Model(args["countdown"], args["m_of_n"], args["windows"], order, F(args["offset"]), F(0.1),
                            [F(0.25), F(0.4)])
    frames = []
    for detection in detections(seed, 900):
        major, minor, minor_bin, major_bin = detection
        state, confidence = model.step(major, minor, minor_bin, major_bin)
        distance = model.distance(state, major_bin, minor_bin, DEFAULT)
        frames.append((detection, dict(state=state, confidence=confidence.tobytes(), distance=distance.tobytes(),
                                       held=model.held.tobytes(), counts=(model.presence, model.absence),
                                       hits=model.hits, changed=model.changed)))
    return seed, frames


@pytest.mark.parametrize("module", [core, core_O0], ids=["built", "O0"])
@pytest.mark.parametrize("name", sorted(CASES))
@pytest.mark.parametrize("order", [(0, 0, 0, 0, 0), (1, 1, 1, 1, 1), (0, 1, 0, 1, 0)])
def test_core_matches_the_model_bit_for_bit(module, name, order):
    seen = set()
    seed, frames = modelled(name, order)
    built = module.StateMachine(**arguments(name, order))
    for frame, (detection, expected) in enumerate(frames):
        got = built.step(*detection, DEFAULT)
        where = f"{name} order {order} seed {seed} frame {frame}"
        assert got["state"] == expected["state"], where
        assert F(got["confidence"]).tobytes() == expected["confidence"], where
        assert F(got["distance"]).tobytes() == expected["distance"], where
        assert F(got["held"]).tobytes() == expected["held"], where
        assert (got["presence"], got["absence"]) == expected["counts"], where
        assert got["hits"] == expected["hits"] and got["changed"] == expected["changed"], where
        seen.add(expected["state"])
    if name in ("plain", "relative-from-start", "long-windows"):
        assert len(seen & {2, 3, 4}) >= 2, f"{name}: the sequence should reach the decision states, saw {seen}"
