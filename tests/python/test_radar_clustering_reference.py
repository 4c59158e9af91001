"""The radar DSP library's clustering against a reference written in Python from its description
(radardsp_reference.py), on seeded random detection sets."""
import math
import random

import numpy as np
import pytest

import radardsp_reference as reference

radardsp = pytest.importorskip("_radardsp_testing")

GEOMETRY = {"range_bin_count": 200, "doppler_sample_rate": 64.0, "doppler_fft_size": 64, "doppler_fft_log2": 6}

# (name, settings): support methods, window sizes and limits the random frames run through.
SETTINGS = [
    ("binomial", {"eps_range_m": 2.0, "eps_doppler_hz": 2.0, "pfa": 1e-3, "threshold_db": 3.0, "method": 1}),
    ("binomial_strict", {"eps_range_m": 1.0, "eps_doppler_hz": 1.0, "pfa": 1e-6, "threshold_db": 10.0, "method": 1}),
    ("summed", {"eps_range_m": 2.0, "eps_doppler_hz": 1.0, "pfa": 1e-3, "method": 2}),
    ("summed_wide", {"eps_range_m": 5.0, "eps_doppler_hz": 5.0, "pfa": 1e-2, "method": 2}),
    ("small_window", {"eps_range_m": 1.0, "eps_doppler_hz": 0.0, "method": 1, "region_range_m": 3.0}),
    ("region_limits", {"eps_range_m": 2.0, "eps_doppler_hz": 2.0, "pfa": 1e-2, "threshold_db": 0.0,
                       "region_range_m": 4.0, "region_doppler_hz": 3.0}),
    ("by_power_few_clusters", {"eps_range_m": 3.0, "eps_doppler_hz": 2.0, "pfa": 1e-3, "threshold_db": 3.0,
                               "weighting_by_power": True, "max_clusters": 3}),
    ("small_pool", {"eps_range_m": 1.0, "eps_doppler_hz": 1.0, "pfa": 1e-2, "threshold_db": 0.0,
                    "cluster_capacity": 2}),
    # A window beyond the map: the map's extent (200 range bins, 64 Doppler bins).
    ("beyond_the_map", {"eps_range_m": 2e8, "eps_doppler_hz": 2e9, "pfa": 1e-2, "method": 2}),
    ("far_beyond_the_map", {"eps_range_m": 1e30, "eps_doppler_hz": 1e30, "pfa": 1e-2, "method": 2,
                            "region_range_m": 5.0, "region_doppler_hz": 4.0}),
]


def random_frame(seed):
    """Detections as the thresholding stage leaves them: one per cell, range-bin order, strongest
    first within a bin; a few dense targets over scattered noise detections, some across the
    Doppler edge."""
    rng = random.Random(seed)
    cells = {}
    for _ in range(rng.randint(3, 8)):
        centre_bin, centre_doppler = rng.randrange(0, 120), rng.randrange(0, 64)
        for _ in range(rng.randint(1, 25)):
            b = min(max(centre_bin + rng.randint(-3, 3), 0), 150)
            d = (centre_doppler + rng.randint(-3, 3)) % 64
            cells[(b, d)] = (rng.uniform(2.0, 60.0), rng.uniform(0.5, 2.0))
    for _ in range(rng.randint(0, 30)):
        cells[(rng.randrange(0, 150), rng.randrange(0, 64))] = (rng.uniform(1.0, 12.0), rng.uniform(0.5, 2.0))
    rows = [(b, d, np.float32(p), np.float32(n)) for (b, d), (p, n) in cells.items()]
    rows.sort(key=lambda r: (r[0], -r[2]))
    return [(b, d, float(p), float(n)) for b, d, p, n in rows]


FIELDS = {
    "range": "range",
    "doppler": "doppler",
    "power": "power",
    "noise": "noise",
    "min_range": "min_range",
    "max_range": "max_range",
    "range_variance": "range_variance",
    "doppler_variance": "doppler_variance",
    "weight_sum": "weight_sum",
    "peak_power": "peak_power",
    "peak_range": "peak_range",
    "peak_doppler": "peak_doppler",
    "peak_noise": "peak_noise",
}


@pytest.mark.parametrize("name,settings", SETTINGS, ids=[s[0] for s in SETTINGS])
def test_clustering_agrees_with_the_reference(name, settings):
    compared = 0
    for seed in range(12):
        cells = random_frame(1000 * len(name) + seed)
        got = radardsp.run_clustering(GEOMETRY, settings, cells)
        table_settings, expected = reference.run(GEOMETRY, settings, cells)

        assert got["table_length"] == table_settings.table_length
        np.testing.assert_allclose(got["table"], table_settings.table, rtol=1e-6)
        # Every detection comes back, in the order it went in.
        assert got["detections"] == [(b, d) for b, d, _, _ in cells]

        clusters = got["clusters"]
        assert [c["member_count"] for c in clusters] == [c.members for c in expected], f"seed {seed}"
        if clusters:
            first = min(c["id"] for c in clusters)
            assert [c["id"] - first for c in clusters] == [c.id for c in expected]
        for mine, theirs in zip(clusters, expected):
            for key, attribute in FIELDS.items():
                value = float(getattr(theirs, attribute))
                if key == "doppler" and abs(abs(value) - 32.0) < 1e-3:
                    # At half the sampling rate either sign is the same frequency.
                    assert abs(abs(mine[key]) - 32.0) < 1e-3
                    continue
                assert mine[key] == pytest.approx(value, rel=1e-4, abs=1e-4), f"seed {seed} {key}"
        compared += len(clusters)
    assert compared > 0


def test_required_snr_agrees_with_the_reference():
    for pfa in (1e-2, 1e-3, 1e-6, 1e-10):
        for n in (1, 2, 9, 25, 121):
            for k in (1, 2, 3, 5, 8, 30, 200):
                assert radardsp.required_snr(pfa, k, n) == pytest.approx(float(reference.required_snr(pfa, k, n)),
                                                                        rel=1e-6), (pfa, k, n)
    assert radardsp.required_snr(1e-3, 1, 1) == pytest.approx(10**1.15, rel=1e-6)
    assert radardsp.required_snr(1e-10, 1, 1) == pytest.approx(10**1.54, rel=1e-6)
    assert math.isinf(radardsp.required_snr(0.0, 1, 1))
