#!/usr/bin/env python3
"""Boots the guest that script/test-system made and checks the package in
it as a person meets it: the kiosk on the framebuffer and then, booted
again on a larger screen, the kiosk under cage on the DRM device, upright
and turned (pictures through QMP's screendump, taps on a USB tablet,
keys), the units under systemd
(commands through the guest agent), the infrared lines on the guest's
UARTs, whose other ends are sockets read here, and the server's forwarded
port. Every wait is bounded; every process started here is stopped."""

import argparse
import base64
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from waiting import Failed, wait_until  # noqa: E402

TOKEN = "system-test-token-0123456789"
# The framebuffer kiosk's screen; the Wayland kiosk's is larger.
SCREEN = (240, 320)
WAYLAND_SCREEN = (480, 640)
# Where a person taps, in the panel's own pixels.
BUTTONS = {
    "sneeze": (65, 36), "sleep": (161, 35), "party": (64, 65),
    "dance": (161, 65), "name": (64, 95), "sing": (161, 95),
}
OTHER_SPIN, OTHER_SEND = (59, 152), (160, 150)
DEVICE_FIELD = (60, 212)
DEVICE_CROP = (80, 25, 20, 200)  # width, height, x, y


class Line:
    """The host's end of one of the guest's serial ports."""

    def __init__(self, path):
        self.path = path
        self.data = bytearray()
        self.last = 0.0
        self.lock = threading.Lock()
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(1)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            conn, _ = self.server.accept()
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                with self.lock:
                    self.data += chunk
                    self.last = time.monotonic()
        except OSError:
            return

    def take(self):
        with self.lock:
            data = bytes(self.data)
            self.data.clear()
            return data

    def size(self):
        with self.lock:
            return len(self.data)

    def settled(self, quiet):
        """What came, once nothing more has come for quiet seconds."""
        with self.lock:
            if self.data and time.monotonic() - self.last >= quiet:
                return bytes(self.data)
        return None


class Qmp:
    def __init__(self, path, screen):
        self.screen = screen
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        wait_until("QEMU's monitor", 30, lambda: self.sock.connect_ex(path) == 0)
        self.file = self.sock.makefile("rw")
        self.sock.settimeout(60)
        json.loads(self.file.readline())  # the greeting
        self.run("qmp_capabilities")

    def run(self, command, **arguments):
        self.file.write(json.dumps({"execute": command, "arguments": arguments}) + "\n")
        self.file.flush()
        while True:
            answer = json.loads(self.file.readline())
            if "return" in answer:
                return answer["return"]
            if "error" in answer:
                raise Failed(f"QMP {command}: {answer['error']['desc']}")

    def tap(self, x, y, screen=None):
        """A tap at (x, y) of screen (the machine's, if not given): the
        tablet's whole range spans it."""
        screen = screen or self.screen
        scale = lambda v, size: int((v + 0.5) * 32768 / size)
        # The tablet reports a place only when it changes, and a panel
        # started since the last tap knows none: the finger comes from a
        # pixel away, as a real one does.
        for dx in (1, 0):
            self.run("input-send-event", events=[
                {"type": "abs", "data": {"axis": "x", "value": scale(x + dx, screen[0])}},
                {"type": "abs", "data": {"axis": "y", "value": scale(y + dx, screen[1])}}])
        self.run("input-send-event", events=[{"type": "btn", "data": {"down": True, "button": "left"}}])
        self.run("input-send-event", events=[{"type": "btn", "data": {"down": False, "button": "left"}}])

    def keys(self, *names):
        """Presses the keys together and lets them go, as a person does.
        One key event at a time, paced: the emulated PS/2 keyboard's queue
        is 16 bytes long and drops what a burst puts beyond it."""
        for down in (True, False):
            for name in (names if down else reversed(names)):
                self.run("input-send-event", events=[
                    {"type": "key", "data": {"down": down, "key": {"type": "qcode", "data": name}}}])
                time.sleep(0.03)

    def type(self, text):
        names = {"/": "slash", ".": "dot", "-": "minus", "_": "shift-minus"}
        for ch in text:
            if ch.isupper():
                self.keys("shift", ch.lower())
            elif ch in names:
                self.keys(*names[ch].split("-"))
            else:
                self.keys(ch)


class Agent:
    """The guest agent: commands run in the guest as root."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        wait_until("the guest agent's socket", 30, lambda: self.sock.connect_ex(path) == 0)
        self.buffer = b""

    def _line(self, end):
        """The next line the agent sent, or None at end."""
        while b"\n" not in self.buffer:
            left = end - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                raise Failed("the guest agent's channel closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.lstrip(b"\xff")

    def _send(self, command, **arguments):
        self.sock.sendall(json.dumps({"execute": command, "arguments": arguments}).encode() + b"\n")

    def _call(self, command, limit, **arguments):
        self._send(command, **arguments)
        end = time.monotonic() + limit
        while True:
            line = self._line(end)
            if line is None:
                raise Failed(f"the guest agent gave no answer to {command} within {limit} s")
            if not line.strip():
                continue
            answer = json.loads(line)
            if "error" in answer:
                raise Failed(f"agent {command}: {answer['error']['desc']}")
            if "return" in answer:
                return answer["return"]

    def sync(self):
        """True once the agent answers this call: answers to earlier calls,
        made before it ran, are read and dropped."""
        token = int(time.monotonic() * 1000) % 2**31
        # A 0xff byte first resets the agent's reader after a torn request.
        self.sock.sendall(b"\xff")
        self._send("guest-sync-delimited", id=token)
        end = time.monotonic() + 3
        while True:
            line = self._line(end)
            if line is None:
                return False
            try:
                if json.loads(line).get("return") == token:
                    return True
            except ValueError:
                continue

    def sh(self, script, limit=60, check=True):
        """Runs script with sh; returns its status, output and errors."""
        pid = self._call("guest-exec", 30, path="/bin/sh", arg=["-c", script], **{"capture-output": True})["pid"]

        def exited():
            status = self._call("guest-exec-status", 30, pid=pid)
            return status if status.get("exited") else None

        status = wait_until(f"the guest's '{script}'", limit, exited, every=0.1)
        out = base64.b64decode(status.get("out-data", "")).decode(errors="replace")
        err = base64.b64decode(status.get("err-data", "")).decode(errors="replace")
        code = status.get("exitcode", -1)
        if check and code != 0:
            raise Failed(f"the guest's '{script}' exited {code}: {out}{err}")
        return code, out, err

    def out(self, script, limit=60):
        return self.sh(script, limit)[1].strip()


class Guest:
    def __init__(self, args):
        self.args = args
        self.kiosk = "mibbet-kiosk"
        self.reference = args.desktop
        self.turned = False
        self.work = args.work
        self.bin = args.bin
        self.failures = 0
        self.frames = self._frames()
        self.qemu = None
        self.lines = []

    def _frames(self):
        listing = subprocess.run([os.path.join(self.bin, "mibbet-send"), "--list"], check=True,
                                 capture_output=True, text=True).stdout
        frames = {}
        for row in listing.splitlines():
            m = re.match(r"\s*(\d+)\s+(\S+)\s+((?:[0-9A-F]{2} ?){12})$", row)
            if m:
                frame = bytes.fromhex(m.group(3))
                frames[int(m.group(1))] = frame
                if m.group(2) != "-":
                    frames[m.group(2)] = frame
        return frames

    # -- the machine ------------------------------------------------------

    def boot(self, screen=SCREEN):
        w = self.work
        for name in ("qmp.sock", "qga.sock", "ir1.sock", "ir2.sock", "ir3.sock"):
            if os.path.exists(os.path.join(w, name)):
                os.unlink(os.path.join(w, name))
        self.lines = [Line(os.path.join(w, f"ir{n}.sock")) for n in (1, 2, 3)]
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.http_port = probe.getsockname()[1]
        probe.close()
        accel = "kvm" if self._kvm_usable() else "tcg"
        command = [
            "qemu-system-x86_64", "-machine", f"pc,accel={accel}", "-m", "1024", "-smp", "2",
            "-nodefaults", "-no-user-config", "-display", "none",
            "-kernel", self.args.kernel, "-initrd", self.args.initrd,
            "-append", "root=/dev/vda rw console=ttyS0 systemd.show_status=0 net.ifnames=1",
            "-drive", f"file={self.args.disk},format=raw,if=virtio,cache=unsafe",
            # Debian 12's cage needs a DRM driver that imports buffers
            # (PRIME), which the standard VGA's has not.
            "-device", (f"VGA,xres={screen[0]},yres={screen[1]}" if screen == SCREEN
                        else f"virtio-gpu-pci,xres={screen[0]},yres={screen[1]}"),
            "-device", "qemu-xhci", "-device", "usb-tablet",
            "-chardev", f"file,id=console,path={w}/console.log", "-serial", "chardev:console",
        ]
        for n in (1, 2, 3):
            command += ["-chardev", f"socket,id=ir{n},path={w}/ir{n}.sock", "-serial", f"chardev:ir{n}"]
        command += [
            "-netdev", f"user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:{self.http_port}-:8470",
            "-device", "virtio-net-pci,netdev=net0",
            "-qmp", f"unix:{w}/qmp.sock,server=on,wait=off",
            "-chardev", f"socket,id=qga,path={w}/qga.sock,server=on,wait=off",
            "-device", "virtio-serial-pci", "-device", "virtserialport,chardev=qga,name=org.qemu.guest_agent.0",
        ]
        print(f"== booting the guest ({accel})", flush=True)
        self.started = time.monotonic()
        self.qemu = subprocess.Popen(command, stdout=open(f"{w}/qemu.log", "w"), stderr=subprocess.STDOUT)
        self.qmp = Qmp(f"{w}/qmp.sock", screen)
        self.agent = Agent(f"{w}/qga.sock")
        wait_until("the guest agent", 400, lambda: self._gone() or self.agent.sync(), every=1)

    def _gone(self):
        """False while QEMU runs; a failure once it has exited."""
        if self.qemu.poll() is not None:
            raise Failed(f"QEMU exited {self.qemu.returncode}: {open(self.work + '/qemu.log').read()}")
        return False

    @staticmethod
    def _kvm_usable():
        # KVM where it boots: on some machines /dev/kvm opens and the guest
        # then stalls after its firmware, so a short boot to the kernel's
        # first line decides.
        if not os.access("/dev/kvm", os.R_OK | os.W_OK):
            return False
        probe = subprocess.Popen(
            ["qemu-system-x86_64", "-machine", "pc,accel=kvm", "-m", "256", "-nodefaults", "-display", "none",
             "-kernel", ARGS.kernel, "-append", "console=ttyS0 panic=-1", "-serial", "stdio", "-no-reboot"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        seen = []
        reader = threading.Thread(target=lambda: seen.append(probe.stdout.read(4096)), daemon=True)
        reader.start()
        reader.join(20)
        probe.kill()
        probe.wait()
        return bool(seen and b"Linux version" in seen[0])

    def stop(self):
        if self.qemu and self.qemu.poll() is None:
            try:
                self.qmp.run("quit")
            except (OSError, Failed, ValueError):
                pass
            try:
                self.qemu.wait(20)
            except subprocess.TimeoutExpired:
                self.qemu.kill()
                self.qemu.wait()

    # -- what the screen and the lines show --------------------------------

    def picture(self, name):
        ppm = f"{self.work}/{name}.ppm"
        self.qmp.run("screendump", filename=ppm)
        png = f"{self.work}/{name}.png"
        subprocess.run(["convert", ppm, png], check=True)
        os.unlink(ppm)
        return png

    @staticmethod
    def differing(a, b, crop=None, fuzz="12%"):
        cmd = ["compare", "-metric", "AE", "-fuzz", fuzz]
        if crop:
            geometry = "{}x{}+{}+{}".format(*crop)
            a, b = f"{a}[{geometry}]", f"{b}[{geometry}]"
        result = subprocess.run(cmd + [a, b, "null:"], capture_output=True, text=True)
        try:
            return int(float(result.stderr.split()[0]))
        except (ValueError, IndexError):
            return -1  # of another size

    def shows_panel(self, reference, crop=None):
        return self.differing(self.picture("now"), reference, crop) == 0

    def main_pid(self, unit=None):
        unit = unit or self.kiosk
        return self.agent.out(f"systemctl show -P MainPID {unit}")

    def wait_restarted(self, what, pid, unit=None, limit=60):
        """Waits until unit runs again, in a process other than pid."""
        wait_until(what, limit, lambda: self.main_pid(unit) not in (pid, "0"), every=0.5)

    def running(self, *names):
        """The guest's processes of these names, one "PID NAME" a line (the
        guest has no procps)."""
        pattern = "|".join(names)
        return self.agent.out("for p in /proc/[0-9]*; do read -r n < $p/comm 2>/dev/null && "
                              f"case \"$n\" in {pattern}) echo \"${{p#/proc/}} $n\";; esac; done; true")

    def panel_pid(self):
        """The panel's process: the kiosk's main one, or cage's child."""
        if self.kiosk == "mibbet-kiosk":
            return self.main_pid()
        return " ".join(line.split()[0] for line in self.running("mibbet").splitlines()) or "0"

    def panel_idle(self):
        """True while the kiosk runs and holds no serial device: between
        transmissions, where a tap is taken."""
        pid = self.panel_pid()
        if pid == "0" or " " in pid:
            return False
        code, out, _ = self.agent.sh(f"ls -l /proc/{pid}/fd", check=False)
        return code == 0 and "/dev/tty" not in out.replace("/dev/tty1", "")

    def transmission(self, line, what, limit=60):
        """The whole transmission that arrives on line, as 12-byte frames."""
        data = wait_until(f"a transmission of {what}", limit, lambda: self.lines[line].settled(1.5))
        self.lines[line].take()
        return data

    def expect_whole(self, line, command, data, count=1):
        frame = self.frames[command]
        if data != frame * 12 * count:
            raise Failed(f"{command}: the line got {len(data)} bytes, not {count} whole transmission(s): "
                         f"{data[:36].hex(' ')}...")

    # -- the panel ---------------------------------------------------------

    def focused(self, crop):
        """True when the field in crop shows the focus frame (the
        highlight's blue along its top edge, in its first rows)."""
        ppm = f"{self.work}/focus.ppm"
        self.qmp.run("screendump", filename=ppm)
        with open(ppm, "rb") as f:
            data = f.read()
        # P6, width, height, 255, one blank, then the pixels (which may
        # begin with bytes that are blanks too).
        header = re.match(rb"P6\s+(\d+)\s+\d+\s+\d+\s", data)
        width, pixels = int(header.group(1)), data[header.end():]
        w, _, x0, y0 = crop
        for y in range(y0, y0 + 3):
            row = [pixels[3 * (y * width + x):3 * (y * width + x) + 3] for x in range(x0, x0 + w)]
            if sum(1 for r, _, b in row if b - r > 80) > w // 2:
                return True
        return False

    def set_field(self, field, crop, text):
        before = self.picture("field-before")
        # The tap comes through the USB tablet, which the guest polls, and
        # the keys through the keyboard, which interrupts: keys sent at once
        # would reach the panel before the tap. A person sees the field
        # take the focus, then types.
        self.qmp.tap(*field)
        wait_until("the field's focus", 20, lambda: self.focused(crop))
        self.qmp.keys("ctrl", "a")
        self.qmp.type(text)
        wait_until(f"'{text}' in the field", 20,
                   lambda: self.differing(self.picture("field-now"), before, crop) > 0)
        wait_until("the panel to settle", 10, lambda: self.differing(self.picture("a"), self.picture("b")) == 0)

    def set_device(self, device):
        self.set_field(DEVICE_FIELD, DEVICE_CROP, device)

    def wait_kiosk(self, what, since):
        """Waits for the kiosk's idle picture, which is the desktop's (on
        the Wayland kiosk's screen, as it is drawn there)."""
        wait_until(what, 300, lambda: self.shows_panel(self.reference) or self._gone(), every=0.5)
        return time.monotonic() - since

    def place(self, x, y):
        """Where a tap on the panel's own pixel (x, y) goes, and the screen
        the tablet spans: the framebuffer as it is; the Wayland kiosk at 2 x,
        or turned, where the compositor maps the tablet onto the turned
        picture's own width and height, as it does an untouched touch
        screen: 640 x 480, the panel at 1 x in its middle."""
        if self.kiosk == "mibbet-kiosk":
            return x, y, SCREEN
        if not self.turned:
            return 2 * x, 2 * y, WAYLAND_SCREEN
        logical = (WAYLAND_SCREEN[1], WAYLAND_SCREEN[0])
        return (logical[0] - SCREEN[0]) // 2 + x, (logical[1] - SCREEN[1]) // 2 + y, logical

    def tap_button(self, button):
        self.qmp.tap(*self.place(*BUTTONS[button]))

    def tap_during_send(self, button):
        """Taps a button and returns once its frames are going out."""
        wait_until("the panel to be idle", 30, self.panel_idle)
        self.tap_button(button)
        wait_until("the first frame", 30, lambda: self.lines[0].size() >= 12, every=0.05)

    # -- the checks ----------------------------------------------------------

    def check(self, what, function):
        # Nothing comes between two checks: what came is a failure of its
        # own, and the next check starts on quiet lines.
        for n, line in enumerate(self.lines):
            stray = line.take()
            if stray:
                self.failures += 1
                print(f"FAIL: {len(stray)} bytes on ttyS{n + 1} between two checks: {stray[:24].hex(' ')}")
        started = time.monotonic()
        try:
            function()
            print(f"ok: {what} ({time.monotonic() - started:.1f} s)", flush=True)
        except (Failed, OSError, subprocess.CalledProcessError) as e:
            self.failures += 1
            print(f"FAIL: {what}: {e}", flush=True)
            self.picture("failed-" + re.sub(r"\W+", "-", what)[:40])

    def kiosk_at_boot(self):
        seconds = self.wait_kiosk("the kiosk's picture, the desktop's", self.started)
        print(f"figure: boot to the kiosk's panel: {seconds:.1f} s")
        state = self.agent.sh("systemctl is-system-running --wait", limit=180, check=False)[1].strip()
        print("figure: " + self.agent.out("systemd-analyze time").splitlines()[0])
        if state != "running":
            raise Failed(f"the system is {state}: " + self.agent.out("systemctl --failed --no-legend --plain"))
        journal = self.agent.out("journalctl -b -u mibbet-kiosk --no-pager -o cat")
        if "wrong permissions" in journal:
            raise Failed(f"Qt warns of its runtime folder: {journal}")

    def typed_device_first_tap(self):
        self.set_device("/dev/ttyS1")
        wait_until("the panel to be idle", 30, self.panel_idle)
        self.qmp.tap(*BUTTONS["dance"])
        self.expect_whole(0, "dance", self.transmission(0, "the first tap on Dance"))

    def every_button_and_a_code(self):
        for name, place in BUTTONS.items():
            wait_until("the panel to be idle", 30, self.panel_idle)
            self.qmp.tap(*place)
            self.expect_whole(0, name, self.transmission(0, name))
        self.set_field(OTHER_SPIN, (58, 25, 30, 140), "3")
        wait_until("the panel to be idle", 30, self.panel_idle)
        self.qmp.tap(*OTHER_SEND)
        self.expect_whole(0, 3, self.transmission(0, "code 3"))

    def escape(self):
        pid = self.main_pid()
        # Escape and a tap during a send are input during a send: dropped,
        # never replayed after it, and the transmission goes out whole.
        self.tap_during_send("sing")
        self.qmp.tap(*BUTTONS["sleep"])
        self.qmp.keys("esc")
        self.expect_whole(0, "sing", self.transmission(0, "sing with a tap and Escape during it"))
        wait_until("the panel to be idle", 30, self.panel_idle)
        if self.main_pid() != pid:
            raise Failed("Escape during a send ended the panel")
        # Escape at rest ends it, and systemd brings it back.
        pressed = time.monotonic()
        self.qmp.keys("esc")
        self.wait_restarted("a new panel", pid)
        seconds = self.wait_kiosk("the panel back after Escape", pressed)
        print(f"figure: Escape to the panel shown again: {seconds:.1f} s")

    def sigkill(self):
        self.set_device("/dev/ttyS1")
        pid = self.main_pid()
        self.tap_during_send("party")
        self.agent.sh("systemctl kill --signal=SIGKILL mibbet-kiosk")
        data = self.transmission(0, "party cut by SIGKILL")
        if len(data) % 12 or data != self.frames["party"] * (len(data) // 12):
            raise Failed(f"a frame was cut: {len(data)} bytes")
        print(f"note: SIGKILL left {len(data) // 12} of 12 frames, each whole")
        self.wait_restarted("a new panel", pid)
        self.wait_kiosk("the panel back after SIGKILL", time.monotonic())

    def systemctl_stop(self):
        self.set_device("/dev/ttyS1")
        self.tap_during_send("name")
        self.agent.sh("systemctl stop mibbet-kiosk", limit=60)
        self.expect_whole(0, "name", self.transmission(0, "name with systemctl stop during it"))
        state = self.agent.out("systemctl show -P ActiveState mibbet-kiosk; systemctl show -P Result mibbet-kiosk")
        if state.split() != ["inactive", "success"]:
            raise Failed(f"after systemctl stop the unit is {state.split()}")
        started = time.monotonic()
        self.agent.sh("systemctl start mibbet-kiosk")
        self.wait_kiosk("the panel after systemctl start", started)

    def send_failed(self):
        self.set_device("/dev/ttyUSB0")
        typed = self.picture("typed-missing")
        wait_until("the panel to be idle", 30, self.panel_idle)
        self.qmp.tap(*BUTTONS["dance"])
        # The box covers the middle of the panel.

        def box_shown():
            picture = self.picture("box")
            return picture if self.differing(picture, typed) > 2000 else None

        box = wait_until("the Send Failed box", 30, box_shown)
        self.qmp.keys("ret")
        wait_until("the box gone", 30, lambda: self.differing(self.picture("after-box"), typed, (220, 100, 10, 0)) == 0)
        if self.lines[0].size():
            raise Failed("a failed send put bytes on the line")
        print(f"note: the Send Failed box's picture is {os.path.basename(box)}")

    # -- the Wayland kiosk ---------------------------------------------------

    def wayland_settings(self, rotation=0, device="/dev/ttyS1", restart=True):
        """The drop-in a person writes with 'systemctl edit'."""
        self.agent.sh("mkdir -p /etc/systemd/system/mibbet-kiosk-wayland.service.d && "
                      "printf '[Service]\\nEnvironment=MIBBET_ROTATION=%s\\nExecStart=\\n"
                      "ExecStart=/usr/lib/mibbet/mibbet-wayland-kiosk --device %s\\n' "
                      f"{rotation} {device} > /etc/systemd/system/mibbet-kiosk-wayland.service.d/override.conf && "
                      "systemctl daemon-reload")
        self.turned = rotation == 90
        self.reference = self.args.wayland2
        if self.turned:
            # The desktop's picture turned a quarter clockwise, in the middle.
            self.reference = f"{self.work}/turned.png"
            subprocess.run(["convert", "-size", "x".join(map(str, WAYLAND_SCREEN)), "xc:black", "(",
                            self.args.wayland1, "-rotate", "90", ")", "-geometry",
                            "+{}+{}".format((WAYLAND_SCREEN[0] - SCREEN[1]) // 2, (WAYLAND_SCREEN[1] - SCREEN[0]) // 2),
                            "-composite", self.reference],
                           check=True)
        if restart:
            started = time.monotonic()
            self.agent.sh("systemctl restart mibbet-kiosk-wayland")
            return self.wait_kiosk("the Wayland kiosk after its restart", started)
        return 0

    def to_wayland(self):
        """The framebuffer kiosk swapped for the one under cage, as a person
        does, and the guest booted again, on a 480 x 640 screen."""
        self.agent.sh("systemctl disable --now mibbet-kiosk.service && "
                      "systemctl enable mibbet-kiosk-wayland.service")
        self.kiosk = "mibbet-kiosk-wayland"
        self.wayland_settings(restart=False)
        try:
            self.agent.sh("systemctl poweroff", limit=10, check=False)
        except (Failed, OSError):
            pass  # the agent goes with the guest
        try:
            self.qemu.wait(120)
        except subprocess.TimeoutExpired:
            raise Failed("the guest did not power off in 120 s")
        self.boot(WAYLAND_SCREEN)

    def wayland_at_boot(self):
        seconds = self.wait_kiosk("the Wayland kiosk's picture at 2 x, the desktop's", self.started)
        print(f"figure: boot to the Wayland kiosk's panel: {seconds:.1f} s")
        journal = self.agent.out("journalctl -b -u mibbet-kiosk-wayland --no-pager -o cat")
        if "mibbet-wayland-kiosk:" in journal or "Failed" in journal:
            raise Failed(f"the kiosk's journal: {journal}")

    def wayland_turned(self):
        try:
            seconds = self.wayland_settings(rotation=90)
        except Failed:
            # Which way it was turned, for whoever reads the failure.
            ccw = f"{self.work}/turned-ccw.png"
            subprocess.run(["convert", self.reference, "-rotate", "180", ccw], check=True)
            turned = "the other way" if self.shows_panel(ccw) else "not as the desktop draws it"
            raise Failed(f"MIBBET_ROTATION=90 shows the panel {turned}")
        print(f"figure: the turned kiosk shown {seconds:.1f} s after its restart")

    def wayland_tap_turned(self):
        wait_until("the panel to be idle", 30, self.panel_idle)
        self.tap_button("dance")
        self.expect_whole(0, "dance", self.transmission(0, "a tap on Dance on the turned screen"))
        wait_until("the panel to be idle", 30, self.panel_idle)
        self.tap_button("party")
        self.expect_whole(0, "party", self.transmission(0, "a tap on Party on the turned screen"))

    def wayland_busy_and_dropped(self):
        pid = self.panel_pid()
        self.tap_during_send("sing")
        # The notice over the panel while the frames go out.
        busy = wait_until("the busy notice", 10,
                          lambda: self.picture("busy") if self.differing(self.picture("busy"), self.reference) else None,
                          every=0.1)
        self.tap_button("sleep")
        self.qmp.keys("esc")
        self.expect_whole(0, "sing", self.transmission(0, "sing with a tap and Escape during it"))
        wait_until("the panel to be idle", 30, self.panel_idle)
        if self.panel_pid() != pid:
            raise Failed("Escape during a send ended the panel")
        self.wait_kiosk("the notice gone after the send", time.monotonic())
        print(f"note: the busy notice on the turned screen is {os.path.basename(busy)}")

    def wayland_send_failed(self):
        # The line the panel names, taken from the kiosk's user for a while.
        self.agent.sh("chmod 0600 /dev/ttyS1")
        try:
            wait_until("the panel to be idle", 30, self.panel_idle)
            self.tap_button("dance")

            def box_shown():
                picture = self.picture("wayland-box")
                return picture if self.differing(picture, self.reference) > 2000 else None

            box = wait_until("the Send Failed box", 30, box_shown)
            self.qmp.keys("ret")
            self.wait_kiosk("the box gone", time.monotonic())
        finally:
            self.agent.sh("chmod 0660 /dev/ttyS1")
        if self.lines[0].size():
            raise Failed("a failed send put bytes on the line")
        print(f"note: the Send Failed box on the turned screen is {os.path.basename(box)}")

    def wayland_escape_and_crash(self):
        pid = self.main_pid()
        pressed = time.monotonic()
        self.qmp.keys("esc")
        self.wait_restarted("a new kiosk after Escape", pid)
        seconds = self.wait_kiosk("the panel back after Escape", pressed)
        print(f"figure: Escape to the Wayland kiosk shown again: {seconds:.1f} s")
        pid = self.main_pid()
        self.agent.sh(f"kill -KILL {self.panel_pid()}")
        self.wait_restarted("a new kiosk after the panel was killed", pid)
        self.wait_kiosk("the panel back after SIGKILL", time.monotonic())

    def wayland_stop(self):
        self.tap_during_send("name")
        self.agent.sh("systemctl stop mibbet-kiosk-wayland", limit=60)
        self.expect_whole(0, "name", self.transmission(0, "name with systemctl stop during it"))
        state = self.agent.out("systemctl show -P ActiveState mibbet-kiosk-wayland; "
                               "systemctl show -P Result mibbet-kiosk-wayland")
        if state.split() != ["inactive", "success"]:
            raise Failed(f"after systemctl stop the unit is {state.split()}")
        left = self.running("mibbet", "cage", "Xwayland")
        if left:
            raise Failed(f"still running after systemctl stop: {left}")
        started = time.monotonic()
        self.agent.sh("systemctl start mibbet-kiosk-wayland")
        self.wait_kiosk("the panel after systemctl start", started)

    # -- the server ----------------------------------------------------------

    def http(self, method, path, body=None, token=True):
        request = urllib.request.Request(f"http://127.0.0.1:{self.http_port}{path}", method=method,
                                         data=json.dumps(body).encode() if body is not None else None)
        request.add_header("Content-Type", "application/json")
        if token:
            request.add_header("Authorization", f"Bearer {TOKEN}")
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                return answer.status, json.loads(answer.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode(errors="replace")
        except OSError as e:  # a server that is going or coming
            return 0, str(e)

    def server_loopback_and_lan(self):
        status, _ = self.http("GET", "/api/commands", token=False)
        if status != 401:
            raise Failed(f"without a token the LAN got {status}")
        status, body = self.http("POST", "/api/send", {"command": "sing"})
        if status != 200 or not isinstance(body, dict) or not body.get("ok"):
            raise Failed(f"with the token the LAN got {status} {body}")
        self.expect_whole(0, "sing", self.transmission(0, "sing from the LAN"))
        out = self.agent.out(f"curl -s -H 'Content-Type: application/json' -H 'Authorization: Bearer {TOKEN}' -d '{{\"command\": 11}}' "
                             "http://127.0.0.1:8470/api/send")
        if '"ok":true' not in out.replace(" ", ""):
            raise Failed(f"on the guest's loopback: {out}")
        self.expect_whole(0, 11, self.transmission(0, "code 11 from loopback"))

    def reload(self):
        self.agent.sh("printf '[routines]\\ntwice = [\"dance x2\"]\\n' > /etc/mibbet/routines.toml && "
                      "systemctl reload mibbet-serve")
        wait_until("the routine after reload", 30,
                   lambda: "twice" in json.dumps(self.http("GET", "/api/routines")[1]))
        status, body = self.http("POST", "/api/run", {"routine": "twice"})
        if status != 200:
            raise Failed(f"the new routine: {status} {body}")
        self.expect_whole(0, "dance", self.transmission(0, "the routine"), count=2)

    def readiness(self):
        started = time.monotonic()
        # Type=notify: once 'systemctl restart' returns, the server listens.
        out = self.agent.out(f"systemctl restart mibbet-serve && curl -s -o /dev/null -w '%{{http_code}}' "
                             f"-H 'Authorization: Bearer {TOKEN}' http://127.0.0.1:8470/api/commands")
        if out != "200":
            raise Failed(f"right after 'systemctl restart' the server answered {out}")
        print(f"figure: the server's restart to ready: {time.monotonic() - started:.1f} s")
        # Started on a network that is up, it names the guest's address.
        log = self.agent.out("journalctl -u mibbet-serve -n 20 --no-pager -o cat")
        if "http://10.0.2.15:8470/" not in log:
            raise Failed(f"the server's log names no address of the guest:\n{log}")

    def device_not_allowed(self):
        # A drop-in that changes only the device, to one that the
        # DeviceAllow= list (emptied, then ttyS1) does not name.
        dropin = "/run/systemd/system/mibbet-serve.service.d/zz-device.conf"
        self.agent.sh(f"mkdir -p {os.path.dirname(dropin)} && printf '[Service]\\nExecStart=\\n"
                      "ExecStart=/usr/bin/mibbet-serve --listen 0.0.0.0:8470 --device /dev/ttyS2 "
                      f"--token-file ${{CREDENTIALS_DIRECTORY}}/token\\n' > {dropin} && "
                      "systemctl daemon-reload && systemctl restart mibbet-serve")
        try:
            status, body = self.http("POST", "/api/send", {"command": "dance"})
            if status != 502 or "DeviceAllow=" not in json.dumps(body):
                raise Failed(f"a device the unit does not allow: {status} {body}")
            if "POST /api/send 502" not in self.agent.out("journalctl -u mibbet-serve -n 5 --no-pager -o cat"):
                raise Failed("the server's log has no line for the failed send")
        finally:
            self.agent.sh(f"rm -f {dropin} && systemctl daemon-reload && systemctl restart mibbet-serve")
        if self.http("GET", "/api/commands")[0] != 200 or self.lines[1].size():
            raise Failed("the server did not come back on its own device")

    def watchdog(self):
        pid = self.main_pid("mibbet-serve")
        restarts = int(self.agent.out("systemctl show -P NRestarts mibbet-serve"))
        stopped = time.monotonic()
        self.agent.sh(f"kill -STOP {pid}")
        self.wait_restarted("the watchdog's restart", pid, "mibbet-serve", limit=90)
        wait_until("the server answering again", 30, lambda: self.http("GET", "/api/commands")[0] == 200)
        print(f"figure: a stopped server answering again: {time.monotonic() - stopped:.1f} s")
        if int(self.agent.out("systemctl show -P NRestarts mibbet-serve")) != restarts + 1:
            raise Failed("systemd did not count the restart")
        if "Watchdog timeout" not in self.agent.out("journalctl -b -u mibbet-serve --no-pager -o cat"):
            raise Failed("the journal names no watchdog timeout")

    def template_two_ports(self):
        self.agent.sh("systemctl enable --now mibbet-serve@ttyS2 mibbet-serve@ttyS3")
        for port, line, command in ((8471, 1, "party"), (8472, 2, "sleep")):
            out = self.agent.out(f"curl -s -H 'Content-Type: application/json' -d '{{\"command\": \"{command}\"}}' http://127.0.0.1:{port}/api/send")
            if '"ok":true' not in out.replace(" ", ""):
                raise Failed(f"mibbet-serve on port {port}: {out}")
            self.expect_whole(line, command, self.transmission(line, f"{command} on ttyS{line + 1}"))
        if self.lines[0].size():
            raise Failed("another port's command reached ttyS1")

    def mqtt_after_server(self):
        order = self.agent.out("systemctl show -P ActiveEnterTimestampMonotonic mibbet-serve; "
                               "systemctl show -P InactiveExitTimestampMonotonic mosquitto").split()
        topics = self.agent.out("mosquitto_sub -h 127.0.0.1 -t 'mibbet/#' -v -W 10 2>/dev/null || true", limit=30)
        ids = sorted(set(re.findall(r"^mibbet/([^/\s]+)/", topics, re.M)))
        if not ids:
            raise Failed("the server left nothing on the broker that started after it")
        self.agent.sh(f"mosquitto_pub -h 127.0.0.1 -q 1 -t mibbet/{ids[0]}/command -m name")
        self.expect_whole(0, "name", self.transmission(0, "name over MQTT"))
        if int(order[0]) >= int(order[1]):
            raise Failed(f"the broker started first: server ready at {order[0]} us, broker at {order[1]} us")

    def irsend_by_group(self):
        code, out, err = self.agent.sh("runuser -u alice -- irsend -d /run/mibbet/lircd SEND_ONCE mibbet party",
                                       check=False)
        if code != 0:
            raise Failed(f"alice, in the socket's group: irsend exited {code}: {out}{err}")
        self.expect_whole(0, "party", self.transmission(0, "party through irsend"))
        code, out, err = self.agent.sh("runuser -u bob -- irsend -d /run/mibbet/lircd SEND_ONCE mibbet party",
                                       check=False)
        if code == 0:
            raise Failed("bob, in no group of the socket's, could send")
        if self.lines[0].size():
            raise Failed("bob's command reached the line")

    def remove_and_purge(self):
        # The package's own scripts under a real systemd: removal stops the
        # running server and kiosk, purge leaves nothing of the package's
        # (the drop-ins and links the person made are theirs, and stay).
        active = self.agent.sh(f"systemctl is-active mibbet-serve.service {self.kiosk}.service", check=False)[1].split()
        if active != ["active", "active"]:
            raise Failed("the server and the kiosk were not both running before the removal")
        code, out, err = self.agent.sh("DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq mibbet", limit=120,
                                       check=False)
        if code != 0:
            raise Failed(f"apt-get remove exited {code}: {out}{err}")
        left = self.running("mibbet", "mibbet-serve")
        if left:
            raise Failed(f"still running after the removal: {left}")
        states = self.agent.out("systemctl show -p LoadState --value mibbet-serve.service mibbet-kiosk.service "
                               "mibbet-kiosk-wayland.service").split()
        if any(state == "loaded" for state in states):
            raise Failed(f"the units are still loaded after the removal: {states}")
        code, out, err = self.agent.sh("DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq mibbet", limit=120,
                                       check=False)
        if code != 0:
            raise Failed(f"apt-get purge exited {code}: {out}{err}")
        left = self.agent.out("dpkg-query -W -f='${Status}' mibbet 2>/dev/null || true; "
                              "find /var/lib/systemd/deb-systemd-helper-enabled -name 'mibbet*' 2>/dev/null; "
                              "ls /usr/bin/mibbet* /lib/systemd/system/mibbet* /usr/share/doc/mibbet 2>/dev/null || true")
        if left.strip():
            raise Failed(f"left behind after the purge:\n{left}")

    def nothing_failed(self):
        out = self.agent.out("systemctl --failed --no-legend --plain")
        if out:
            raise Failed(f"failed units:\n{out}")


def main():
    guest = Guest(ARGS)
    try:
        guest.boot()
        guest.check("the kiosk at boot shows the desktop's picture", guest.kiosk_at_boot)
        guest.check("the broker started after the server, and the server joined it", guest.mqtt_after_server)
        guest.check("a device typed, and the first tap sends", guest.typed_device_first_tap)
        guest.check("every named button and a code", guest.every_button_and_a_code)
        guest.check("a tap and Escape during a send, Escape at rest", guest.escape)
        guest.check("SIGKILL during a send", guest.sigkill)
        guest.check("systemctl stop during a send", guest.systemctl_stop)
        guest.check("the Send Failed box", guest.send_failed)
        guest.check("the server on loopback and on the LAN with a token", guest.server_loopback_and_lan)
        guest.check("systemctl reload reads the routines again", guest.reload)
        guest.check("Type=notify: ready when systemctl returns", guest.readiness)
        guest.check("a device the unit does not allow: 502 naming DeviceAllow=", guest.device_not_allowed)
        guest.check("the watchdog restarts a stopped server", guest.watchdog)
        guest.check("the template unit on two more ports", guest.template_two_ports)
        guest.check("irsend as another user through --lircd-group", guest.irsend_by_group)
        guest.check("systemctl --failed is empty", guest.nothing_failed)
        guest.check("the kiosk swapped for the Wayland one, booted on a 480 x 640 screen", guest.to_wayland)
        guest.check("the Wayland kiosk at boot: the desktop's picture at 2 x", guest.wayland_at_boot)
        guest.check("MIBBET_ROTATION=90: the desktop's picture at 1 x, turned", guest.wayland_turned)
        guest.check("taps on the turned screen send what is drawn there", guest.wayland_tap_turned)
        guest.check("the busy notice, and a tap and Escape during a send dropped", guest.wayland_busy_and_dropped)
        guest.check("the Send Failed box on the turned screen", guest.wayland_send_failed)
        guest.check("Escape and a killed panel restart the Wayland kiosk", guest.wayland_escape_and_crash)
        guest.check("systemctl stop of the Wayland kiosk during a send", guest.wayland_stop)
        guest.check("systemctl --failed is empty with the Wayland kiosk", guest.nothing_failed)
        guest.check("apt-get remove stops what runs, purge leaves nothing", guest.remove_and_purge)
    except Failed as e:
        guest.failures += 1
        print(f"FAIL: {e}", flush=True)
        console = os.path.join(ARGS.work, "console.log")
        if os.path.exists(console):
            print("the guest's console, last lines:\n" + "".join(open(console, errors="replace").readlines()[-40:]))
    finally:
        guest.stop()
    print(f"{'FAIL' if guest.failures else 'PASS'}: the system test, {guest.failures} failure(s)")
    return 1 if guest.failures else 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for option in ("work", "bin", "desktop", "wayland1", "wayland2", "disk", "kernel", "initrd"):
        parser.add_argument("--" + option, required=True)
    ARGS = parser.parse_args()
    # A stop of the test still stops the guest (main's finally).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sys.exit(main())
