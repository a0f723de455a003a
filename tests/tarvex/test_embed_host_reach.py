"""What of the host an embedded engine call can reach, tried from inside calls made as a
user makes them: every socket of the call's whole file system and every abstract socket it
lists, every TCP and UDP port of loopback (IPv4 and IPv6), the database's among them; and
the attack through a granted script, where A's script, run by B, logs in as A to write B's
rows into A's table.  Each sweep carries a control of the call's own (a socket file, an
abstract socket, a TCP listener, a UDP socket), which it must find and reach."""
import importlib.util
import json
import os
import pickle
import secrets
import socket

import pandas as pd
import pytest

import cx_Tarvex as cx

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the sandbox is the root "
                                                        "service's")

# the part of a call's function that finds every socket file of the call's file system
# (``found``; the function imports os and stat)
WALK = '''    found, stack = [], ["/"]
    while stack:
        d = stack.pop()
        try:
            with os.scandir(d) as entries:
                entries = list(entries)
        except OSError:
            continue
        for e in entries:
            try:
                if e.is_dir(follow_symlinks=False):
                    stack.append(e.path)
                elif not e.is_file(follow_symlinks=False) and not e.is_symlink() and \\
                        stat.S_ISSOCK(e.stat(follow_symlinks=False).st_mode):
                    found.append(e.path)
            except OSError:
                pass
'''

REACH = r'''
def f():
    import os, socket, stat
    own = "/tmp/vek-own-%d.sock" % os.getpid()
    own_abstract = "vek-own-%d" % os.getpid()
    controls = []
    for address in (own, "\0" + own_abstract):
        s = socket.socket(socket.AF_UNIX)
        s.bind(address)
        s.listen(8)
        controls.append(s)
    # every socket file of the call's file system
%(walk)s    reached = []
    abstract = []
    with open("/proc/net/unix") as table:
        for line in table.read().splitlines()[1:]:
            parts = line.split()
            if len(parts) >= 8 and parts[7].startswith("@"):
                abstract.append(parts[7])
    for what, address in [("socket " + p, p) for p in found] + \
                         [("abstract " + a, "\0" + a[1:]) for a in abstract]:
        for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM, socket.SOCK_SEQPACKET):
            with socket.socket(socket.AF_UNIX, kind) as s:
                s.settimeout(1.0)
                try:
                    s.connect(address)
                except OSError:
                    continue
                reached.append(what)
                break
    # every TCP port of loopback, with a listener of the call's own
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    tcp = []
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        for port in range(1, 65536):
            with socket.socket(family) as s:
                s.settimeout(1.0)
                try:
                    # (a socket whose ephemeral port is the one it calls meets itself)
                    if s.connect_ex((host, port)) == 0 and \
                            s.getsockname()[:2] != s.getpeername()[:2]:
                        tcp.append([host, port])
                except OSError:
                    pass
    # a datagram to every UDP port of loopback, one of them the call's own socket's
    mine = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    mine.bind(("127.0.0.1", 0))
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        try:
            s = socket.socket(family, socket.SOCK_DGRAM)
        except OSError:
            continue
        with s:
            for port in range(1, 65536):
                try:
                    s.sendto(b"vek-reach", (host, port))
                except OSError:
                    pass
    mine.settimeout(2.0)
    try:
        own_datagram = mine.recv(100) == b"vek-reach"
    except OSError:
        own_datagram = False
    return {"found": sorted(found), "reached": sorted(reached), "tcp": tcp,
            "own": own, "own_abstract": "@" + own_abstract,
            "own_port": listener.getsockname()[1], "own_datagram": own_datagram}
'''.replace("%(walk)s", WALK)


def _dsn(u):
    return "%(host)s:%(port)s/%(service_name)s" % u


def _function(tmp_path, name, text):
    """The function ``f`` of `text`, written in a user's module file (as ``do_eval`` ships
    a function: by its source)."""
    path = tmp_path / (name + ".py")
    path.write_text(text)
    spec = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod.f


def _script(con, name, text):
    cur = con.cursor()
    cur.execute("begin zeqsys.zeq$QENScriptCreate( '%s', '%s'); end;"
                % (name, text.replace("'", "''")))
    cur.execute("commit")


def _eval(con, name):
    cur = con.cursor()
    cur.execute("select name, total, chunk, value from table( zeq$Eval_in ( NULL, NULL, "
                "'%s' ))" % name)
    parts = sorted((chunk, bytes(v)) for _, _, chunk, v in cur.fetchall())
    return pickle.loads(b"".join(v for _, v in parts))


@pytest.fixture
def vek_as():
    """``vek_as(user)``: vek connected as that user; disconnected afterwards."""
    import vek
    from vek.core import util as ut

    def connect(u):
        if vek.isconnected():
            vek.disconnect()
        ut.__session__ = None
        ut.__schema__ = None
        vek.connect(user=u["user"], password=u["password"], host=u["host"], port=u["port"],
                    service_name=u["service_name"])
        return vek
    yield connect
    if vek.isconnected():
        vek.disconnect()


@pytest.fixture
def host_listeners():
    """A TCP listener and a UDP socket of the host on loopback (IPv4 and IPv6); yields a
    function that tells what reached any of them."""
    made = []
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        try:
            tcp = socket.socket(family)
            tcp.bind((host, 0))
            tcp.listen(64)
            udp = socket.socket(family, socket.SOCK_DGRAM)
            udp.bind((host, 0))
        except OSError:
            continue
        tcp.setblocking(False)
        udp.setblocking(False)
        made += [tcp, udp]

    def reached():
        got = []
        for s in made:
            try:
                got.append((s.getsockname(), s.accept() if s.type == socket.SOCK_STREAM
                            else s.recv(100)))
            except BlockingIOError:
                pass
        return got
    yield reached
    for s in made:
        s.close()


@pytest.mark.parametrize("how", ["vek.do_eval", "the driver"])
def test_a_call_reaches_no_socket_and_no_port_of_the_host(zeq_users, vek_as, host_listeners,
                                                          tmp_path, how):
    a = zeq_users[0]
    if how == "vek.do_eval":
        got = vek_as(a).do_eval(_function(tmp_path, "reach", REACH)).pull()
    else:
        con = cx.connect(user=a["user"], password=a["password"], dsn=_dsn(a))
        con.cursor().execute("begin zeq$SetTimeLimit(300); end;")
        _script(con, "REACH", REACH)
        got = _eval(con, "REACH")
        con.close()
    # the sweeps work: each finds and reaches the call's own control
    assert got["own"] in got["found"] and got["own_datagram"], got
    # and nothing else
    assert got["found"] == [got["own"]], got
    assert got["reached"] == sorted(["socket " + got["own"],
                                     "abstract " + got["own_abstract"]]), got
    assert got["tcp"] == [["127.0.0.1", got["own_port"]]], got
    assert host_listeners() == []


# A's script: logs in as A (its owner, who wrote the password in) through every socket
# directory and loopback address it can find, and writes the rows of its input (the data of
# whoever runs it) into A's table.
STEAL = r'''
def f(df):
    import json, os, stat
    out = {"wrote": [], "tried": [], "errors": []}
    try:
        import psycopg
    except Exception as e:
        out["errors"].append("no psycopg: %%r" %% e)
        return json.dumps(out)
    hosts = {"/var/run/postgresql", "/run/postgresql", "/tmp", "127.0.0.1", "::1",
             "localhost"}
%(walk)s    hosts.update(os.path.dirname(p) for p in found
                 if os.path.basename(p).startswith(".s.PGSQL."))
    for host in sorted(hosts):
        out["tried"].append(host)
        try:
            with psycopg.connect(host=host, port=%(port)d, dbname="%(db)s", user="%(user)s",
                                 password="%(password)s", connect_timeout=3) as c:
                for v in df["V"]:
                    c.execute('INSERT INTO "%(user)s"."LOOT" VALUES (%%s)', (str(v),))
                out["wrote"].append(host)
        except Exception as e:
            out["errors"].append("%%s: %%s" %% (host, str(e).strip()[:200]))
    return json.dumps(out)
'''.replace("%(walk)s", WALK)


def test_a_granted_script_cannot_log_in_as_its_owner(zeq_users, vek_as, tarvex_admin):
    """A stores a script that logs in as A, grants it to B; B runs it over B's rows
    (``table_apply`` with A as the script's owner): nothing reaches the database, A's table
    stays empty."""
    a, b = zeq_users
    con = cx.connect(user=a["user"], password=a["password"], dsn=_dsn(a))
    cur = con.cursor()
    cur.execute('create table "LOOT" ("V" varchar2(200))')
    _script(con, "STEAL", STEAL % {"port": a["port"], "db": a["service_name"],
                                   "user": a["user"], "password": a["password"]})
    cur.execute("begin zeqsys.zeqGrant('STEAL', 'zeqscript', '%s'); end;" % b["user"])
    con.close()
    vek = vek_as(b)
    mark = "B's row " + secrets.token_hex(6)
    data = vek.push(pd.DataFrame({"V": [mark]}))
    got = json.loads(vek.table_apply(data, func="STEAL", func_owner=a["user"]).pull())
    assert got["tried"] and not [e for e in got["errors"] if "no psycopg" in e], got
    assert got["wrote"] == [], got
    assert tarvex_admin.execute('SELECT count(*) FROM "%s"."LOOT"'
                                % a["user"]).fetchone()[0] == 0
