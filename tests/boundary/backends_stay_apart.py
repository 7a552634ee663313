#!/usr/bin/env python3
"""The driver's libraries keep to their folders, by what the compiler read.

Each bus backend stays in its folder, as python-can's interfaces do: it may depend on
what all of them share (bus/) and on the bus time (pacing/), never on another backend.
The shared layer and the bus time depend on no backend, and the bus time on nothing of
bus/; none of the three on the driver above them (the channel, the API, the opener).
The facts come from the dependency files the compiler wrote beside each object (GCC's
and clang's -MD, which CMake's Makefile generator asks for): every header an object was
compiled with, however its include was spelt.

Usage: backends_stay_apart.py CANSDK_DIR BACKENDS [ROLE TARGET OBJECT_DIR SOURCES]...
  CANSDK_DIR  platform/cansdk in the source tree
  BACKENDS    the backends' folders of bus/, comma-separated (udp,socketcan)
  ROLE        pacing, bus, backend=NAME or driver
  TARGET      the library's name; OBJECT_DIR its CMakeFiles/TARGET.dir, or MISSING
  SOURCES     its sources, comma-separated, relative to CANSDK_DIR

Fails, rather than passing on nothing, when a target is missing, has no dependency file
for one of its sources (another generator, a target renamed, a build not yet made) or a
dependency file does not name its source.
"""

import os
import sys

failures = []


def fail(message):
    failures.append(message)


def read_depfile(path):
    """The prerequisites of the first rule of a make-style dependency file: the object's
    source, then every header it was compiled with (later rules, -MP's, name no more)."""
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        text = f.read().replace("\\\r\n", " ").replace("\\\n", " ")
    for line in text.splitlines():
        words, word, i = [], "", 0
        while i < len(line):
            c, following = line[i], line[i + 1:i + 2]
            if (c == "\\" and following in (" ", "#", "\\")) or (c == "$" and following == "$"):
                word, i = word + following, i + 2
                continue
            if c in " \t":
                if word:
                    words.append(word)
                word = ""
            else:
                word += c
            i += 1
        if word:
            words.append(word)
        for n, w in enumerate(words):
            if w.endswith(":"):  # the object's name, or a lone ":" after it
                return words[n + 1:]
    return []


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    cansdk = os.path.realpath(argv[1])
    backends = [b for b in argv[2].split(",") if b]
    layers = []
    if (len(argv) - 3) % 4:
        fail("the layers are given in fours: ROLE TARGET OBJECT_DIR SOURCES")
    for n in range(3, len(argv) - 3, 4):
        role, target, objdir, sources = argv[n:n + 4]
        sources = [os.path.relpath(os.path.realpath(os.path.join(cansdk, s)), cansdk)
                   for s in sources.split(",") if s]
        layers.append((role, target, objdir, sources))
    if not backends:
        fail("no backends named")
    for role, target, _, _ in layers:
        if role not in ("pacing", "bus", "driver") and role not in [f"backend={b}" for b in backends]:
            fail(f"{target}: unknown role {role!r}")

    def where(path):
        """(place, name) of a file of platform/cansdk: ("pacing", ""), ("bus", ""),
        ("backend", NAME), ("opener", ""), ("driver", ""); None outside it."""
        rel = os.path.relpath(path, cansdk)
        if rel == os.pardir or rel.startswith(os.pardir + os.sep):
            return None
        parts = rel.split(os.sep)
        if parts[0] == "pacing":
            return ("pacing", "")
        if parts[0] == "bus":
            if len(parts) > 2:
                return ("backend", parts[1])
            if parts[1].startswith("open_bus."):
                return ("opener", "")
            return ("bus", "")
        return ("driver", "")

    # Every folder of bus/ is a backend this test knows, and every backend has a library.
    bus_dir = os.path.join(cansdk, "bus")
    if not os.path.isdir(bus_dir):
        fail(f"no folder {bus_dir}")
    else:
        for name in sorted(os.listdir(bus_dir)):
            if os.path.isdir(os.path.join(bus_dir, name)) and name not in backends:
                fail(f"bus/{name}/ is a folder of bus/ that this test does not know as a backend: "
                     "add it to the backends in tests/boundary/CMakeLists.txt, with its library")
    for backend in backends:
        if not os.path.isdir(os.path.join(bus_dir, backend)):
            fail(f"no backend folder bus/{backend}/")
        if not any(role == f"backend={backend}" for role, _, _, _ in layers):
            fail(f"the backend {backend} has no library among the layers checked")
    for role in ("pacing", "bus", "driver"):
        if not any(r == role for r, _, _, _ in layers):
            fail(f"no {role} library among the layers checked")

    objects = 0
    for role, target, objdir, sources in layers:
        label = target
        if objdir == "MISSING":
            fail(f"{label}: no such target in the build (renamed? update tests/boundary/CMakeLists.txt)")
            continue
        if not sources:
            fail(f"{label}: no sources")
        # Each source where its role says.
        for source in sources:
            place = where(os.path.join(cansdk, source))
            expected = {"pacing": ("pacing", ""), "bus": ("bus", ""), "driver": None}.get(
                role, ("backend", role.partition("=")[2]))
            if role == "driver":
                if place not in (("driver", ""), ("opener", "")):
                    fail(f"{label}: {source} is not the driver's own (it is a part of {place})")
            elif place != expected:
                fail(f"{label}: {source} lies outside its folder")
        # The objects' dependency files, one per source, where CMake puts them (beside
        # the object, named after the source); others there are left by an older layout
        # of the tree and go into no library.
        compiled = [s for s in sources if s.endswith((".c", ".cc", ".cpp", ".cxx"))]
        depfiles = [os.path.join(objdir, s + ".o.d") for s in compiled]
        missing = [s for s, d in zip(compiled, depfiles) if not os.path.isfile(d)]
        if missing:
            fail(f"{label}: no dependency file (*.o.d) under {objdir} for {', '.join(missing)}: not built "
                 "yet, or built by a generator that keeps none (this test needs CMake's Makefile generator)")
            continue
        compile_dir = os.path.dirname(os.path.dirname(objdir))
        seen = set()
        for source, depfile in zip(compiled, depfiles):
            deps = read_depfile(depfile)
            # A relative path is the compiler's: it runs in the library's binary dir.
            paths = [os.path.realpath(os.path.join(compile_dir, d)) for d in deps]
            # The object's source among its prerequisites (clang may put a sanitizer's
            # ignore list before it).
            own = [p for p in paths if p == os.path.realpath(os.path.join(cansdk, source))][:1]
            if not own:
                fail(f"{label}: {os.path.relpath(depfile, objdir)} does not name its source "
                     f"(its prerequisites: {' '.join(deps[:3]) if deps else 'none'}...)")
                continue
            source = os.path.relpath(own[0], cansdk)
            seen.add(source)
            objects += 1
            for path in paths:
                if path == own[0]:
                    continue
                place = where(path)
                if place is None:
                    continue
                header = os.path.relpath(path, cansdk)
                what = f"{label}: {source} was compiled with {header}"
                if place[0] in ("driver", "opener") and role != "driver":
                    fail(f"{what}, the driver's, above it: the libraries below the driver "
                         "reach nothing of it")
                elif place[0] == "backend" and role not in ("driver", f"backend={place[1]}"):
                    layer = {"pacing": "the bus time (pacing/)", "bus": "the shared bus layer (bus/)"}.get(
                        role, f"a backend (bus/{role.partition('=')[2]}/)")
                    fail(f"{what}, a header of the {place[1]} backend: {layer} reaches no "
                         f"{'other ' if role.startswith('backend=') else ''}backend")
                elif place[0] == "bus" and role == "pacing":
                    fail(f"{what}: the bus time (pacing/) depends on nothing of bus/, "
                         "which depends on it")
        for source in compiled:
            if source not in seen:
                fail(f"{label}: no dependency file for {source}")

    if failures:
        for message in failures:
            print(f"FAIL: {message}")
        print(f"backends_stay_apart: {len(failures)} failure(s)")
        return 1
    print(f"ok: {objects} objects of {len(layers)} libraries keep to their folders "
          f"(backends: {', '.join(backends)})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
