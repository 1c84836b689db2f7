"""End-to-end harness: namespaces, processes and the local servers of a call."""

import os
import signal
import sys
import tempfile
import traceback

from . import netns

SKIP = 77


class CaseFailed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CaseFailed(message)


def _raise_on_signal(signum, _frame):
    raise KeyboardInterrupt(f"signal {signum}")


def run_case(body, time_limit):
    """Run body(folder) as a test case: skip (77) where namespaces cannot be made,
    unwind every context manager on SIGINT/SIGTERM and on the time limit (which
    stays below ctest's, whose kill would leave namespaces behind)."""
    reason = netns.unavailable_reason()
    if reason:
        print(f"skipped: {reason}")
        return SKIP
    signal.signal(signal.SIGTERM, _raise_on_signal)
    signal.signal(signal.SIGINT, _raise_on_signal)
    signal.signal(signal.SIGALRM, _raise_on_signal)
    signal.alarm(int(time_limit))
    keep = os.environ.get("ZELKO_E2E_KEEP")
    folder = tempfile.mkdtemp(prefix="zelko-e2e-")
    try:
        body(folder)
        print("ok")
        return 0
    except CaseFailed as e:
        print(f"FAILED: {e}\n(logs in {folder})")
        keep = True
        return 1
    except KeyboardInterrupt as e:
        print(f"interrupted ({e}); logs in {folder}")
        keep = True
        return 1
    except Exception:
        traceback.print_exc()
        print(f"(logs in {folder})")
        keep = True
        return 1
    finally:
        signal.alarm(0)
        if not keep:
            import shutil
            shutil.rmtree(folder, ignore_errors=True)
        sys.stdout.flush()
