"""Connections of the driver for the driver's own tests."""
import pytest

import cx_Tarvex as cx
from cx_Tarvex import _translate


def descriptor(u, pooled=False):
    return ("(DESCRIPTION=(ADDRESS=(PROTOCOL=tcp)(HOST=%s)(PORT=%s))(CONNECT_DATA=(SERVICE_NAME=%s)%s))"
            % (u["host"], u["port"], u["service_name"], "(SERVER=pooled)" if pooled else ""))


@pytest.fixture(name="descriptor")
def descriptor_fixture():
    return descriptor


@pytest.fixture
def con(tarvex_user):
    c = cx.connect(user=tarvex_user["user"], password=tarvex_user["password"],
                   dsn=descriptor(tarvex_user))
    yield c
    try:
        c.close()
    except cx.InterfaceError:
        pass


@pytest.fixture
def cur(con):
    c = con.cursor()
    yield c


@pytest.fixture
def parses(monkeypatch):
    """How often the full translation has parsed a statement so far."""
    seen = [0]
    parse = _translate._parse

    def counted(pre):
        seen[0] += 1
        return parse(pre)
    monkeypatch.setattr(_translate, "_parse", counted)
    return seen
