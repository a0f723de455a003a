"""Trained models kept in tarvex.dm_models: the pickled model object, signed with a key that
only the server's operating-system account can read, so that no database user can make the
server unpickle bytes of its own.  A model's signature covers its build with its bytes, and
the signature of its compiled expressions (tarvex.dm_model_exprs) the owner, name, build and
model signature with their text: an owner who rewrites its own registry rows can pair no
model with the bytes or the expressions of another build."""
import hashlib
import hmac
import json
import os
import pickle
import secrets

from .names import DMError, ModelChanged

KEY_FILE = "vek_mining_models.key"
_key = None
_cache = {}          # (owner, name) -> (build_id, model)


def _key_bytes():
    """The signing key, in the server's data directory (the backends' working directory);
    made once, atomically, readable only by the server's account."""
    global _key
    if _key is None:
        path = os.path.join(os.getcwd(), KEY_FILE)
        if not os.path.exists(path):
            tmp = "%s.%d.%s" % (path, os.getpid(), secrets.token_hex(4))
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "wb") as f:
                f.write(secrets.token_bytes(32))
            try:
                os.link(tmp, path)
            except FileExistsError:
                pass
            finally:
                os.unlink(tmp)
        with open(path, "rb") as f:
            _key = f.read()
        if len(_key) < 32:
            raise DMError("the model signing key is damaged")
    return _key


def sign(blob):
    return hmac.new(_key_bytes(), blob, hashlib.sha256).hexdigest()


def _model_mac(build_id, blob):
    return sign(b"model\n" + str(build_id).encode("ascii") + b"\n" + blob)


def dumps(model, build_id):
    """(the pickled model, its signature for the build ``build_id``)."""
    blob = pickle.dumps(model, protocol=pickle.HIGHEST_PROTOCOL)
    return blob, _model_mac(build_id, blob)


def loads(blob, mac, build_id):
    blob = bytes(blob)
    if not mac or not hmac.compare_digest(_model_mac(build_id, blob), str(mac)):
        raise DMError("the stored model is not one that this server built")
    return pickle.loads(blob)


def exprs_mac(owner, name, build_id, model_mac, text):
    """The signature of the compiled expressions ``text`` of the model ``name`` of
    ``owner``, the build ``build_id`` whose bytes are signed ``model_mac``."""
    return sign(json.dumps(["exprs", owner, name, str(build_id), model_mac, text]).encode("utf-8"))


def exprs_hold(owner, name, build_id, model_mac, text, mac):
    """True where ``mac`` is the signature of the expressions ``text`` (see exprs_mac)."""
    return text is not None and bool(model_mac) and hmac.compare_digest(
        exprs_mac(owner, name, build_id, model_mac, text), str(mac or ""))


def load(plpy, owner, name, build=None):
    """The model `name` of `owner` (None: the current user), through the caller's rights on
    the registry; cached per session by build.  The build and, unless this session holds
    that build already, the model are read together, so that a rebuild by another session
    gives the one model or the other.  ``build``: the build a statement was written for;
    another raises ModelChanged."""
    held = [hit[0] for (_, n), hit in _cache.items() if n == name]
    plan = plpy.prepare(
        "SELECT owner, build_id::text AS build_id, "
        "CASE WHEN build_id::text = ANY($3) THEN NULL ELSE model_blob END AS model_blob, "
        "model_mac FROM tarvex.dm_models "
        "WHERE owner = coalesce($1, current_user::text) AND model_name = $2",
        ["text", "text", "text[]"])
    rows = plpy.execute(plan, [owner, name, held])
    if not rows:
        raise DMError("model %s does not exist" % (name if owner is None else owner + "." + name))
    o, bid = rows[0]["owner"], rows[0]["build_id"]
    if build is not None and bid != str(build):
        raise ModelChanged("model %s changed since the statement was written" % name)
    hit = _cache.get((o, name))
    if hit and hit[0] == bid:
        return hit[1]
    blob, mac = rows[0]["model_blob"], rows[0]["model_mac"]
    if blob is None:
        # (a build this session holds under another owner's name of the model: read it)
        plan = plpy.prepare("SELECT model_blob, model_mac FROM tarvex.dm_models "
                            "WHERE owner = $1 AND model_name = $2 AND build_id::text = $3",
                            ["text", "text", "text"])
        again = plpy.execute(plan, [o, name, bid])
        if not again:
            raise ModelChanged("model %s changed while it was read" % name)
        blob, mac = again[0]["model_blob"], again[0]["model_mac"]
    model = loads(blob, mac, bid)
    if len(_cache) > 64:
        _cache.clear()
    _cache[(o, name)] = (bid, model)
    return model
