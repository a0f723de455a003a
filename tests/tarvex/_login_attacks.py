"""Hostile login programs, run by the login tests as programs of their own (under another
operating-system user where a test says so), each stopping by itself after its seconds:

    python _login_attacks.py flood HOST PORT SECONDS THREADS NAME...
        each thread (a process of its own), as fast as it can: a startup packet for one of the names (a name "*"
        stands for a fresh made-up one each time), a random proof in the SCRAM exchange, and
        the connection closed at once without waiting for the answer;
    python _login_attacks.py guess HOST PORT SECONDS THREADS NAME
        each thread, as fast as it can: a login of NAME with a random proof, answer awaited.

Prints one JSON object: the count of each outcome of `_pgwire.attempt` and the seconds taken.
"""
import collections
import json
import os
import secrets
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _pgwire  # noqa: E402


def main(mode, host, port, seconds, threads, *names):
    port, seconds, threads = int(port), float(seconds), int(threads)
    counts = collections.Counter()
    lock = threading.Lock()
    end = time.monotonic() + seconds

    def one():
        mine = collections.Counter()
        while time.monotonic() < end:
            for name in names:
                user = "NOBODY_" + secrets.token_hex(6).upper() if name == "*" else name
                try:
                    outcome = _pgwire.attempt(host, port, user, wait=(mode == "guess"))
                except OSError as e:
                    outcome = "error %s" % type(e).__name__
                mine[outcome.split(" ")[0] if outcome.startswith("error") else outcome] += 1
                if outcome.startswith("error"):
                    mine["last error: " + outcome[:200]] = 1
        with lock:
            counts.update(mine)
    t0 = time.monotonic()
    if mode == "flood":
        # a process per thread of the attack: one interpreter lock would slow them down
        pipes = []
        for _ in range(threads):
            r, w = os.pipe()
            if os.fork() == 0:
                os.close(r)
                one()
                os.write(w, json.dumps(counts).encode())
                os._exit(0)
            os.close(w)
            pipes.append(r)
        for r in pipes:
            with os.fdopen(r) as f:
                counts.update(json.loads(f.read() or "{}"))
            os.wait()
    else:
        workers = [threading.Thread(target=one) for _ in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    counts["seconds"] = round(time.monotonic() - t0, 3)
    print(json.dumps(counts), flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
