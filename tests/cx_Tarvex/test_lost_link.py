"""A session whose link to the server is lost without a word: the peer does not close, its
packets are dropped (a firewall rule on the connection's two ports, on this machine's
loopback).  The next statement fails with an OperationalError naming the lost link within
the driver's link time-out, and the server ends the backend and the sweeper drops what the
session registered; a statement that runs longer than those time-outs on a live link is
not cut.  Each session is a client process of its own (vek.connect as a user would), and
the times are short: the driver's time-out (CX_TARVEX_LINK_TIMEOUT) and the server's
keepalive settings of that session (PGOPTIONS) are set small, but for one run with the
defaults."""
import json
import os
import re
import select
import shutil
import subprocess
import sys
import textwrap
import time

import pytest

RULES_PREFIX = "vek_lost_link_"
# the server's keepalive settings of a short session: probes after a second idle, given up
# after two seconds without an answer
SHORT_SERVER = ("-c tcp_keepalives_idle=1 -c tcp_keepalives_interval=1 -c tcp_keepalives_count=2 "
                "-c tcp_user_timeout=2000")

CLIENT = textwrap.dedent("""
    import json, os, socket, sys, time
    import vek
    import vek.core.methods as mt
    u = json.loads(sys.argv[1])
    vek.connect(user=u["user"], password=u["password"], host=u["host"], port=u["port"],
                service_name=u["service_name"])
    pushed = vek.push([(1, 2.0), (3, 4.0)])
    raw = mt._get_conn()
    s = socket.socket(fileno=os.dup(raw._pg.pgconn.socket))
    print(json.dumps({"sid": int(raw.session_id), "port": s.getsockname()[1]}), flush=True)
    s.close()
    what = sys.stdin.readline().strip()
    t0 = time.monotonic()
    try:
        if what == "build":
            cur = vek.cursor()
            cur.execute("begin DBMS_DATA_MINING.CREATE_MODEL2(model_name => 'SLOW', "
                        "mining_function => 'CLUSTERING', data_query => :1, set_list => '{}', "
                        "case_id_column_name => 'COL1'); end;", (sys.argv[2],))
            cur.execute("select count(*) from user_mining_models where model_name = 'SLOW'")
            out = {"ok": cur.fetchone()[0]}
        else:
            out = {"ok": len(pushed.pull())}
    except Exception as e:
        out = {"error": type(e).__module__ + "." + type(e).__name__, "message": str(e)}
    out["seconds"] = time.monotonic() - t0
    print(json.dumps(out), flush=True)
    # (what the session left is the server's to clean up: no clean-up over the lost link)
    os._exit(0)
""")


def _nft(*args, text=None):
    return subprocess.run(["nft"] + list(args), input=text, capture_output=True, text=True, timeout=30)


@pytest.fixture
def cut(tarvex_credentials):
    """cut(port): drops every packet between this machine's client port ``port`` and the
    server, both ways, until the test ends (an nftables table of its own, matching that
    connection only)."""
    if os.geteuid() != 0 or shutil.which("nft") is None:
        pytest.skip("losing a link needs root and nftables (scripts/setup.sh installs it)")
    # tables that a run killed before its clean-up left (their process is gone)
    for name in re.findall(r"table inet (%s(\d+)_\w+)" % RULES_PREFIX, _nft("list", "tables").stdout):
        if not os.path.exists("/proc/%s" % name[1]):
            _nft("delete", "table", "inet", name[0])
    made = []

    def cut_link(port):
        name = "%s%d_%d" % (RULES_PREFIX, os.getpid(), port)
        server = int(tarvex_credentials["port"])
        match = ("tcp sport %d tcp dport %d drop; tcp sport %d tcp dport %d drop;"
                 % (port, server, server, port))
        done = _nft("-f", "-", text="table inet %s {\n"
                                    " chain input { type filter hook input priority -10; %s }\n"
                                    " chain output { type filter hook output priority -10; %s }\n"
                                    "}\n" % (name, match, match))
        assert done.returncode == 0, done.stderr
        made.append(name)
    try:
        yield cut_link
    finally:
        for name in made:
            _nft("delete", "table", "inet", name)


def _line(proc, seconds):
    """The next line the client prints, waited for at most ``seconds``."""
    ready, _, _ = select.select([proc.stdout], [], [], seconds)
    assert ready, "the client said nothing within %s s" % seconds
    line = proc.stdout.readline()
    assert line, "the client ended: %s" % proc.stderr.read()[-3000:]
    return json.loads(line)


def _client(user, link_timeout, server_options, *args):
    env = dict(os.environ)
    env.pop("PGOPTIONS", None)
    env.pop("CX_TARVEX_LINK_TIMEOUT", None)
    if link_timeout is not None:
        env["CX_TARVEX_LINK_TIMEOUT"] = str(link_timeout)
    if server_options:
        env["PGOPTIONS"] = server_options
    return subprocess.Popen([sys.executable, "-c", CLIENT, json.dumps(user)] + list(args), env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def _until(cond, seconds):
    end = time.monotonic() + seconds
    while not cond():
        if time.monotonic() > end:
            return False
        time.sleep(0.2)
    return True


def _lose_link(user, cut, link_timeout, server_options, wait):
    """Runs a client, cuts its link, and gives what its next statement ended with, the
    session id and the client process (ended)."""
    proc = _client(user, link_timeout, server_options)
    try:
        hello = _line(proc, 60)
        cut(hello["port"])
        proc.stdin.write("pull\n")
        proc.stdin.flush()
        return _line(proc, wait), hello["sid"]
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("run", range(3))
def test_a_statement_on_a_lost_link_fails_and_the_server_ends_the_session(tarvex_user, tarvex_admin, cut, run):
    got, sid = _lose_link(tarvex_user, cut, 2, SHORT_SERVER, 30)
    assert got.get("error") == "cx_Tarvex._errors.OperationalError", got
    assert got["message"].startswith("the connection to the server was lost: "), got
    assert got["seconds"] < 2 + 1 + 3, got                  # the time-out, a probe, slack
    # the server gave the client up: the backend ended, and the sweeper dropped the pushed table
    assert _until(lambda: not tarvex_admin.execute("select 1 from pg_stat_activity where pid = %s",
                                                   (sid,)).fetchall(), 20)
    assert _until(lambda: not tarvex_admin.execute("select 1 from tarvex.session_objects where session_id = %s",
                                                   (sid,)).fetchall(), 10)
    assert tarvex_admin.execute("select count(*) from pg_tables where schemaname = %s",
                                (tarvex_user["user"],)).fetchone()[0] == 0


def test_with_the_defaults_a_lost_link_fails_within_a_minute(tarvex_user, tarvex_admin, cut):
    got, _ = _lose_link(tarvex_user, cut, None, None, 75)
    assert got.get("error") == "cx_Tarvex._errors.OperationalError", got
    assert got["message"].startswith("the connection to the server was lost: "), got
    assert got["seconds"] < 60, got
    # and the server gives a silent client up within a few minutes
    idle, interval, count, user_timeout = (
        int(tarvex_admin.execute("show %s" % k).fetchone()[0])
        for k in ("tcp_keepalives_idle", "tcp_keepalives_interval", "tcp_keepalives_count", "tcp_user_timeout"))
    assert 0 < idle + interval * count <= 180 and 0 < user_timeout <= 120000


def test_a_statement_longer_than_the_time_outs_on_a_live_link_is_not_cut(tarvex_user):
    """A build that reads for 6 s, on a session whose link is given up after 2 s without an
    answer, on both sides: the probes are answered, and the build ends as it would."""
    proc = _client(tarvex_user, 2, SHORT_SERVER,
                   'select g "COL1", g * 1.5 "COL2" from generate_series(1, 50) g '
                   'where (select count(*) from (select pg_sleep(6)) s) = 1')
    try:
        _line(proc, 60)
        proc.stdin.write("build\n")
        proc.stdin.flush()
        got = _line(proc, 60)
    finally:
        proc.kill()
        proc.wait()
    assert got.get("ok") == 1, got
    assert got["seconds"] >= 6
