"""A fleet of mibbet-serve nodes on this machine, each as a machine of its
own: its own network namespace (a veth pair into the hub's bridge, an
address in 10.77.0.0/16 that exists only inside these namespaces), its own
mount and host-name namespaces (a machine id of its own bound over
/etc/machine-id, and the same host name as every other node), its own
pseudo-terminal as its port and its own routine file. The brokers are
Debian's mosquitto, in the hub's namespace, which this process enters
first, so nothing of the machine's own network is touched.

Every wait is bounded; every process started here is stopped."""

import ctypes
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import tty

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from waiting import Failed, wait_until  # noqa: E402,F401 (the fleet's checks take both from here)

CLONE_NEWNET = 0x40000000
HOST_NAME = "raspberrypi"
DEVICE_NAME = "ttyUSB0"
PREFIX = "homeassistant"


def run(*command):
    done = subprocess.run(command, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise Failed(f"{' '.join(command)}: {done.stderr.strip() or done.returncode}")
    return done.stdout


def enter_hub():
    """Moves this process into a network namespace of its own, with a
    bridge the nodes join. Called before any thread starts: a namespace is
    a thread's, and every later thread and child takes it from this one."""
    if os.geteuid() != 0:
        raise Failed("the fleet needs root: it makes network namespaces, veth pairs and a bridge "
                     "(run it as root, or in a container with CAP_SYS_ADMIN and CAP_NET_ADMIN)")
    for tool in ("ip", "nsenter", "unshare", "mount", "mosquitto"):
        if shutil.which(tool) is None and not os.path.exists(f"/usr/sbin/{tool}"):
            raise Failed(f"the fleet needs {tool}, which this machine lacks")
    if not os.path.isfile("/etc/machine-id"):
        raise Failed("the fleet binds a machine id of each node's own over /etc/machine-id, "
                     "which this machine lacks (systemd-machine-id-setup makes one)")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise Failed(f"cannot make a network namespace here: {os.strerror(ctypes.get_errno())}")
    probe = subprocess.run(["unshare", "--net", "--mount", "--uts", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        raise Failed(f"cannot make a node's namespaces here: {probe.stderr.strip()}")
    run("ip", "link", "set", "lo", "up")
    # An address of its own: a bridge without one takes its ports' lowest,
    # which changes as nodes come and go, and a node that learnt the old
    # one sends to a port that is no longer the broker's.
    run("ip", "link", "add", "br0", "address", "02:00:0a:4d:00:01", "type", "bridge")
    run("ip", "link", "set", "br0", "up")


def read_frames(send):
    """Each command code's 12-byte frame, as the sender lists them."""
    frames, names = {}, {}
    for line in run(send, "--list").splitlines():
        parts = line.split()
        if len(parts) == 14 and parts[0].isdigit():
            frames[int(parts[0])] = bytes(int(b, 16) for b in parts[2:])
            if parts[1] != "-":
                names[parts[1]] = int(parts[0])
    if len(frames) != 16:
        raise Failed("mibbet-send --list did not list 16 frames")
    return frames, names


class Broker:
    """One mosquitto at an address of the hub, optionally bridged to
    another: both ways for the topics of Mibbet and of Home Assistant."""

    def __init__(self, folder, name, address, bridge_to=None):
        self.folder, self.name, self.address = folder, name, address
        self.process = None
        os.makedirs(folder, exist_ok=True)
        conf = [f"listener 1883 {address}", "allow_anonymous true", "persistence false",
                "sys_interval 1", "max_connections -1",
                # A watcher subscribes to every config at QoS 1: the broker
                # queues no more than this many for one client (1000 by
                # default, fewer than 200 nodes' configs).
                "max_queued_messages 100000",
                f"log_dest file {folder}/{name}.log", "log_type error", "log_type warning", "log_type notice"]
        if bridge_to is not None:
            conf += [f"connection {name}-to-{bridge_to.name}", f"address {bridge_to.address}:1883",
                     "topic mibbet/# both 1", f"topic {PREFIX}/# both 1",
                     "try_private true", "restart_timeout 1 5"]
        self.conf = os.path.join(folder, f"{name}.conf")
        with open(self.conf, "w", encoding="utf-8") as out:
            out.write("\n".join(conf) + "\n")
        run("ip", "addr", "replace", f"{address}/16", "dev", "br0")

    def start(self, limit=10):
        self.process = subprocess.Popen(["mosquitto", "-c", self.conf], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def listening():
            if self.process.poll() is not None:
                raise Failed(f"broker {self.name} ended with {self.process.returncode}: {self.log()}")
            try:
                with socket.create_connection((self.address, 1883), timeout=0.2):
                    return True
            except OSError:
                return False
        wait_until(f"broker {self.name} listening", limit, listening, every=0.02)
        return time.monotonic()

    def bridged(self, limit=15):
        """Waits for this broker's bridge to stand: until it does, what the
        other broker keeps would come later and over what is newer here."""
        watch = Watch(self, f"bridge-{self.name}-{time.monotonic_ns()}", ["$SYS/broker/connection/+/state"])
        try:
            watch.wait(f"broker {self.name}'s bridge", limit,
                       lambda ms: any(payload == "1" for _, _, payload, _ in ms))
        finally:
            watch.close()

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def log(self):
        try:
            with open(os.path.join(self.folder, f"{self.name}.log"), encoding="utf-8") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def url(self):
        return f"mqtt://{self.address}"


class Lines:
    """The pseudo-terminals of every node, read by one thread. The slave
    ends stay open here too, so a node that ends leaves its line readable
    and waiting for the next."""

    def __init__(self):
        self.lock = threading.Lock()
        self.heard = {}       # master fd -> bytearray
        self.masters = {}     # node index -> (master, slave path)
        self.slaves = []
        self.wake_r, self.wake_w = os.pipe()
        self.stopping = False
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def open(self, index):
        master, slave = os.openpty()
        tty.setraw(slave)
        os.set_blocking(master, False)
        self.slaves.append(slave)
        with self.lock:
            self.heard[master] = bytearray()
            self.masters[index] = (master, os.ttyname(slave))
        os.write(self.wake_w, b"x")
        return os.ttyname(slave)

    def read(self):
        while not self.stopping:
            with self.lock:
                fds = list(self.heard)
            ready, _, _ = select.select(fds + [self.wake_r], [], [], 0.5)
            for fd in ready:
                if fd == self.wake_r:
                    os.read(fd, 64)
                    continue
                try:
                    data = os.read(fd, 65536)
                except (BlockingIOError, OSError):
                    continue
                with self.lock:
                    self.heard[fd] += data

    def bytes_of(self, index):
        with self.lock:
            return bytes(self.heard[self.masters[index][0]])

    def close(self):
        self.stopping = True
        os.write(self.wake_w, b"x")
        self.thread.join(5)
        for fd in list(self.heard) + self.slaves + [self.wake_r, self.wake_w]:
            os.close(fd)


# Run in the node's new namespaces, before the server: the machine's id and
# name, then the server once the hub has given the node its link.
NODE_SCRIPT = r'''
read -r go || exit 1
mount --bind "$1" /etc/machine-id || exit 1
hostname "$2" || exit 1
ip link set lo up && ip addr add "$3" dev eth0 && ip link set eth0 up || exit 1
shift 3
exec "$@"
'''


class Node:
    """One server, as one machine in one room."""

    def __init__(self, fleet, index, broker):
        self.fleet, self.index, self.broker = fleet, index, broker
        self.folder = os.path.join(fleet.folder, f"node{index}")
        os.makedirs(self.folder, exist_ok=True)
        self.machine_id = os.path.join(self.folder, "machine-id")
        with open(self.machine_id, "w", encoding="utf-8") as out:
            out.write(os.urandom(16).hex() + "\n")
        self.routines = os.path.join(self.folder, "routines.toml")
        self.routine = f"room{index}"
        with open(self.routines, "w", encoding="utf-8") as out:
            out.write(f'[routines]\n{self.routine} = ["dance", "pause 100ms", "sing"]\n')
        # Every node's port has the same name, as a room full of one
        # adapter on one model of board has.
        self.device = os.path.join(self.folder, DEVICE_NAME)
        os.symlink(fleet.lines.open(index), self.device)
        self.address = f"10.77.{index // 250 + 1}.{index % 250 + 1}/16"
        self.starts = 0
        self.process = None
        self.id = None
        self.log = os.path.join(self.folder, "serve.log")
        self.log_from = 0

    def start(self):
        """Starts the server in new namespaces; returns once the link is
        made and the server runs."""
        log = open(self.log, "a", encoding="utf-8")
        self.log_from = log.tell()
        # A name of its own each start: the last one's host end goes only
        # once the kernel has taken down its namespace.
        self.starts += 1
        veth = f"v{self.index}s{self.starts}"
        command = ["unshare", "--net", "--mount", "--uts", "--propagation", "private", "--",
                   "/bin/sh", "-c", NODE_SCRIPT, "node", self.machine_id, HOST_NAME, self.address,
                   self.fleet.serve, "--listen", "off", "--device", self.device, "--delay", "40",
                   "--routines", self.routines, "--mqtt", self.broker.url()]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=log, stderr=log)
        log.close()
        own = os.readlink("/proc/self/ns/net")

        def apart():
            if self.process.poll() is not None:
                raise Failed(f"node {self.index} ended with {self.process.returncode}: {self.printed()}")
            try:
                return os.readlink(f"/proc/{self.process.pid}/ns/net") != own
            except OSError:
                return False
        wait_until(f"node {self.index}'s namespace", 10, apart, every=0.002)
        run("ip", "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", str(self.process.pid))
        run("ip", "link", "set", veth, "master", "br0", "up")
        self.process.stdin.write(b"go\n")
        self.process.stdin.close()

    def started(self):
        """Its MQTT id, from the line the server prints when it runs."""
        def printed_id():
            if self.process.poll() is not None:
                raise Failed(f"node {self.index} ended with {self.process.returncode}: {self.printed()}")
            for line in self.printed()[self.log_from:].splitlines():
                if line.startswith("mqtt://") and " mibbet/" in line:
                    return line.split(" mibbet/", 1)[1].strip()
            return None
        self.id = wait_until(f"node {self.index} running", 20, printed_id, every=0.02)
        return self.id

    def printed(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def link(self, up):
        run("nsenter", f"--net=/proc/{self.process.pid}/ns/net", "ip", "link", "set", "eth0", "up" if up else "down")

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status", encoding="utf-8") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self, sig=signal.SIGTERM):
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            status = self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        self.process = None
        return status


class Watch:
    """An MQTT client in the hub that keeps every message it is sent, with
    the moment it came (retained ones flagged)."""

    def __init__(self, broker, name, topics):
        self.cond = threading.Condition()
        self.messages = []   # (time, topic, payload, retained)
        self.client = mqtt.Client(client_id=name, clean_session=True)
        self.subscribed = False
        self.topics = topics

        def on_connect(client, _userdata, _flags, rc):
            if rc == 0:
                client.subscribe([(t, 1) for t in topics])

        def on_subscribe(*_args):
            with self.cond:
                self.subscribed = True
                self.cond.notify_all()

        def on_message(_client, _userdata, message):
            with self.cond:
                # No wake-up per message: a waiter looks every 20 ms, so a
                # burst of thousands costs it a few looks, not one each.
                self.messages.append((time.monotonic(), message.topic,
                                      message.payload.decode("utf-8", "replace"), bool(message.retain)))
        self.client.on_connect = on_connect
        self.client.on_subscribe = on_subscribe
        self.client.on_message = on_message
        self.client.connect(broker.address, 1883, keepalive=60)
        self.client.loop_start()
        with self.cond:
            if not self.cond.wait_for(lambda: self.subscribed, 10):
                raise Failed(f"the watcher {name} could not subscribe at {broker.name}")

    def wait(self, what, limit, probe, explain=None):
        """probe(messages) true within limit seconds; explain(messages)
        says what is missing when it is not."""
        end = time.monotonic() + limit
        with self.cond:
            while True:
                value = probe(self.messages)
                if value:
                    return value
                left = end - time.monotonic()
                if left <= 0:
                    raise Failed(f"{what}: not within {limit} s" + (f" ({explain(self.messages)})" if explain else ""))
                self.cond.wait(min(left, 0.02))

    def snapshot(self):
        with self.cond:
            return list(self.messages)

    def publish(self, topic, payload, retain=False):
        self.client.publish(topic, payload, qos=1, retain=retain).wait_for_publish(10)

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


def retained(broker, topics, quiet=1.0, limit=20):
    """What the broker keeps under topics: a fresh client's view, taken once
    the retained messages stop coming."""
    watch = Watch(broker, f"retained-{time.monotonic_ns()}", topics)
    try:
        last = [0, time.monotonic()]

        def settled(messages):
            if len(messages) != last[0]:
                last[0], last[1] = len(messages), time.monotonic()
            return time.monotonic() - last[1] >= quiet
        watch.wait("the retained messages", limit, settled)
        return {topic: payload for _, topic, payload, kept in watch.snapshot() if kept and payload}
    finally:
        watch.close()


class Fleet:
    def __init__(self, folder, serve, send):
        self.folder, self.serve = folder, serve
        self.frames, self.names = read_frames(send)
        self.lines = Lines()
        self.brokers = []
        self.nodes = []

    def broker(self, name, address, bridge_to=None):
        broker = Broker(self.folder, name, address, bridge_to)
        self.brokers.append(broker)
        return broker

    def add_nodes(self, count, broker_of):
        """count more nodes, started together; broker_of(index) says where
        each goes. Returns them once each runs."""
        new = [Node(self, len(self.nodes) + i, broker_of(len(self.nodes) + i)) for i in range(count)]
        self.nodes += new
        for node in new:
            node.start()
        for node in new:
            node.started()
        return new

    def config_topics(self, node):
        """Every discovery config a node announces: its six named buttons,
        a button for each other code, Stop, its routine and the sensor."""
        objects = [("button", name) for name in self.names]
        objects += [("button", f"code{code}") for code in range(16) if code not in self.names.values()]
        objects += [("button", "stop"), ("button", f"routine_{node.routine}"), ("sensor", "last_result")]
        return {f"{PREFIX}/{component}/{node.id}/{obj}/config" for component, obj in objects}

    def transmission(self, code):
        return self.frames[code] * 12

    def close(self):
        for node in self.nodes:
            node.stop()
        for broker in self.brokers:
            broker.stop()
        self.lines.close()
