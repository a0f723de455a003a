"""Shared by the embedded-execution tests: a session of a fresh test user, chunk tables made
directly from values, and the server objects a user owns."""
import pickle

import pytest

pytest.importorskip("vek.embed.dovrin")

import vek.core  # noqa: E402,F401  (loads the proxy modules in their order)
from vek.core import methods as mt  # noqa: E402
from vek.core import util as ut  # noqa: E402
from vek.core.sarnow import _Sarnow  # noqa: E402


@pytest.fixture
def session(tarvex_user):
    """vek.core.methods connected as a fresh test user; disconnected afterwards."""
    mt.connect(user=tarvex_user["user"], password=tarvex_user["password"],
               host=tarvex_user["host"], port=tarvex_user["port"],
               service_name=tarvex_user["service_name"])
    try:
        yield tarvex_user
    finally:
        ut.__session__ = None
        ut.__schema__ = None
        mt.disconnect()


@pytest.fixture
def engine(session, tarvex_admin):  # noqa: F811
    """``session`` of a user holding ZEQADMIN, with the admin connection as "admin"; skipped
    where the server has no embedded engine."""
    tarvex_admin.execute('grant "ZEQADMIN" to "%s"' % session["user"])
    if not mt.check_embed():
        pytest.skip("the server has no embedded Python engine")
    session["admin"] = tarvex_admin
    return session


def slices(value, size=2000):
    """The pickle of `value` cut into slices of `size` bytes."""
    data = pickle.dumps(value)
    return [data[i:i + size] for i in range(0, len(data), size)] or [b""]


def result_rows(values, first=0, step=1):
    """Result-layout rows (name, total, chunk, value) of the values of a dict by name."""
    rows = []
    for name, value in values.items():
        parts = slices(value)
        total = sum(len(p) for p in parts)
        rows += [(name, total, first + k * step, p) for k, p in enumerate(parts)]
    return rows


def param_rows(elements):
    """Parameter-layout rows of (pos1, name1, pos2, name2, value) entries."""
    rows = []
    for pos1, name1, pos2, name2, value in elements:
        parts = slices(value)
        total = sum(len(p) for p in parts)
        rows += [(pos1, name1, pos2, name2, total, k, p) for k, p in enumerate(parts)]
    return rows


def chunk_table(rows, layout="result"):
    """A temporary chunk table holding `rows` in the given order, and its reference."""
    name = ut._temp_name(ut._get_obj_num())
    if layout == "result":
        ddl = "name varchar2(4000), total number, chunk number, value raw(2000)"
    else:
        ddl = ("pos1 number, name1 varchar2(4000), pos2 number, name2 varchar2(4000), "
               "total number, chunk number, value raw(2000)")
    cur = mt.cursor()
    cur.execute("create table %s (%s)" % (name, ddl))
    if rows:
        binds = ", ".join(":%d" % (i + 1) for i in range(len(rows[0])))
        cur.executemany("insert into %s values (%s)" % (name, binds), rows)
    cur.close()
    mt.commit()
    return _Sarnow(name, "table", "purge")


def fetch(sql):
    cur = mt.cursor()
    cur.execute(sql)
    rows = cur.fetchall()
    cur.close()
    return rows


def user_objects(admin, user):
    """The user's tables and views, generated functions and packages, scripts and session
    references, as the admin sees them."""
    def names(sql):
        return sorted(r[0] for r in admin.execute(sql, (user,)).fetchall())
    return {
        "relations": names("select relname from pg_class c join pg_namespace n on n.oid = "
                           "c.relnamespace where nspname = %s and relkind in ('r', 'v')"),
        "functions": names("select name from tarvex.zeq_functions where owner = %s"),
        "packages": names("select name from tarvex.zeq_packages where owner = %s"),
        "scripts": names("select name from tarvex.zeq_scripts where owner = %s"),
        "references": names("select object_name from tarvex.session_objects where owner = %s"),
    }
