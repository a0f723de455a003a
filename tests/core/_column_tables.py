"""Shared by the column proxy tests: a session of the test user, and tables made from rows
that come back as frame proxies."""
import pytest

# the session module is an extension module: nothing to test before it is built
pytest.importorskip("vek.core.methods")


@pytest.fixture
def mt(tarvex_user):
    """vek.core.methods, connected as a fresh test user; disconnected afterwards."""
    import vek.core  # noqa: F401  (the package loads the column modules in their order)
    from vek.core import methods
    methods.connect(user=tarvex_user["user"], password=tarvex_user["password"],
                    host=tarvex_user["host"], port=tarvex_user["port"],
                    service_name=tarvex_user["service_name"])
    try:
        yield methods
    finally:
        methods.disconnect()


def table(mt, name, columns, rows=()):
    """Creates the table `name` with the column definitions `columns` (Tarvex DDL text),
    inserts `rows` in order, and returns a frame proxy over it."""
    cur = mt.cursor()
    try:
        cur.execute("create table %s (%s)" % (name, columns))
        rows = list(rows)
        if rows:
            binds = ", ".join(":%d" % (i + 1) for i in range(len(rows[0])))
            cur.executemany("insert into %s values (%s)" % (name, binds), rows)
    finally:
        cur.close()
    mt.commit()
    return mt.sync(table=name)


def column(mt, name, ddl, values):
    """A column proxy over a one-column table of `values` (the column is named V)."""
    return table(mt, name, "V " + ddl, [(v,) for v in values])["V"]
