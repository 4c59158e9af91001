"""libTarnBench.so through its C interface (ctypes): only that interface is exported, and its simulator
mode (mode 0, recorded frames of tests/data/tarnbench) delivers 319-byte records, decoded here with
struct, that match the presence core's ring entries (_tarnbench_testing, the core run frame by frame
on the same frames) and carry the recorded I/Q words twice each."""
import ctypes
import os
import struct
import subprocess

import numpy as np

import _tarnbench_testing as reference
from conftest import BUILD_DIR

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data", "tarnbench")
LIBRARY = os.path.join(BUILD_DIR, "tarnbench", "libTarnBench.so")
RECORD = struct.Struct("<dBIBI144hBBIBBIB")
FIELDS = ("reserved", "presence", "distance_mm", "confidence", "frame_counter")

EXPORTS = {
    "TarnBench_open", "TarnBench_init", "TarnBench_setConfiguration", "TarnBench_getTarnSampleId",
    "TarnBench_getVersion", "TarnBench_start", "TarnBench_waitForData", "TarnBench_getRecordingData",
    "TarnBench_close", "TarnBench_get_time", "TarnBench_set_data", "TarnBench_is_interrupt_asserted",
    "quillon_hpd_read_sensor_data", "quillon_hpd_write_sensor_data", "quillon_hpd_write_gpio",
    "quillon_hpd_sleep_ms", "quillon_hpd_log_message",
    "TarnSim_init", "TarnSim_set_data", "TarnSim_set_enabled", "TarnSim_set_sample_id",
    "TarnSim_is_interrupt_asserted", "TarnSim_reg_read", "TarnSim_reg_write",
    "ft4222_init", "ft4222_close", "ft4222_i2c_read", "ft4222_i2c_write", "ft4222_power_on", "ft4222_power_off",
    "ft4222_interrupt_pin_state", "ft4222_status_name", "ft_status_name",
    "ftdi_init", "ftdi_close", "ftdi_i2c_read", "ftdi_i2c_write", "ftdi_set_tarn_power", "ftdi_power_on",
    "ftdi_power_off", "ftdi_interrupt_pin_state",
}


def read(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


def test_only_the_c_interface_is_exported():
    listed = subprocess.run(["nm", "-D", "--defined-only", LIBRARY], capture_output=True, text=True, check=True).stdout
    names = {line.split()[-1] for line in listed.splitlines() if line.strip()}
    assert names == EXPORTS


def load():
    lib = ctypes.CDLL(LIBRARY)
    lib.TarnBench_open.argtypes = [ctypes.c_int, ctypes.c_void_p]
    lib.TarnBench_open.restype = ctypes.c_bool
    lib.TarnBench_setConfiguration.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    lib.TarnBench_setConfiguration.restype = ctypes.c_bool
    lib.TarnBench_set_data.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint32]
    lib.TarnBench_getTarnSampleId.restype = ctypes.c_uint64
    lib.TarnBench_getVersion.restype = ctypes.c_char_p
    lib.TarnBench_start.restype = ctypes.c_bool
    lib.TarnBench_waitForData.restype = ctypes.c_bool
    lib.TarnBench_getRecordingData.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    lib.TarnBench_getRecordingData.restype = ctypes.c_size_t
    lib.TarnBench_get_time.restype = ctypes.c_uint64
    return lib


def test_simulator_records_decode_as_the_core_queued_them_with_each_iq_word_twice():
    assert RECORD.size == 319
    blob, frames = read("config_v004.bin"), read("frames.bin")
    lib = load()
    lines = []
    callback = ctypes.CFUNCTYPE(None, ctypes.c_uint32, ctypes.c_char_p)(lambda level, text: lines.append(text))
    keep = (ctypes.create_string_buffer(blob, len(blob)), ctypes.create_string_buffer(frames, len(frames)))
    try:
        assert lib.TarnBench_open(0, ctypes.cast(callback, ctypes.c_void_p))
        assert lib.TarnBench_getVersion() == b"v3_2_1"
        assert lib.TarnBench_setConfiguration(keep[0], len(blob))
        lib.TarnBench_set_data(None, keep[1], len(frames))
        lib.TarnBench_getTarnSampleId()
        assert lib.TarnBench_start()
        start = lib.TarnBench_get_time()
        assert start % 250 == 0
        buffer = ctypes.create_string_buffer(319 * 4)
        records = []
        for k in range(8):
            assert lib.TarnBench_waitForData()
            assert (lib.TarnBench_get_time() - start) // 250 == k + 1
            n = lib.TarnBench_getRecordingData(buffer, len(buffer))
            assert n % 319 == 0
            records += [RECORD.unpack_from(buffer.raw, offset) for offset in range(0, n, 319)]
    finally:
        lib.TarnBench_close()

    sensor = reference.Sensor(blob, frames, True)
    assert sensor.activate() and sensor.calibrate()
    entries = []
    for _ in range(7):
        assert sensor.frame()
        entries += sensor.take()
    assert len(records) == len(entries) == 7
    recorded = np.frombuffer(frames, dtype=np.uint8).reshape(-1, 320)
    for record, entry in zip(records, entries):
        fields = dict(zip(FIELDS, record[:5]))
        assert fields["reserved"] == 0.0 and fields["frame_counter"] <= 65535
        assert {key: fields[key] for key in FIELDS[1:]} == {key: entry[key] for key in FIELDS[1:]}
        first, second, state = record[149:152], record[152:155], record[155]
        assert [list(first), list(second)] == [list(d) for d in entry["detections"]]
        assert state == entry["state"]
        # Frame c was swept from recorded frame c - 1: blocks at 28 and 172, 8 bytes a bin.
        values = np.array(record[5:149], dtype=np.int16).reshape(2, 36, 2)
        source = recorded[fields["frame_counter"] - 1]
        for b, offset in enumerate((28, 172)):
            iq = source[offset:offset + 144].view(np.int16).reshape(18, 4)[:, :2]
            np.testing.assert_array_equal(values[b], np.repeat(iq, 2, axis=0))
