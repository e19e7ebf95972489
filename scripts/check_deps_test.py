#!/usr/bin/env python3
"""Tests of scripts/check-deps over small trees made for each case."""

import os
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-deps")

# A tree of three packages: base, http (on base) and page (a service on
# http, privately on log).
BASE_TREE = {
    "src/base/CMakeLists.txt": "site_library(base SOURCES error.cpp DEPS Threads::Threads)\n",
    "src/base/error.h": "#pragma once\n",
    "src/base/error.cpp": '#include "base/error.h"\n',
    "src/log/CMakeLists.txt": "site_library(log SOURCES log.cpp DEPS site::base)\n",
    "src/log/log.h": '#pragma once\n#include "base/error.h"\n',
    "src/log/log.cpp": '#include "log/log.h"\n',
    "src/http/CMakeLists.txt": (
        "site_library(http SOURCES http.cpp DEPS site::base\n"
        "  PRIVATE_DEPS Boost::headers)\n"
        "site_test(http_test SOURCES http_test.cpp DEPS site::http)\n"),
    "src/http/http.h": '#pragma once\n#include "base/error.h"\n',
    "src/http/http.cpp": '#include "http/http.h"\n#include <boost/asio.hpp>\n',
    "src/http/http_test.cpp": '#include "http/http.h"\n#include "base/error.h"\n',
    "src/components/page/CMakeLists.txt": (
        "site_library(page SOURCES page.cpp\n"
        "  DEPS site::http  # the base comes with it\n"
        "  PRIVATE_DEPS site::log)\n"),
    "src/components/page/page.h": '#pragma once\n#include "http/http.h"\n#include "base/error.h"\n',
    "src/components/page/page.cpp": '#include "components/page/page.h"\n#include "log/log.h"\n',
}


def run(changes):
    with tempfile.TemporaryDirectory() as root:
        tree = dict(BASE_TREE)
        tree.update(changes)
        for path, text in tree.items():
            if text is None:
                continue
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        subprocess.run(["git", "init", "-q"], cwd=root, check=True)
        subprocess.run(["git", "add", "-A"], cwd=root, check=True)
        r = subprocess.run([SCRIPT, "--root", root], capture_output=True, text=True)
        return r.returncode, r.stdout


class CheckDepsTest(unittest.TestCase):
    def test_declared_tree_passes(self):
        code, out = run({})
        self.assertEqual((code, out), (0, ""))

    def test_faults(self):
        cases = [
            ("undeclared include in a source",
             {"src/log/log.cpp": '#include "log/log.h"\n#include "http/http.h"\n'},
             'src/log/log.cpp: includes "http/http.h" but http is not among the dependencies of log'),
            ("a header needs a public dependency",
             {"src/components/page/page.h": '#pragma once\n#include "log/log.h"\n'},
             'src/components/page/page.h: includes "log/log.h" but log is not among the DEPS of page'),
            ("a platform package includes a service",
             {"src/http/http.cpp": '#include "components/page/page.h"\n',
              "src/http/CMakeLists.txt": "site_library(http SOURCES http.cpp DEPS site::base site::page)\n"},
             "http (platform) includes \"components/page/page.h\" of page (services): an upward arrow"),
            ("a test includes what it does not link",
             {"src/http/http_test.cpp": '#include "log/log.h"\n'},
             'src/http/http_test.cpp: includes "log/log.h" but log is not among the dependencies of http_test'),
            ("Boost outside http",
             {"src/log/log.cpp": "#include <boost/beast.hpp>\n"},
             "src/log/log.cpp: includes Boost (only http may)"),
            ("a cycle",
             {"src/log/log.cpp": '#include "http/http.h"\n',
              "src/log/CMakeLists.txt": "site_library(log SOURCES log.cpp DEPS site::base PRIVATE_DEPS site::http)\n",
              "src/http/http.cpp": '#include "log/log.h"\n',
              "src/http/CMakeLists.txt": "site_library(http SOURCES http.cpp DEPS site::base PRIVATE_DEPS site::log)\n"},
             "include cycle: http -> log -> http"),
            ("a package without a layer",
             {"src/extra/CMakeLists.txt": "site_library(extra SOURCES extra.cpp DEPS site::base)\n",
              "src/extra/extra.cpp": '#include "base/error.h"\n'},
             "src/extra: package extra has no layer"),
        ]
        for name, changes, want in cases:
            with self.subTest(name):
                code, out = run(changes)
                self.assertEqual(code, 1, out)
                self.assertIn(want, out)


if __name__ == "__main__":
    unittest.main()
