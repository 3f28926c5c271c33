#!/usr/bin/env python3
"""Refuses a layer library whose objects call into a higher layer, whether a test links them or not.

Every layer library's archive is read with nm: an undefined symbol of one of its objects that only
archives of higher layers define is a call against the layer order. A symbol no layer archive defines
(the C++ runtime, a system or third-party library) is not the rule's business.

Usage: check_symbols.py <build>/layers.json [--nm <nm>] [--system <archive> ...] [--replace <target>=<archive> ...]
                        [--refuse <text>=<why> ...]
The map is the one configure writes (cmake/QbLayers.cmake); --system names a toolchain library whose
symbols are the system's even where a layer archive defines them too; --replace reads another archive
for a library (a copy with one object changed); --refuse refuses every layer object that defines or uses
a symbol whose name holds <text> (a runtime facility known to fail on the target), saying why.
"""
import argparse
import json
import subprocess
import sys


def read_archive(nm, path, members_of=None):
    """(defined, undefined) external symbols of an archive; undefined as {symbol: [member, ...]}.
    With members_of, also fills it with {symbol: {member, ...}} for every symbol a member defines."""
    out = subprocess.run([nm, "-g", "-P", "-A", path], check=True, capture_output=True, text=True).stdout
    defined = set()
    undefined = {}
    for line in out.splitlines():
        # "<archive>[<member>]: <symbol> <type> [<value> <size>]"
        head, sep, rest = line.partition(": ")
        if not sep:
            continue
        fields = rest.split()
        if len(fields) < 2:
            continue
        symbol, kind = fields[0], fields[1]
        member = head[head.find("[") + 1:-1] if head.endswith("]") else head
        if kind == "U":
            undefined.setdefault(symbol, []).append(member)
        elif kind in ("w", "v"):
            continue  # a weak reference binds to nothing as readily as to something
        else:
            defined.add(symbol)
            if members_of is not None:
                members_of.setdefault(symbol, set()).add(member)
    return defined, undefined


def demangle(symbols):
    if not symbols:
        return {}
    try:
        out = subprocess.run(["c++filt"], input="\n".join(symbols), check=True, capture_output=True,
                             text=True).stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        return {s: s for s in symbols}
    return dict(zip(symbols, out))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("layer_map")
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--system", action="append", default=[])
    parser.add_argument("--replace", action="append", default=[])
    parser.add_argument("--refuse", action="append", default=[])
    args = parser.parse_args()
    with open(args.layer_map, encoding="utf-8") as f:
        layer_map = json.load(f)
    rank = {layer["name"]: i for i, layer in enumerate(layer_map["layers"])}
    replaced = dict(r.split("=", 1) for r in args.replace)
    refused = [r.split("=", 1) for r in args.refuse]

    faults = []
    archives = []
    defined_in = {}
    system = set()
    for path in args.system:
        system |= read_archive(args.nm, path)[0]
    for entry in layer_map["archives"]:
        path = replaced.get(entry["target"], entry["file"])
        defining = {}
        try:
            defined, undefined = read_archive(args.nm, path, defining)
        except (OSError, subprocess.CalledProcessError) as e:
            faults.append(f"{entry['target']}: {path} cannot be read ({e}); build it first")
            continue
        archives.append((entry, undefined))
        for text, why in refused:
            users = {}
            for symbol, members in list(defining.items()) + list(undefined.items()):
                if text in symbol:
                    for member in members:
                        users.setdefault(member, set()).add(symbol)
            for member, symbols in sorted(users.items()):
                shown = ", ".join(sorted(demangle(sorted(symbols)).values()))
                faults.append(f"{entry['target']}: {member} uses {shown}: {why}")
        for symbol in defined:
            defined_in.setdefault(symbol, set()).add(entry["layer"])

    upward = []
    for entry, undefined in archives:
        own = rank[entry["layer"]]
        for symbol, members in sorted(undefined.items()):
            if symbol in system:
                continue
            layers = defined_in.get(symbol)
            if layers and min(rank[layer] for layer in layers) > own:
                upward.append((entry, symbol, members, sorted(layers, key=rank.get)))
    names = demangle([symbol for _, symbol, _, _ in upward])
    for entry, symbol, members, layers in upward:
        faults.append(f"{entry['target']} (layer {entry['layer']}): {', '.join(sorted(set(members)))} calls "
                      f"{names.get(symbol, symbol)}, which only layer {', '.join(layers)} defines")

    for fault in faults:
        print(fault)
    print(f"layer symbols: {len(archives)} layer archives, {len(upward)} calls against the layer order")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
