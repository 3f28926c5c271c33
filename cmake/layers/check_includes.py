#!/usr/bin/env python3
"""Reads every #include of the tree's layered code and refuses one that reaches a higher layer.

Each include is resolved to its file the way the compiler looks for it (a quoted name beside the
including file first, then the include folders the build names; a relative name with ".." too), and
the file to its layer. Both platforms' files are read, whichever build this is. A file of the shared
test support belongs to no layer: what it includes counts against the file that includes it.

Usage: check_includes.py <build>/layers.json [--root <tree>]
The map is the one configure writes (cmake/QbLayers.cmake); --root reads another copy of the tree
with the same map.
"""
import argparse
import json
import os
import re
import sys

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".c", ".cc", ".ipp", ".inl")
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


class Tree:
    def __init__(self, layer_map, root):
        self.root = os.path.realpath(root)
        old_root = os.path.realpath(layer_map["root"])
        self.rank = {}
        self.folders = []  # (folder, layer), deepest first
        self.files = {}
        for rank, layer in enumerate(layer_map["layers"]):
            self.rank[layer["name"]] = rank
            self.folders.append((layer["folder"], layer["name"]))
            for f in layer["files"]:
                self.files[f] = layer["name"]
        self.folders.sort(key=lambda entry: -len(entry[0]))
        self.support = layer_map["support"]
        self.sources = {}
        for path, layer in layer_map["sources"]:
            rel = self.relative(path, old_root)
            known = self.sources.get(rel)
            if rel is not None and (known is None or self.rank[layer] < self.rank[known]):
                self.sources[rel] = layer
        self.by_name = {}
        self.include_dirs = []
        for d in layer_map["include_dirs"]:
            rel = self.relative(d, old_root)
            if rel is not None:
                self.include_dirs.append(rel)

    @staticmethod
    def relative(path, base):
        path = os.path.normpath(path)
        if path == base or path.startswith(base + os.sep):
            return os.path.relpath(path, base)
        return None

    def room(self, rel):
        """The layer of a file (relative to the tree), "support", or None outside every layer."""
        if rel in self.sources:
            return self.sources[rel]
        for folder in self.support:
            if rel == folder or rel.startswith(folder + "/"):
                return "support"
        if rel in self.files:
            return self.files[rel]
        for folder, layer in self.folders:
            if rel == folder or rel.startswith(folder + "/"):
                return layer
        return None

    def exists(self, rel):
        return rel is not None and not rel.startswith("..") and os.path.isfile(os.path.join(self.root, rel))

    def resolve(self, including, quote, name):
        """The file (relative to the tree) that `#include name` in `including` reaches, or None."""
        if quote == '"':
            beside = os.path.normpath(os.path.join(os.path.dirname(including), name))
            if self.exists(beside):
                return beside
        found = []
        for d in self.include_dirs:
            candidate = os.path.normpath(os.path.join(d, name))
            if self.exists(candidate) and candidate not in found:
                found.append(candidate)
        if len(found) > 1:
            # Several include folders hold the name: the including file's own layer sees its own first.
            own = self.room(including)
            mine = [f for f in found if self.room(f) == own]
            if mine:
                return mine[0]
        if found:
            return found[0]
        if quote == '"' and ".." not in name.split("/"):
            # A folder only the other platform's build names (a Windows test's win32/ sources):
            # the name where it lies in the tree, the including file's layer first.
            ends = [f for f in self.by_name.get(os.path.basename(name), []) if f == name or f.endswith("/" + name)]
            own = self.room(including)
            mine = [f for f in ends if self.room(f) == own]
            if mine or len(ends) == 1:
                return (mine or ends)[0]
        return None


def index_names(tree):
    for rel in layered_files(tree):
        tree.by_name.setdefault(os.path.basename(rel), []).append(rel)


def layered_files(tree):
    for top in sorted({folder.split("/")[0] for folder, _ in tree.folders}):
        for dirpath, dirnames, filenames in os.walk(os.path.join(tree.root, top)):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith(".") and d != "node_modules")
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, name), tree.root)


def includes_of(tree, rel, cache):
    if rel not in cache:
        found = []
        with open(os.path.join(tree.root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE_LINE.match(line)
                if m:
                    found.append((number, m.group(1), m.group(2)))
        cache[rel] = found
    return cache[rel]


def check(tree):
    cache = {}
    faults = []
    counted = {"files": 0, "includes": 0}

    def walk(rel, layer, chain, seen):
        for number, quote, name in includes_of(tree, rel, cache):
            target = tree.resolve(rel, quote, name)
            if target is None:
                continue  # a system or third-party header
            if not chain:
                counted["includes"] += 1
            target_layer = tree.room(target)
            where = " via ".join([f"{rel}:{number}"] + chain[::-1]) if chain else f"{rel}:{number}"
            if target_layer == "support":
                if target not in seen:
                    seen.add(target)
                    walk(target, layer, [f"{rel}:{number}"] + chain if chain else [f"{rel}:{number}"], seen)
            elif target_layer is not None and tree.rank[target_layer] > tree.rank[layer]:
                faults.append(f"{where}: #include {quote}{name}{'>' if quote == '<' else quote} reaches "
                              f"{target} (layer {target_layer}) from layer {layer}")

    for rel in layered_files(tree):
        layer = tree.room(rel)
        if layer is None or layer == "support":
            continue
        counted["files"] += 1
        walk(rel, layer, [], set())
    return faults, counted


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("layer_map")
    parser.add_argument("--root")
    args = parser.parse_args()
    with open(args.layer_map, encoding="utf-8") as f:
        layer_map = json.load(f)
    tree = Tree(layer_map, args.root or layer_map["root"])
    index_names(tree)
    faults, counted = check(tree)
    for fault in faults:
        print(fault)
    print(f"layer includes: {counted['files']} files, {counted['includes']} includes in the tree, "
          f"{len(faults)} against the layer order")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
