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


def run_case(body, time_limit, expected_failure=None):
    """Run body(folder) as a test case: skip (77) where namespaces cannot be made,
    unwind every context manager on SIGINT/SIGTERM and on the time limit (which
    stays below ctest's, whose kill would leave namespaces behind).

    A case with an expected_failure reason still runs whole; when its checks
    fail it prints "XFAIL" with the reason and what was seen, and exits 77 so
    that ctest lists it among the tests that did not pass; when they hold it
    prints "XPASS" (the mark can go) and passes."""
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
        if expected_failure:
            print(f"XPASS: marked as an expected failure ({expected_failure}) but every check held")
        print("ok")
        return 0
    except CaseFailed as e:
        if expected_failure:
            print(f"XFAIL (expected failure: {expected_failure})\nobserved: {e}\n(logs in {folder})")
            keep = True
            return SKIP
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
