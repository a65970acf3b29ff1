# SPDX-License-Identifier: LGPL-3.0-or-later
"""VirtualBox's output conventions: error blocks, result codes, progress."""

import os
import sys
import time

PROG = "VBoxManage"

# hex code -> name as printed on Linux.
CODE_NAMES = {
    0x80bb0001: "VBOX_E_OBJECT_NOT_FOUND",
    0x80bb0002: "VBOX_E_INVALID_VM_STATE",
    0x80bb0003: "VBOX_E_VM_ERROR",
    0x80bb0004: "VBOX_E_FILE_ERROR",
    0x80bb0005: "VBOX_E_IPRT_ERROR",
    0x80bb0006: "VBOX_E_PDM_ERROR",
    0x80bb0007: "VBOX_E_INVALID_OBJECT_STATE",
    0x80bb0008: "VBOX_E_HOST_ERROR",
    0x80bb0009: "VBOX_E_NOT_SUPPORTED",
    0x80bb000a: "VBOX_E_XML_ERROR",
    0x80bb000b: "VBOX_E_INVALID_SESSION_STATE",
    0x80bb000c: "VBOX_E_OBJECT_IN_USE",
    0x80004005: "NS_ERROR_FAILURE",
    0x80070057: "NS_ERROR_INVALID_ARG",
    0x80070005: "E_ACCESSDENIED",
    0x80004004: "NS_ERROR_ABORT",
    0x8000ffff: "NS_ERROR_UNEXPECTED",
    0x800706be: "NS_ERROR_CALL_FAILED",
    0x80080005: "CO_E_SERVER_EXEC_FAILURE",
    0x800706ba: "RPC_S_SERVER_UNAVAILABLE",
}

OBJECT_NOT_FOUND = 0x80bb0001
INVALID_VM_STATE = 0x80bb0002
FILE_ERROR = 0x80bb0004
INVALID_OBJECT_STATE = 0x80bb0007
XML_ERROR = 0x80bb000a
OBJECT_IN_USE = 0x80bb000c
FAILURE = 0x80004005
INVALID_ARG = 0x80070057
ACCESS_DENIED = 0x80070005


# The double's own failures (a broken scenario or state file) carry a code
# that no VirtualBox release uses: the program under test must read them
# as a failure, and no test may take them for one of VirtualBox's.
DOUBLE_ERROR = 0x80db0003
DOUBLE_ERROR_NAME = "VBOXDOUBLE_E_TEST_SETUP"


def double_error(message):
    """The text of the double's own error; the command exits with 3."""
    return "VBoxManage double: %s\nVBoxManage double: Details: code %s " \
        "(0x%x)\n" % (message, DOUBLE_ERROR_NAME, DOUBLE_ERROR)


class CommandError(Exception):
    """Ends the command: text goes to stderr, the process exits with code."""

    def __init__(self, text, exit_code=1):
        super().__init__(text)
        self.text = text
        self.exit_code = exit_code


def error_lines(*lines):
    return "".join("%s: error: %s\n" % (PROG, line) for line in lines)


def api_error(message, code, component, interface, context=None,
              callee=True, svclog=None):
    """The block VBoxManage prints when an API call fails.

    message may hold several lines; each gets its own prefix. Errors that
    come back through a progress object carry no callee and no context.
    """
    name = CODE_NAMES.get(code, "Unknown Status 0x%08X" % code)
    details = "Details: code %s (0x%x), component %s, interface %s" % (
        name, code, component, interface)
    if callee:
        details += ", callee nsISupports"
    lines = message.split("\n") + [details]
    if context:
        lines.append('Context: "%s" at line %d of file %s' % context)
    if svclog:
        svclog.error(code, component, message)
    return error_lines(*lines)


def raise_api(message, code, component, interface, context=None,
              callee=True, svclog=None):
    raise CommandError(api_error(message, code, component, interface,
                                 context, callee, svclog))


def not_found_block(name):
    if looks_like_uuid(name):
        msg = "Could not find a registered machine with UUID {%s}" % \
            name.strip("{}")
    else:
        msg = "Could not find a registered machine named '%s'" % name
    return api_error(msg, OBJECT_NOT_FOUND, "VirtualBoxWrap", "IVirtualBox",
                     ("FindMachine(Bstr(VMNameOrUuid).raw(), "
                      "machine.asOutParam())", 2621, "VBoxManageInfo.cpp"))


def looks_like_uuid(text):
    t = text.strip("{}")
    parts = t.split("-")
    return len(parts) == 5 and [len(p) for p in parts] == [8, 4, 4, 4, 12] \
        and all(c in "0123456789abcdefABCDEF" for c in "".join(parts))


def progress(out=None, fail=None):
    """The progress line of long operations, on stderr."""
    out = out or sys.stderr
    if fail:
        out.write("0%...\nProgress state: " + fail + "\n")
    else:
        out.write("0%...10%...20%...30%...40%...50%...60%...70%...80%..."
                  "90%...100%\n")
    out.flush()


class SvcLog:
    """Appends lines to VBoxSVC.log in the user home, as the service does."""

    def __init__(self, paths, started):
        self.paths = paths
        self.started = started

    def stamp(self):
        d = max(0.0, time.time() - self.started)
        h = int(d // 3600)
        m = int(d // 60) % 60
        s = d - h * 3600 - m * 60
        return "%02d:%02d:%09.6f" % (h, m, s)

    def line(self, text):
        try:
            new = not os.path.exists(self.paths.svclog)
            with open(self.paths.svclog, "a", encoding="utf-8",
                      errors="surrogateescape") as f:
                if new:
                    f.write("%s main     VirtualBox XPCOM Server (test double)"
                            " release log\n" % self.stamp())
                f.write("%s main     %s\n" % (self.stamp(), text))
        except OSError:
            pass

    def error(self, code, component, message):
        name = CODE_NAMES.get(code, "0x%08x" % code)
        self.line("ERROR [COM]: aRC=%s (0x%x) aIID={00000000-0000-0000-0000-"
                  "000000000000} aComponent={%s} aText={%s}, preserve=false" %
                  (name, code, component, message.replace("\n", " ")))
