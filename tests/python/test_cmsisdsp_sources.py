"""A configure without CORVANE_CMSISDSP_DIR (a plain `cmake -S . -B ...`, or `pip install .`) takes the
CMSIS-DSP sources from the set-up's cache, unpacking the pinned archive there when needed, and
refuses an archive whose checksum is not the pinned one."""
import os
import shutil

import pytest

from conftest import SANITIZED_RUN
import progress_run

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))


def pin():
    values = {}
    with open(os.path.join(ROOT, "scripts", "cmsisdsp_sources.sh")) as f:
        for line in f:
            if line.startswith(("CMSISDSP_VERSION=", "CMSISDSP_SHA256=")):
                key, value = line.strip().split("=", 1)
                values[key] = value
    return values["CMSISDSP_VERSION"], values["CMSISDSP_SHA256"]


VERSION, _ = pin()
ARCHIVE = os.path.join(os.environ.get("CORVANE_CACHE", os.path.expanduser("~/.cache/corvane")),
                       f"cmsisdsp-{VERSION}.tar.gz")

pytestmark = [
    pytest.mark.skipif(not os.path.isfile(ARCHIVE), reason=f"no {ARCHIVE}: scripts/setup.sh fetches it"),
    pytest.mark.skipif(SANITIZED_RUN, reason="configures a tree of its own (sanitizer run)"),
]


def configure(cache, build):
    env = {key: value for key, value in os.environ.items() if key != "CORVANE_CMSISDSP_DIR"}
    env["CORVANE_CACHE"] = str(cache)
    # Ended only when it stalls, never for the time a loaded machine takes (progress_run).
    return progress_run.run(["cmake", "-S", ROOT, "-B", str(build), "-DCORVANE_BUILD_TESTS=OFF",
                             "-DCORVANE_PLUGINS=OFF", "-DCORVANE_BUILD_BENCH=OFF"], env=env, watch=[cache, build])


def test_configure_unpacks_the_pinned_archive_from_the_cache(tmp_path):
    cache = tmp_path / "cache"
    cache.mkdir()
    shutil.copy(ARCHIVE, cache)
    result = configure(cache, tmp_path / "build")
    assert result.returncode == 0, result.stdout + result.stderr
    sources = cache / f"cmsisdsp-{VERSION}"
    assert (sources / "Include" / "arm_math.h").is_file()
    assert f"CORVANE_CMSISDSP_DIR:PATH={sources}\n" in (tmp_path / "build" / "CMakeCache.txt").read_text()
    assert not [p for p in cache.iterdir() if p.name.startswith("unpacking")]


def test_configure_refuses_an_archive_with_another_checksum(tmp_path):
    cache = tmp_path / "cache"
    cache.mkdir()
    tampered = bytearray(open(ARCHIVE, "rb").read())
    tampered[-1] ^= 1
    (cache / os.path.basename(ARCHIVE)).write_bytes(bytes(tampered))
    result = configure(cache, tmp_path / "build")
    assert result.returncode != 0
    assert "refusing to unpack it" in " ".join(result.stderr.split()), result.stderr
    assert not (cache / f"cmsisdsp-{VERSION}").exists()
