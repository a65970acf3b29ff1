# SPDX-License-Identifier: LGPL-3.0-or-later
"""The double's persistent state: one JSON file in the VirtualBox user home.

Every VBoxManage process of every slot that shares a user home goes through
this module. The state is read and written under an exclusive flock on a lock
file, and written by rename, so a reader without the lock (the VM process
polls it) never sees half a file.
"""

import fcntl
import json
import os
import time

STATE_VERSION = 1


def user_home():
    """The VirtualBox user home: $VBOX_USER_HOME, else $HOME/.VirtualBox."""
    home = os.environ.get("VBOX_USER_HOME")
    if home:
        return os.path.abspath(home)
    return os.path.join(os.path.expanduser("~"), ".VirtualBox")


class Paths:
    """Where the double keeps its files inside one user home."""

    def __init__(self, home=None):
        self.home = home or user_home()
        self.dir = os.path.join(self.home, "vboxdouble")
        self.state = os.path.join(self.dir, "state.json")
        self.lock = os.path.join(self.dir, "lock")
        self.calls = os.environ.get("VBOXDOUBLE_CALL_LOG") or os.path.join(
            self.dir, "calls.jsonl")
        self.faults = os.path.join(self.dir, "faults.jsonl")
        self.lockwaits = os.path.join(self.dir, "lockwaits.jsonl")
        self.events = os.path.join(self.dir, "events.jsonl")
        self.run = os.path.join(self.dir, "run")
        self.svclog = os.path.join(self.home, "VBoxSVC.log")
        self.default_scenario = os.path.join(self.dir, "scenario.json")

    def runtime_file(self, uuid):
        return os.path.join(self.run, uuid + ".json")

    def ensure(self):
        os.makedirs(self.run, mode=0o700, exist_ok=True)


def empty_state():
    return {"version": STATE_VERSION, "svc_started": time.time(),
            "machines": {}, "media": {}, "fault_counts": {}}


def write_json_atomic(path, data):
    """Writes data as JSON to path through a temporary file and a rename."""
    tmp = "%s.tmp.%d" % (path, os.getpid())
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=1, sort_keys=True)
    os.replace(tmp, path)


def read_json(path, default=None):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


class StateError(Exception):
    pass


class Locked:
    """Context manager: holds the user home's lock and its loaded state.

    Changes made to .state are written back on a clean exit when .dirty is
    set (or always with save=True on exit); an exception leaves the file
    as it was.
    """

    def __init__(self, paths):
        self.paths = paths
        self.state = None
        self.dirty = False
        self._fd = None
        self.on_save = []

    def __enter__(self):
        self.paths.ensure()
        self._fd = os.open(self.paths.lock, os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(self._fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            start = time.monotonic()
            fcntl.flock(self._fd, fcntl.LOCK_EX)
            note_lock_wait(self.paths, time.monotonic() - start)
        try:
            with open(self.paths.state, encoding="utf-8") as f:
                self.state = json.load(f)
        except FileNotFoundError:
            self.state = None
        except (OSError, ValueError) as e:
            os.close(self._fd)
            # Never start afresh over a state that holds registered VMs.
            raise StateError("state file %s is unreadable: %s" %
                             (self.paths.state, e))
        if self.state is None:
            self.state = empty_state()
            self.dirty = True
        elif not isinstance(self.state, dict) or \
                self.state.get("version") != STATE_VERSION:
            os.close(self._fd)
            raise StateError("state file %s has an unknown format" %
                             self.paths.state)
        return self

    def __exit__(self, exc_type, exc, tb):
        try:
            if exc_type is None and self.dirty:
                write_json_atomic(self.paths.state, self.state)
                for hook in self.on_save:
                    hook()
        finally:
            os.close(self._fd)
        return False


def append_record(path, rec):
    """Appends `rec` as one JSON line; one write, so that lines of
    processes writing at once never mix."""
    line = json.dumps(rec) + "\n"
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    try:
        os.write(fd, line.encode("utf-8", "surrogateescape"))
    finally:
        os.close(fd)


def note_lock_wait(paths, seconds):
    """Appends one wait for the lock to the lock-wait log (tests measure
    contention with it: how often and how long processes queue)."""
    append_record(paths.lockwaits, {"time": time.time(), "pid": os.getpid(),
                                    "wait": round(seconds, 6)})


def peek_state(paths):
    """The state as last written, read without the lock."""
    return read_json(paths.state)


def append_call(paths, argv):
    """Appends one invocation to the call log (one JSON object a line)."""
    paths.ensure()
    append_record(paths.calls, {"time": time.time(), "pid": os.getpid(),
                                "cwd": os.getcwd(), "argv": argv})


def append_fault(paths, words, vm, fault, call):
    """Notes a fault that fires, before it acts: a test learns from it
    whether (and at which call) its fault was met."""
    append_record(paths.faults, {"time": time.time(), "pid": os.getpid(),
                                 "command": " ".join(words), "vm": vm,
                                 "call": call, "fault": fault})


def append_event(paths, vm, event):
    """Notes a change the VM undergoes on its own (the guest powers off,
    the VM crashes, the service goes away), before it happens: a benchmark
    measures from it how long the program under test takes to notice."""
    append_record(paths.events, {"time": time.time(), "pid": os.getpid(),
                                 "vm": vm, "event": event})


def read_calls(path):
    """The call log, or the fault log, as a list of records (for tests and
    tools)."""
    out = []
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                if line.strip():
                    out.append(json.loads(line))
    except OSError:
        pass
    return out


# --- processes -----------------------------------------------------------

def process_start_time(pid):
    """Start time of pid in clock ticks since boot, or None when it is gone
    or a zombie. Used with the pid to tell a live VM process from a reused
    pid."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            data = f.read().decode("ascii", "replace")
    except (OSError, ValueError):
        return None
    rest = data[data.rfind(")") + 2:].split()
    if not rest or rest[0] in ("Z", "X"):
        return None
    try:
        return int(rest[19])
    except (IndexError, ValueError):
        return None


def process_alive(pid, start_time):
    if not pid:
        return False
    now = process_start_time(pid)
    return now is not None and (start_time is None or now == start_time)


def processes_mentioning(text, environment=False):
    """Live processes (zombies aside) whose command line, or with
    environment also whose environment, holds text: how tests find the VM
    processes of a user home, whose command line names it."""
    pids = []
    me = os.getpid()
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == me:
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                cmd = f.read().decode("utf-8", "replace")
            with open("/proc/%s/stat" % name) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
        except (OSError, IndexError):
            continue
        if environment:
            try:
                with open("/proc/%s/environ" % name, "rb") as f:
                    cmd += f.read().decode("utf-8", "replace")
            except OSError:
                pass
        if text in cmd:
            pids.append(int(name))
    return pids
