"""vek: in-database machine learning for the Tarvex database server.

Tables, views and queries appear as frame and column proxies (`vek.sync`, `vek.push`) whose
operations compose SQL; data moves only when a result is pulled. Models (`vek.dt`, `vek.rf`,
...) are built and scored inside the database, user functions run in the server's embedded
Python engine (`vek.table_apply` and its kin, see `vek.embed`), and `vek.automl` selects
algorithms, features and hyper-parameters with in-database model builds.

Things worth knowing:

- `vek.disconnect()` drops the temporary tables, views and models the session made.
- `push`/`create` store a pandas column of naive date-times as TIMESTAMP.
- `boxplot` and `hist` compute their statistics in the database and draw on matplotlib's
  current axes; matplotlib's plotting module is loaded by the first plot.
- Where results differ from pandas on purpose (NULL in comparisons, `dropna(thresh=...)`,
  `cumsum`, `drop_duplicates`, `skew`/`kurtosis`, `describe`, NUMBER columns), the help text
  of the operation says so, and the README lists every such difference.

The public API:

- Session: `connect`, `disconnect`, `isconnected`, `set_connection`, `session_pool`,
  `cursor`, `commit`, `check_embed`.
- Data: `sync` (a proxy over a table, view or query), `push` (local data to a temporary
  table), `create` (to a named table), `drop`, `dir`; read grants `grant`, `revoke`.
- Proxies: `DataFrame`; its columns are `vek.core.Float` (numbers), `String` (text),
  `vek.core.DateTime`, `vek.core.boolean.Boolean` (conditions) and `Bytes`.
- In-database models: `dt`, `nb`, `rf`, `nn`, `xgb` (supervised), `km`, `em` (clustering),
  `svd`, `nmf`, `esa` (feature extraction), `ar` (association rules).
- Embedded execution: `do_eval`, `table_apply`, `row_apply`, `group_apply`, `index_apply`.
- Plots: `boxplot`, `hist`.
"""
from .core import methods as _methods
from .core.methods import (connect, disconnect, isconnected, set_connection, session_pool,
                           cursor, commit, check_embed, sync, create, push, drop, dir,
                           grant, revoke)
from .core import DataFrame, String, Bytes
from .algo.dt import dt
from .algo.nb import nb
from .algo.rf import rf
from .algo.nn import nn
from .algo.xgb import xgb
from .algo.km import km
from .algo.em import em
from .algo.svd import svd
from .algo.nmf import nmf
from .algo.esa import esa
from .algo.ar import ar
from .graphics.plot import boxplot, hist

# The embedded-execution calls load both runners (and with them the plotting and pool
# machinery): they are loaded on first use, so that importing the package stays light.
_EMBED_CALLS = ("do_eval", "table_apply", "row_apply", "group_apply", "index_apply")

# what `from vek import *` and help(vek) take: the names above, the lazy ones included
__all__ = ["connect", "disconnect", "isconnected", "set_connection", "session_pool", "cursor",
           "commit", "check_embed", "sync", "create", "push", "drop", "dir", "grant", "revoke",
           "DataFrame", "String", "Bytes",
           "dt", "nb", "rf", "nn", "xgb", "km", "em", "svd", "nmf", "esa", "ar",
           "boxplot", "hist"] + list(_EMBED_CALLS)


def __getattr__(name):
    """The embedded-execution calls, loaded when first asked for (module attribute access)."""
    if name in _EMBED_CALLS:
        import importlib
        return getattr(importlib.import_module("vek.embed.eval"), name)
    raise AttributeError("module 'vek' has no attribute '%s'" % name)


def __dir__():
    """The package's names, the embedded-execution calls included before they are loaded."""
    return sorted(set(globals()) | set(_EMBED_CALLS))
