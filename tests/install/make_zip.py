#!/usr/bin/env python3
"""Writes a ZIP archive with Python's zipfile from a JSON list of entries.

usage: make_zip.py OUT.zip ENTRIES.json
Each entry: {"name": str, "data": str (UTF-8, default ""), "mode": int
(Unix st_mode, optional), "stored": bool (no compression), "mtime": [y, m,
d, H, M, S] (optional), "attributes": int (the raw external attributes,
instead of those from "mode"), "system": int (the writing system, default 3
for Unix), "bzip2": bool (compressed with bzip2)}. A name ending in "/" is a folder entry; a mode with the link type
makes a symbolic link whose data is the link's text.
"""
import json
import sys
import zipfile


def main():
    out, listing = sys.argv[1], sys.argv[2]
    with open(listing) as f:
        entries = json.load(f)
    with zipfile.ZipFile(out, "w") as z:
        for e in entries:
            info = zipfile.ZipInfo(e["name"], date_time=tuple(e.get("mtime", [2020, 1, 2, 3, 4, 6])))
            info.create_system = e.get("system", 3)
            if "attributes" in e:
                info.external_attr = e["attributes"]
            elif "mode" in e:
                info.external_attr = (e["mode"] & 0xFFFF) << 16
                if e["name"].endswith("/"):
                    info.external_attr |= 0x10
            elif e["name"].endswith("/"):
                info.external_attr = (0o40755 << 16) | 0x10
            else:
                info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_STORED if e.get("stored") or e["name"].endswith("/") else zipfile.ZIP_DEFLATED
            if e.get("bzip2"):
                info.compress_type = zipfile.ZIP_BZIP2
            z.writestr(info, e.get("data", "").encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
