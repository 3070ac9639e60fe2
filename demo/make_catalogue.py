#!/usr/bin/env python3
"""Packs the demo games and writes the demo catalogue.

  make_catalogue.py --program PATH [--windows-program PATH] --out DIR --launcher-version V

For every demo game the demo program is copied to client/<slug>_client.exe
(the name the launcher's program discovery looks for first, executable bit
kept) and packed with Info-ZIP's `zip` into DIR/files/games/<slug>-<version>.zip.
DIR/files is what the development web server serves under "/", so the
launcher's games_url is <http base>/games. Written beside the archives:

  DIR/files/games/launcher_version.txt  the launcher's own version, so that the
                                        self-update check finds it up to date
  DIR/seed.json                         the catalogue in the development
                                        server's seed format: games, builds
                                        (file relative to the served folder,
                                        SHA-256 checksum) and achievements
  DIR/catalogue.json                    slug, name, version, archive path and
                                        checksum of each game, for scripts and
                                        tests

With --windows-program (the demo program cross-built for Windows) the
catalogue also offers the Windows demo games, packed the same way from that
program: real Windows builds, which the Linux launcher starts through Wine.
Their catalogue.json entries say "platform": "windows" (the others "linux").

The seed holds no accounts: those get fresh passwords when the run command
first sets up its data folder.
"""

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

GAMES = [
    {
        "slug": "skyward-drift",
        "name": "Skyward Drift",
        "version": "1.2.0",
        "description": "Glide between floating islands on the evening wind.",
        "achievements": [
            ("first_launch", "First flight", "Take off for the first time."),
            ("third_run", "Frequent flyer", "Fly three times."),
            ("storm_rider", "Storm rider", "Cross the great storm without landing."),
        ],
    },
    {
        "slug": "ember-keep",
        "name": "Ember Keep",
        "version": "0.9.1",
        "description": "Hold the last lit fortress through the long night.",
        "achievements": [
            ("first_launch", "Kindling", "Light the keep's first brazier."),
            ("third_run", "Night watch", "Defend the keep three times."),
            ("dawn", "Until dawn", "Keep every fire burning until sunrise."),
        ],
    },
    {
        "slug": "tidal-echo",
        "name": "Tidal Echo",
        "version": "2.0.3",
        "description": "Map a drowned city by the sound of the tides.",
        "achievements": [
            ("first_launch", "First ripple", "Dive for the first time."),
            ("third_run", "Deep listener", "Dive three times."),
        ],
    },
]

# Packed from the Windows build of the demo program, after the games above.
WINDOWS_GAMES = [
    {
        "slug": "lantern-hollow",
        "name": "Lantern Hollow",
        "version": "1.0.4",
        "description": "Guide the lantern folk through a valley that forgets its paths at night.",
        "achievements": [
            ("first_launch", "First light", "Light your lantern for the first time."),
            ("third_run", "Lamplighter", "Cross the hollow three times."),
            ("old_road", "The old road", "Find the path the valley forgot."),
        ],
    },
]


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def write_text(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.replace(tmp, path)


def archive_path(games_dir, game):
    return os.path.join(games_dir, "%s-%s.zip" % (game["slug"], game["version"]))


def pack_game(game, program, games_dir, zip_tool):
    slug, version = game["slug"], game["version"]
    archive = archive_path(games_dir, game)
    with tempfile.TemporaryDirectory(prefix="cv-demo-pack-") as stage:
        client = os.path.join(stage, "client")
        os.makedirs(client)
        exe = os.path.join(client, slug + "_client.exe")
        shutil.copyfile(program, exe)
        os.chmod(exe, 0o755)
        with open(os.path.join(stage, "readme.txt"), "w", encoding="utf-8", newline="\n") as f:
            f.write("%s %s\n\n%s\n\nA demo game of the Corvessa Vevururovaz studio. Start it from the launcher.\n"
                    % (game["name"], version, game["description"]))
        if os.path.exists(archive):
            os.remove(archive)
        # -X leaves out extra attributes (owner ids, times) so rebuilds differ
        # only when the program does; Unix permissions stay in the archive.
        subprocess.run([zip_tool, "-q", "-X", "-r", archive, "client", "readme.txt"], cwd=stage, check=True)
    return archive


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--program", required=True, help="the built demo program")
    p.add_argument("--windows-program", help="the demo program built for Windows (adds the Windows games)")
    p.add_argument("--out", required=True, help="output folder")
    p.add_argument("--zip", default="zip", help="Info-ZIP zip program")
    p.add_argument("--launcher-version", required=True,
                   help="the launcher's own version, published so that its self-update finds it up to date")
    args = p.parse_args(argv)

    zip_tool = shutil.which(args.zip)
    if zip_tool is None:
        print("make_catalogue: %s not found (scripts/bootstrap.sh installs it)" % args.zip, file=sys.stderr)
        return 1
    out = os.path.abspath(args.out)
    games_dir = os.path.join(out, "files", "games")
    os.makedirs(games_dir, exist_ok=True)

    seed_games, listing = [], []
    for group, program, platform in [(GAMES, args.program, "linux"),
                                     (WINDOWS_GAMES, args.windows_program, "windows")]:
        for game in group:
            if not program:
                # A catalogue rebuilt without that program must not keep
                # serving the archives of an earlier build.
                stale = archive_path(games_dir, game)
                if os.path.exists(stale):
                    os.remove(stale)
                continue
            archive = pack_game(game, program, games_dir, zip_tool)
            checksum = sha256_file(archive)
            rel = os.path.relpath(archive, os.path.join(out, "files")).replace(os.sep, "/")
            seed_games.append({
                "slug": game["slug"],
                "name": game["name"],
                "latest_version": game["version"],
                "description": game["description"],
                "build": {"version": game["version"], "file": rel, "checksum": checksum},
                "achievements": [{"code": c, "name": n, "description": d} for c, n, d in game["achievements"]],
            })
            listing.append({"slug": game["slug"], "name": game["name"], "version": game["version"],
                            "archive": archive, "url_path": "/" + rel, "checksum": checksum,
                            "program": "client/%s_client.exe" % game["slug"], "platform": platform,
                            "achievements": [c for c, _, _ in game["achievements"]]})

    write_text(os.path.join(games_dir, "launcher_version.txt"), args.launcher_version + "\n")
    write_text(os.path.join(out, "seed.json"), json.dumps({"games": seed_games}, indent=2) + "\n")
    write_text(os.path.join(out, "catalogue.json"), json.dumps({"games": listing}, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
