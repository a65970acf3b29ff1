# SPDX-License-Identifier: LGPL-3.0-or-later
"""Entry of the double: global options, call log, faults, dispatch."""

import os
import sys

from . import messages as M
from . import scenario as S
from . import store


class Context:
    """What every sub-command handler gets."""

    def __init__(self, paths, scen):
        self.paths = paths
        self.scen = scen
        self.version = S.Version(scen)
        self.svclog = None

    def out(self, text):
        sys.stdout.write(text)
        sys.stdout.flush()

    def err(self, text):
        sys.stdout.flush()
        sys.stderr.write(text)
        sys.stderr.flush()

    def locked(self):
        lk = store.Locked(self.paths)
        return _LockedWithLog(self, lk)

    def syntax_error(self, message, exit_code=2):
        v = self.version
        banner = ("Oracle VM VirtualBox Command Line Management Interface "
                  "Version %s\n(C) 2005-2024 Oracle Corporation\nAll rights "
                  "reserved.\n\n" % ".".join(str(x) for x in v.triple))
        if v.at_least(7, 0, 0):
            text = banner + M.error_lines(message)
        else:
            text = banner + "Syntax error: %s\n" % message
        return M.CommandError(text, exit_code)


class _LockedWithLog:
    """The store lock, which also sets up the service log of the context."""

    def __init__(self, ctx, lk):
        self.ctx = ctx
        self.lk = lk

    def __enter__(self):
        self.lk.__enter__()
        self.ctx.svclog = M.SvcLog(self.ctx.paths,
                                   self.lk.state.get("svc_started", 0))
        return self.lk

    def __exit__(self, *exc):
        return self.lk.__exit__(*exc)


KERNEL_WARNING = {
    "vboxdrv": "WARNING: The vboxdrv kernel module is not loaded. Either "
               "there is no module\n         available for the current kernel "
               "(%s) or it failed to\n         load. Please recompile the "
               "kernel module and install it by\n\n           sudo "
               "/sbin/vboxconfig\n\n         You will not be able to start VMs "
               "until this problem is fixed.\n",
    "modules": "WARNING: The VirtualBox kernel modules are not loaded.\n"
               "         Please recompile the kernel modules and install them "
               "by\n\n           sudo /sbin/vboxconfig\n\n",
}


def kernel_warning(scen):
    kind = scen.get("kernel_module_warning")
    if not kind:
        return None
    text = KERNEL_WARNING["modules" if kind == "modules" else "vboxdrv"]
    return text.replace("(%s)", "(%s)" % os.uname().release)


# Words after which a command names its VM.
VM_COMMANDS = {"showvminfo", "startvm", "controlvm", "modifyvm", "storagectl",
               "storageattach", "unregistervm", "snapshot", "debugvm",
               "bandwidthctl"}
# Commands whose second argument is an action word.
ACTION_AFTER_VM = {"controlvm", "snapshot", "debugvm", "bandwidthctl"}


def command_key(cmd, rest):
    """(key words, VM name) of an invocation, used to match faults."""
    words = [cmd]
    vm = None
    if cmd in VM_COMMANDS and rest:
        vm = rest[0]
        if cmd in ACTION_AFTER_VM and len(rest) > 1:
            words.append(rest[1])
    elif cmd == "sharedfolder" and rest:
        words.append(rest[0])
        vm = rest[1] if len(rest) > 1 else None
    elif cmd in ("list", "closemedium") and rest:
        words.append(rest[0])
    elif cmd == "createvm":
        for i, a in enumerate(rest[:-1]):
            if a == "--name":
                vm = rest[i + 1]
    elif cmd == "registervm" and rest:
        vm = os.path.splitext(os.path.basename(rest[0]))[0]
    return words, vm


def apply_faults(ctx, words, vm):
    """Runs the scenario's faults for this command. Returns an exit code
    when a fault answers in the command's place, else None."""
    faults = S.matching_faults(ctx.scen, words, vm)
    if not faults:
        return None
    firing = []
    with ctx.locked() as lk:
        counts = lk.state.setdefault("fault_counts", {})
        for f in faults:
            k = S.fault_key(f)
            seen = counts.get(k, 0)
            counts[k] = seen + 1
            if S.fault_fires(f, seen):
                firing.append((f, seen))
        lk.dirty = True
    # Logged once the counts are saved: whoever sees a fault in the log and
    # kills its command must not find it firing again.
    for f, seen in firing:
        store.append_fault(ctx.paths, words, vm, f, seen)
    for f, _ in firing:
        if "hang" in f and not S.hang(f["hang"]):
            return 1  # nobody waits for the answer any more
        result = S.fault_output(f, vm)
        if result is not None:
            out, err, code = result
            if out:
                ctx.out(out)
            if err:
                ctx.err(err)
                if ctx.svclog:
                    ctx.svclog.line("fault injected for '%s'" %
                                    " ".join(words))
            return code
    return None


def main(argv):
    paths = store.Paths()
    try:
        store.append_call(paths, argv)
    except OSError as e:
        sys.stderr.write("VBoxManage: error: Failed to initialize COM because "
                         "the global settings directory '%s' is not "
                         "accessible! (%s)\n" % (paths.home, e))
        return 1
    try:
        scen = S.load(paths)
        ctx = Context(paths, scen)
    except S.ScenarioError as e:
        sys.stderr.write(M.double_error(str(e)))
        return 3
    warning = kernel_warning(scen)
    if warning:
        sys.stderr.write(warning)
    if scen.get("dependency_warning"):
        sys.stderr.write("Warning: program compiled against libxml2 20910 "
                         "using older 20904\n")
    sys.stderr.flush()

    gone = (store.peek_state(paths) or {}).get("service_gone")
    if gone:
        out, err, code = S.fault_output({"error": gone}, None)
        ctx.out(out)
        ctx.err(err)
        return code

    args = list(argv)
    while args:
        if args[0] in ("-q", "--nologo"):
            del args[0]
        elif args[0] in ("--settingspw", "--settingspwfile"):
            del args[:2]
        else:
            break
    from . import commands
    try:
        if not args:
            raise ctx.syntax_error("No command given", 2)
        if args[0] in ("-V", "--version", "-v", "-version"):
            code = apply_faults(ctx, ["--version"], None)
            if code is not None:
                return code
            ctx.out(ctx.version.output() + "\n")
            return 0
        cmd, rest = args[0], args[1:]
        handler = commands.HANDLERS.get(cmd)
        if handler is None or not commands.available(ctx, cmd):
            raise ctx.syntax_error("Invalid command '%s'" % cmd, 2)
        words, vm = command_key(cmd, rest)
        code = apply_faults(ctx, words, vm)
        if code is not None:
            return code
        return handler(ctx, rest) or 0
    except M.CommandError as e:
        ctx.err(e.text)
        return e.exit_code
    except (S.ScenarioError, store.StateError) as e:
        ctx.err(M.double_error(str(e)))
        return 3
