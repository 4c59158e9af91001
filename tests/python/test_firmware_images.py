"""The firmware images the C++ upload tests read are what the independent writer makes."""
import importlib.util
import os

HERE = os.path.dirname(os.path.abspath(__file__))
FIRMWARE = os.path.join(HERE, "..", "data", "firmware")


def load_writer():
    desc = importlib.util.spec_from_file_location("make_firmware", os.path.join(FIRMWARE, "make_firmware.py"))
    module = importlib.util.module_from_spec(desc)
    desc.loader.exec_module(module)
    return module


def test_committed_images_match_the_writer():
    for name, data in load_writer().images().items():
        with open(os.path.join(FIRMWARE, name), "rb") as f:
            assert f.read() == data, name


def test_legacy_start_address_is_bit_reversed_per_byte():
    writer = load_writer()
    # The documented examples: 00 00 00 08 starts at 0x10000000, 00 00 00 10 at 0x08000000.
    assert writer.legacy(0x10000000, 0)[2:6] == bytes([0, 0, 0, 0x08])
    assert writer.legacy(0x08000000, 0)[2:6] == bytes([0, 0, 0, 0x10])
