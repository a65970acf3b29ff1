# SPDX-License-Identifier: LGPL-3.0-or-later
"""The guest script: timed actions of the software inside the VM.

Times are guest seconds: they run only while the VM runs (not while it is
paused) and continue from the saved guest time when a saved state or a live
snapshot is restored.
"""

import os

FLOPPY_AREA = 14335
FLOPPY_CTL_A = 28670
FLOPPY_CTL_B = 28671

DEFAULT_NETWORK = {"tx_per_sec": 1000, "rx_per_sec": 4000}


class Action:

    def __init__(self, step, guest_time0):
        self.step = step
        self.count = 0
        self.done = False
        self.until = step.get("until")
        if "every" in step:
            self.every = float(step["every"])
            start = float(step.get("from", step.get("at", 0.0)))
            self.next = start
            while self.next < guest_time0:
                self.next += self.every
        else:
            self.every = None
            self.next = float(step["at"])
            self.done = self.next < guest_time0

    def due(self, t):
        if self.done or t < self.next:
            return False
        if self.until is not None and t > float(self.until):
            self.done = True
            return False
        return True

    def ran(self):
        self.count += 1
        if self.every is None:
            self.done = True
        else:
            self.next += self.every


class Script:

    def __init__(self, proc, profile, guest_time0):
        self.proc = proc
        self.profile = profile
        self.guest_time = float(guest_time0)
        self.network = dict(DEFAULT_NETWORK)
        self.network.update(profile.get("network") or {})
        self.actions = [Action(a, self.guest_time)
                        for a in profile.get("script", [])]

    def advance(self, dt):
        self.guest_time += dt
        for act in self.actions:
            while act.due(self.guest_time):
                if not self.perform(act):
                    break  # waits for something; try again next tick
                act.ran()

    # --- helpers ----------------------------------------------------------

    def log(self, text):
        self.proc.log.line("VMMDev: Guest Log: " + text)

    def text(self, act, key="text"):
        t = str(act.step.get(key, ""))
        return t.replace("{n}", str(act.count + 1)).replace(
            "{t}", "%.1f" % self.guest_time)

    def shared_path(self, act, name):
        """Host path of a file in a shared folder, as the guest sees it;
        None (logged) when the VM has no such folder."""
        folder = act.step.get("folder", "shared")
        for sf in self.proc.vm["sharedfolders"]:
            if sf["name"] == folder:
                root = sf["hostpath"]
                path = os.path.normpath(os.path.join(root, name))
                if path != root and not path.startswith(root.rstrip("/") +
                                                        "/"):
                    self.log("vboxsf: path '%s' is outside the share" % name)
                    return None
                return path
        self.log("vboxsf: mounting failed with the error: No such file or "
                 "directory (shared folder '%s')" % folder)
        return None

    def floppy_image(self):
        for ctl in self.proc.vm["storage"]:
            for att in ctl["attachments"]:
                if att["type"] == "fdd" and att["medium"]:
                    return att["medium"]
        return None

    # --- the actions -------------------------------------------------------

    def perform(self, act):
        """Runs one action; False when it must wait and be retried."""
        s = act.step
        if "when" in s:
            path = self.shared_path(act, str(s["when"]))
            if path is None or not os.path.lexists(path):
                return False
        try:
            for verb in ("write", "append", "touch", "symlink", "remove"):
                if verb in s:
                    self.file_action(act, verb)
                    return True
            if "log" in s:
                self.log(self.text(act, "log"))
            elif "vboxlog" in s:
                self.proc.log.line(self.text(act, "vboxlog"))
            elif "floppy" in s:
                return self.floppy(act)
            elif "network" in s:
                self.network.update(s["network"])
            elif "cpu_duty" in s:
                self.proc.duty = float(s["cpu_duty"])
                self.proc.set_duty(self.proc.duty * self.proc.cap / 100.0)
            elif "poweroff" in s:
                self.proc.guest_poweroff("guest")
            elif "crash" in s:
                self.proc.crash(s["crash"])
            elif "service_gone" in s:
                self.proc.service_gone(s["service_gone"])
        except OSError as e:
            self.log("I/O error: %s" % e)
        return True

    def file_action(self, act, verb):
        path = self.shared_path(act, str(act.step[verb]))
        if path is None:
            return
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if verb == "write":
            with open(path, "w", encoding="utf-8") as f:
                f.write(self.text(act))
        elif verb == "append":
            with open(path, "a", encoding="utf-8") as f:
                f.write(self.text(act))
        elif verb == "touch":
            with open(path, "a"):
                pass
            os.utime(path)
        elif verb == "symlink":
            if os.path.lexists(path):
                os.unlink(path)
            os.symlink(str(act.step.get("target", "/etc/passwd")), path)
        elif verb == "remove":
            if os.path.lexists(path):
                os.unlink(path)

    def floppy(self, act):
        opts = act.step["floppy"] or {}
        image = self.floppy_image()
        if image is None:
            self.log("floppy: no floppy drive")
            return True
        with open(image, "r+b") as f:
            data = f.read()
            if len(data) < FLOPPY_CTL_B + 1:
                self.log("floppy: image too small (%d bytes)" % len(data))
                return True
            if opts.get("wait") and data[FLOPPY_CTL_A] != 1:
                return False
            area = data[:FLOPPY_AREA]
            message = area.split(b"\0", 1)[0]
            f.seek(FLOPPY_CTL_A)
            f.write(b"\0")
            if "reply" in opts:
                reply = str(opts["reply"]).encode("utf-8")[:FLOPPY_AREA - 1]
                f.seek(FLOPPY_AREA)
                f.write(reply + b"\0" * (FLOPPY_AREA - len(reply)))
                f.seek(FLOPPY_CTL_B)
                f.write(b"\1")
            f.flush()
        self.log("floppy: received %d bytes" % len(message))
        if opts.get("save_to"):
            path = self.shared_path(act, str(opts["save_to"]))
            if path:
                with open(path, "wb") as out:
                    out.write(message)
        return True
