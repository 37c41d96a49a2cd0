#!/usr/bin/env python3
"""Writes a ZIP archive for the tests.

    make_zip.py OUT SPEC_FILE

SPEC_FILE holds a JSON list of members, in order: {"name", "data_hex", "method"} with the method
"stored", "deflate", "bzip2" or "lzma", and optionally:
  "repeat": N          the data is repeated N times
  "corrupt": true      the first byte of the member's stored data is inverted
  "encrypted": true    the member is marked encrypted (the data stays as it is)
  "method_id": N       the compression method number is replaced by N in both headers
"""

import json
import struct
import sys
import zipfile

METHODS = {"stored": zipfile.ZIP_STORED, "deflate": zipfile.ZIP_DEFLATED,
           "bzip2": zipfile.ZIP_BZIP2, "lzma": zipfile.ZIP_LZMA}

out, spec = sys.argv[1], json.load(open(sys.argv[2]))
with zipfile.ZipFile(out, "w") as archive:
    for member in spec:
        info = zipfile.ZipInfo(member["name"], date_time=(2024, 1, 1, 0, 0, 0))
        info.compress_type = METHODS[member.get("method", "stored")]
        archive.writestr(info, bytes.fromhex(member["data_hex"]) * member.get("repeat", 1))

with zipfile.ZipFile(out) as archive:
    infos = archive.infolist()
data = bytearray(open(out, "rb").read())
for member, info in zip(spec, infos):
    local = info.header_offset
    name_len, extra_len = struct.unpack_from("<HH", data, local + 26)
    start = local + 30 + name_len + extra_len
    # The central directory record of this member.
    entry = data.find(b"PK\x01\x02")
    while entry >= 0:
        cname_len = struct.unpack_from("<H", data, entry + 28)[0]
        if data[entry + 46:entry + 46 + cname_len].decode() == info.filename:
            break
        entry = data.find(b"PK\x01\x02", entry + 4)
    if member.get("corrupt") and info.compress_size:
        data[start] ^= 0xFF
    if member.get("encrypted"):
        for offset in (local + 6, entry + 8):
            flags = struct.unpack_from("<H", data, offset)[0]
            struct.pack_into("<H", data, offset, flags | 1)
    if "method_id" in member:
        for offset in (local + 8, entry + 10):
            struct.pack_into("<H", data, offset, member["method_id"])
open(out, "wb").write(bytes(data))
