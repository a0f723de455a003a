"""Meta-features of a dataset and loading of the stored meta-models.

A meta-model is a gzip-compressed pickle. A pickle runs code when it is loaded, so only a
regular file owned by the current user (or root) and writable by neither group nor others
is unpickled.
"""
import gzip
import os
import pickle
import stat

_MODELS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "models")


def _check_trusted(path):
    st = os.stat(path, follow_symlinks=False)
    if not stat.S_ISREG(st.st_mode):
        raise PermissionError("refusing to load %s: not a regular file" % path)
    if st.st_uid not in (os.getuid(), 0):
        raise PermissionError("refusing to load %s: owned by another user" % path)
    if st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        raise PermissionError("refusing to load %s: writable by group or others" % path)


def load_metamodel(name, family=None):
    """The meta-model `name` of `family` (a folder of the installed models), or None.

    With `family` None, `name` is the caller's path (".pklz" is added when missing). An empty
    name, or no such file, gives None.
    """
    if not name:
        return None
    if family is None:
        path = name if name.endswith(".pklz") else name + ".pklz"
    else:
        if os.sep in name or (os.altsep and os.altsep in name) or os.sep in family:
            raise ValueError("a meta-model name holds no path separator: %r" % (name,))
        path = os.path.join(_MODELS_DIR, family, name + ".pklz")
    if not os.path.lexists(path):
        return None
    _check_trusted(path)
    with gzip.open(path, "rb") as f:
        return pickle.load(f)
