#!/usr/bin/env python3
"""The desktop's files are compiled with warnings as errors: each file of the named folders is
compiled again by its own command of the build (compile_commands.json), with a file that holds
one warning in its place, and that compile must fail on the warning.

Usage: warnings_are_errors.py BUILD_DIR FOLDER...
"""
import json
import os
import shlex
import subprocess
import sys
import tempfile

PLANTED = "int planted() {\n  int unused = 0;\n  return 0;\n}\n"
WARNING = "-Werror=unused-variable"


def planted_command(command, source):
    """The compile command with `source` as its input, and no object or dependency file kept."""
    args = shlex.split(command)
    out = []
    i = 0
    while i < len(args):
        a = args[i]
        if a == "-o":
            out += ["-o", os.devnull]
        elif a == "-c":
            out += ["-c", source]
        elif a in ("-MF", "-MT", "-MQ"):
            pass
        else:
            if a not in ("-MD", "-MMD"):
                out.append(a)
            i += 1
            continue
        i += 2
    return out


def main():
    build, folders = sys.argv[1], [os.path.join(os.path.abspath(f), "") for f in sys.argv[2:]]
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = [e for e in json.load(f) if any(e["file"].startswith(d) for d in folders)]
    if not entries:
        print("no compile commands for " + " ".join(folders))
        return 1
    failed = 0
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "planted.cpp")
        with open(source, "w") as f:
            f.write(PLANTED)
        for e in entries:
            run = subprocess.run(planted_command(e["command"], source), cwd=e["directory"],
                                 capture_output=True, text=True)
            if run.returncode != 0 and WARNING in run.stderr:
                print("ok   " + e["file"])
            else:
                print("FAIL " + e["file"] + ": a warning did not stop the compile")
                print(run.stderr[-2000:])
                failed = 1
    return failed


if __name__ == "__main__":
    sys.exit(main())
