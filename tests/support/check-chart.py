#!/usr/bin/env python3
"""Checks a tarndb-bench chart: it parses as SVG, and each series named on the
command line has a line (a path or polyline with data-series=NAME) of at least
MIN points.

    check-chart.py CHART.svg MIN SERIES...   (prints the faults, exits 1 on any)
"""
import re
import sys
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"


def points(element):
    if element.tag == SVG + "polyline":
        return len(element.get("points", "").split())
    return len(re.findall(r"[ML]", element.get("d", "")))


def main():
    chart, minimum, names = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    try:
        root = ET.parse(chart).getroot()
    except ET.ParseError as e:
        print(f"{chart} is not well-formed XML: {e}")
        return 1
    faults = []
    if root.tag != SVG + "svg":
        faults.append(f"the root element is {root.tag}, not svg")
    lines = {}
    for element in root.iter():
        if element.tag in (SVG + "path", SVG + "polyline") and element.get("data-series"):
            lines.setdefault(element.get("data-series"), []).append(element)
    for name in names:
        found = lines.get(name, [])
        if len(found) != 1:
            faults.append(f"{len(found)} lines for the series {name}, not 1")
        elif points(found[0]) < minimum:
            faults.append(f"the series {name} has {points(found[0])} points, fewer than {minimum}")
    texts = " ".join(t.text or "" for t in root.iter(SVG + "text"))
    for label in ("transactions / s", "connections", "latency (ms", "time since the start"):
        if label not in texts:
            faults.append(f"no axis label '{label}'")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
