# SPDX-License-Identifier: LGPL-3.0-or-later
"""The media registry: disk, DVD and floppy images known to VirtualBox.

A medium is known by its absolute path. Its identity is the UUID in the
image header for VDI files, and for any other file (ISO, floppy, raw test
images) a UUID chosen when it is first opened, bound to the file's inode:
an image replaced by another file then shows VirtualBox's "does not match
the value" error, as a replaced VDI does.
"""

import os
import struct
import uuid as uuidlib

from . import messages as M

VDI_TEXT = b"<<< Oracle VM VirtualBox Disk Image >>>\n"
VDI_MAGIC = 0xBEDA107F
VDI_UUID_OFFSET = 0x188
VDI_HEADER_SIZE = 0x200
VDI_BLOCK = 1024 * 1024


def vdi_uuid(path):
    """The creation UUID of a VDI file, or None for any other file."""
    try:
        with open(path, "rb") as f:
            head = f.read(VDI_UUID_OFFSET + 16)
    except OSError:
        return None
    if len(head) < VDI_UUID_OFFSET + 16 or not head.startswith(VDI_TEXT[:4]):
        return None
    if struct.unpack_from("<I", head, 0x40)[0] != VDI_MAGIC:
        return None
    return str(uuidlib.UUID(bytes_le=head[VDI_UUID_OFFSET:VDI_UUID_OFFSET +
                                          16]))


def vdi_capacity(path):
    """Virtual size in bytes of a VDI file, or None."""
    if vdi_uuid(path) is None:
        return None
    with open(path, "rb") as f:
        f.seek(0x170)
        return struct.unpack("<Q", f.read(8))[0]


def vdi_set_uuid(path, new_uuid):
    with open(path, "r+b") as f:
        f.seek(VDI_UUID_OFFSET)
        f.write(uuidlib.UUID(new_uuid).bytes_le)


def vdi_create(path, size_mb, new_uuid):
    """Writes an empty dynamic VDI image of size_mb megabytes."""
    blocks = max(1, int(size_mb))
    offblocks = VDI_HEADER_SIZE
    offdata = offblocks + ((blocks * 4 + 511) // 512) * 512
    head = bytearray(VDI_HEADER_SIZE)
    head[0:len(VDI_TEXT)] = VDI_TEXT
    struct.pack_into("<IIIII", head, 0x40, VDI_MAGIC, 0x00010001, 0x180, 1, 0)
    struct.pack_into("<II", head, 0x154, offblocks, offdata)
    struct.pack_into("<IIII", head, 0x15C, 0, 0, 0, 512)
    struct.pack_into("<QIIII", head, 0x170, blocks * VDI_BLOCK, VDI_BLOCK, 0,
                     blocks, 0)
    head[VDI_UUID_OFFSET:VDI_UUID_OFFSET + 16] = uuidlib.UUID(new_uuid).bytes_le
    head[0x198:0x1A8] = uuidlib.uuid4().bytes_le
    with open(path, "wb") as f:
        f.write(head)
        f.write(b"\xff\xff\xff\xff" * blocks)
        f.truncate(offdata)


def inode(path):
    try:
        return os.stat(path).st_ino
    except OSError:
        return None


KIND_WORD = {"disk": "hard disk", "dvd": "DVD image", "floppy": "floppy image"}


def access_error(paths, entry, path):
    """The reason a registered medium cannot be used now, or None."""
    if not os.path.exists(path):
        return "Could not open the medium '%s'.\nVD: error " \
            "VERR_FILE_NOT_FOUND opening image file '%s' " \
            "(VERR_FILE_NOT_FOUND)" % (path, path)
    current = vdi_uuid(path)
    if entry.get("vdi"):
        if current is not None and current != entry["uuid"]:
            return mismatch_text(paths, current, entry["uuid"], path)
    elif entry.get("ino") is not None and inode(path) != entry["ino"]:
        return mismatch_text(paths, current or str(uuidlib.uuid4()),
                             entry["uuid"], path)
    return None


def mismatch_text(paths, found, registered, path):
    return ("UUID {%s} of the medium '%s' does not match the value {%s} "
            "stored in the media registry ('%s')" %
            (found, path, registered,
             os.path.join(paths.home, "VirtualBox.xml")))


def missing_file_error(path):
    return M.api_error(
        "Could not find file for the medium '%s' (VERR_FILE_NOT_FOUND)" % path,
        M.FILE_ERROR, "MediumWrap", "IMedium",
        ("OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, "
         "enmAccessMode, fForceNewUuidOnOpen, pMedium.asOutParam())", 201,
         "VBoxManageDisk.cpp"))


def open_medium(paths, state, path, kind, set_uuid=None):
    """Finds or registers the medium at path; returns its registry entry.

    set_uuid: None keeps the image's UUID, "" gives it a new random one, any
    other text that UUID (storageattach --setuuid). Raises CommandError
    with VirtualBox's message on failure.
    """
    media = state["media"]
    if not os.path.isfile(path):
        raise M.CommandError(missing_file_error(path))
    entry = media.get(path)
    if entry is not None and set_uuid is None:
        err = access_error(paths, entry, path)
        if err:
            raise M.CommandError(M.api_error(
                "Medium '%s' is not accessible. %s" % (path, err),
                M.INVALID_OBJECT_STATE, "MediumWrap", "IMedium"))
        return entry
    file_uuid = vdi_uuid(path)
    is_vdi = file_uuid is not None
    if set_uuid is not None:
        file_uuid = set_uuid.strip("{}") or str(uuidlib.uuid4())
    elif file_uuid is None:
        file_uuid = str(uuidlib.uuid4())
    for other_path, other in media.items():
        if other_path != path and other["uuid"] == file_uuid:
            raise M.CommandError(M.api_error(
                "Cannot register the %s '%s' {%s} because a %s '%s' with "
                "UUID {%s} already exists" % (KIND_WORD[kind], path, file_uuid,
                                              KIND_WORD[other["type"]],
                                              other_path, file_uuid),
                M.INVALID_ARG, "VirtualBoxWrap", "IVirtualBox"))
    # The image changes only once nothing can refuse it any more.
    if set_uuid is not None and is_vdi:
        vdi_set_uuid(path, file_uuid)
    entry = {"uuid": file_uuid, "type": kind, "vdi": is_vdi,
             "ino": inode(path), "format": "VDI" if is_vdi else "RAW"}
    media[path] = entry
    return entry


def find_medium(state, ref):
    """Registry path for a path or UUID, or None."""
    if ref in state["media"]:
        return ref
    u = ref.strip("{}")
    for path, entry in state["media"].items():
        if entry["uuid"] == u:
            return path
    return None


def users_of(state, path):
    """VMs whose current configuration has path attached."""
    out = []
    for vm in state["machines"].values():
        for ctl in vm["storage"]:
            for att in ctl["attachments"]:
                if att.get("medium") == path:
                    out.append(vm)
                    break
            else:
                continue
            break
    return out
