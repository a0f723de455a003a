"""Core of vek: session, temporary-object references, data proxies and the utility
module.

vek.core.methods is imported first: it takes _Sarnow and _Vector by name while loading,
and vek.core.sarnow and vek.core.vector import it back under an alias before they define
those classes."""
from . import methods
from . import sarnow, vector
from .methods import cursor, push, dir, commit, sync
from .frame import DataFrame
from .string import String
from .timestamp import DateTime
from .float import Float
from .bytes import Bytes
