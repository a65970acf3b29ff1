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
    if not isinstance(data, dict):
        raise ScenarioError("scenario %s is not a JSON object" % path)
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
    validate_profile(prof)
    return prof


VERBS = ("write", "append", "touch", "symlink", "remove", "log", "vboxlog",
         "floppy", "poweroff", "crash", "network", "cpu_duty")


def validate_profile(prof):
    script = prof.get("script", [])
    if not isinstance(script, list):
        raise ScenarioError("guest script must be a list")
    for i, act in enumerate(script):
        if not isinstance(act, dict):
            raise ScenarioError("script[%d] is not an object" % i)
        verbs = [v for v in VERBS if v in act]
        if len(verbs) != 1:
            raise ScenarioError("script[%d] needs exactly one of %s" %
                                (i, ", ".join(VERBS)))
        if "at" not in act and "every" not in act:
            raise ScenarioError("script[%d] needs \"at\" or \"every\"" % i)
        if "crash" in act and act["crash"] not in ("aborted",
                                                   "gurumeditation"):
            raise ScenarioError("script[%d]: crash is aborted or "
                                "gurumeditation" % i)
        if "every" in act and float(act["every"]) <= 0:
            raise ScenarioError("script[%d]: every must be positive" % i)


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


def sleep(seconds):
    end = time.time() + float(seconds)
    while True:
        left = end - time.time()
        if left <= 0:
            return
        time.sleep(min(left, 0.5))
