#!/usr/bin/env python3
"""Writes a game-like ZIP archive of about SIZE MiB for the install benchmark.

usage: make_bench_archive.py OUT.zip SIZE_MIB [mixed|large]
mixed (the default): many small, some medium, a few large files; half the
bytes are random and stored, the other half text-like and deflated, as game
data is.
large: a few very large files making up most of the size (two stored packs
of random bytes of 30% each, one deflated text pack of 25%), the rest small
files as in mixed.
"""
import os
import random
import sys
import zipfile


def write_large(z, name, size, stored, text_pool, rng):
    """Streams one very large entry without holding it in memory."""
    info = zipfile.ZipInfo(name, date_time=(2024, 5, 6, 7, 8, 10))
    info.external_attr = 0o100644 << 16
    info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
    block = 8 * 1024 * 1024
    with z.open(info, "w", force_zip64=True) as f:
        left = size
        while left > 0:
            n = min(block, left)
            if stored:
                f.write(os.urandom(n))
            else:
                start = rng.randrange(0, len(text_pool) - n) if len(text_pool) > n else 0
                f.write(text_pool[start:start + n])
            left -= n


def main():
    out, size_mib = sys.argv[1], int(sys.argv[2])
    kind = sys.argv[3] if len(sys.argv) > 3 else "mixed"
    target = size_mib * 1024 * 1024
    rng = random.Random(5)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(4000)]
    written = 0
    n = 0
    with zipfile.ZipFile(out, "w", compresslevel=6) as z:
        if kind == "large":
            pool = b" ".join(rng.choice(words) for _ in range(3 * 1024 * 1024))
            mib = 1024 * 1024
            packs = [("packs/world.pak", target * 30 // 100 // mib * mib, True),
                     ("packs/textures.pak", target * 30 // 100 // mib * mib, True),
                     ("packs/scripts.pak", target * 25 // 100 // mib * mib, False)]
            for name, size, stored in packs:
                write_large(z, name, size, stored, pool, rng)
                written += size
                n += 1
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
