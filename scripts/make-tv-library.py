#!/usr/bin/env python3
"""Makes synthetic TV libraries of empty files: the same names on every run.

    make-tv-library.py PRESET DEST          make one tree at DEST (must not exist)
    make-tv-library.py --cache DIR PRESET…  make each tree once under DIR, print its path

Presets:
  flat    "Flat": one folder of 45,000 entries (20,000 folders, 20,000 videos, 5,000 other files)
  shows   "Shows": 200 shows x 8 seasons x 24 episodes (38,400 videos) beside subtitles and artwork
  search  "A", "B", "C": 700 shows each (about 17,000 folders, 330,000 files); 150 links in C
          to show folders of B, and "C/loop", a link to C's parent
  demo    "TV": four tidy shows and a Specials folder, for screenshots

A tree is made beside DEST and renamed into place when complete, so an
interrupted run never leaves half a tree behind. Links are relative, so a
tree can be moved. Under --cache the trees live in a folder named after this
file's contents: a changed maker never reuses trees of an older one.
"""
import fcntl
import hashlib
import os
import random
import shutil
import sys

SEED = 20240611
WORDS = ("amber beacon cinder delta ember fjord granite harbor indigo juniper kestrel lagoon meridian "
         "nimbus obsidian pinnacle quartz rapids saffron thistle umbra vesper wharf yarrow zenith "
         "bramble cobalt drift falcon glacier hollow isle lantern mosaic north orchard prism").split()
VIDEO_EXTS = ("mkv", "mp4", "avi", "webm")
OTHER_EXTS = ("srt", "nfo", "txt", "jpg")


class Tree:
    """Creates entries under a root, counting them."""

    def __init__(self, root):
        self.root = root
        self.folders = self.files = self.links = 0

    def folder(self, rel):
        os.mkdir(os.path.join(self.root, rel))
        self.folders += 1

    def empty_files(self, rel, names):
        # One descriptor for the folder: each file is then created without a path walk.
        dfd = os.open(os.path.join(self.root, rel), os.O_RDONLY | os.O_DIRECTORY)
        try:
            for name in names:
                os.close(os.open(name, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644, dir_fd=dfd))
        finally:
            os.close(dfd)
        self.files += len(names)

    def link(self, target, rel):
        os.symlink(target, os.path.join(self.root, rel))
        self.links += 1


def show_title(rng, tag):
    words = " ".join(w.capitalize() for w in rng.sample(WORDS, rng.randint(1, 3)))
    return f"{words} {tag} ({rng.randint(1960, 2025)})"


def add_show(t, rng, rel, seasons, episodes, extras):
    t.folder(rel)
    t.empty_files(rel, ["tvshow.nfo", "poster.jpg"])
    stem = os.path.basename(rel).split(" (")[0].replace(" ", ".")
    for s in range(1, seasons + 1):
        season = f"{rel}/Season {s:02d}"
        t.folder(season)
        names = []
        for e in range(1, episodes + 1):
            base = f"{stem}.S{s:02d}E{e:02d}.1080p"
            names.append(base + ".mkv")
            if rng.random() < 0.5:
                names.append(base + ".en.srt")
        t.empty_files(season, names)
        if extras and rng.random() < 0.1:
            t.folder(f"{season}/Extras")
            t.empty_files(f"{season}/Extras", [f"Extra {k}.mp4" for k in range(1, 4)])


def flat(t, rng):
    t.folder("Flat")
    for i in range(20000):
        t.folder(f"Flat/Folder {i:05d}")
    t.empty_files("Flat", [f"Episode.{i:05d}.{rng.choice(VIDEO_EXTS)}" for i in range(20000)] +
                  [f"Episode.{i:05d}.{rng.choice(OTHER_EXTS)}" for i in range(5000)])


def shows(t, rng):
    t.folder("Shows")
    for i in range(200):
        add_show(t, rng, f"Shows/{show_title(rng, f'S{i:03d}')}", 8, 24, extras=False)


def search(t, rng):
    for root in "ABC":
        t.folder(root)
        for i in range(700):
            add_show(t, rng, f"{root}/{show_title(rng, f'{root}{i:03d}')}",
                     rng.randint(1, 12), rng.randint(8, 24), extras=True)
    for name in sorted(os.listdir(os.path.join(t.root, "B")))[:150]:
        t.link(f"../B/{name}", f"C/Link to {name}")
    t.link("..", "C/loop")


def demo(t, rng):
    t.folder("TV")
    for name, seasons, episodes in (("Copper Harbor (2019)", 3, 8), ("The Glass Orchard (2021)", 2, 10),
                                    ("Winter Signal (2016)", 4, 6), ("Lantern Summit (2023)", 1, 12)):
        add_show(t, rng, f"TV/{name}", seasons, episodes, extras=False)
    t.folder("TV/Copper Harbor (2019)/Specials")
    t.empty_files("TV/Copper Harbor (2019)/Specials", ["Copper.Harbor.S00E01.Behind.the.Scenes.mkv"])


PRESETS = {"flat": flat, "shows": shows, "search": search, "demo": demo}


def make(preset, dest):
    dest = os.path.abspath(dest)
    if os.path.lexists(dest):
        sys.exit(f"make-tv-library: {dest} exists already")
    partial = f"{dest}.partial-{os.getpid()}"
    os.makedirs(partial)
    try:
        t = Tree(partial)
        PRESETS[preset](t, random.Random(f"{SEED}-{preset}"))
        os.rename(partial, dest)
    except BaseException:
        shutil.rmtree(partial, ignore_errors=True)
        raise
    return f"{preset}: {t.folders} folders, {t.files} files, {t.links} links in {dest}"


def cached(cache, preset):
    with open(__file__, "rb") as f:
        version = hashlib.sha256(f.read()).hexdigest()[:12]
    folder = os.path.join(os.path.abspath(cache), f"trees-{version}")
    os.makedirs(folder, exist_ok=True)
    dest = os.path.join(folder, preset)
    # Benchmarks started side by side may ask for the same tree at once.
    with open(os.path.join(folder, f".{preset}.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.isdir(dest):
            print(f"making the {preset} tree (once) …", file=sys.stderr, flush=True)
            print(make(preset, dest), file=sys.stderr)
    return dest


def main(argv):
    if len(argv) >= 3 and argv[0] == "--cache" and all(p in PRESETS for p in argv[2:]):
        for preset in argv[2:]:
            print(cached(argv[1], preset), flush=True)
    elif len(argv) == 2 and argv[0] in PRESETS:
        print(make(argv[0], argv[1]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
