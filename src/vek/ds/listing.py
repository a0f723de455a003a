"""Listings of the current user's datastores."""
import pandas as pd

from ..core import util as ut

_GRANT_COLUMNS = ["dsname", "grantee"]


def dir(name=None, dstype="grant"):  # noqa: A001 - the package's listing function
    """The read grants on the current user's datastores (``dstype`` "grant"), or on the one
    named ``name``: a table with the columns "dsname" and "grantee" ("PUBLIC" for
    everyone)."""
    if dstype != "grant":
        raise ValueError("argument 'dstype' must be 'grant'")
    qry = "select dsname, grantee from user_zeq_datastore_privs"
    if name is not None:
        qry += " where dsname = " + ut._sQuote(name)
    qry += " order by dsname, grantee"
    return pd.DataFrame(ut._fetchqry(qry), columns=_GRANT_COLUMNS)
