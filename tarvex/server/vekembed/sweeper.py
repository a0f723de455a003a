"""The session sweeper: removes what ended sessions left registered.

A client that is killed (or loses its connection) never calls the session clean-up, and
PostgreSQL has no trigger on a session's end.  This small service, started by
tarvex/standin.sh next to the server, runs as the server's own operating-system user,
connects over the server's local socket and calls ``tarvex.sweep_ended_sessions()`` once a
second; that procedure drops each ended session's objects with its owner's rights, waiting a
moment at most for a lock and for a bounded time per owner, so that no user holds it up for
the others.  It keeps one connection, and connects again whenever the server went away.
"""
import argparse
import os
import signal
import sys
import time

import psycopg

_stop = {"now": False}


def _on_term(signum, frame):
    _stop["now"] = True


def _connect(args):
    conn = psycopg.connect(host=args.host, port=args.port, dbname=args.dbname, autocommit=True,
                           application_name="vek session sweeper",
                           options="-c search_path=pg_catalog,pg_temp")
    return conn


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--host", default="/var/run/postgresql")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--dbname", default="vekpdb")
    ap.add_argument("--interval", type=float, default=1.0)
    ap.add_argument("--pidfile")
    args = ap.parse_args(argv)
    signal.signal(signal.SIGTERM, _on_term)
    signal.signal(signal.SIGINT, _on_term)
    if args.pidfile:
        with open(args.pidfile + ".tmp", "w") as f:
            f.write("%d\n" % os.getpid())
        os.replace(args.pidfile + ".tmp", args.pidfile)
    conn = None
    quiet = 0.0
    while not _stop["now"]:
        try:
            if conn is None or conn.closed:
                conn = _connect(args)
            n = conn.execute("CALL tarvex.sweep_ended_sessions()").fetchone()[0]
            if n:
                print("swept %d ended session%s" % (n, "" if n == 1 else "s"), flush=True)
        except Exception as e:      # noqa: BLE001 - the sweeper outlives any one failure
            if time.monotonic() >= quiet:
                print("sweep failed: %s" % str(e).strip(), file=sys.stderr, flush=True)
                quiet = time.monotonic() + 60.0
            if conn is not None:
                try:
                    conn.close()
                except Exception:   # noqa: BLE001
                    pass
            conn = None
        time.sleep(args.interval)
    if args.pidfile:
        try:
            os.unlink(args.pidfile)
        except OSError:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
