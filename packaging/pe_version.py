"""Reads the version block of a Windows image (PE, 32 or 64 bits): the fixed file and
product versions and the strings of its StringFileInfo, as Explorer and Windows Installer
read them. Used by build.py (the File table's versions) and by the packaging tests.

  version_info(path) -> {"file": "A.B.C.D", "product": "A.B.C.D", "strings": {NAME: VALUE}}
                        or None when the image has no version block.
"""
import struct

RT_VERSION = 16
FIXED_SIGNATURE = 0xFEEF04BD


def _sections(data):
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    if data[:2] != b"MZ" or data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE image")
    count, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    resource_rva, _ = struct.unpack_from("<II", data, directories + 2 * 8)
    table = optional + optional_size
    sections = [struct.unpack_from("<8xIIII", data, table + 40 * i) for i in range(count)]
    return resource_rva, sections


def _offset(sections, rva):
    for virtual_size, virtual_address, raw_size, raw_pointer in sections:
        if virtual_address <= rva < virtual_address + max(virtual_size, raw_size):
            return raw_pointer + rva - virtual_address
    raise ValueError("address %#x is in no section" % rva)


def _entries(data, base, offset):
    named, numbered = struct.unpack_from("<12xHH", data, base + offset)
    for index in range(named + numbered):
        name, target = struct.unpack_from("<II", data, base + offset + 16 + 8 * index)
        yield name, target


def _version_block(data):
    resource_rva, sections = _sections(data)
    if not resource_rva:
        return None
    base = _offset(sections, resource_rva)
    node = 0
    for level in range(3):
        entries = list(_entries(data, base, node))
        if level == 0:
            entries = [e for e in entries if e[0] == RT_VERSION]
        if not entries:
            return None
        node = entries[0][1] & 0x7FFFFFFF
    rva, size = struct.unpack_from("<II", data, base + node)
    start = _offset(sections, rva)
    return data[start:start + size]


def _align(position):
    return (position + 3) & ~3


def _nodes(block, start, end):
    """The children of a version-block node: (key, value bytes, value length, type, children start, end)."""
    position = start
    while position + 6 <= end:
        length, value_length, kind = struct.unpack_from("<HHH", block, position)
        if length == 0:
            break
        key_end = position + 6
        while block[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = block[position + 6:key_end].decode("utf-16-le")
        value_start = _align(key_end + 2)
        value_bytes = value_length * 2 if kind == 1 else value_length
        yield key, block[value_start:value_start + value_bytes], _align(value_start + value_bytes), position + length
        position = _align(position + length)


def _dotted(most, least):
    return "%d.%d.%d.%d" % (most >> 16, most & 0xFFFF, least >> 16, least & 0xFFFF)


def version_info(path):
    data = open(path, "rb").read()
    block = _version_block(data)
    if block is None:
        return None
    root = list(_nodes(block, 0, len(block)))
    if not root or root[0][0] != "VS_VERSION_INFO":
        raise ValueError("%s: a version block without VS_VERSION_INFO" % path)
    _, fixed, children, end = root[0]
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIIIII", fixed)
    if signature != FIXED_SIGNATURE:
        raise ValueError("%s: the fixed version information has no signature" % path)
    strings = {}
    for key, _, grandchildren, child_end in _nodes(block, children, end):
        if key != "StringFileInfo":
            continue
        for _, _, table_start, table_end in _nodes(block, grandchildren, child_end):
            for name, value, _, _ in _nodes(block, table_start, table_end):
                strings[name] = value.decode("utf-16-le").rstrip("\0")
    return {"file": _dotted(file_ms, file_ls), "product": _dotted(product_ms, product_ls), "strings": strings}
