"""The three Tarn source node types in XML flows through PyCorvane, against the simulated Tarn chip
of CORVANE_SIM_BRIDGE ("tarn-spi", "tarn-i2c"). The variable is read once per process, so each
set-up runs its flows in a child interpreter (tarn_source_runs.py), which reports what the taps saw.

Frame contents are checked across runs: the simulated chip's frame k holds the same bytes whatever
the format, so the raw runs give the reference for the float runs (numpy float32 arithmetic)."""

import numpy as np
import pytest

from flow_kit import named_runs_in_child
from frame_kit import fnv1a32
from test_trevi_emulation_flow import model

RADAR_TARN, RADAR_TARN_US = 0x5AF51478, 68920697
RF_FLOAT32, BBIQ_FLOAT32, RF_BYTES, BBIQ_BYTES = 0x3E8DB7E1, 0x781AC48B, 0x232FB481, 0x0D2CB39B
RANGE, CHIP = 0x5287C15A, 0x1CA267B3
NUMBER_OF_BINS, GET_REGS = 0x41424F0B, 0xFE691348
SAMPLE_ID = 3735928559
F = np.float32
# Chip settings of tarn.par: DAC 100 .. 1900, 10 pulses per step, 8 iterations; code 3 filters.
SCALE = F(1.0) / F(1024.0 * 10 * 8)
OFFSET = F(1900 - 100 + 1) / F(2048.0)
GAIN = F(1.0) / F(306.0)


def child_runs(bridge, runs):
    results, child = named_runs_in_child("tarn_source_runs", "TARN_RUNS", runs, CORVANE_SIM_BRIDGE=bridge)
    return results, child.stderr


@pytest.fixture(scope="module")
def spi():
    return child_runs("tarn-spi:pace=lockstep,sampleid=%d" % SAMPLE_ID,
                      ["rf", "iq", "raw", "raw-iq", "us", "cadence", "registers", "bad-registers", "generic-spi",
                       "async", "decimator"])


@pytest.fixture(scope="module")
def i2c():
    return child_runs("tarn-i2c", ["i2c", "i2c-async", "generic-i2c"])


def array(tap, signal, semantic):
    entry = tap["signals"][str(signal)][str(semantic)]
    return np.array(entry["values"], dtype=entry["dtype"]).reshape(entry["shape"])


def counters(raw, signed):
    """Little-endian counters of the last axis of a uint8 array."""
    width = raw.shape[-1]
    values = np.zeros(raw.shape[:-1], np.int64)
    for i in reversed(range(width)):
        values = (values << 8) | raw[..., i].astype(np.int64)
    if signed:
        values = np.where(values >= 1 << (8 * width - 1), values - (1 << (8 * width)), values)
    return values


def test_rf_frames_carry_float_samples_of_the_chip_counters_and_the_first_one_the_settings(spi):
    results, _ = spi
    rf, raw = results["rf"]["taps"], results["raw"]["taps"]
    assert [t["sequence"] for t in rf] == [1, 2, 3]
    bins = rf[0]["changes"][str(RANGE)][str(NUMBER_OF_BINS)][0]
    samples = array(rf[0], RADAR_TARN, RF_FLOAT32)
    assert samples.shape == (1, bins) and samples.dtype == np.float32
    # Frame 1 of the raw run holds the same counters.
    raw_counters = counters(array(raw[0], RADAR_TARN, RF_BYTES), signed=False)
    assert raw_counters.shape == (bins,)
    assert samples[0].tobytes() == (raw_counters.astype(F) * SCALE - OFFSET).astype(F).tobytes()
    chip = rf[0]["changes"][str(CHIP)]
    assert chip[str(fnv1a32("SampleID"))] == [SAMPLE_ID]
    assert chip[str(fnv1a32("DACRange"))] == [100, 1900]
    assert chip[str(fnv1a32("FPS"))] == [100.0]
    assert all(not t["changes"] for t in rf[1:])


def test_downconversion_gives_planar_iq_rows(spi):
    results, _ = spi
    iq, raw = results["iq"]["taps"], results["raw-iq"]["taps"]
    values = counters(array(raw[0], RADAR_TARN, BBIQ_BYTES), signed=True)  # [bins, 2]
    bins = values.shape[0]
    samples = array(iq[0], RADAR_TARN, BBIQ_FLOAT32)
    assert samples.shape == (2, bins)
    expected_i = (values[:, 0].astype(F) * SCALE) * GAIN
    expected_q = -((values[:, 1].astype(F) * SCALE) * GAIN)
    assert samples[0].tobytes() == expected_i.astype(F).tobytes()
    assert samples[1].tobytes() == expected_q.astype(F).tobytes()


def test_raw_bytes_keep_the_wanted_bins_in_the_binary_shapes(spi):
    results, _ = spi
    rf = array(results["raw"]["taps"][0], RADAR_TARN, RF_BYTES)
    iq = array(results["raw-iq"]["taps"][0], RADAR_TARN, BBIQ_BYTES)
    assert rf.dtype == np.uint8 and rf.ndim == 2 and rf.shape[1] == 3
    assert rf.shape[0] == results["raw"]["taps"][0]["changes"][str(RANGE)][str(NUMBER_OF_BINS)][0]
    assert iq.dtype == np.uint8 and iq.ndim == 3 and iq.shape[1:] == (2, 6)


def test_microsecond_time_stamps_change_the_signal(spi):
    results, _ = spi
    taps = results["us"]["taps"]
    assert all(list(t["signals"]) == [str(RADAR_TARN_US)] for t in taps)
    assert list(taps[0]["signals"][str(RADAR_TARN_US)]) == [str(RF_FLOAT32)]


def test_the_published_sample_id_reaches_a_subscribing_python_node(spi):
    results, _ = spi
    assert results["rf"]["sample_ids"] == [[False, SAMPLE_ID]]


def test_range_and_chip_sections_repeat_every_state_change_interval(spi):
    results, _ = spi
    taps = results["cadence"]["taps"]
    assert len(taps) == 45
    assert [k + 1 for k, t in enumerate(taps) if str(RANGE) in t["changes"]] == [1, 21, 41]
    assert [k + 1 for k, t in enumerate(taps) if str(CHIP) in t["changes"]] == [1, 21, 41]


def test_set_registers_reach_pif_and_xif_and_come_back_with_every_frame(spi):
    results, _ = spi
    for tap in results["registers"]["taps"]:
        assert tap["changes"][str(CHIP)][str(GET_REGS)] == [0x05, 0x10, 0x85, 0x10]


def test_a_register_outside_the_chip_is_refused_at_load(spi):
    results, _ = spi
    assert "GetRegsPerFrame reg outside of range" in results["bad-registers"]["error"]


def test_every_node_type_runs_synchronously_and_asynchronously(spi, i2c):
    spi_results, _ = spi
    i2c_results, _ = i2c
    for name, results in [("generic-spi", spi_results), ("async", spi_results), ("i2c", i2c_results),
                          ("i2c-async", i2c_results), ("generic-i2c", i2c_results)]:
        taps = results[name]["taps"]
        assert results[name].get("ran"), name
        sequences = [t["sequence"] for t in taps]
        # The I2C counter is the adapter's count of frames read in the process; SPI the chip's.
        assert sequences == list(range(sequences[0], sequences[0] + len(sequences))), name
        assert array(taps[0], RADAR_TARN, RF_FLOAT32).shape[0] == 1, name
    assert [t["sequence"] for t in spi_results["async"]["taps"]] == [1, 2, 3, 4, 5]


def test_raw_iq_feeds_the_emulation_decimator_as_its_float32_model_says(spi):
    results, _ = spi
    source, decimator = fnv1a32("tarnSource_spi.t"), fnv1a32("TreviEmulationDecimator.dec")
    taps = results["decimator"]["taps"]
    frames = []
    for tap in (t for t in taps if t["node"] == source):
        raw = array(tap, RADAR_TARN, BBIQ_BYTES)
        frame = {"counters": counters(raw, signed=True).T}
        if str(RANGE) in tap["changes"]:
            frame["range"] = True
        frames.append(frame)
    outputs = [array(t, RADAR_TARN, BBIQ_FLOAT32) for t in taps if t["node"] == decimator]
    want = model(frames, 2, 2, 1, 100.0, 1.0)
    assert len(outputs) == 3 and len(want) >= 3
    for got, (_, values) in zip(outputs, want):
        assert got.astype(F).tobytes() == values.astype(F).tobytes()


def test_a_chip_that_stops_sending_leaves_the_run_breaking_and_tears_down():
    # Waits that end at once (0) and after 100 ms: the flow ticks on with Break until its other root
    # ends it by raising its own error, which the run raises once the flow is torn down.
    runs = {"stopped-0": 20, "stopped-100": 5}
    results, stderr = child_runs("tarn-spi:pace=lockstep,stopafter=2", list(runs))
    for name, ticks in runs.items():
        assert (results[name].get("error_type"), results[name].get("error")) == (
            "RuntimeError", "deadline: %d ticks" % ticks), name
        assert len(results[name]["taps"]) <= 2, name
    assert stderr.count("deadline: ") == 2  # each run's error, printed once
    assert "Tarn Driver error" not in stderr


def test_a_failed_read_raises_naming_the_node_and_status_once_the_queued_frames_went_on():
    results, stderr = child_runs("tarn-spi:pace=lockstep,failafter=2", ["failed"])
    error = ("TarnSource node %d (tarnSource_spi.t): Tarn Driver error: reading a frame failed with "
             "KOS_ERROR_TARNDRIVER_NOK(1)" % fnv1a32("tarnSource_spi.t"))
    assert results["failed"].get("error_type") == "RunError" and error in results["failed"]["error"], results
    assert [t["sequence"] for t in results["failed"]["taps"]] == [1, 2]
    assert stderr.count(error) == 1  # raised by Process; tear-down says it no more
