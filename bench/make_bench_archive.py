#!/usr/bin/env python3
"""Writes a game-like ZIP archive of about SIZE MiB for the install benchmark.

usage: make_bench_archive.py OUT.zip SIZE_MIB
Mixed file sizes (many small, some medium, a few large); half the bytes are
random and stored, the other half text-like and deflated, as game data is.
"""
import os
import random
import sys
import zipfile


def main():
    out, size_mib = sys.argv[1], int(sys.argv[2])
    target = size_mib * 1024 * 1024
    rng = random.Random(5)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(4000)]
    written = 0
    n = 0
    with zipfile.ZipFile(out, "w", compresslevel=6) as z:
        info = zipfile.ZipInfo("bin/game.x86_64")
        info.external_attr = 0o100755 << 16
        z.writestr(info, os.urandom(256 * 1024))
        while written < target:
            r = rng.random()
            if r < 0.80:
                size = rng.randint(1024, 64 * 1024)
            elif r < 0.97:
                size = rng.randint(256 * 1024, 4 * 1024 * 1024)
            else:
                size = rng.randint(16 * 1024 * 1024, 64 * 1024 * 1024)
            size = min(size, max(1024, target - written))
            folder = "data/pack%02d/sub%d" % (n % 40, n % 7)
            if n % 2 == 0:
                name = "%s/asset%05d.bin" % (folder, n)
                data = os.urandom(size)
                method = zipfile.ZIP_STORED
            else:
                name = "%s/text%05d.txt" % (folder, n)
                parts = []
                total = 0
                while total < size:
                    w = rng.choice(words)
                    parts.append(w)
                    total += len(w) + 1
                data = b" ".join(parts)[:size]
                method = zipfile.ZIP_DEFLATED
            info = zipfile.ZipInfo(name, date_time=(2024, 5, 6, 7, 8, 10))
            info.external_attr = 0o100644 << 16
            info.compress_type = method
            z.writestr(info, data)
            written += size
            n += 1
    print(n + 1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
