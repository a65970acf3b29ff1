# SPDX-License-Identifier: LGPL-3.0-or-later
"""Scenario files: what the double reports, how its guests behave, and
which commands fail. The format is documented in testbed/README.md."""

import fnmatch
import json
import os
import re
import time

from . import messages as M

DEFAULT_VERSION = "6.1.50"
DEFAULT_REVISION = "161033"
DEFAULT_MAX_LIFETIME = 900.0


class ScenarioError(Exception):
    pass


def scenario_path(paths):
    return os.environ.get("VBOXDOUBLE_SCENARIO") or paths.default_scenario


def load(paths):
    """The scenario in force for this invocation ({} when there is none)."""
    path = scenario_path(paths)
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except FileNotFoundError:
        return {}
    except (OSError, ValueError) as e:
        raise ScenarioError("cannot read scenario %s: %s" % (path, e))
    try:
        validate(data)
    except ScenarioError as e:
        raise ScenarioError("scenario %s: %s" % (path, e))
    return data


class Version:
    """The VirtualBox version the double pretends to be."""

    def __init__(self, scen):
        self.text = str(scen.get("version", DEFAULT_VERSION))
        self.revision = str(scen.get("revision", DEFAULT_REVISION))
        m = re.match(r"^(\d+)\.(\d+)\.(\d+)", self.text)
        # Unparsable versions behave like a current release.
        self.triple = tuple(int(x) for x in m.groups()) if m else (7, 0, 14)
        self.exact = bool(re.match(r"^\d+\.\d+\.\d+$", self.text))

    def output(self):
        if self.exact:
            return "%sr%s" % (self.text, self.revision)
        return self.text

    def at_least(self, *v):
        return self.triple >= tuple(v)


def profile_for(scen, vm_name):
    """The guest profile of one VM: the "guest" section overlaid by the
    first "vms" entry whose pattern matches the VM's name."""
    prof = dict(scen.get("guest") or {})
    for pattern, over in (scen.get("vms") or {}).items():
        if fnmatch.fnmatchcase(vm_name, pattern):
            prof.update(over)
            break
    prof.setdefault("max_lifetime",
                    float(scen.get("max_lifetime", DEFAULT_MAX_LIFETIME)))
    return prof


# --- validation -------------------------------------------------------------
#
# The whole scenario is checked when it is read, so that a typing error in
# a test ends every command with the double's own error, naming the key,
# instead of a traceback midway or a VM process that dies at start-up and
# passes for a VirtualBox failure.

def _show(value):
    return json.dumps(value)


def _is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and \
        v == v and v not in (float("inf"), float("-inf"))


def _is_whole(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _bad(key, what, value):
    raise ScenarioError("%s must be %s, not %s" % (key, what, _show(value)))


def check_bool(key, v):
    if not isinstance(v, bool):
        _bad(key, "true or false", v)


def check_text(key, v, empty=True):
    if not isinstance(v, str) or (not empty and not v):
        _bad(key, "a text" if empty else "a non-empty text", v)


def check_number(key, v, low=None, high=None, low_open=False):
    ok = _is_number(v)
    if ok and low is not None:
        ok = v > low if low_open else v >= low
    if ok and high is not None:
        ok = v <= high
    if not ok:
        if low is None:
            what = "a number"
        elif high is not None:
            what = "a number from %g to %g" % (low, high)
        else:
            what = "a number %s %g" % (">" if low_open else ">=", low)
        _bad(key, what, v)


def check_whole(key, v, low=0, high=None):
    if not _is_whole(v) or v < low or (high is not None and v > high):
        _bad(key, "a whole number from %d%s" % (
            low, " to %d" % high if high is not None else " up"), v)


def check_object(key, v, fields):
    """v is an object whose keys are all in fields (key -> checker)."""
    if not isinstance(v, dict):
        _bad(key, "an object", v)
    for k, value in v.items():
        if k not in fields:
            raise ScenarioError("%s: unknown key %s" % (key, _show(k)))
        fields[k]("%s.%s" % (key, k), value)


def check_list(key, v, item):
    if not isinstance(v, list):
        _bad(key, "a list", v)
    for i, value in enumerate(v):
        item("%s[%d]" % (key, i), value)


def check_network(key, v):
    rate = lambda k, x: check_number(k, x, 0)  # noqa: E731
    check_object(key, v, {"tx_per_sec": rate, "rx_per_sec": rate})


def check_duty(key, v):
    check_number(key, v, 0, 1)


VERBS = ("write", "append", "touch", "symlink", "remove", "log", "vboxlog",
         "floppy", "poweroff", "crash", "service_gone", "network", "cpu_duty")

# How commands fail once VirtualBox's service is gone.
SERVICE_GONE_ERRORS = ("rpc_unavailable", "service_unreachable", "call_failed")


def check_crash(key, v):
    if v not in ("aborted", "gurumeditation"):
        _bad(key, '"aborted" or "gurumeditation"', v)


def check_service_gone(key, v):
    if v not in SERVICE_GONE_ERRORS:
        _bad(key, " or ".join('"%s"' % e for e in SERVICE_GONE_ERRORS), v)


def check_poweroff(key, v):
    if v is not True:
        _bad(key, "true", v)


def check_floppy(key, v):
    check_object(key, v, {"wait": check_bool, "save_to": check_text,
                          "reply": check_text})


def file_name(key, v):
    check_text(key, v, empty=False)


ACTION_FIELDS = {
    "at": lambda k, v: check_number(k, v, 0),
    "every": lambda k, v: check_number(k, v, 0, low_open=True),
    "from": lambda k, v: check_number(k, v, 0),
    "until": check_number,
    "folder": file_name, "text": check_text, "target": check_text,
    "when": file_name,
    "write": file_name, "append": file_name, "touch": file_name,
    "symlink": file_name, "remove": file_name, "log": check_text,
    "vboxlog": check_text, "floppy": check_floppy,
    "poweroff": check_poweroff, "crash": check_crash,
    "service_gone": check_service_gone, "network": check_network, "cpu_duty": check_duty,
}


def check_action(key, act):
    check_object(key, act, ACTION_FIELDS)
    verbs = [v for v in VERBS if v in act]
    if len(verbs) != 1:
        raise ScenarioError("%s needs exactly one of %s" %
                            (key, ", ".join(VERBS)))
    if "at" not in act and "every" not in act:
        raise ScenarioError('%s needs "at" or "every"' % key)


PROFILE_FIELDS = {
    "cpu_duty": check_duty, "network": check_network,
    "start_failure": lambda k, v: check_text(k, v, empty=False),
    "omit_process_id": check_bool, "ignore_acpi": check_bool,
    "script": lambda k, v: check_list(k, v, check_action),
    "max_lifetime": lambda k, v: check_number(k, v, 0, low_open=True),
}


def check_profile(key, v):
    check_object(key, v, PROFILE_FIELDS)


def check_profiles(key, v):
    if not isinstance(v, dict):
        _bad(key, "an object", v)
    for pattern, prof in v.items():
        check_profile("%s[%s]" % (key, _show(pattern)), prof)


def check_version(key, v):
    if not isinstance(v, str) and not _is_number(v):
        _bad(key, "a text", v)


def check_kernel_warning(key, v):
    if not isinstance(v, bool) and v != "modules":
        _bad(key, 'true, false or "modules"', v)


def check_guest_additions(key, v):
    if v is not None and not isinstance(v, (bool, str)):
        _bad(key, "true, false or a path", v)


FAULT_KINDS = ("session_locked", "service_unreachable", "rpc_unavailable",
               "call_failed", "not_found", "invalid_vm_state", "failure",
               "file_error", "object_in_use", "invalid_arg")


def check_fault_error(key, v):
    if v in FAULT_KINDS:
        return
    if isinstance(v, str) and re.match(r"^0[xX][0-9a-fA-F]{1,8}$", v):
        return
    _bad(key, "one of %s or a code such as \"0x80bb0003\"" %
         ", ".join(FAULT_KINDS), v)


FAULT_FIELDS = {
    "command": lambda k, v: check_text(k, v, empty=False),
    "vm": check_text, "error": check_fault_error, "message": check_text,
    "output": check_text, "exit": lambda k, v: check_whole(k, v, 0, 255),
    "hang": lambda k, v: check_number(k, v, 0),
    "times": check_whole, "after": check_whole,
}


def check_fault(key, f):
    check_object(key, f, FAULT_FIELDS)
    if "command" not in f:
        raise ScenarioError('%s needs "command"' % key)
    if "error" in f and "output" in f:
        raise ScenarioError('%s has both "error" and "output"' % key)
    if not any(k in f for k in ("error", "output", "hang")):
        raise ScenarioError('%s needs "error", "output" or "hang"' % key)


SCENARIO_FIELDS = {
    "version": check_version, "revision": check_version,
    "hostinfo": lambda k, v: check_object(k, v, {
        "drop_processor_count": check_bool, "empty": check_bool}),
    "kernel_module_warning": check_kernel_warning,
    "dependency_warning": check_bool,
    "guest_additions": check_guest_additions, "extpack": check_bool,
    "bridged_interfaces": lambda k, v: check_list(k, v, check_text),
    "snapshot_seconds": lambda k, v: check_number(k, v, 0),
    "max_lifetime": lambda k, v: check_number(k, v, 0, low_open=True),
    "guest": check_profile, "vms": check_profiles,
    "faults": lambda k, v: check_list(k, v, check_fault),
}


def validate(data):
    """Raises ScenarioError naming the first key that is wrong."""
    if not isinstance(data, dict):
        raise ScenarioError("the scenario is not a JSON object")
    for k, value in data.items():
        if k not in SCENARIO_FIELDS:
            raise ScenarioError("unknown key %s" % _show(k))
        SCENARIO_FIELDS[k](k, value)


# --- fault injection ------------------------------------------------------

def fault_key(fault):
    return json.dumps(fault, sort_keys=True)


def matching_faults(scen, words, vm_name):
    """Faults of the scenario that concern this command.

    words is the command key, e.g. ["controlvm", "pause"]; a fault's
    "command" names the first word alone, the first two words, or "*".
    """
    out = []
    for fault in scen.get("faults") or []:
        cmd = str(fault.get("command", "")).split()
        if cmd != ["*"] and cmd != words[:len(cmd)]:
            continue
        if not cmd:
            continue
        pattern = fault.get("vm")
        if pattern is not None and (vm_name is None or
                                    not fnmatch.fnmatchcase(vm_name, pattern)):
            continue
        out.append(fault)
    return out


def fault_fires(fault, seen):
    """seen: calls matched before this one."""
    after = int(fault.get("after", 0))
    times = fault.get("times")
    if seen < after:
        return False
    return times is None or seen < after + int(times)


def fault_output(fault, vm_name):
    """(stdout text, stderr text, exit code) of a firing fault, or None when
    it only delays the command."""
    if "output" in fault:
        return fault["output"], "", int(fault.get("exit", 0))
    kind = fault.get("error")
    if kind is None:
        return None
    vm = vm_name or "unknown"
    msg = fault.get("message")
    exit_code = int(fault.get("exit", 1))
    if kind == "session_locked":
        text = M.api_error(
            msg or "The machine '%s' is already locked for a session (or "
            "being unlocked)" % vm, M.INVALID_OBJECT_STATE, "MachineWrap",
            "IMachine", ("LockMachine(a->session, LockType_Write)", 640,
                         "VBoxManageModifyVM.cpp"))
    elif kind in ("service_unreachable", "rpc_unavailable", "call_failed"):
        code, name, desc = {
            "service_unreachable": (0x80080005, "CO_E_SERVER_EXEC_FAILURE",
                                    "Server execution failed"),
            "rpc_unavailable": (0x800706BA, "RPC_S_SERVER_UNAVAILABLE",
                                "The RPC server is unavailable."),
            "call_failed": (0x800706BE, "NS_ERROR_CALL_FAILED",
                            "Call to remote object failed"),
        }[kind]
        text = M.error_lines(
            "Failed to create the VirtualBox object!",
            msg or "Code %s (0x%08X) - %s (extended info not available)" %
            (name, code, desc),
            "Most likely, the VirtualBox COM server is not running or failed "
            "to start.")
    elif kind == "not_found":
        text = M.not_found_block(vm)
    else:
        named = {"invalid_vm_state": M.INVALID_VM_STATE,
                 "failure": M.FAILURE, "file_error": M.FILE_ERROR,
                 "object_in_use": M.OBJECT_IN_USE,
                 "invalid_arg": M.INVALID_ARG}
        if kind in named:
            code = named[kind]
        else:
            try:
                code = int(str(kind), 16)
            except ValueError:
                raise ScenarioError("unknown fault error %r" % kind)
        text = M.api_error(msg or "Injected failure", code, "MachineWrap",
                           "IMachine")
    return "", text, exit_code


# The caller, as the process started: a hang compares with it.
PARENT = os.getppid()


def hang(seconds, parent=PARENT):
    """Sleeps like a VBoxManage that does not answer, but not past its
    caller: once the parent is gone (killed, the process reparented) it
    returns False, so that a killed test leaks no sleeping process."""
    end = time.time() + float(seconds)
    while True:
        if os.getppid() != parent:
            return False
        left = end - time.time()
        if left <= 0:
            return True
        time.sleep(min(left, 0.5))


def sleep(seconds):
    end = time.time() + float(seconds)
    while True:
        left = end - time.time()
        if left <= 0:
            return
        time.sleep(min(left, 0.5))
