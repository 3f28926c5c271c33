#!/usr/bin/env python3
"""The ways a use against the layer order used to get through, each one refused.

Every case is made in a scratch copy of the tree: a change to the build (configure must refuse it,
naming the target and what it may not use) or to the code (the include or the symbol check must fail
on it, naming the file). The symbol case compiles the one changed object with the build's own command
and reads it in a copy of its library's archive, so nothing else is built.

Usage: rule_test.py <tree> <build folder>
"""
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

TREE = BUILD = None
HERE = os.path.dirname(os.path.abspath(__file__))

STATE_SOURCE = "stream-host/state/src/parental_time.cpp"

# (name, [(file, text to append | (old, new))], what refuses it, what the refusal names)
CASES = [
    ("state library names client-zq among its deps",
     [("stream-host/state/CMakeLists.txt", ("PUBLIC_DEPS qb_stream_encode", "PUBLIC_DEPS qb_stream_encode qb_client_zq"))],
     "configure", "qb_stream_host_state (layer state, made in stream-host/state/CMakeLists.txt) may not link qb_client_zq"),
    ("state test links client-zq",
     [("stream-host/state/CMakeLists.txt",
       "qb_host_test(state stream_host_upward_tests SOURCES tests/text_and_hex_test.cpp LIBS qb_client_zq)\n")],
     "configure", "stream_host_upward_tests (layer state, made in stream-host/state/CMakeLists.txt) may not link qb_client_zq"),
    ("bare link to apps after the helper",
     [("stream-host/state/CMakeLists.txt", "target_link_libraries(qb_stream_host_state PRIVATE qb_stream_host_apps)\n")],
     "configure", "qb_stream_host_state (layer state, made in stream-host/state/CMakeLists.txt) may not link qb_stream_host_apps"),
    ("extra include folder into apps' include root",
     [("stream-host/state/CMakeLists.txt",
       "target_include_directories(qb_stream_host_state PRIVATE ${CMAKE_SOURCE_DIR}/stream-host/apps/include)\n")],
     "configure", "qb_stream_host_state (layer state, made in stream-host/state/CMakeLists.txt) may not include "
                  "stream-host/apps/include (layer apps)"),
    ("module outside stream-host links a module above it",
     [("stream-input/CMakeLists.txt", ("PUBLIC_DEPS qb_platform\n)", "PUBLIC_DEPS qb_platform qb_stream_pads\n)"))],
     "configure", "qb_stream_input (layer stream-input, made in stream-input/CMakeLists.txt) may not link qb_stream_pads"),
    ("include through apps' include root",
     [(STATE_SOURCE, ('#include "stream_host/state/parental_time.hpp"',
                      '#include "stream_host/state/parental_time.hpp"\n#include "stream_host/apps/app_lookup.hpp"'))],
     "includes", f"{STATE_SOURCE}:2: #include \"stream_host/apps/app_lookup.hpp\" reaches "
                 "stream-host/apps/include/stream_host/apps/app_lookup.hpp (layer apps) from layer state"),
    ("relative include into apps",
     [(STATE_SOURCE, ('#include "stream_host/state/parental_time.hpp"',
                      '#include "stream_host/state/parental_time.hpp"\n'
                      '#include "../../apps/include/stream_host/apps/sim/pc_actions.hpp"'))],
     "includes", f"{STATE_SOURCE}:2: #include \"../../apps/include/stream_host/apps/sim/pc_actions.hpp\" reaches "
                 "stream-host/apps/include/stream_host/apps/sim/pc_actions.hpp (layer apps)"),
    ("call into apps from an object no state test links",
     [(STATE_SOURCE,
       "\n#include <string_view>\nnamespace quorblend::host { bool is_url_target(std::string_view text); }\n"
       "bool qb_upward_call_for_the_layer_rule() { return quorblend::host::is_url_target(\"x\"); }\n")],
     "symbols", "qb_stream_host_state (layer state): parental_time.cpp.o calls quorblend::host::is_url_target("),
]


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def copy_tree(dst):
    def skip(folder, names):
        if os.path.abspath(folder) == os.path.abspath(TREE):
            return [n for n in names if n in (".git", "build")]
        return [n for n in names if n == "node_modules"]
    shutil.copytree(TREE, dst, ignore=skip, symlinks=True)


def apply(root, edits):
    saved = {}
    for rel, change in edits:
        path = os.path.join(root, rel)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        saved.setdefault(path, text)
        if isinstance(change, tuple):
            old, new = change
            assert old in text, f"{rel} no longer holds {old!r}: update the case"
            text = text.replace(old, new, 1)
        else:
            text += change
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return saved


def cached(name):
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return ""


class LayerRule(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="layer-rule-")
        cls.tree = os.path.join(cls.work, "tree")
        cls.build = os.path.join(cls.work, "build")
        copy_tree(cls.tree)
        # The same compilers and build type as the build under test, so the scratch configure reads
        # the tree as that build does.
        cls.configure = ["cmake", "-S", cls.tree, "-B", cls.build, "-G", "Ninja",
                         f"-DCMAKE_BUILD_TYPE={cached('CMAKE_BUILD_TYPE')}",
                         f"-DCMAKE_C_COMPILER={cached('CMAKE_C_COMPILER')}",
                         f"-DCMAKE_CXX_COMPILER={cached('CMAKE_CXX_COMPILER')}",
                         "-DQB_BENCH=OFF"]
        done = run(cls.configure)
        assert done.returncode == 0, "the unchanged copy does not configure:\n" + done.stdout + done.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def refused_by_configure(self):
        done = run(self.configure)
        self.assertNotEqual(done.returncode, 0, "configure accepted it")
        return " ".join((done.stdout + done.stderr).split())

    def refused_by_includes(self):
        done = run([sys.executable, os.path.join(HERE, "check_includes.py"), os.path.join(BUILD, "layers.json"),
                    "--root", self.tree])
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        return done.stdout

    def refused_by_symbols(self):
        with open(os.path.join(BUILD, "compile_commands.json"), encoding="utf-8") as f:
            commands = json.load(f)
        source = os.path.realpath(os.path.join(TREE, STATE_SOURCE))
        entry = next(e for e in commands if os.path.realpath(e["file"]) == source)
        args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        obj = os.path.join(self.work, "parental_time.cpp.o")
        at = args.index("-o")
        args[at + 1] = obj
        args = [os.path.join(self.tree, STATE_SOURCE) if a == entry["file"] else a for a in args]
        done = run(args, cwd=entry["directory"])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(os.path.join(BUILD, "layers.json"), encoding="utf-8") as f:
            layer_map = json.load(f)
        archive = next(a["file"] for a in layer_map["archives"] if a["target"] == "qb_stream_host_state")
        changed = os.path.join(self.work, "libqb_stream_host_state.a")
        shutil.copyfile(archive, changed)
        done = run([cached("CMAKE_AR") or "ar", "r", changed, obj])
        self.assertEqual(done.returncode, 0, done.stderr)
        done = run([sys.executable, os.path.join(HERE, "check_symbols.py"), os.path.join(BUILD, "layers.json"),
                    "--nm", cached("CMAKE_NM") or "nm", "--replace", f"qb_stream_host_state={changed}"])
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        return done.stdout

    def test_each_way_upward_is_refused(self):
        for name, edits, check, expected in CASES:
            with self.subTest(name):
                saved = apply(self.tree, edits)
                try:
                    said = getattr(self, "refused_by_" + check)()
                    self.assertIn(expected, said)
                finally:
                    for path, text in saved.items():
                        with open(path, "w", encoding="utf-8") as f:
                            f.write(text)


if __name__ == "__main__":
    TREE, BUILD = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
