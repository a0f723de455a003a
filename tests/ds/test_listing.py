"""vek.ds and vek.script: the listings of read grants, and the datastore hooks of
reference pickling."""
import sys
import types

import pytest

import vek.core.util as ut
import vek.ds
import vek.ds.persist
import vek.script

cx = pytest.importorskip("cx_Tarvex")


@pytest.fixture
def conn(tarvex_user, monkeypatch):
    c = cx.connect(user=tarvex_user["user"], password=tarvex_user["password"],
                   dsn="%(host)s:%(port)s/%(service_name)s" % tarvex_user)
    fake = types.ModuleType("vek.core.methods")
    fake.cursor = c.cursor
    monkeypatch.setitem(sys.modules, "vek.core.methods", fake)
    yield c
    try:
        c.close()
    except cx.Error:
        pass


NAMES = ["ds1", "it's", 'q"uote', "50%"]


@pytest.mark.parametrize("listing, kind, table, column", [
    (lambda n: vek.ds.dir(name=n, dstype="grant"), "datastore", "tarvex.zeq_datastores", None),
    (lambda n: vek.script.dir(name=n, sctype="grant"), "zeqscript", "tarvex.zeq_scripts",
     "script"),
])
def test_grant_listing_names_the_grantees(conn, tarvex_admin, tarvex_user, listing, kind,
                                          table, column):
    # the objects themselves are made by later parts of the package: write their registry
    # rows directly
    for n in NAMES:
        if column:
            tarvex_admin.execute("insert into %s (owner, name, %s) values (%%s, %%s, 'pass')"
                                 % (table, column), (tarvex_user["user"], n))
        else:
            tarvex_admin.execute("insert into %s (owner, name) values (%%s, %%s)" % table,
                                 (tarvex_user["user"], n))
    cur = conn.cursor()
    for n in NAMES:
        assert listing(n)["grantee"].tolist() == []
        cur.execute("begin zeqsys.zeqGrant(:1, :2); end;", (n, kind))
    cur.execute("begin zeqsys.zeqGrant(:1, :2, :3); end;", ("ds1", kind, "VEK_TEST"))
    conn.commit()
    assert listing("ds1")["grantee"].tolist() == ["PUBLIC", "VEK_TEST"]
    for n in NAMES[1:]:
        assert listing(n)["grantee"].tolist() == ["PUBLIC"]
    assert listing("nothing")["grantee"].tolist() == []
    assert sorted(listing(None)["grantee"].tolist()) == ["PUBLIC"] * 4 + ["VEK_TEST"]
    cur.close()


@pytest.mark.parametrize("call", [lambda: vek.ds.dir(dstype="user"),
                                  lambda: vek.script.dir(sctype="user")])
def test_other_listings_are_refused(call):
    with pytest.raises(ValueError):
        call()


def test_persist_starts_outside_a_save():
    assert vek.ds.persist._dssave is False
    assert vek.ds.persist._cursarnow == {}
    assert vek.ds.persist._cursarnow.get("0") is None
