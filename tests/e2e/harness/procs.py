"""Processes of a test: started (in a namespace when given one) with a known
environment, output captured to files, stopped by pid."""

import os
import signal
import subprocess
import time

from .netns import signals_held


def base_env(extra=None):
    env = {
        "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "LANG": "C.UTF-8",
        "ZELKO_NO_IPV6": "1",
    }
    for key in ("ZELKO_LOG",):
        if key in os.environ:
            env[key] = os.environ[key]
    env.update(extra or {})
    env["ZELKO_NO_IPV6"] = "1"
    return env


class Proc:
    def __init__(self, name, argv, folder, ns=None, env=None):
        self.name = name
        self.out_path = os.path.join(folder, name + ".out")
        self.err_path = os.path.join(folder, name + ".err")
        full = (["ip", "netns", "exec", ns] if ns else []) + list(argv)
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            # ip netns exec execs the command in place, so this pid is the command's.
            self.popen = subprocess.Popen(full, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                          env=base_env(env), cwd=folder, start_new_session=True)
        self.pid = self.popen.pid

    def running(self):
        return self.popen.poll() is None

    def wait(self, timeout):
        """The exit status, or None when still running after timeout seconds."""
        try:
            return self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def wait_with_usage(self, timeout):
        """(exit status, resource usage) of the process itself, or None when still
        running after timeout seconds. CPU times and peak RSS come from the kernel's
        accounting at exit, so nothing after the last sample is missed."""
        deadline = time.monotonic() + timeout
        while True:
            pid, status, usage = os.wait4(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.popen.returncode = os.waitstatus_to_exitcode(status)
                return self.popen.returncode, usage
            if time.monotonic() > deadline:
                return None
            time.sleep(0.02)

    def stop(self, grace=3.0):
        if self.popen.poll() is None:
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            if self.wait(grace) is None:
                try:
                    os.kill(self.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.popen.wait()
        return self.popen.returncode

    def out(self):
        with open(self.out_path, "r", errors="replace") as f:
            return f.read()

    def err(self):
        with open(self.err_path, "r", errors="replace") as f:
            return f.read()

    def wait_for_output(self, text, timeout, stream="out"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in (self.out() if stream == "out" else self.err()):
                return True
            if not self.running():
                return False
            time.sleep(0.05)
        return False

    def log_figures(self):
        """(lines, bytes, longest line in bytes) of its output, read a line at a time
        (a hostile server's texts may make it large)."""
        lines, size, longest = 0, 0, 0
        for path in (self.out_path, self.err_path):
            size += os.path.getsize(path)
            with open(path, "rb") as f:
                for line in f:
                    lines += 1
                    longest = max(longest, len(line.rstrip(b"\n")))
        return lines, size, longest

    def tail(self, lines=30):
        return "\n".join((self.out() + self.err()).splitlines()[-lines:])


class Runner:
    """Context manager owning every process it starts; stops them all in reverse order."""

    def __init__(self, folder):
        self.folder = folder
        self.procs = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def start(self, name, argv, ns=None, env=None):
        proc = Proc(name, argv, self.folder, ns=ns, env=env)
        self.procs.append(proc)
        return proc

    def close(self):
        with signals_held():
            for proc in reversed(self.procs):
                proc.stop()
            self.procs = []
