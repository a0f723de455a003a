"""vek: in-database machine learning for the Tarvex database server."""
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
