import os
import sys

# Absolute: tests run children in folders of their own.
BUILD_DIR = os.path.abspath(
    os.environ.get("CORVANE_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build")))
sys.path.insert(0, os.path.join(BUILD_DIR, "python"))
# The tracker example's scene, which the tracker and presence flows of the tests run too.
sys.path.insert(1, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "tracker"))

# Set by scripts/test_python_sanitized.sh: the module under test is the AddressSanitizer/UBSan build,
# with the sanitizer runtimes preloaded into this interpreter only. Other programs the tests start
# (dot) are not built for them; interpreters that may import the module get them from
# interpreter_env().
SANITIZED_RUN = os.environ.get("CORVANE_SANITIZED_RUN") == "1"
SANITIZER_PRELOAD = os.environ.get("CORVANE_SANITIZER_PRELOAD") if SANITIZED_RUN else None


def interpreter_env(env=None, leak_check=True):
    """The environment (default: this process's) for a child interpreter that may import the module.
    Without `leak_check`, a sanitized child does not look for leaks at exit: for interpreters whose
    own leaks the run's suppressions do not know."""
    env = dict(os.environ if env is None else env)
    if SANITIZER_PRELOAD:
        env["LD_PRELOAD"] = SANITIZER_PRELOAD
        if not leak_check:
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env
