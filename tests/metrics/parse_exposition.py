#!/usr/bin/env python3
"""Parses a Prometheus text exposition from standard input with the prometheus_client
library's own parser and prints every family as JSON: {name: {"type": ..., "samples":
[[sample name, labels, value], ...]}}. Exits non-zero (with the parser's error) when the text
does not parse."""
import json
import math
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    families = {}
    for family in text_string_to_metric_families(sys.stdin.read()):
        samples = []
        for sample in family.samples:
            value = sample.value
            if math.isinf(value):
                value = "+Inf" if value > 0 else "-Inf"
            samples.append([sample.name, sample.labels, value])
        families[family.name] = {"type": family.type, "help": family.documentation, "samples": samples}
    json.dump(families, sys.stdout, sort_keys=True)


if __name__ == "__main__":
    main()
