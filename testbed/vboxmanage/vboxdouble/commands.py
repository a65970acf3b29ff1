# SPDX-License-Identifier: LGPL-3.0-or-later
"""The sub-commands: configuration, registration and media."""

import os
import re
import uuid as uuidlib

from . import machine as VM
from . import media
from . import messages as M
from . import store


def getopts(ctx, args, table):
    """Splits args into ([(option, [values])], positionals).

    table maps each option to the number of values it takes; "--opt=value"
    is accepted too. An unknown option is a syntax error, as in VBoxManage.
    """
    opts, pos = [], []
    i = 0
    while i < len(args):
        a = args[i]
        if a.startswith("--") or (a.startswith("-") and len(a) == 2 and
                                  not a[1].isdigit()):
            name, eq, val = a.partition("=")
            if name not in table:
                raise ctx.syntax_error("Unknown option: %s" % name, 2)
            n = table[name]
            if eq:
                vals = [val]
                i += 1
            else:
                if i + n >= len(args) + (0 if n else 1):
                    raise ctx.syntax_error("Missing argument to '%s'" % name)
                vals = args[i + 1:i + 1 + n]
                i += 1 + n
            opts.append((name, vals))
        else:
            pos.append(a)
            i += 1
    return opts, pos


def last(opts, name, default=None):
    for k, v in reversed(opts):
        if k == name:
            return v[0] if v else True
    return default


def has(opts, name):
    return any(k == name for k, _ in opts)


def abspath(path):
    return os.path.abspath(path) if path else path


def need_vm_arg(ctx, pos, what):
    if not pos:
        raise ctx.syntax_error("Missing VM name for '%s'" % what)
    return pos[0]


# --- createvm / registervm / unregistervm ---------------------------------

def cmd_createvm(ctx, args):
    opts, pos = getopts(ctx, args, {
        "--name": 1, "--basefolder": 1, "--ostype": 1, "--register": 0,
        "--uuid": 1, "--groups": 1, "--default": 0, "--platform-architecture":
        1})
    if pos:
        raise ctx.syntax_error("Invalid parameter '%s'" % pos[0])
    name = last(opts, "--name")
    if not name:
        raise ctx.syntax_error("Parameter --name is required")
    base = last(opts, "--basefolder") or os.path.join(
        os.path.expanduser("~"), "VirtualBox VMs")
    base = abspath(base)
    group = (last(opts, "--groups") or "").split(",")[0].strip("/")
    vm_dir = os.path.join(base, group, VM.safe_file_name(name)) if group \
        else os.path.join(base, VM.safe_file_name(name))
    vm_uuid = last(opts, "--uuid")
    if vm_uuid:
        vm_uuid = vm_uuid.strip("{}").lower()
    register = has(opts, "--register")
    with ctx.locked() as lk:
        vm = VM.new_vm(name, vm_dir, last(opts, "--ostype"), vm_uuid)
        if os.path.exists(vm["cfgfile"]):
            M.raise_api("Machine settings file '%s' already exists" %
                        vm["cfgfile"], M.FILE_ERROR, "MachineWrap", "IMachine",
                        ("CreateMachine(bstrSettingsFile.raw(), ...)", 365,
                         "VBoxManageMisc.cpp"), svclog=ctx.svclog)
        if register and vm["uuid"] in lk.state["machines"]:
            other = lk.state["machines"][vm["uuid"]]
            M.raise_api("Registered machine with UUID {%s} ('%s') already "
                        "exists" % (vm["uuid"], other["cfgfile"]),
                        M.INVALID_ARG, "VirtualBoxWrap", "IVirtualBox",
                        svclog=ctx.svclog)
        os.makedirs(VM.log_dir(vm), exist_ok=True)
        VM.export_vbox(vm)
        if register:
            lk.state["machines"][vm["uuid"]] = vm
            lk.dirty = True
    ctx.out("Virtual machine '%s' is created%s.\nUUID: %s\nSettings file: "
            "'%s'\n" % (name, " and registered" if register else "",
                        vm["uuid"], vm["cfgfile"]))
    return 0


def cmd_registervm(ctx, args):
    opts, pos = getopts(ctx, args, {"--password": 1})
    if not pos:
        raise ctx.syntax_error("Missing settings file name")
    path = pos[0]
    if not os.path.exists(path):
        path = abspath(path)
    with ctx.locked() as lk:
        vm = VM.import_vbox(path)
        if vm["uuid"] in lk.state["machines"]:
            M.raise_api("Trying to open a VM config '%s' which has the same "
                        "UUID as an existing virtual machine" % path,
                        M.FAILURE, "VirtualBoxWrap", "IVirtualBox",
                        ("RegisterMachine(machine)", 115,
                         "VBoxManageMisc.cpp"), svclog=ctx.svclog)
        if vm["state"] not in VM.PERSISTED_STATES:
            vm["state"] = "poweroff"
        for ctl in vm["storage"]:
            for att in ctl["attachments"]:
                kind = {"hdd": "disk", "dvddrive": "dvd",
                        "fdd": "floppy"}[att["type"]]
                if att["medium"] and att["medium"] not in lk.state["media"]:
                    try:
                        media.open_medium(ctx.paths, lk.state, att["medium"],
                                          kind)
                    except M.CommandError:
                        pass  # shows as inaccessible, as in VirtualBox
        lk.state["machines"][vm["uuid"]] = vm
        lk.dirty = True
    return 0


def remove_tree(path):
    for root, dirs, files in os.walk(path, topdown=False):
        for f in files:
            try:
                os.unlink(os.path.join(root, f))
            except OSError:
                pass
        for d in dirs:
            try:
                os.rmdir(os.path.join(root, d))
            except OSError:
                pass
    try:
        os.rmdir(path)
    except OSError:
        pass


def cmd_unregistervm(ctx, args):
    opts, pos = getopts(ctx, args, {"--delete": 0, "--delete-all": 0})
    ref = need_vm_arg(ctx, pos, "unregistervm")
    delete = has(opts, "--delete") or has(opts, "--delete-all")
    with ctx.locked() as lk:
        lk.dirty |= VM.refresh(lk.state)
        vm = VM.require(lk.state, ref, inaccessible_ok=True)
        if VM.is_locked(vm):
            M.raise_api("Cannot unregister the machine '%s' while it is "
                        "locked" % vm["name"], M.INVALID_OBJECT_STATE,
                        "MachineWrap", "IMachine",
                        ("Unregister(CleanupMode_DetachAllReturnHardDisksOnly,"
                         " ComSafeArrayAsOutParam(aMedia))", 170,
                         "VBoxManageMisc.cpp"), svclog=ctx.svclog)
        del lk.state["machines"][vm["uuid"]]
        attached = [(att["medium"], att["type"]) for ctl in vm["storage"]
                    for att in ctl["attachments"] if att["medium"]]
        for path, kind in attached:
            if media.users_of(lk.state, path):
                continue
            if delete and kind == "hdd":
                try:
                    os.unlink(path)
                except OSError:
                    pass
            lk.state["media"].pop(path, None)
        lk.dirty = True
    try:
        os.unlink(ctx.paths.runtime_file(vm["uuid"]))
    except OSError:
        pass
    if delete:
        d = VM.folder(vm)
        for name in (vm["cfgfile"], vm["cfgfile"] + "-prev",
                     vm["cfgfile"] + "-tmp"):
            try:
                os.unlink(name)
            except OSError:
                pass
        remove_tree(os.path.join(d, "Logs"))
        remove_tree(os.path.join(d, "Snapshots"))
        try:
            os.rmdir(d)
        except OSError:
            pass
        M.progress()
    return 0


# --- modifyvm ------------------------------------------------------------------

ONOFF = ("on", "off")


def _choice(*values):
    def check(v):
        for x in values:
            if v.lower() == x.lower():
                return x
        return None
    return check


def _int_range(lo, hi):
    def check(v):
        try:
            n = int(v, 0)
        except ValueError:
            return None
        return str(n) if lo <= n <= hi else None
    return check


def _any(v):
    return v


MODIFY_OPTIONS = {
    "ostype": _any, "description": _any, "memory": _int_range(4, 2097152),
    "vram": _int_range(0, 256), "cpus": _int_range(1, 64),
    "cpuexecutioncap": _int_range(1, 100), "acpi": _choice(*ONOFF),
    "ioapic": _choice(*ONOFF), "hwvirtex": _choice(*ONOFF),
    "pae": _choice(*ONOFF), "longmode": _choice(*ONOFF),
    "nestedpaging": _choice(*ONOFF), "largepages": _choice(*ONOFF),
    "vtxvpid": _choice(*ONOFF), "vtxux": _choice(*ONOFF),
    "hpet": _choice(*ONOFF), "rtcuseutc": _choice(*ONOFF),
    "x2apic": _choice(*ONOFF), "usb": _choice(*ONOFF),
    "usbehci": _choice(*ONOFF), "usbxhci": _choice(*ONOFF),
    "audio": _choice("none", "null", "oss", "alsa", "pulse", "coreaudio",
                     "dsound", "default"),
    "audiodriver": _choice("none", "null", "oss", "alsa", "pulse",
                           "coreaudio", "dsound", "default"),
    "clipboard": _choice("disabled", "hosttoguest", "guesttohost",
                         "bidirectional"),
    "draganddrop": _choice("disabled", "hosttoguest", "guesttohost",
                           "bidirectional"),
    "vrde": _choice(*ONOFF), "vrdeport": _any, "vrdeaddress": _any,
    "vrdeauthtype": _choice("null", "external", "guest"),
    "vrdeextpack": _any, "vrdeauthlibrary": _any, "vrdeproperty": _any,
    "vrdemulticon": _choice(*ONOFF), "vrdereusecon": _choice(*ONOFF),
    "graphicscontroller": _any, "firmware": _choice("bios", "efi", "efi32",
                                                    "efi64"),
    "chipset": _choice("piix3", "ich9"), "paravirtprovider": _any,
    "name": _any, "groups": _any,
}
for _b in range(1, 5):
    MODIFY_OPTIONS["boot%d" % _b] = _choice("none", "floppy", "dvd", "disk",
                                             "net")
for _n in range(1, 9):
    MODIFY_OPTIONS["nic%d" % _n] = _choice("none", "null", "nat", "natnetwork",
                                            "bridged", "intnet", "hostonly",
                                            "generic")
    MODIFY_OPTIONS["nictype%d" % _n] = _choice("Am79C970A", "Am79C973",
                                                "82540EM", "82543GC",
                                                "82545EM", "virtio")
    MODIFY_OPTIONS["cableconnected%d" % _n] = _choice(*ONOFF)
    MODIFY_OPTIONS["natdnsproxy%d" % _n] = _choice(*ONOFF)
    MODIFY_OPTIONS["natdnshostresolver%d" % _n] = _choice(*ONOFF)
    MODIFY_OPTIONS["bridgeadapter%d" % _n] = _any
    MODIFY_OPTIONS["hostonlyadapter%d" % _n] = _any
    MODIFY_OPTIONS["intnet%d" % _n] = _any
    MODIFY_OPTIONS["nicspeed%d" % _n] = _int_range(0, 100000000)
    MODIFY_OPTIONS["macaddress%d" % _n] = _any
    MODIFY_OPTIONS["nicbandwidthgroup%d" % _n] = _any
    MODIFY_OPTIONS["natpf%d" % _n] = None   # handled apart
for _u in range(1, 5):
    MODIFY_OPTIONS["uart%d" % _u] = None     # handled apart
    MODIFY_OPTIONS["uartmode%d" % _u] = _any

ALIASES = {"clipboardmode": "clipboard", "audiodriver": "audio"}


def normalize_option(ctx, opt):
    """Option name without dashes, with 7.0's dashed spellings folded."""
    name = opt[2:] if opt.startswith("--") else None
    if name is None:
        return None
    if "-" in name:
        if not ctx.version.at_least(7, 0, 0):
            return None
        name = name.replace("-", "")
    name = ALIASES.get(name, name)
    return name if name in MODIFY_OPTIONS else None


def parse_natpf(rule):
    """(name, proto, hostip, hostport, guestip, guestport) or None."""
    f = rule.split(",")
    if len(f) != 6 or f[1].lower() not in ("tcp", "udp"):
        return None
    try:
        hp, gp = int(f[3]), int(f[5])
    except ValueError:
        return None
    if not (0 < hp < 65536 and 0 < gp < 65536):
        return None
    name = f[0] or "%s_%d_%d" % (f[1].lower(), hp, gp)
    return [name, f[1].lower(), f[2], hp, f[4], gp]


def add_natpf(ctx, vm, nic, rule_text):
    rule = parse_natpf(rule_text)
    if rule is None:
        raise M.CommandError(M.error_lines(
            "Invalid --natpf%d argument '%s'" % (nic, rule_text)))
    for r in vm["natpf"]:
        old = parse_natpf(r)
        if old[0] == rule[0]:
            M.raise_api("A NAT rule of this name already exists",
                        M.INVALID_ARG, "NATEngineWrap", "INATEngine",
                        svclog=ctx.svclog)
        if old[1] == rule[1] and old[3] == rule[3] and old[2] == rule[2]:
            M.raise_api("A NAT rule for this host port and this host IP "
                        "already exists", M.INVALID_ARG, "NATEngineWrap",
                        "INATEngine", svclog=ctx.svclog)
    vm["natpf"].append(",".join(str(x) for x in rule))


def delete_natpf(ctx, vm, name):
    for r in vm["natpf"]:
        if parse_natpf(r)[0] == name:
            vm["natpf"].remove(r)
            return
    M.raise_api("A NAT rule of this name does not exist", M.INVALID_ARG,
                "NATEngineWrap", "INATEngine", svclog=ctx.svclog)


def cmd_modifyvm(ctx, args):
    if not args:
        raise ctx.syntax_error("Missing VM name")
    ref, rest = args[0], args[1:]
    changes = []
    i = 0
    while i < len(rest):
        opt = rest[i]
        name = normalize_option(ctx, opt)
        if name is None:
            raise M.CommandError(M.error_lines("Unknown option: %s" % opt) +
                                 "\n", 1)
        if i + 1 >= len(rest):
            raise ctx.syntax_error("Missing argument to '%s'" % opt, 1)
        value = rest[i + 1]
        i += 2
        if name.startswith("natpf"):
            if value == "delete":
                if i >= len(rest):
                    raise ctx.syntax_error("Missing argument to '%s'" % opt, 1)
                changes.append((name, ("delete", rest[i])))
                i += 1
            else:
                changes.append((name, ("add", value)))
            continue
        if name.startswith("uart") and not name.startswith("uartmode"):
            if value.lower() != "off":
                if i >= len(rest):
                    raise ctx.syntax_error("Missing argument to '%s'" % opt, 1)
                value = "%s %s" % (value, rest[i])
                i += 1
            changes.append((name, value.lower() if value.lower() == "off"
                            else value))
            continue
        checked = MODIFY_OPTIONS[name](value)
        if checked is None:
            raise M.CommandError(M.error_lines(
                "Invalid %s argument '%s'" % (opt, value)))
        changes.append((name, checked))
    with ctx.locked() as lk:
        lk.dirty |= VM.refresh(lk.state)
        vm = VM.require(lk.state, ref)
        VM.require_unlocked(vm, ctx.svclog)
        for name, value in changes:
            if name.startswith("natpf"):
                nic = int(name[5:])
                if value[0] == "add":
                    add_natpf(ctx, vm, nic, value[1])
                else:
                    delete_natpf(ctx, vm, value[1])
            elif name == "description":
                vm["description"] = value
            elif name == "ostype":
                vm["ostype"] = value
            elif name == "name":
                vm["name"] = value
            elif name.startswith("nicbandwidthgroup"):
                if value != "none" and not any(g["name"] == value
                                               for g in vm["bwgroups"]):
                    M.raise_api("Could not find a bandwidth group named '%s'"
                                % value, M.OBJECT_NOT_FOUND,
                                "BandwidthControlWrap", "IBandwidthControl",
                                svclog=ctx.svclog)
                vm["settings"][name] = value
            else:
                vm["settings"][name] = value
        VM.export_vbox(vm)
        lk.dirty = True
    return 0


# --- storage ------------------------------------------------------------------

BUSES = {
    # bus: (default model, allowed models, max ports, devices per port)
    "ide": ("PIIX4", ("PIIX3", "PIIX4", "ICH6"), 2, 2),
    "sata": ("IntelAhci", ("IntelAhci",), 30, 1),
    "scsi": ("LsiLogic", ("LsiLogic", "BusLogic"), 16, 1),
    "sas": ("LsiLogicSas", ("LsiLogicSas",), 255, 1),
    "floppy": ("I82078", ("I82078",), 1, 2),
    "usb": ("USB", ("USB",), 8, 1),
    "pcie": ("NVMe", ("NVMe",), 255, 1),
    "virtio": ("VirtioSCSI", ("VirtioSCSI",), 256, 1),
}


def find_ctl(vm, name):
    for ctl in vm["storage"]:
        if ctl["name"] == name:
            return ctl
    return None


def cmd_storagectl(ctx, args):
    if not args:
        raise ctx.syntax_error("Missing VM name")
    table = {"--name": 1, "--add": 1, "--controller": 1, "--sataportcount": 1,
            "--hostiocache": 1, "--bootable": 1, "--remove": 0, "--rename": 1}
    if ctx.version.at_least(4, 3, 0):
        table["--portcount"] = 1
    opts, pos = getopts(ctx, args[1:], table)
    name = last(opts, "--name")
    if not name:
        raise ctx.syntax_error("Storage controller name not specified")
    bus = last(opts, "--add")
    if bus is not None and bus.lower() not in BUSES:
        raise M.CommandError(M.error_lines("Invalid --add argument '%s'" % bus))
    with ctx.locked() as lk:
        lk.dirty |= VM.refresh(lk.state)
        vm = VM.require(lk.state, args[0])
        VM.require_unlocked(vm, ctx.svclog)
        if has(opts, "--remove"):
            ctl = find_ctl(vm, name)
            if ctl is None:
                M.raise_api("Could not find a storage controller named '%s'" %
                            name, M.OBJECT_NOT_FOUND, "SessionMachine",
                            "IMachine", svclog=ctx.svclog)
            vm["storage"].remove(ctl)
        else:
            if bus is not None:
                if find_ctl(vm, name):
                    M.raise_api("Storage controller named '%s' already exists"
                                % name, M.OBJECT_IN_USE, "SessionMachine",
                                "IMachine", svclog=ctx.svclog)
                b = bus.lower()
                model, _, maxports, devs = BUSES[b]
                ctl = {"name": name, "bus": b, "controller": model,
                       "maxports": maxports, "devices": devs,
                       "portcount": maxports if b != "sata" else 30,
                       "hostiocache": "off" if b in ("sata", "scsi", "sas")
                       else "on", "bootable": "on", "attachments": []}
                vm["storage"].append(ctl)
            else:
                ctl = find_ctl(vm, name)
                if ctl is None:
                    M.raise_api("Could not find a storage controller named "
                                "'%s'" % name, M.OBJECT_NOT_FOUND,
                                "SessionMachine", "IMachine",
                                svclog=ctx.svclog)
            model = last(opts, "--controller")
            if model is not None:
                allowed = {m.lower(): m for m in BUSES[ctl["bus"]][1]}
                if model.lower() not in allowed:
                    M.raise_api("Invalid controller type '%s'" % model,
                                M.INVALID_ARG, "StorageControllerWrap",
                                "IStorageController", svclog=ctx.svclog)
                ctl["controller"] = allowed[model.lower()]
            count = last(opts, "--portcount", last(opts, "--sataportcount"))
            if count is not None:
                try:
                    n = int(count)
                except ValueError:
                    n = -1
                if not 1 <= n <= ctl["maxports"]:
                    M.raise_api("Invalid port count: %s (must be in range "
                                "[1, %d])" % (count, ctl["maxports"]),
                                M.INVALID_ARG, "StorageControllerWrap",
                                "IStorageController", svclog=ctx.svclog)
                ctl["portcount"] = n
            for opt in ("--hostiocache", "--bootable"):
                v = last(opts, opt)
                if v is not None:
                    if v not in ONOFF:
                        raise M.CommandError(M.error_lines(
                            "Invalid %s argument '%s'" % (opt, v)))
                    ctl[opt[2:]] = v
            new_name = last(opts, "--rename")
            if new_name:
                ctl["name"] = new_name
        VM.export_vbox(vm)
        lk.dirty = True
    return 0


def guest_additions_iso(ctx):
    """Path the double reports as the default guest additions ISO ("" for
    none); the default one is created in the user home on first use."""
    ga = ctx.scen.get("guest_additions", True)
    if ga is False or ga is None:
        return ""
    if isinstance(ga, str):
        return ga
    path = os.path.join(ctx.paths.home, "VBoxGuestAdditions.iso")
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(b"\0" * 32768 + b"\x01CD001\x01" + b"\0" * 2040)
    return path


def cmd_storageattach(ctx, args):
    if not args:
        raise ctx.syntax_error("Missing VM name")
    opts, pos = getopts(ctx, args[1:], {
        "--storagectl": 1, "--port": 1, "--device": 1, "--type": 1,
        "--medium": 1, "--setuuid": 1, "--mtype": 1, "--nonrotational": 1,
        "--discard": 1, "--hotpluggable": 1, "--passthrough": 1,
        "--tempeject": 1, "--comment": 1, "--bandwidthgroup": 1,
        "--forceunmount": 0})
    ctl_name = last(opts, "--storagectl")
    if ctl_name is None:
        raise ctx.syntax_error("Storage controller name not specified")
    try:
        port = int(last(opts, "--port", "0"))
        device = int(last(opts, "--device", "0"))
    except ValueError:
        raise ctx.syntax_error("Invalid port or device number", 1)
    dtype = last(opts, "--type")
    if dtype is not None and dtype not in ("hdd", "dvddrive", "fdd"):
        raise M.CommandError(M.error_lines("Invalid --type argument '%s'" %
                                           dtype))
    medium = last(opts, "--medium")
    set_uuid = last(opts, "--setuuid")
    with ctx.locked() as lk:
        lk.dirty |= VM.refresh(lk.state)
        vm = VM.require(lk.state, args[0])
        VM.require_unlocked(vm, ctx.svclog)
        ctl = find_ctl(vm, ctl_name)
        if ctl is None:
            raise M.CommandError(M.error_lines(
                "Could not find a controller named '%s'" % ctl_name))
        if not (0 <= port < ctl["portcount"] and 0 <= device < ctl["devices"]):
            M.raise_api("The port and/or device parameter are out of range: "
                        "port=%d (must be in range [0, %d]), device=%d (must "
                        "be in range [0, %d])" % (port, ctl["portcount"] - 1,
                                                  device, ctl["devices"] - 1),
                        M.INVALID_ARG, "SessionMachine", "IMachine",
                        svclog=ctx.svclog)
        slot = [a for a in ctl["attachments"]
                if a["port"] == port and a["device"] == device]
        if medium is None:
            raise ctx.syntax_error("Missing argument to '--medium'", 1)
        if medium == "none":
            if not slot:
                M.raise_api("No storage device attached to device slot %d on "
                            "port %d of controller '%s'" % (device, port,
                                                            ctl_name),
                            M.OBJECT_NOT_FOUND, "SessionMachine", "IMachine",
                            svclog=ctx.svclog)
            ctl["attachments"].remove(slot[0])
        else:
            if dtype is None:
                # Without --type the slot keeps its device type; on a
                # floppy controller the only type is a floppy drive.
                if slot:
                    dtype = slot[0]["type"]
                elif ctl["bus"] == "floppy":
                    dtype = "fdd"
                else:
                    raise ctx.syntax_error("Missing argument to '--type'", 1)
            if medium == "emptydrive":
                if dtype == "hdd":
                    raise M.CommandError(M.error_lines(
                        "Cannot attach an empty drive as a hard disk"))
                path = ""
            else:
                if medium == "additions":
                    medium = guest_additions_iso(ctx)
                kind = {"hdd": "disk", "dvddrive": "dvd",
                        "fdd": "floppy"}[dtype]
                known = media.find_medium(lk.state, medium)
                path = known or abspath(medium)
                # Refused before the medium is opened: --setuuid rewrites
                # the image, which a refused command must leave alone.
                for c in vm["storage"]:
                    for a in c["attachments"]:
                        if a["medium"] == path and a not in slot:
                            M.raise_api(
                                "Cannot attach medium '%s' {%s}: medium is "
                                "already associated with the current state "
                                "of machine uuid {%s}!" % (
                                    path, lk.state["media"].get(path, {}).get(
                                        "uuid", ""), vm["uuid"]),
                                M.OBJECT_IN_USE, "SessionMachine", "IMachine",
                                svclog=ctx.svclog)
                media.open_medium(ctx.paths, lk.state, path, kind, set_uuid)
            if slot:
                ctl["attachments"].remove(slot[0])
            ctl["attachments"].append({"port": port, "device": device,
                                       "type": dtype, "medium": path})
        VM.export_vbox(vm)
        lk.dirty = True
    return 0


MEDIUM_KINDS = ("disk", "dvd", "floppy")


def medium_argument(ctx, pos):
    """The (kind, reference) that a medium command names: an optional kind
    word, then a path or UUID."""
    kind = "disk"
    if pos and pos[0] in MEDIUM_KINDS:
        kind = pos.pop(0)
    if not pos:
        raise ctx.syntax_error("Disk name or UUID required")
    return kind, pos[0]


def known_medium(ctx, lk, ref, kind):
    """Path of the medium `ref` names; a file not yet known is opened, as
    VirtualBox does when a command names it."""
    path = media.find_medium(lk.state, ref) or \
        media.find_medium(lk.state, abspath(ref))
    if path is None:
        path = abspath(ref)
        media.open_medium(ctx.paths, lk.state, path, kind)
        lk.dirty = True
    return path


def cmd_closemedium(ctx, args):
    opts, pos = getopts(ctx, args, {"--delete": 0})
    kind, ref = medium_argument(ctx, pos)
    with ctx.locked() as lk:
        path = known_medium(ctx, lk, ref, kind)
        entry = lk.state["media"][path]
        if entry["type"] != kind:
            M.raise_api("Could not get the storage format of the medium '%s' "
                        "(VERR_NOT_SUPPORTED)" % path, 0x80bb0005,
                        "MediumWrap", "IMedium", svclog=ctx.svclog)
        users = media.users_of(lk.state, path)
        if users:
            M.raise_api("Medium '%s' cannot be closed because it is still "
                        "attached to %d virtual machines" % (path, len(users)),
                        M.OBJECT_IN_USE, "MediumWrap", "IMedium",
                        ("Close()", 1703, "VBoxManageDisk.cpp"),
                        svclog=ctx.svclog)
        del lk.state["media"][path]
        lk.dirty = True
        if has(opts, "--delete"):
            try:
                os.unlink(path)
            except OSError:
                pass
    if has(opts, "--delete"):
        M.progress()
    return 0


def cmd_showhdinfo(ctx, args):
    opts, pos = getopts(ctx, args, {})
    kind, ref = medium_argument(ctx, pos)
    with ctx.locked() as lk:
        path = known_medium(ctx, lk, ref, kind)
        entry = lk.state["media"][path]
        problem = media.access_error(ctx.paths, entry, path)
        users = media.users_of(lk.state, path)
        running = any(VM.is_locked(u) for u in users)
    size = os.path.getsize(path) if os.path.exists(path) else 0
    capacity = media.vdi_capacity(path) or size
    rows = [("UUID:", entry["uuid"]), ("Parent UUID:", "base"),
            ("State:", "inaccessible" if problem else
             ("locked write" if running else "created"))]
    if problem:
        rows.append(("Access Error:", problem.replace("\n", " ")))
    rows += [("Type:", "normal (base)"), ("Location:", path),
             ("Storage format:", entry["format"]),
             ("Format variant:", "dynamic default"),
             ("Capacity:", "%d MBytes" % (capacity // (1024 * 1024))),
             ("Size on disk:", "%d MBytes" % (size // (1024 * 1024))),
             ("Encryption:", "disabled")]
    out = "".join("%-16s%s\n" % r for r in rows)
    for i, u in enumerate(users):
        out += "%-16s%s (UUID: %s)\n" % ("In use by VMs:" if i == 0 else "",
                                         u["name"], u["uuid"])
    ctx.out(out)
    return 0


VDI_MAX_MB = 2 * 1024 * 1024  # a VDI image holds at most 2 TB


def cmd_createmedium(ctx, args):
    opts, pos = getopts(ctx, args, {"--filename": 1, "--size": 1,
                                    "--sizebyte": 1, "--format": 1,
                                    "--variant": 1, "--diffparent": 1})
    if pos and pos[0] in MEDIUM_KINDS:
        pos.pop(0)
    path = last(opts, "--filename")
    if not path:
        raise ctx.syntax_error("Parameters --filename is required")
    path = abspath(path)
    # Both sizes are unsigned numbers to VBoxManage's option parser, which
    # refuses anything else before the command runs.
    sizes = {}
    for opt in ("--size", "--sizebyte"):
        value = last(opts, opt)
        if value is None:
            continue
        if re.match(r"^0[xX][0-9a-fA-F]+$", value):
            sizes[opt] = int(value, 16)
        elif re.match(r"^\d+$", value):
            sizes[opt] = int(value)
        else:
            raise ctx.syntax_error("%s: Invalid argument format: %s" %
                                   (opt, value))
    if "--size" in sizes:
        size = sizes["--size"]
    elif "--sizebyte" in sizes:
        size = max(1, sizes["--sizebyte"] // (1024 * 1024))
    else:
        raise ctx.syntax_error("Parameter --size is required")
    with ctx.locked() as lk:
        if size > VDI_MAX_MB:
            M.raise_api("Could not create the medium storage unit '%s'.\nVD: "
                        "error VERR_VD_INVALID_SIZE creating image file '%s' "
                        "(VERR_VD_INVALID_SIZE)" % (path, path), M.FILE_ERROR,
                        "MediumWrap", "IMedium", svclog=ctx.svclog)
        if os.path.exists(path):
            M.raise_api("Could not create the medium storage unit '%s'.\nVD: "
                        "error VERR_ALREADY_EXISTS creating image file '%s' "
                        "(VERR_ALREADY_EXISTS)" % (path, path), M.FILE_ERROR,
                        "MediumWrap", "IMedium", svclog=ctx.svclog)
        new = str(uuidlib.uuid4())
        media.vdi_create(path, size, new)
        media.open_medium(ctx.paths, lk.state, path, "disk")
        lk.dirty = True
    M.progress()
    ctx.out("Medium created. UUID: %s\n" % new)
    return 0


# --- shared folders and bandwidth groups ------------------------------------------

def cmd_sharedfolder(ctx, args):
    if len(args) < 2 or args[0] not in ("add", "remove"):
        raise ctx.syntax_error("Not enough parameters")
    action, ref = args[0], args[1]
    opts, pos = getopts(ctx, args[2:], {
        "--name": 1, "--hostpath": 1, "--transient": 0, "--readonly": 0,
        "--automount": 0, "--auto-mount-point": 1})
    name = last(opts, "--name")
    if not name:
        raise ctx.syntax_error("Parameter --name is required")
    transient = has(opts, "--transient")
    with ctx.locked() as lk:
        lk.dirty |= VM.refresh(lk.state)
        vm = VM.require(lk.state, ref)
        if transient:
            VM.require_running(vm, ctx.version)
        else:
            VM.require_unlocked(vm, ctx.svclog)
        existing = [s for s in vm["sharedfolders"] if s["name"] == name]
        if action == "add":
            hostpath = last(opts, "--hostpath")
            if not hostpath:
                raise ctx.syntax_error("Parameter --hostpath is required")
            if existing:
                M.raise_api("Shared folder named '%s' already exists" % name,
                            M.OBJECT_IN_USE, "SessionMachine", "IMachine",
                            svclog=ctx.svclog)
            if not os.path.isabs(hostpath):
                M.raise_api("Shared folder path '%s' is not absolute" %
                            hostpath, M.INVALID_ARG, "SessionMachine",
                            "IMachine", svclog=ctx.svclog)
            if ctx.version.at_least(6, 1, 0):
                if not os.path.exists(hostpath):
                    M.raise_api("RTPathQueryInfo failed on shared folder path "
                                "'%s': VERR_FILE_NOT_FOUND" % hostpath,
                                M.INVALID_ARG, "SessionMachine", "IMachine",
                                svclog=ctx.svclog)
                if not os.path.isdir(hostpath):
                    M.raise_api("Shared folder path '%s' is not a directory" %
                                hostpath, M.INVALID_ARG, "SessionMachine",
                                "IMachine", svclog=ctx.svclog)
            vm["sharedfolders"].append({
                "name": name, "hostpath": hostpath,
                "readonly": has(opts, "--readonly"),
                "automount": has(opts, "--automount"),
                "transient": transient})
        else:
            if not existing:
                M.raise_api("Could not find a shared folder named '%s'." %
                            name, M.OBJECT_NOT_FOUND, "SessionMachine",
                            "IMachine", svclog=ctx.svclog)
            vm["sharedfolders"].remove(existing[0])
        VM.export_vbox(vm)
        lk.dirty = True
    return 0


def parse_limit(text):
    """Bandwidth limit in bytes per second, as bandwidthctl reads it."""
    m = re.match(r"^(\d+)([kmgKMG]?)$", text)
    if not m:
        return None
    n = int(m.group(1))
    mult = {"": 1024 * 1024, "K": 1024, "M": 1024 * 1024,
            "G": 1024 * 1024 * 1024, "k": 125, "m": 125000,
            "g": 125000000}[m.group(2)]
    return n * mult


def cmd_bandwidthctl(ctx, args):
    if len(args) < 2:
        raise ctx.syntax_error("Too few parameters")
    ref, action = args[0], args[1]
    if action == "list":
        with ctx.locked() as lk:
            vm = VM.require(lk.state, ref)
        out = "".join("Name: '%s', Type: %s, Limit: %d bytes/sec\n" % (
            g["name"], g["type"].capitalize(), g["limit"])
            for g in vm["bwgroups"])
        ctx.out(out or "No groups\n")
        return 0
    if action not in ("add", "set", "remove") or len(args) < 3:
        raise ctx.syntax_error("Invalid parameter '%s'" % action)
    group = args[2]
    opts, pos = getopts(ctx, args[3:], {"--type": 1, "--limit": 1})
    limit_text = last(opts, "--limit")
    limit = None
    if limit_text is not None:
        limit = parse_limit(limit_text)
        if limit is None:
            raise M.CommandError(M.error_lines("Limit is not a valid number: "
                                               "'%s'" % limit_text))
    with ctx.locked() as lk:
        lk.dirty |= VM.refresh(lk.state)
        vm = VM.require(lk.state, ref)
        found = [g for g in vm["bwgroups"] if g["name"] == group]
        running = VM.is_locked(vm)
        if action in ("add", "remove") and running:
            ctx.err(M.error_lines("Bandwidth groups cannot be %s while the VM "
                                  "is running" % ("created" if action == "add"
                                                  else "deleted")))
            return 0
        if action == "add":
            gtype = (last(opts, "--type") or "").lower()
            if gtype not in ("disk", "network"):
                raise ctx.syntax_error("Invalid bandwidth group type '%s'" %
                                       gtype, 1)
            if limit is None:
                raise ctx.syntax_error("Parameter --limit is required", 1)
            if found:
                M.raise_api("Bandwidth group named '%s' already exists" %
                            group, M.OBJECT_IN_USE, "BandwidthControlWrap",
                            "IBandwidthControl", svclog=ctx.svclog)
            vm["bwgroups"].append({"name": group, "type": gtype,
                                   "limit": limit, "limit_text": limit_text})
        else:
            if not found:
                M.raise_api("Could not find a bandwidth group named '%s'" %
                            group, M.OBJECT_NOT_FOUND, "BandwidthControlWrap",
                            "IBandwidthControl", svclog=ctx.svclog)
            if action == "set":
                if limit is None:
                    raise ctx.syntax_error("Parameter --limit is required", 1)
                found[0]["limit"] = limit
                found[0]["limit_text"] = limit_text
                if vm.get("run"):
                    vm["run"]["seq"] = vm["run"].get("seq", 0) + 1
            else:
                bound = [k for k, v in vm["settings"].items()
                         if k.startswith("nicbandwidthgroup") and v == group]
                if bound:
                    M.raise_api("The bandwidth group '%s' is still in use" %
                                group, M.OBJECT_IN_USE,
                                "BandwidthControlWrap", "IBandwidthControl",
                                svclog=ctx.svclog)
                vm["bwgroups"].remove(found[0])
        VM.export_vbox(vm)
        lk.dirty = True
    return 0


# --- showvminfo / list ------------------------------------------------------------

def cmd_showvminfo(ctx, args):
    opts, pos = getopts(ctx, args, {"--machinereadable": 0, "--details": 0,
                                    "--log": 1, "--password-id": 1,
                                    "--password": 1})
    ref = need_vm_arg(ctx, pos, "showvminfo")
    with ctx.locked() as lk:
        lk.dirty |= VM.refresh(lk.state)
        vm = VM.find(lk.state, ref)
        if vm is None:
            raise M.CommandError(M.not_found_block(ref))
        if has(opts, "--machinereadable"):
            text = VM.machine_readable(vm, lk.state, ctx.version)
        else:
            text = VM.human_readable(vm, lk.state)
    ctx.out(text)
    return 0


def meminfo_mb():
    total = avail = 4096
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                k, _, v = line.partition(":")
                if k == "MemTotal":
                    total = int(v.split()[0]) // 1024
                elif k == "MemAvailable":
                    avail = int(v.split()[0]) // 1024
    except OSError:
        pass
    return total, avail


def list_hostinfo(ctx):
    opt = ctx.scen.get("hostinfo") or {}
    if opt.get("empty"):
        return ""
    n = os.cpu_count() or 1
    total, avail = meminfo_mb()
    lines = ["Host Information:", "", "Host time: 2024-03-01T12:34:56.789000000Z",
             "Processor online count: %d" % n]
    if not opt.get("drop_processor_count"):
        lines.append("Processor count: %d" % n)
    lines += ["Processor online core count: %d" % n,
              "Processor core count: %d" % n,
              "Processor supports HW virtualization: yes",
              "Processor supports PAE: yes",
              "Processor supports long mode: yes",
              "Processor supports nested paging: yes"]
    for i in range(n):
        lines.append("Processor#%d speed: unknown" % i)
        lines.append("Processor#%d description: Test double CPU" % i)
    lines += ["Memory size: %d MByte" % total,
              "Memory available: %d MByte" % avail,
              "Operating system: Linux",
              "Operating system version: %s" % os.uname().release]
    return "\n".join(lines) + "\n"


def list_systemproperties(ctx):
    v = ctx.version.triple
    rows = [("API version:", "%d_%d" % v[:2]),
            ("Minimum guest RAM size:", "4 Megabytes"),
            ("Maximum guest RAM size:", "2097152 Megabytes"),
            ("Maximum guest CPU count:", "64"),
            ("Default machine folder:",
             os.path.join(os.path.expanduser("~"), "VirtualBox VMs")),
            ("VRDE auth library:", "VBoxAuth"),
            ("Log history count:", "3"),
            ("Default Guest Additions ISO:", guest_additions_iso(ctx))]
    return "".join("%-33s%s\n" % r for r in rows)


def list_extpacks(ctx):
    if ctx.scen.get("extpack", True) is False:
        return "Extension Packs: 0\n"
    name = "Oracle VirtualBox Extension Pack" if ctx.version.at_least(7, 1, 0) \
        else "Oracle VM VirtualBox Extension Pack"
    v = ".".join(str(x) for x in ctx.version.triple)
    return ("Extension Packs: 1\nPack no. 0:   %s\nVersion:      %s\n"
            "Revision:     %s\nEdition:      \nDescription:  Oracle Cloud "
            "Gateway, USB 2.0 and USB 3.0 Host Controller, Host Webcam, "
            "VirtualBox RDP, PXE ROM, Disk Encryption, NVMe.\n"
            "VRDE Module:  VBoxVRDP\nUsable:       true\nWhy unusable: \n" %
            (name, v, ctx.version.revision))


def list_bridgedifs(ctx):
    out = ""
    for i, name in enumerate(ctx.scen.get("bridged_interfaces", ["eth0"])):
        out += ("Name:            %s\nGUID:            30687465-0000-4000-8000-"
                "0800270a1b%02x\nDHCP:            Disabled\nIPAddress:       "
                "192.168.1.%d\nNetworkMask:     255.255.255.0\nIPV6Address:  "
                "   \nIPV6NetworkMaskPrefixLength: 0\nHardwareAddress: 08:00:"
                "27:0a:1b:%02x\nMediumType:      Ethernet\nWireless:        No\n"
                "Status:          Up\nVBoxNetworkName: HostInterfaceNetworking"
                "-%s\n\n" % (name, i, 10 + i, i, name))
    return out


def cmd_list(ctx, args):
    opts, pos = getopts(ctx, args, {"--long": 0, "-l": 0, "--sorted": 0,
                                    "-s": 0})
    if not pos:
        raise ctx.syntax_error("Missing subcommand for 'list'")
    what = pos[0]
    if what == "hostinfo":
        ctx.out(list_hostinfo(ctx))
    elif what == "systemproperties":
        ctx.out(list_systemproperties(ctx))
    elif what == "extpacks":
        ctx.out(list_extpacks(ctx))
    elif what == "bridgedifs":
        ctx.out(list_bridgedifs(ctx))
    elif what in ("vms", "runningvms"):
        with ctx.locked() as lk:
            lk.dirty |= VM.refresh(lk.state)
            vms = [(vm["name"] if VM.accessible(vm) else "<inaccessible>",
                    vm["uuid"]) for vm in lk.state["machines"].values()
                   if what == "vms" or (VM.is_locked(vm) and
                                        VM.accessible(vm))]
        ctx.out("".join('"%s" {%s}\n' % v for v in vms))
    elif what in ("hdds", "dvds", "floppies"):
        kind = {"hdds": "disk", "dvds": "dvd", "floppies": "floppy"}[what]
        with ctx.locked() as lk:
            items = [(p, e) for p, e in lk.state["media"].items()
                     if e["type"] == kind]
        ctx.out("".join("UUID:           %s\nParent UUID:    base\nState:       "
                        "   created\nType:           normal (base)\nLocation: "
                        "      %s\nStorage format: %s\n\n" % (e["uuid"], p,
                                                             e["format"])
                        for p, e in items))
    elif what == "ostypes":
        ctx.out("ID:          Other\nDescription: Other/Unknown\nFamily ID:   "
                "Other\n\nID:          Linux26_64\nDescription: Linux 2.6 / "
                "3.x / 4.x (64-bit)\nFamily ID:   Linux\n\n")
    else:
        raise ctx.syntax_error("Unknown subcommand '%s'" % what)
    return 0


HANDLERS = {
    "createvm": cmd_createvm, "registervm": cmd_registervm,
    "unregistervm": cmd_unregistervm, "modifyvm": cmd_modifyvm,
    "storagectl": cmd_storagectl, "storageattach": cmd_storageattach,
    "closemedium": cmd_closemedium, "showhdinfo": cmd_showhdinfo,
    "showmediuminfo": cmd_showhdinfo, "showvdiinfo": cmd_showhdinfo,
    "createmedium": cmd_createmedium, "createhd": cmd_createmedium,
    "sharedfolder": cmd_sharedfolder, "bandwidthctl": cmd_bandwidthctl,
    "showvminfo": cmd_showvminfo, "list": cmd_list,
}


from . import running  # noqa: E402
from . import snapshots  # noqa: E402

HANDLERS.update({
    "startvm": running.cmd_startvm, "controlvm": running.cmd_controlvm,
    "debugvm": running.cmd_debugvm, "snapshot": snapshots.cmd_snapshot,
})


def available(ctx, cmd):
    """Commands that older releases did not have."""
    if cmd == "bandwidthctl":
        return ctx.version.at_least(4, 2, 0)
    return True


def register(more):
    HANDLERS.update(more)
