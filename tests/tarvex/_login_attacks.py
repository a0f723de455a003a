"""Hostile login programs, run by the login tests as programs of their own (under another
operating-system user where a test says so), each stopping by itself after its seconds:

    python _login_attacks.py flood HOST PORT SECONDS THREADS NAME...
        each thread (a process of its own), as fast as it can: a startup packet for one of the names (a name "*"
        stands for a fresh made-up one each time), a random proof in the SCRAM exchange, and
        the connection closed at once without waiting for the answer;
    python _login_attacks.py guess HOST PORT SECONDS THREADS NAME
        each thread, as fast as it can: a login of NAME with a random proof, answer awaited.

Each prints one JSON object: the count of each outcome of `_pgwire.attempt` and the seconds
taken.

    python _login_attacks.py stall HOST PORT SECONDS CONNECTIONS KEEP KIND...
        CONNECTIONS logins left unfinished (`_pgwire.stall`, the kinds in turn, made-up
        names), one after another; once the server's answers have settled, a line {"opened",
        "held" (those unanswered), "by_kind" (of those), "answers" (the count of each other
        outcome), "slowest" (the longest a refusal for too many connections took, from the
        connect)}; then more of them as fast as it can, holding at most CONNECTIONS, until a
        line on its standard input (or SECONDS); then it keeps KEEP of the held connections
        of each kind, closes the others, and waits (within SECONDS of its start) for the
        server to end the kept ones: a last line {"answers", "attempts", "unconnected"
        (attempts whose connect failed), "ended" ({kind: the longest time from the last
        step of a held connection to its end by the server}), "open" ({kind: those never
        ended})}, over the whole run.
    python _login_attacks.py logins HOST PORT
        the logins [[user, password], ...] read as JSON from a line of its standard input,
        one after another (`_pgwire.attempt`): prints [[user, outcome, seconds], ...].
"""
import collections
import json
import os
import secrets
import selectors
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


def stall(host, port, seconds, connections, keep, *kinds):
    port, connections, keep = int(port), int(connections), int(keep)
    end = time.monotonic() + float(seconds)
    go = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.readline(), go.set()), daemon=True).start()
    held = selectors.DefaultSelector()      # socket -> [kind, connected at, last step at]
    answers = collections.Counter()
    ended = {}
    stats = {"attempts": 0, "unconnected": 0, "slowest": 0.0}

    def one():
        kind = kinds[stats["attempts"] % len(kinds)]
        stats["attempts"] += 1
        t = time.monotonic()
        try:
            s, outcome = _pgwire.stall(kind, host, port, "NOBODY_" + secrets.token_hex(6).upper(),
                                       timeout=10.0)
        except OSError:
            # not even connected (the server's queue of connections full): no answer
            stats["unconnected"] += 1
            return
        if s is None:
            count([([kind, t, t], outcome, time.monotonic())], held_first=False)
        else:
            held.register(s, selectors.EVENT_READ, [kind, t, time.monotonic()])

    def sweep(wait=0.0):
        """Drops the held connections that the server has answered or ended; returns them,
        ([kind, connected at, last step at], outcome, answered at)."""
        gone = []
        for key, _ in held.select(wait):
            outcome = _pgwire.answer(key.fileobj)
            if outcome is not None:
                held.unregister(key.fileobj)
                key.fileobj.close()
                gone.append((key.data, outcome, time.monotonic()))
        count(gone, held_first=True)
        return gone

    def count(gone, held_first):
        for (kind, t, step), outcome, at in gone:
            answers[outcome] += 1
            if outcome.startswith("error 53300"):
                stats["slowest"] = max(stats["slowest"], at - t)
            elif held_first:
                # ended by the server
                ended[kind] = round(max(ended.get(kind, 0.0), at - step), 3)

    for _ in range(connections):
        one()
        sweep()
    # the answers on their way (to connections that sent nothing, after the server has got
    # round to them) settle: until none came for 3 s (a loaded machine starts the backends
    # that answer them in bursts)
    quiet = time.monotonic()
    while time.monotonic() < min(quiet + 3.0, end):
        if sweep(0.05):
            quiet = time.monotonic()
    print(json.dumps({"opened": stats["attempts"], "held": len(held.get_map()),
                      "by_kind": collections.Counter(k.data[0]
                                                     for k in held.get_map().values()),
                      "answers": answers, "unconnected": stats["unconnected"],
                      "slowest": round(stats["slowest"], 3)}), flush=True)
    while not go.is_set() and time.monotonic() < end:
        if len(held.get_map()) < connections:
            one()
        sweep(0.0 if len(held.get_map()) < connections else 0.01)
    # the oldest of each kind are kept, and waited for
    kept = collections.Counter()
    for key in sorted(held.get_map().values(), key=lambda k: k.data[1]):
        kept[key.data[0]] += 1
        if kept[key.data[0]] > keep:
            held.unregister(key.fileobj)
            key.fileobj.close()
    while held.get_map() and time.monotonic() < end:
        sweep(0.1)
    print(json.dumps({"answers": answers, "attempts": stats["attempts"],
                      "unconnected": stats["unconnected"], "ended": ended,
                      "open": collections.Counter(k.data[0] for k in held.get_map().values())}),
          flush=True)


def logins(host, port):
    out = []
    for user, password in json.loads(sys.stdin.readline()):
        t = time.monotonic()
        try:
            outcome = _pgwire.attempt(host, int(port), user, password)
        except OSError as e:
            outcome = "error %s" % type(e).__name__
        out.append([user, outcome, round(time.monotonic() - t, 3)])
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "stall":
        stall(*sys.argv[2:])
    elif mode == "logins":
        logins(*sys.argv[2:])
    else:
        main(*sys.argv[1:])
