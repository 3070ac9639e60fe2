#!/usr/bin/env python3
"""Writes a hand-made ZIP archive whose headers lie in a chosen way.

usage: make_crafted_zip.py OUT.zip KIND
KIND:
  overlap     five entries of 4 MiB each whose central records all point to
              the same data: 20 MiB claimed from a few KiB of archive
  longer      "first.txt", then "payload.bin" declaring 1000 bytes while its
              data inflates to 10 MB (the CRC is that of the 10 MB)
  longer-large  as longer, declaring 9,000,000 bytes
  shorter     as longer, declaring 11,000,000 bytes
  huge        "first.txt", then "payload.bin" declaring 2^50 bytes (ZIP64)
              while its data is a few bytes
"""
import struct
import sys
import zlib

UNIX_FILE = 0o100644 << 16


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def local_header(name, crc, comp, size, zip64):
    extra = b""
    if zip64:
        extra = struct.pack("<HHQQ", 1, 16, size, comp)
        comp, size = 0xFFFFFFFF, 0xFFFFFFFF
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 45 if zip64 else 20, 0, 8, 0, 0x21, crc, comp, size, len(name),
                       len(extra)) + name + extra


def central_record(name, crc, comp, size, offset, zip64):
    extra = b""
    if zip64:
        extra = struct.pack("<HHQQ", 1, 16, size, comp)
        comp, size = 0xFFFFFFFF, 0xFFFFFFFF
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x0300 | 45, 45 if zip64 else 20, 0, 8, 0, 0x21, crc, comp,
                       size, len(name), len(extra), 0, 0, 0, UNIX_FILE, offset) + name + extra


def archive(records, body):
    """`records`: central records; `body`: everything before them."""
    cd = b"".join(records)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(records), len(records), len(cd), len(body), 0)
    return body + cd + end


def entry(body, records, name, data, declared=None, zip64=False):
    comp = deflate(data)
    size = len(data) if declared is None else declared
    crc = zlib.crc32(data)
    offset = len(body)
    body += local_header(name, crc, len(comp), size, zip64) + comp
    records.append(central_record(name, crc, len(comp), size, offset, zip64))
    return body


def main():
    out, kind = sys.argv[1], sys.argv[2]
    body, records = b"", []
    if kind == "overlap":
        data = b"\0" * (4 << 20)
        comp = deflate(data)
        crc = zlib.crc32(data)
        body = local_header(b"f0", crc, len(comp), len(data), False) + comp
        records = [central_record(("f%d" % i).encode(), crc, len(comp), len(data), 0, False) for i in range(5)]
    elif kind == "longer":
        body = entry(body, records, b"first.txt", b"first")
        body = entry(body, records, b"payload.bin", b"A" * 10_000_000, declared=1000)
    elif kind == "longer-large":
        body = entry(body, records, b"first.txt", b"first")
        body = entry(body, records, b"payload.bin", b"A" * 10_000_000, declared=9_000_000)
    elif kind == "shorter":
        body = entry(body, records, b"first.txt", b"first")
        body = entry(body, records, b"payload.bin", b"A" * 10_000_000, declared=11_000_000)
    elif kind == "huge":
        body = entry(body, records, b"first.txt", b"first")
        body = entry(body, records, b"payload.bin", b"tiny", declared=1 << 50, zip64=True)
    else:
        sys.exit("unknown kind " + kind)
    with open(out, "wb") as f:
        f.write(archive(records, body))
    return 0


if __name__ == "__main__":
    sys.exit(main())
