#!/usr/bin/python3
"""Checks what tools/diagnostics_listener.py printed.
  check_diagnostics.py LOG path STATUS LEVEL,LEVEL,...   the status went through these levels
                                                         in this order (others may come between)
  check_diagnostics.py LOG key STATUS KEY                the status's values carry KEY"""
import sys


def statuses(log, name):
    out = []
    for line in open(log, encoding="utf-8"):
        fields = line.rstrip("\n").split("\t")
        if len(fields) >= 6 and fields[0] == "diag" and fields[2] == "tavix_imu: " + name \
                and fields[4] != "Node starting up":
            out.append((int(fields[3]), fields[4], dict(f.split("=", 1) for f in fields[6:])))
    return out


def main():
    log, what, name, arg = sys.argv[1:5]
    seen = statuses(log, name)
    if what == "path":
        path = []
        for level, _, _ in seen:
            if not path or path[-1] != level:
                path.append(level)
        wanted = [int(x) for x in arg.split(",")]
        it = iter(path)
        ok = all(any(level == w for level in it) for w in wanted)
        if not ok:
            print("%s went through %s, not %s" % (name, path, wanted), file=sys.stderr)
        return 0 if ok else 1
    if what == "key":
        ok = bool(seen) and all(arg in values for _, _, values in seen)
        if not ok:
            print("%s lacks %s" % (name, arg), file=sys.stderr)
        return 0 if ok else 1
    return 2


if __name__ == "__main__":
    sys.exit(main())
