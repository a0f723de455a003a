"""The script repository: named Python scripts kept on the server."""
import pandas as pd

from .core import util as ut

_GRANT_COLUMNS = ["name", "grantee"]


def dir(name=None, sctype="grant"):  # noqa: A001 - the module's listing function
    """The read grants on the current user's scripts (``sctype`` "grant"), or on the one
    named ``name``: a table with the columns "name" and "grantee" ("PUBLIC" for
    everyone)."""
    if sctype != "grant":
        raise ValueError("argument 'sctype' must be 'grant'")
    qry = "select name, grantee from user_zeq_script_privs"
    if name is not None:
        qry += " where name = " + ut._sQuote(name)
    qry += " order by name, grantee"
    return pd.DataFrame(ut._fetchqry(qry), columns=_GRANT_COLUMNS)
