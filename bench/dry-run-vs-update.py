#!/usr/bin/env python3
"""Time of `update --dry-run` against the real `update`, each on a fresh copy of the demo database over the
server on 127.0.0.1 (the command line as an office runs it). Prints the medians of seven runs and their ratio.
Usage: bench/dry-run-vs-update.py [BUILD_DIR]   (default: build)"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
cli = os.path.join(root, sys.argv[1] if len(sys.argv) > 1 else "build", "bin", "selvara-update-cli")
work = tempfile.mkdtemp()
os.chmod(work, 0o777)
try:
    for name in ("AZ.fr3", "BNB27.fr3"):
        shutil.copy(os.path.join(root, "db", "templates", name), work)
    base = os.path.join(work, "base.fdb")
    subprocess.run(["bash", os.path.join(root, "scripts", "make-demo-db.sh"), base], check=True, capture_output=True)
    copy = os.path.join(work, "copy.fdb")
    times = {"dry run": [], "update": []}
    for _ in range(7):
        for mode, args in (("dry run", ["update", "--dry-run"]), ("update", ["update"])):
            shutil.copy(base, copy)
            os.chmod(copy, 0o666)
            start = time.perf_counter()
            subprocess.run([cli, "--database", "127.0.0.1:" + copy] + args, cwd=work, check=True, capture_output=True)
            times[mode].append(time.perf_counter() - start)
    dry, real = statistics.median(times["dry run"]), statistics.median(times["update"])
    print(f"dry run {dry * 1000:.1f} ms, update {real * 1000:.1f} ms, dry run / update {dry / real:.2f}")
finally:
    shutil.rmtree(work)
