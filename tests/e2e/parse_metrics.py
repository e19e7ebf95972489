#!/usr/bin/python3
"""Reads the Prometheus text exposition on standard input with the
prometheus_client parser and writes one line per sample:
name<TAB>label=value,label=value (sorted by label name)<TAB>value.
A text the parser refuses ends with status 1 and the parser's message."""
import sys

from prometheus_client.parser import text_string_to_metric_families

try:
    text = sys.stdin.read()
    out = []
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            labels = ",".join(f"{k}={v}" for k, v in sorted(s.labels.items()))
            out.append(f"{s.name}\t{labels}\t{s.value!r}")
    # Only now: a parse failure half-way writes nothing.
    sys.stdout.write("".join(line + "\n" for line in out))
except Exception as e:  # the parser raises ValueError and others
    sys.stderr.write(f"parse failed: {e}\n")
    sys.exit(1)
