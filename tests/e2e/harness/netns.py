"""Network namespaces for end-to-end calls.

A layout has one "public" namespace holding a bridge (203.0.113.1/24, where
the chat server and coturn listen) and one namespace per client: either
plugged straight into the bridge with its own public address, or behind a
router namespace that masquerades it with nftables, on a private /28 out of
198.51.100.0/24. Every namespace but the public one has a default route
(through the bridge's address or the client's router), as a machine on a
network has. Every name carries the creating pid and a random tag, so two
runs never collide, and a later run can sweep what a killed one left behind.
"""

import contextlib
import concurrent.futures
import ctypes
import os
import re
import secrets
import shutil
import signal
import subprocess

PREFIX = "zke2e"
PUBLIC_NET = "203.0.113"
PUBLIC_ADDR = PUBLIC_NET + ".1"
PRIVATE_NET = "198.51.100"


def run(*argv, check=True, input_text=None):
    done = subprocess.run(argv, input=input_text, capture_output=True, text=True)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({done.returncode}): {done.stderr.strip()}")
    return done


def unavailable_reason():
    """Why namespaces cannot be made here, or None when they can."""
    if os.geteuid() != 0:
        return "needs root for network namespaces"
    for tool in ("ip", "nft"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    if run("ip", "netns", "list", check=False).returncode != 0:
        return "ip netns is unavailable"
    probe = f"{PREFIX}{os.getpid()}-0-probe"  # swept like any other if this run is killed
    if run("ip", "netns", "add", probe, check=False).returncode != 0:
        return "cannot create a network namespace"
    run("ip", "netns", "del", probe, check=False)
    return None


@contextlib.contextmanager
def signals_held():
    """Hold SIGINT/SIGTERM/SIGALRM while tearing down, so a second signal cannot
    cut the clean-up short; they are delivered once it is done."""
    held = {signal.SIGINT, signal.SIGTERM, signal.SIGALRM}
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, held)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def _namespace_pids(ns):
    done = run("ip", "netns", "pids", ns, check=False)
    return [int(p) for p in done.stdout.split()] if done.returncode == 0 else []


def _kill_and_delete(ns):
    for pid in _namespace_pids(ns):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    run("ip", "netns", "del", ns, check=False)


def sweep_stale():
    """Delete the namespaces (and their processes) of runs whose process is gone."""
    listed = run("ip", "netns", "list", check=False).stdout.split("\n")
    for line in listed:
        name = line.split(" ")[0]
        m = re.fullmatch(PREFIX + r"(\d+)-[0-9a-f]+-[\w-]+", name)
        if not m:
            continue
        pid = int(m.group(1))
        try:
            os.kill(pid, 0)
            continue  # still running: not ours to touch
        except ProcessLookupError:
            pass
        _kill_and_delete(name)


class Host:
    """One client's namespace and the address it is seen by on its own segment."""

    def __init__(self, name, ns, addr, gateway, router=None, public_addr=None):
        self.name = name
        self.ns = ns
        self.addr = addr
        self.gateway = gateway  # the default route's next hop
        self.router = router  # the router namespace, for a client behind NAT
        self.public_addr = public_addr or addr  # the address the public segment sees

    def exec(self, *argv, check=True):
        return run("ip", "netns", "exec", self.ns, *argv, check=check)

    def set_link(self, up):
        """The client's own link down or up, as a cable pulled and plugged back. Down
        takes its routes with it; up brings the default route back, as the network
        manager of a real machine does."""
        run("ip", "-n", self.ns, "link", "set", "eth0", "up" if up else "down")
        if up:
            run("ip", "-n", self.ns, "route", "replace", "default", "via", self.gateway, "dev", "eth0")

    def move_address(self, addr):
        """The client moves to a new address on its own segment, as a machine given a new
        lease does: the old address goes, and with it every socket and connection bound to
        it; the default route comes back through the same gateway."""
        prefix = 28 if self.router else 24
        run("ip", "-n", self.ns, "addr", "del", f"{self.addr}/{prefix}", "dev", "eth0")
        run("ip", "-n", self.ns, "addr", "add", f"{addr}/{prefix}", "dev", "eth0")
        run("ip", "-n", self.ns, "route", "replace", "default", "via", self.gateway, "dev", "eth0")
        if self.public_addr == self.addr:
            self.public_addr = addr
        self.addr = addr


CLONE_NEWNET = 0x40000000


def _enter_namespace(ns):
    fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
    try:
        if ctypes.CDLL(None, use_errno=True).setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, f"entering network namespace {ns}: {os.strerror(err)}")
    finally:
        os.close(fd)


def namespace_thread(ns):
    """One thread of this process inside a network namespace: what it runs makes
    its sockets there, with no process started for each call (on a loaded
    machine starting one took seconds)."""
    return concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="netns-" + ns,
                                                 initializer=_enter_namespace, initargs=(ns,))


class Layout:
    """Context manager: the public segment plus clients; all deleted on exit."""

    def __init__(self):
        self.tag = f"{PREFIX}{os.getpid()}-{secrets.token_hex(3)}"
        self.namespaces = []
        self.public = None
        self._next_port = 1
        self._next_private = 0
        self._threads = {}

    def __enter__(self):
        sweep_stale()
        try:
            ns = self._namespace("pub")
            self._ip(ns, "link", "add", "br0", "type", "bridge")
            self._ip(ns, "addr", "add", PUBLIC_ADDR + "/24", "dev", "br0")
            self._ip(ns, "link", "set", "br0", "up")
            self._sysctl(ns, "net.ipv4.ip_forward=0")
            self.public = Host("public", ns, PUBLIC_ADDR, None)
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def call_in(self, ns, fn):
        """fn() on this layout's thread inside namespace ns."""
        if ns not in self._threads:
            self._threads[ns] = namespace_thread(ns)
        return self._threads[ns].submit(fn).result()

    def close(self):
        with signals_held():
            for thread in self._threads.values():
                thread.shutdown()
            self._threads = {}
            for ns in reversed(self.namespaces):
                _kill_and_delete(ns)
            self.namespaces = []

    # ---- building blocks ----
    def _ip(self, ns, *argv):
        return run("ip", "-n", ns, *argv)

    def _sysctl(self, ns, setting):
        run("ip", "netns", "exec", ns, "sysctl", "-q", "-w", setting)

    def _namespace(self, role):
        ns = f"{self.tag}-{role}"
        run("ip", "netns", "add", ns)
        self.namespaces.append(ns)
        # IPv4 only: no link-local v6 candidates to muddy the routes.
        self._sysctl(ns, "net.ipv6.conf.all.disable_ipv6=1")
        self._sysctl(ns, "net.ipv6.conf.default.disable_ipv6=1")
        self._ip(ns, "link", "set", "lo", "up")
        return ns

    def _plug_into_public(self, ns, ifname):
        """A veth from the bridge to ns (named ifname there); returns the public address."""
        index = self._next_port
        self._next_port += 1
        if index > 200:
            raise RuntimeError("too many hosts on the public segment")
        port = f"p{index}"
        self._ip(self.public.ns, "link", "add", port, "type", "veth", "peer", "name", ifname, "netns", ns)
        self._ip(self.public.ns, "link", "set", port, "master", "br0", "up")
        addr = f"{PUBLIC_NET}.{10 + index}"
        self._ip(ns, "addr", "add", addr + "/24", "dev", ifname)
        self._ip(ns, "link", "set", ifname, "up")
        # A default route toward the public namespace, as a machine has toward
        # its upstream: a route probe from this address then succeeds, so the
        # host candidate is the interface address. The public namespace
        # forwards nothing, so a datagram for an address outside the layout
        # ends there.
        self._ip(ns, "route", "add", "default", "via", PUBLIC_ADDR, "dev", ifname)
        return addr

    def spare_public_addr(self):
        """An address on the public segment that no host has, for a client that moves to it."""
        index = self._next_port
        self._next_port += 1
        if index > 200:
            raise RuntimeError("too many hosts on the public segment")
        return f"{PUBLIC_NET}.{10 + index}"

    # ---- clients ----
    def add_direct(self, name):
        ns = self._namespace(name)
        return Host(name, ns, self._plug_into_public(ns, "eth0"), PUBLIC_ADDR)

    def add_behind_nat(self, name):
        router = self._namespace(name + "-r")
        wan = self._plug_into_public(router, "wan")
        ns = self._namespace(name)
        k = self._next_private
        self._next_private += 1
        if k > 14:
            raise RuntimeError("too many private segments")
        gateway = f"{PRIVATE_NET}.{16 * k + 1}"
        addr = f"{PRIVATE_NET}.{16 * k + 2}"
        self._ip(router, "link", "add", "lan", "type", "veth", "peer", "name", "eth0", "netns", ns)
        self._ip(router, "addr", "add", gateway + "/28", "dev", "lan")
        self._ip(router, "link", "set", "lan", "up")
        self._ip(ns, "addr", "add", addr + "/28", "dev", "eth0")
        self._ip(ns, "link", "set", "eth0", "up")
        self._ip(ns, "route", "add", "default", "via", gateway)
        self._sysctl(router, "net.ipv4.ip_forward=1")
        # Unsolicited packets from outside are dropped before their conntrack
        # entry is confirmed: a stale entry would make masquerade pick a new
        # port for the client's next flow to that sender, and no hole could be
        # punched (a home router's firewall behaves the same).
        rules = ("table ip zelko_nat {\n"
                 "  chain post {\n"
                 "    type nat hook postrouting priority srcnat; policy accept;\n"
                 '    oifname "wan" masquerade\n'
                 "  }\n"
                 "  chain input {\n"
                 "    type filter hook input priority filter; policy accept;\n"
                 '    iifname "wan" ct state new drop\n'
                 "  }\n"
                 "}\n")
        run("ip", "netns", "exec", router, "nft", "-f", "-", input_text=rules)
        return Host(name, ns, addr, gateway, router=router, public_addr=wan)
