"""A model build stops when it is asked to: a cancel of its statement (pg_cancel_backend),
its statement_timeout and the end of its session (pg_terminate_backend) end a long build of
each algorithm within 2 s, struck while it fits or while it compiles and stores, also on a
loaded machine, and leave nothing of it: no model, no registry rows, no detail tables, no
process. Ctrl+C in a vek program during ``fit`` interrupts the build, and the program's
session runs its next statement."""
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import psycopg
import pytest

from test_dbms_data_mining import connect

PKG = '"DBMS_DATA_MINING"'
BOUND = 2.0     # seconds from the strike to the end of the statement


@pytest.fixture
def busy():
    """Processes that keep CPUs busy beside the test: the bound must not need a quiet
    machine."""
    procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
             for _ in range(min(4, os.cpu_count() or 1))]
    try:
        yield
    finally:
        for p in procs:
            p.kill()
            p.wait()


def make_data(pg, rows=30000, classes=2000):
    """Table "D": "ID", numbers "A", "B", a category "C", a target "T" of ``classes``
    values (a number target "Y" too), made by the server."""
    pg.execute('CREATE TABLE "D" AS SELECT g::numeric AS "ID", (g * 7919 %% 1009)::float8 AS "A", '
               '((g * 104729) %% 997)::float8 AS "B", (g %% 13)::text AS "C", '
               "'T' || (g * 31 %% %d) AS \"T\", (g %% 101)::float8 AS \"Y\" "
               "FROM generate_series(1::bigint, %d) g" % (classes, rows))


# long builds: (mining function, settings, target, more columns of the data query)
LONG = {
    "decision tree": ("CLASSIFICATION", {"ALGO_NAME": "ALGO_DECISION_TREE",
                                         "TREE_TERM_MAX_DEPTH": "20", "TREE_TERM_MINREC_NODE": "1",
                                         "TREE_TERM_MINREC_SPLIT": "2",
                                         "TREE_TERM_MINPCT_NODE": "0",
                                         "TREE_TERM_MINPCT_SPLIT": "0"}, "T"),
    "neural network": ("REGRESSION", {"ALGO_NAME": "ALGO_NEURAL_NETWORK",
                                      "NNET_NODES_PER_LAYER": "300", "NNET_ITERATIONS": "100000",
                                      "NNET_TOLERANCE": "0"}, "Y"),
    "random forest": ("CLASSIFICATION", {"ALGO_NAME": "ALGO_RANDOM_FOREST",
                                         "RFOR_NUM_TREES": "5000"}, "T"),
    "xgboost": ("REGRESSION", {"ALGO_NAME": "ALGO_XGBOOST", "XGBOOST_NUM_ROUND": "100000",
                               "XGBOOST_MAX_DEPTH": "12"}, "Y"),
    "glm": ("CLASSIFICATION", {"ALGO_NAME": "ALGO_GENERALIZED_LINEAR_MODEL",
                               "GLMS_NUM_ITERATIONS": "100000"}, "T"),
    "svm": ("REGRESSION", {"ALGO_NAME": "ALGO_SUPPORT_VECTOR_MACHINES",
                           "SVMS_KERNEL_FUNCTION": "SVMS_GAUSSIAN", "SVMS_NUM_PIVOTS": "2000"},
            "Y"),
    "k-means": ("CLUSTERING", {"ALGO_NAME": "ALGO_KMEANS", "CLUS_NUM_CLUSTERS": "2000",
                               "KMNS_ITERATIONS": "1000", "KMNS_CONV_TOLERANCE": "0"}, None),
    "em": ("CLUSTERING", {"ALGO_NAME": "ALGO_EXPECTATION_MAXIMIZATION",
                          "CLUS_NUM_CLUSTERS": "200", "EMCS_NUM_ITERATIONS": "100000",
                          "EMCS_CONVERGENCE_CRITERION": "0"}, None),
    "nmf": ("FEATURE_EXTRACTION", {"ALGO_NAME": "ALGO_NONNEGATIVE_MATRIX_FACTOR",
                                   "FEAT_NUM_FEATURES": "3", "NMFS_NUM_ITERATIONS": "100000000",
                                   "NMFS_CONV_TOLERANCE": "0"}, None),
    "naive bayes": ("CLASSIFICATION", {"ALGO_NAME": "ALGO_NAIVE_BAYES",
                                       "NABS_NUM_BINS": "1000"}, "T"),
    # (the target's many values as an attribute)
    "svd": ("FEATURE_EXTRACTION", {"ALGO_NAME": "ALGO_SINGULAR_VALUE_DECOMP"}, None, "T"),
}


def query_of(case):
    target, more = LONG[case][2], LONG[case][3:]
    return 'SELECT "ID", "A", "B", "C"%s FROM "D"' % "".join(
        ', "%s"' % c for c in ([target] if target else []) + list(more))


def start_build(u, case, name="LONG"):
    """The build of ``case`` on its own session, in a thread: (its session, its thread, a
    dict that gets "error" and "end" when the statement ends)."""
    function, settings, target = LONG[case][:3]
    pg = connect(u)
    out = {}
    query = query_of(case)

    def run():
        try:
            pg.execute('CALL %s."CREATE_MODEL2"("MODEL_NAME" => %%s, "MINING_FUNCTION" => %%s, '
                       '"DATA_QUERY" => %%s, "SET_LIST" => %%s, "CASE_ID_COLUMN_NAME" => '
                       '\'ID\', "TARGET_COLUMN_NAME" => %%s)' % PKG,
                       (name, function, query, json.dumps(settings), target))
        except psycopg.Error as e:
            out["error"] = e
        out["end"] = time.monotonic()
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return pg, t, out


def processes_of(user):
    """The server processes of ``user`` (a backend and any process it made)."""
    found = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open("/proc/%s/cmdline" % p, "rb") as f:
                    if (" %s " % user).encode() in f.read().replace(b"\0", b" "):
                        found.append(int(p))
            except OSError:
                pass
    return found


def assert_nothing_left(u, name="LONG"):
    with connect(u) as pg:
        assert pg.execute('SELECT count(*) FROM "USER_MINING_MODELS"').fetchone()[0] == 0
        for t in ("dm_models", "dm_model_settings", "dm_model_attributes", "dm_model_exprs",
                  "dm_model_partitions", "mining_models"):
            assert pg.execute("SELECT count(*) FROM tarvex.%s WHERE model_name = %%s" % t,
                              (name,)).fetchone()[0] == 0, t
        assert pg.execute("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = "
                          "c.relnamespace WHERE n.nspname = current_user AND c.relname LIKE "
                          "'DM$%%'").fetchone()[0] == 0


def strike(how, admin, pid):
    if how == "cancel":
        admin.execute("SELECT pg_cancel_backend(%s)", (pid,))
    elif how == "terminate":
        admin.execute("SELECT pg_terminate_backend(%s)", (pid,))


def check_struck(u, admin, case, how, at):
    """Strikes the build of ``case`` ``at`` seconds in (``how``: cancel or terminate): it ends within BOUND of the strike, failing, and leaves nothing."""
    s, t, out = start_build(u, case)
    try:
        pid = s.info.backend_pid
        time.sleep(at)
        assert "end" not in out, "the build ended before it was struck: %r" % out.get("error")
        struck = time.monotonic()
        strike(how, admin, pid)
        t.join(BOUND + 0.5)
        assert "end" in out, "the build went on past %.1f s after the strike" % (BOUND + 0.5)
        assert out["end"] - struck < BOUND
        message = str(out["error"])
        assert ("canceling statement due to user request" if how == "cancel" else
                "terminating connection") in message, message
        # no process of the build outlives it: the session's own backend alone stays
        deadline = time.monotonic() + 1.0
        want = 0 if how == "terminate" else 1
        while len(processes_of(u["user"])) > want and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(processes_of(u["user"])) == want
        if how == "cancel":
            # the session builds again
            s.execute('CALL %s."CREATE_MODEL2"("MODEL_NAME" => \'AGAIN\', "MINING_FUNCTION" => '
                      '\'CLASSIFICATION\', "DATA_QUERY" => \'SELECT "ID", "A", "B", "C" FROM "D" '
                      'WHERE "ID" <= 300\', "CASE_ID_COLUMN_NAME" => \'ID\', '
                      '"TARGET_COLUMN_NAME" => \'C\')' % PKG)
            s.execute('CALL %s."DROP_MODEL"(\'AGAIN\')' % PKG)
    finally:
        if "end" not in out:
            admin.execute("SELECT pg_terminate_backend(%s)", (s.info.backend_pid,))
            t.join(120)
        s.close()
    assert_nothing_left(u)


def timed_out_build(u, case, after):
    """The build of ``case`` under a statement_timeout of ``after`` seconds: (the seconds
    from the start to the end of the statement, its error)."""
    function, settings, target = LONG[case][:3]
    with connect(u) as pg:
        pg.execute("SET statement_timeout = %d" % int(after * 1000))
        t0 = time.monotonic()
        with pytest.raises(psycopg.errors.QueryCanceled) as err:
            pg.execute('CALL %s."CREATE_MODEL2"("MODEL_NAME" => %%s, "MINING_FUNCTION" => %%s, '
                       '"DATA_QUERY" => %%s, "SET_LIST" => %%s, "CASE_ID_COLUMN_NAME" => '
                       '\'ID\', "TARGET_COLUMN_NAME" => %%s)' % PKG,
                       ("LONG", function, query_of(case), json.dumps(settings), target))
        took = time.monotonic() - t0
        # the session goes on
        pg.execute("SET statement_timeout = 0")
        assert pg.execute("SELECT 1").fetchone() == (1,)
    return took, err.value


@pytest.mark.parametrize("how, at", [("cancel", 1.5), ("cancel", 6.0), ("terminate", 1.5),
                                     ("terminate", 6.0)])
def test_a_long_tree_build_struck_ends_within_the_bound(tarvex_user, tarvex_admin, busy, how,
                                                        at):
    with connect(tarvex_user) as pg:
        make_data(pg)
    check_struck(tarvex_user, tarvex_admin, "decision tree", how, at)


@pytest.mark.parametrize("after", [1.5, 6.0])
def test_a_long_tree_build_ends_at_its_statement_timeout(tarvex_user, busy, after):
    with connect(tarvex_user) as pg:
        make_data(pg)
    took, err = timed_out_build(tarvex_user, "decision tree", after)
    assert "statement timeout" in str(err)
    assert took < after + BOUND
    assert_nothing_left(tarvex_user)


@pytest.mark.parametrize("case", sorted(set(LONG) - {"decision tree"}))
def test_a_long_build_of_each_algorithm_is_cancelled_within_the_bound(tarvex_user,
                                                                     tarvex_admin, case):
    with connect(tarvex_user) as pg:
        make_data(pg, rows=20000, classes=500)
    check_struck(tarvex_user, tarvex_admin, case, "cancel", 2.0)


# the user's program: a session of vek, a long tree build by fit; Ctrl+C (SIGINT) comes
# while it builds; the program prints the session id before the fit and after it
PROGRAM = textwrap.dedent("""
    import os, sys, time
    import vek
    from vek.algo.dt import dt
    vek.connect(user=os.environ["U"], password=os.environ["P"], host=os.environ["H"],
                port=int(os.environ["PT"]), service_name=os.environ["S"])
    sid = lambda: vek.sync(query="select sys_context('USERENV', 'SID') S from dual").pull().iloc[0, 0]
    print("SID", sid(), flush=True)
    # (the session's first call of the server's Python loads numpy and pandas, which no
    # interrupt stops; the builds that this program interrupts come after it)
    vek.sync(query="select * from dm_scoring_calls()").pull()
    frame = vek.sync(table="D")
    m = dt(TREE_TERM_MAX_DEPTH=20, TREE_TERM_MINREC_NODE=1, TREE_TERM_MINREC_SPLIT=2,
           TREE_TERM_MINPCT_NODE=0, TREE_TERM_MINPCT_SPLIT=0)
    print("READY", flush=True)
    try:
        m.fit(frame[["ID", "A", "B", "C"]], frame["T"], case_id="ID")
        print("FITTED", flush=True)
    except KeyboardInterrupt:
        print("INTERRUPTED %.3f" % time.time(), flush=True)
    print("SID", sid(), flush=True)
    vek.disconnect()
    print("DONE", flush=True)
    """)


@pytest.mark.parametrize("at", [1.0, 4.0, 8.0])
def test_ctrl_c_during_fit_interrupts_the_build_and_keeps_the_session(tarvex_user, busy, at):
    u = tarvex_user
    with connect(u) as pg:
        make_data(pg)
    env = dict(os.environ, U=u["user"], P=u["password"], H=u["host"], PT=str(u["port"]),
               S=u["service_name"])
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.Popen([sys.executable, "-c", PROGRAM], env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        lines = []
        while True:
            line = proc.stdout.readline()
            assert line, "the program ended early: %s" % proc.stderr.read()[-2000:]
            lines.append(line.split())
            if line.startswith("READY"):
                break
        time.sleep(at)
        sent = time.time()
        proc.send_signal(2)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    lines += [x.split() for x in out.splitlines()]
    got = {x[0]: x[1:] for x in lines if x}
    assert "INTERRUPTED" in got, (out, err[-2000:])
    assert float(got["INTERRUPTED"][0]) - sent < BOUND
    sids = [x[1] for x in lines if x and x[0] == "SID"]
    assert len(sids) == 2 and sids[0] == sids[1], (out, err[-2000:])
    assert "DONE" in got
    assert "closing connection" not in err
    with connect(u) as pg:
        assert pg.execute('SELECT count(*) FROM "USER_MINING_MODELS"').fetchone()[0] == 0
        assert pg.execute("SELECT count(*) FROM tarvex.dm_models").fetchone()[0] == 0
