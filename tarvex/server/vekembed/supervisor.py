"""Keeps a service running: starts it, starts it again when it ends without being asked to
(at most once a second), and stops it when the supervisor is stopped (SIGTERM).  The engine
service is the default; the session sweeper runs under a supervisor of its own.

    python -m vekembed.supervisor --pidfile PATH [--module vekembed.sweeper] -- ARGUMENTS...
"""
import argparse
import os
import signal
import subprocess
import sys
import time


def _log(text):
    sys.stderr.write("vekembed.supervisor: %s\n" % text)
    sys.stderr.flush()


def main(argv=None):
    p = argparse.ArgumentParser(prog="vekembed.supervisor")
    p.add_argument("--pidfile", required=True)
    p.add_argument("--module", default="vekembed.service",
                   help="the module to run with python -m (default: %(default)s)")
    p.add_argument("service", nargs=argparse.REMAINDER)
    opts = p.parse_args(argv)
    args = [a for a in opts.service if a != "--"] if opts.service[:1] == ["--"] \
        else opts.service
    state = {"stopping": False, "child": None}

    def on_term(*_):
        state["stopping"] = True
        child = state["child"]
        if child is not None and child.poll() is None:
            child.terminate()

    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)
    with open(opts.pidfile, "w") as f:
        f.write("%d\n" % os.getpid())
    try:
        while not state["stopping"]:
            started = time.monotonic()
            child = subprocess.Popen([sys.executable, "-m", opts.module] + args)
            state["child"] = child
            code = child.wait()
            if state["stopping"]:
                break
            _log("%s ended (%s); starting it again"
                 % (opts.module, "signal %d" % -code if code < 0 else "exit status %d" % code))
            time.sleep(max(0.0, 1.0 - (time.monotonic() - started)))
    finally:
        child = state["child"]
        if child is not None and child.poll() is None:
            child.terminate()
            try:
                child.wait(10)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        try:
            os.unlink(opts.pidfile)
        except OSError:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
