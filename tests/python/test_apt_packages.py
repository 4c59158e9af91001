"""The package step of the set-up (scripts/apt_packages.sh, apt_install_missing) waits for the locks
another package-manager run holds instead of failing at once, in whatever language apt speaks to the
caller. apt-get runs on a private state
folder (APT_CONFIG: its own package lists, status file and locks, no sources), so that the test
holds that folder's locks, never the machine's, and installs nothing."""
import fcntl
import os
import shutil
import subprocess
import time

import pytest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
WAIT = 2  # seconds, APT_LOCK_WAIT_SECONDS

pytestmark = [
    pytest.mark.skipif(shutil.which("apt-get") is None or shutil.which("dpkg-query") is None,
                       reason="no apt-get here"),
    pytest.mark.skipif(os.geteuid() != 0, reason="apt_install_missing runs apt-get through sudo when not root"),
]


def private_apt(folder):
    """An APT_CONFIG file whose state, cache and sources lie in `folder`."""
    for sub in ("state/lists/partial", "cache/archives/partial", "etc/sources.list.d", "etc/preferences.d",
                "etc/apt.conf.d"):
        (folder / sub).mkdir(parents=True)
    (folder / "state" / "status").write_text("")
    (folder / "etc" / "sources.list").write_text("")
    config = folder / "apt.conf"
    config.write_text("".join('%s "%s";\n' % (key, folder / path) for key, path in [
        ("Dir::State", "state"), ("Dir::State::status", "state/status"), ("Dir::Cache", "cache"),
        ("Dir::Etc::sourcelist", "etc/sources.list"), ("Dir::Etc::sourceparts", "etc/sources.list.d"),
        ("Dir::Etc::preferencesparts", "etc/preferences.d"), ("Dir::Etc::parts", "etc/apt.conf.d")]))
    return config


# (the lock another run holds, relative to the private folder; the step that takes it)
LOCKS = [("state/lists/lock", "apt-get update"), ("state/lock-frontend", "apt-get install")]

# The language of the set-up's caller: the machine's, and a translated one (glibc's gettext follows
# LANGUAGE under any locale but C itself, C.UTF-8 included).
GERMAN = {"LANGUAGE": "de", "LC_ALL": "C.UTF-8"}
LANGUAGES = [("as set", {}), ("German", GERMAN)]


def lock_refusal(tmp_path, language):
    """What `apt-get update` says under `language` while another run holds the lists' lock."""
    config = private_apt(tmp_path / "probe")
    held = os.open(tmp_path / "probe" / "state/lists/lock", os.O_RDWR | os.O_CREAT, 0o640)
    try:
        fcntl.lockf(held, fcntl.LOCK_EX)
        env = dict(os.environ, APT_CONFIG=str(config), **language)
        return subprocess.run(["apt-get", "update", "-qq"], env=env, capture_output=True, text=True,
                              timeout=300).stderr
    finally:
        os.close(held)


@pytest.mark.parametrize("lock, step", LOCKS)
@pytest.mark.parametrize("name, language", LANGUAGES, ids=[name for name, _ in LANGUAGES])
def test_a_lock_held_by_another_run_is_waited_for_before_the_step_fails(tmp_path, lock, step, name, language):
    if language and "Could not get lock" in lock_refusal(tmp_path, language):
        pytest.skip("apt-get has no %s text here (its translation is not installed)" % name)
    config = private_apt(tmp_path)
    held = os.open(tmp_path / lock, os.O_RDWR | os.O_CREAT, 0o640)
    try:
        fcntl.lockf(held, fcntl.LOCK_EX)  # held for the whole step: it fails once the wait is over
        env = dict(os.environ, APT_CONFIG=str(config), APT_LOCK_WAIT_SECONDS=str(WAIT), **language)
        start = time.monotonic()
        child = subprocess.run(["bash", "-c", "source scripts/apt_packages.sh; "
                                "apt_install_missing corvane-test-no-such-package"],
                               cwd=ROOT, env=env, capture_output=True, text=True, timeout=300)
        elapsed = time.monotonic() - start
    finally:
        os.close(held)
    assert child.returncode == 100, (step, child.stdout, child.stderr)
    assert str(tmp_path / lock) in child.stderr, (step, child.stderr)  # apt-get's refusal names the lock
    assert elapsed >= WAIT, (step, elapsed, child.stderr)


def test_without_a_held_lock_the_step_goes_through_to_apt_s_own_answer(tmp_path):
    env = dict(os.environ, APT_CONFIG=str(private_apt(tmp_path)), APT_LOCK_WAIT_SECONDS=str(WAIT))
    child = subprocess.run(["bash", "-c", "source scripts/apt_packages.sh; "
                            "apt_install_missing corvane-test-no-such-package"],
                           cwd=ROOT, env=env, capture_output=True, text=True, timeout=300)
    assert child.returncode == 100 and "Unable to locate package corvane-test-no-such-package" in child.stderr, \
        child.stderr
    assert "Could not get lock" not in child.stderr
