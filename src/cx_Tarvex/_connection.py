"""Connection, Cursor and SessionPool over psycopg.

Transactions follow the Tarvex model on a PostgreSQL session kept in autocommit mode:

- queries run outside a transaction unless one is open;
- the first DML statement (or procedural block) opens a transaction, which lasts until
  ``commit``/``rollback`` (the statements or the connection methods);
- DDL commits an open transaction first and then runs on its own;
- a failing statement undoes only itself: inside an open transaction it runs under a
  savepoint; the transaction's earlier work stays.  The savepoint of a statement is
  released together with the making of the next one (one round trip for both), or with
  the end of the transaction.
"""

import itertools
import json
import numbers
import os
import select
import threading

import psycopg
from psycopg import generators as _generators
from psycopg.adapt import Transformer
from psycopg.pq import ConnStatus, ExecStatus, Format, TransactionStatus

from . import _clauses, _copy, _dsn, _translate, _types, _values
from ._errors import _Error, DatabaseError, InterfaceError, from_psycopg, interface_error
from ._translate import (BLOCK, COMMIT, DDL, DML, QUERY, ROLLBACK, TranslationError)

SERVER_RELEASE_MAJOR = 23
_IDLE = TransactionStatus.IDLE
_INTRANS = TransactionStatus.INTRANS
_INERROR = TransactionStatus.INERROR
_ACTIVE = TransactionStatus.ACTIVE
_SP = "cx_tarvex_stmt"
_NEXT_SP = "RELEASE SAVEPOINT %s; SAVEPOINT %s" % (_SP, _SP)
_ROWS = (ExecStatus.TUPLES_OK, ExecStatus.SINGLE_TUPLE)
_NONE = type(None)
_TEXT = Format.TEXT
# the server's error for a statement written for another build of a model it scores (or
# for a model that another session rebuilt while it was read), and how often a statement
# is written again for the models as they are now: each time, another session finished a
# rebuild while the statement was on its way
_MODEL_CHANGED = "VKX01"
_MODEL_TRIES = 4
_NO_COLUMN = "42703"
# result types whose values a fetch may change: BLOB and CLOB (a column of a domain reports
# the domain's base type: bytea, text) and NUMBER (a fractional scale gives floats)
_FETCH_TYPES = frozenset((17, 25, 1700))

# The id of this process, brought up to date in a forked child: a session belongs to the
# process that opened it, and a statement checks that without a system call.
_process = [os.getpid()]
os.register_at_fork(after_in_child=lambda: _process.__setitem__(0, os.getpid()))


def _translation(sql, conn=None, expressions=True):
    """``sql`` translated; with ``conn``, for the models as that session sees them (the
    PREDICTION of a regression model is its number; a model that scores as an expression of
    the row is written as that expression, unless ``expressions`` is false)."""
    try:
        st = _translate.translate(sql)
        if st.models and conn is not None:
            scoring = conn._scoring(st.models)
            if not expressions and isinstance(scoring, _clauses.Scoring):
                scoring = scoring.regression
            if expressions:
                scoring = conn._columnar(st.models, scoring)
            if scoring:
                st = _translate.translate(sql, scoring)
        return st
    except TranslationError as e:
        raise DatabaseError(_Error(str(e), "CXT-2000")) from None


# What the sessions of this process have read of the server's objects (mining functions
# of models, the columns of tables that array inserts go to): any DDL (a model build, drop
# or rename is one) run by any of them starts the readings afresh.
_objects_epoch = [0]


def _objects_changed():
    _objects_epoch[0] += 1


class _SessionLock:
    """The lock of a session's statements (re-entrant): it knows the thread that holds it,
    the one whose statement the session runs, and can be waited for a while only."""

    def __init__(self):
        self._lock = threading.RLock()
        self._depth = 0
        self.holder = None
        # held while a cancel meant for the holder's statement is sent: the next holder's
        # statement does not start before it is through, so that it is not the one cancelled
        self.cancelling = threading.Lock()

    def acquire(self, blocking=True, timeout=-1):
        if not self._lock.acquire(blocking, timeout):
            return False
        with self.cancelling:
            self._depth += 1
            self.holder = threading.get_ident()
        return True

    def release(self):
        self._depth -= 1
        if self._depth == 0:
            self.holder = None
        self._lock.release()

    def __enter__(self):
        self.acquire()
        return self

    def __exit__(self, *exc):
        self.release()


def _link_gone(pg):
    """Whether the server connection `pg` shows, without a round trip, that it is gone."""
    return pg.closed or pg.broken or pg.pgconn.status != ConnStatus.OK


# how long a ping waits for a statement of another thread on the same session before it
# answers from what the session shows without a round trip
_PING_WAIT = 1.0


class Connection:
    """A session with the server."""

    def __init__(self, user=None, password=None, dsn=None, encoding="UTF-8",
                 nencoding="UTF-8", wallet_location=None, pool=None, **kwargs):
        kwargs.pop("threaded", None)
        kwargs.pop("events", None)
        kwargs.pop("mode", None)
        conn_str = kwargs.pop("conn_str", None)
        if isinstance(password, _dsn.Secret):
            password = password.reveal()
        if kwargs:
            raise interface_error("unexpected keyword arguments: %s" % sorted(kwargs))
        if conn_str is None and user is not None and password is None and dsn is None:
            conn_str = user
        if conn_str is not None:
            user, password, dsn = _dsn.split_connect_string(conn_str)
        user = "" if user is None else user
        password = "" if password is None else password
        if not isinstance(user, str) or not isinstance(password, str):
            raise interface_error("user and password must be strings")
        if not dsn:
            raise interface_error("a data source name is required")
        self.username = user
        self.dsn = _dsn.without_credentials(dsn)
        self.encoding = encoding
        self.nencoding = nencoding
        login_user, login_password = user, password
        wallet = user == "" or (user.startswith("[") and user.endswith("]"))
        if wallet and password == "":
            login_user, login_password, dsn = _dsn.read_wallet_entry(dsn, wallet_location)
        addr = _dsn.parse_address(dsn)
        if addr is None:
            raise interface_error("cannot resolve the data source name %r"
                                  % (_dsn.without_credentials(dsn),))
        if not login_user:
            raise interface_error("a user name is required")
        try:
            pg = psycopg.connect(host=addr.host, port=addr.port, dbname=addr.database,
                                 user=_dsn.fold_user(login_user), password=login_password,
                                 autocommit=True, application_name="cx_Tarvex",
                                 client_encoding="UTF8", **_dsn.link_options())
        except psycopg.Error as e:
            raise from_psycopg(e, "connect") from None
        finally:
            login_password = password = None  # noqa: F841 - not kept anywhere
        self._whole = _values.register(pg)
        # statements are never prepared on the server: each runs against the objects as
        # they are when it runs (a table re-made with other columns, or dropped and made
        # again by another session, is read as it is now)
        pg.prepare_threshold = None
        self._pg = pg
        self._pid = _process[0]
        self._lock = _SessionLock()
        self._autocommit = False
        self._closed = False
        self._pool = pool
        self._domain_cache = {}
        self._described = {}
        self._copy_targets = (_objects_epoch[0], {})
        # True while the savepoint of the last statement of the open transaction is still
        # to be released (see ``_run``)
        self._held_sp = False
        self._model_functions = (_objects_epoch[0], {})
        self._model_columns = (_objects_epoch[0], {})
        self._stmtcachesize = 20
        self.inputtypehandler = None
        self.outputtypehandler = None
        info = pg.info
        v = info.server_version
        self._version = "%d.%d.%d.0.0" % (SERVER_RELEASE_MAJOR, v // 10000, v % 10000)
        self.session_id = info.backend_pid
        self.pooled = addr.pooled

    # -- state ---------------------------------------------------------------------------------
    def _check(self):
        if self._closed:
            raise interface_error("not connected", "CXT-1001")
        if _process[0] != self._pid:
            raise interface_error("connection was opened by another process; "
                                  "a forked child opens its own connection", "CXT-1002")

    @property
    def autocommit(self):
        return self._autocommit

    @autocommit.setter
    def autocommit(self, value):
        self._check()
        value = bool(value)
        if value and not self._autocommit:
            with self._lock:
                self._end_txn("COMMIT")
        self._autocommit = value

    @property
    def max_identifier_length(self):
        """The longest name the server keeps, in bytes of its UTF-8 text."""
        return _translate.MAX_IDENTIFIER_BYTES

    @property
    def version(self):
        return self._version

    @property
    def stmtcachesize(self):
        return self._stmtcachesize

    @stmtcachesize.setter
    def stmtcachesize(self, value):
        self._check()
        value = int(value)
        if value < 0:
            raise ValueError("stmtcachesize cannot be negative")
        self._stmtcachesize = value

    @property
    def transaction_in_progress(self):
        return not self._closed and self._pg.pgconn.transaction_status != _IDLE

    # -- public API ----------------------------------------------------------------------------
    def cursor(self, scrollable=False):
        self._check()
        return Cursor(self)

    def commit(self):
        self._check()
        with self._lock:
            self._end_txn("COMMIT")

    def rollback(self):
        self._check()
        with self._lock:
            self._end_txn("ROLLBACK")

    def ping(self):
        self._check()
        if not self._lock.acquire(timeout=_PING_WAIT):
            # another thread's statement holds the session (it may wait on a lock of the
            # server for ever): the session is there while nothing shows it gone
            if _link_gone(self._pg):
                raise interface_error("the session is lost", "CXT-1005")
            return None
        try:
            self._pg.execute("SELECT 1")
        except psycopg.Error as e:
            raise from_psycopg(e, "ping") from None
        finally:
            self._lock.release()
        return None

    def cancel(self):
        """Asks the server to cancel the statement that the session runs now, if any; from
        any thread, without waiting for it. The statement fails with the server's cancel
        error in the thread that runs it."""
        if self._closed or _process[0] != self._pid:
            return None
        pg = self._pg
        if pg.closed:
            return None
        try:
            pg.cancel_safe(timeout=5.0)
        except (psycopg.Error, OSError):
            pass  # a session that cannot be reached runs nothing worth cancelling
        return None

    def _cancel_for(self, thread):
        """Cancels the statement under way when the thread of identity `thread` runs it (and
        not one that another thread starts meanwhile); True if a cancel was sent."""
        lock = self._lock
        with lock.cancelling:
            if lock.holder != thread:
                return False
            self.cancel()
            return True

    @property
    def _statement_thread(self):
        """The identity of the thread whose statement the session runs now, or None."""
        return self._lock.holder

    def is_healthy(self):
        """Whether nothing shows that the session is gone, told without a round trip to the
        server: the connection is open and this process's, and the server has sent nothing
        since the last statement ended (a session that the server ends is told so, and its
        connection closed).  A statement under way on another thread is waited for."""
        if self._closed or _process[0] != self._pid:
            return False
        with self._lock:
            pg = self._pg
            if _link_gone(pg):
                return False
            try:
                ready, _, _ = select.select([pg.pgconn.socket], [], [], 0)
            except (OSError, ValueError, psycopg.Error):
                return False
            return not ready

    def close(self):
        if self._closed:
            raise interface_error("not connected", "CXT-1001")
        if os.getpid() != self._pid:
            self._closed = True
            return
        if self._pool is not None:
            self._pool.release(self)
            return
        self._really_close()

    def _really_close(self):
        self._closed = True
        try:
            self._pg.close()
        except Exception:  # noqa: BLE001 - closing a broken session is best effort
            pass

    def begin(self):
        self._check()
        with self._lock:
            if self._pg.pgconn.transaction_status == _IDLE:
                self._begin()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if not self._closed:
            if exc[0] is None:
                self.commit()
            self.close()

    def __repr__(self):
        return "<cx_Tarvex.Connection to %s@%s>" % (self.username, self.dsn)

    # -- statement execution -----------------------------------------------------------------
    def _scoring(self, models):
        """What the translation of a statement needs to know of the models it names
        ({reference: ...}): which are regression models and the scoring expressions of
        those that have them, as ``_clauses.Scoring``."""
        epoch, known = self._model_functions
        if epoch != _objects_epoch[0]:
            known = {}
            self._model_functions = (_objects_epoch[0], known)
        missing = [ref for ref in models if ref not in known]
        if missing:
            got = self._read_models('SELECT "OWNER", "NAME", "BUILD_ID", "MINING_FUNCTION", '
                                    '"EXPRS" FROM tarvex.dm_model_expr(%s)', missing)
            known.update(got)
            if len(known) > 1024:
                self._model_functions = (_objects_epoch[0], {})
        regression, exprs = [], {}
        for ref in models:
            m = known.get(ref)
            if m is None:
                continue
            owner, name, build, function, text = m
            if function == "REGRESSION":
                regression.append(ref)
            if text is not None:
                exprs[ref] = (owner, name, build, text)
        if not exprs:
            return frozenset(regression)
        return _clauses.Scoring(regression, exprs)

    def _columnar(self, models, scoring):
        """``scoring`` (from ``_scoring``) with the columns that the models of ``models``
        that score through the server's Python read (``_clauses.Columnar``), or as it is
        when there are none."""
        epoch, known = self._model_columns
        if epoch != _objects_epoch[0]:
            known = {}
            self._model_columns = (_objects_epoch[0], known)
        exprs = getattr(scoring, "exprs", {})
        missing = [ref for ref in models if ref not in known and ref not in exprs]
        if missing:
            got = self._read_models('SELECT "OWNER", "NAME", "BUILD_ID", "COLUMNS" FROM '
                                    'tarvex.dm_model_columns(%s)', missing)
            for ref, row in got.items():
                known[ref] = None
                if row is not None:
                    try:
                        cols = json.loads(row[3])
                    except (TypeError, ValueError):
                        continue
                    if cols:
                        known[ref] = (row[0], row[1], row[2], cols)
            if len(known) > 1024:
                self._model_columns = (_objects_epoch[0], {})
        columns = {ref: known[ref] for ref in models
                   if ref not in exprs and known.get(ref) is not None}
        if not columns:
            return scoring
        return _clauses.Columnar(scoring, columns)

    def _read_models(self, sql, refs):
        """{reference: the row of ``sql`` (one bind: the reference) or None} for each of
        ``refs``, read in the session without disturbing an open transaction."""
        out = {}
        with self._lock:
            status = self._pg.pgconn.transaction_status
            if status == _INERROR:
                # as the statement itself would: the failed transaction goes first
                self._undo("ROLLBACK")
                status = _IDLE
            inside = status == _INTRANS
            cur = self._pg.cursor()
            try:
                if inside:
                    self._pg.execute("SAVEPOINT " + _SP)
                for ref in refs:
                    try:
                        cur.execute(sql, (ref,))
                        row = cur.fetchone()
                    except psycopg.errors.InvalidParameterValue:
                        # (a name the server does not take: the statement says so)
                        if inside:
                            # (the savepoint stays after a rollback to it)
                            self._undo("ROLLBACK TO SAVEPOINT " + _SP)
                        elif self._pg.pgconn.transaction_status == _INERROR:
                            self._undo("ROLLBACK")
                        row = None
                    out[ref] = tuple(row) if row else None
                if inside:
                    self._pg.execute("RELEASE SAVEPOINT " + _SP)
            except psycopg.Error as e:
                if inside:
                    self._undo("ROLLBACK TO SAVEPOINT " + _SP)
                raise from_psycopg(e, "execute") from None
            finally:
                cur.close()
        return out

    def _begin(self):
        """Opens a transaction: no savepoint of a statement is held in it yet."""
        self._pg.execute("BEGIN")
        self._held_sp = False

    def _end_txn(self, word):
        st = self._pg.pgconn.transaction_status
        if st == _IDLE:
            return
        if st == _INERROR:
            word = "ROLLBACK"
        try:
            self._pg.execute(word)
        except psycopg.Error as e:
            raise from_psycopg(e, word.lower()) from None

    def _run(self, pgcur, st, params, many):
        """Runs one translated statement (not a block) with Tarvex transaction rules."""
        kind = st.kind
        if kind == COMMIT:
            self._end_txn("COMMIT")
            return
        if kind == ROLLBACK:
            self._end_txn("ROLLBACK")
            return
        pg = self._pg
        status = pg.pgconn.transaction_status
        if kind == DDL:
            if status != _IDLE:
                self._end_txn("COMMIT")
            try:
                if st.drop_target is not None:
                    self._drop(pgcur, st, params)
                elif st.ctas_target is not None:
                    self._create_as(pgcur, st, params)
                else:
                    self._send(pgcur, st, params, many)
            finally:
                _objects_changed()
            return
        if status == _INTRANS:
            # the savepoint of the statement before goes in the same round trip; this
            # one stays until the next statement or the end of the transaction (a
            # ROLLBACK TO keeps it as well)
            pg.execute(_NEXT_SP if self._held_sp else "SAVEPOINT " + _SP)
            self._held_sp = True
            try:
                self._send(pgcur, st, params, many)
            except BaseException:
                self._undo("ROLLBACK TO SAVEPOINT " + _SP)
                raise
            return
        if status == _INERROR:
            self._undo("ROLLBACK")
        if kind == QUERY or self._autocommit:
            self._send(pgcur, st, params, many)
            return
        self._begin()
        try:
            self._send(pgcur, st, params, many)
        except BaseException:
            self._undo("ROLLBACK")
            raise

    def _drop(self, pgcur, st, params):
        """DROP TABLE / DROP VIEW.  Views that depend on the object do not stop the drop:
        they stay, invalid (reading one raises "view ... has errors"), as the server's
        ``tarvex.invalidate_dependents`` leaves them."""
        try:
            self._send(pgcur, st, params, False)
            return
        except psycopg.errors.DependentObjectsStillExist as e:
            first = e
        pg = self._pg
        self._begin()
        try:
            pg.execute("SELECT tarvex.invalidate_dependents(%s::regclass)",
                       (st.drop_target[1],))
            self._send(pgcur, st, params, False)
        except psycopg.Error:
            self._undo("ROLLBACK")
            raise first from None
        except BaseException:
            self._undo("ROLLBACK")
            raise
        pg.execute("COMMIT")

    def _create_as(self, pgcur, st, params):
        """CREATE TABLE ... AS SELECT: its NUMBER columns get the check that refuses NaN
        and infinities, in the same transaction (a NaN among the rows fails the whole)."""
        pg = self._pg
        self._begin()
        try:
            self._send(pgcur, st, params, False)
            pg.execute("SELECT tarvex.add_number_checks(%s::regclass)", (st.ctas_target,))
        except BaseException:
            self._undo("ROLLBACK")
            raise
        pg.execute("COMMIT")

    def _as_copy(self, st, rows, prepare):
        """The rows as one COPY where that gives what row-by-row INSERTs give, else None.
        ``prepare(rows, first)`` binds and checks a part of them (``_copy.Batch``): the
        first part is prepared here, and a failing check raises before anything is sent."""
        target = _copy.statement(st)
        if target is None or self._pg.pgconn.transaction_status == _INERROR:
            return None
        epoch, known = self._copy_targets
        if epoch != _objects_epoch[0]:
            known = {}
            self._copy_targets = (_objects_epoch[0], known)
        found = known.get(target[0])
        if found is None:
            found = _copy.columns(self._pg, target[0])
            if len(known) > 256:
                known.clear()
            known[target[0]] = found
        how = _copy.plan(target, found, len(rows), len(rows[0]))
        if how is None:
            return None
        step = _copy.part_rows(len(rows))
        head = _copy.head_rows(len(rows))
        first = prepare(rows[:head], 0)
        if not _copy.fits(how, *first):
            return None
        return _copy.Batch(how, rows, step, first, prepare, head)

    def _undo(self, sql):
        self._settle()
        try:
            self._pg.execute(sql)
        except psycopg.Error:
            pass

    def _settle(self):
        """After an interrupt (Ctrl+C) that broke off a statement: a command still under way
        on the server is cancelled and what it sends is read, so that the session takes the
        next statement (and does not look ended for what it had still to send)."""
        pg = self._pg
        try:
            if pg.closed or pg.pgconn.transaction_status != _ACTIVE:
                return
            pg.cancel_safe(timeout=5.0)
            pg.wait(_generators.fetch_many(pg.pgconn), timeout=10.0)
        except Exception:  # noqa: BLE001 - a session that cannot settle shows itself gone
            pass

    @staticmethod
    def _send(pgcur, st, params, many):
        if many:
            if type(params) is _copy.Batch:
                _copy.run(pgcur, params)
                return
            pgcur.executemany(st.sql, params)
        elif st.names:
            pgcur.execute(st.sql, params)
        else:
            pgcur.execute(st.sql)

    def _run_block(self, pgcur, st, binds):
        """A block: its DML opens a transaction (undone whole when the block opened it and
        a statement fails); a DDL routine commits what is open and then its own work."""
        pg = self._pg
        opened = False
        for step in st.steps:
            if step.kind in (COMMIT, ROLLBACK):
                self._end_txn("COMMIT" if step.kind == COMMIT else "ROLLBACK")
                opened = False
                continue
            params = [binds[n] for n in step.names]
            if step.kind == DDL:
                self._end_txn("COMMIT")
                opened = False
                try:
                    self._send(pgcur, step, params, False)
                finally:
                    _objects_changed()
                continue
            if not self._autocommit and pg.pgconn.transaction_status == _IDLE:
                self._begin()
                opened = True
            if opened or self._autocommit:
                try:
                    self._send(pgcur, step, params, False)
                except BaseException:
                    if opened:
                        self._undo("ROLLBACK")
                    raise
            else:
                self._run(pgcur, step, params, False)

    def _domain_type(self, table_oid, col):
        """The driver type of a domain column (BLOB, CLOB), None for any other.  The
        columns of a table are looked up together, at the first of them asked for."""
        key = (table_oid, col)
        cache = self._domain_cache
        tp = cache.get(key)
        if tp is None:
            cur = self._pg.cursor()
            try:
                cur.execute(
                    "SELECT a.attnum, n.nspname, t.typname FROM pg_catalog.pg_attribute a "
                    "JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
                    "JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace "
                    "WHERE a.attrelid = %s AND a.attnum > 0", (table_oid,))
                rows = cur.fetchall()
            finally:
                cur.close()
            if len(cache) > 4096:
                cache.clear()
            for attnum, nspname, typname in rows:
                cache[(table_oid, attnum)] = _types.DOMAIN_TYPES.get((nspname, typname)) or False
            tp = cache.setdefault(key, False)
        return tp or None


class Cursor:
    """A cursor: statements, binds and fetches."""

    def __init__(self, connection):
        self.connection = connection
        self._pgcur = connection._pg.cursor()
        self._closed = False
        self.arraysize = 100
        self.bindarraysize = 1
        self.prefetchrows = 2
        self.inputtypehandler = None
        self.outputtypehandler = None
        self._statement = None      # text of the prepared / last statement
        self._inputsizes = None
        self._sizes_stmt = None
        self._description = None
        self._pgdesc = None
        self._lobcols = None
        self._floatcols = None
        self._is_query = False
        self._rowcount = -1
        self._fetched = 0
        self._pending = None        # a described query that runs at the first fetch
        self._lobnames = None

    # -- properties ----------------------------------------------------------------------------
    @property
    def statement(self):
        return self._statement

    @property
    def rowcount(self):
        if self._is_query:
            return self._fetched
        return self._rowcount

    @property
    def description(self):
        if not self._is_query:
            return None
        if self._description is None:
            self._description = list(self._described())
        return self._description

    def _described(self):
        """The description of the current result (a list kept by the connection: not to be
        changed), and its LOB and fractional columns: kept per connection by the result's
        column names, types and origins, so that a statement run again is not described
        again."""
        res = self._pgcur.pgresult
        key = None
        if res is not None:
            key = (tuple([(res.fname(i), res.ftype(i), res.fmod(i), res.fsize(i),
                           res.ftable(i), res.ftablecol(i)) for i in range(res.nfields)]),
                   tuple(sorted(self._lobnames.items())) if self._lobnames else None)
            known = self.connection._described.get(key)
            if known is not None:
                self._lobcols, self._floatcols = known[1], known[2]
                return known[0]
        out = self._describe()
        if key is not None:
            cache = self.connection._described
            if len(cache) > 1024:
                cache.clear()
            cache[key] = (out, self._lobcols, self._floatcols)
        return out

    def _fetch_plan(self):
        """Sets the LOB and fractional NUMBER columns of the current result: at once where
        no column can be one, else from the description."""
        res = self._pgcur.pgresult
        if res is not None and not self._lobnames:
            ftype = res.ftype
            for i in range(res.nfields):
                if ftype(i) in _FETCH_TYPES:
                    break
            else:
                self._lobcols = self._floatcols = ()
                return
        self._described()

    def _describe(self):
        res = self._pgcur.pgresult
        if self._pgdesc is None:
            self._pgdesc = self._pgcur.description
        out = []
        lobcols = []
        floatcols = []
        conn = self.connection
        for i, col in enumerate(self._pgdesc):
            oid = col.type_code
            tp = _types.OID_TYPES.get(oid, _types.STRING)
            if oid == 1114 and col.precision != 0:
                # DATE is timestamp(0); any other timestamp column is a TIMESTAMP
                tp = _types.TIMESTAMP
            if oid in (17, 25, 1043) and res is not None:
                t_oid = res.ftable(i)
                if t_oid:
                    with conn._lock:
                        dt = conn._domain_type(t_oid, res.ftablecol(i))
                    if dt is not None:
                        tp = dt
                elif self._lobnames and col.name in self._lobnames:
                    # a CLOB/BLOB output column of an engine table call
                    tp = _types.CLOB if self._lobnames[col.name] == "CLOB" else _types.BLOB
            if tp in (_types.BLOB, _types.CLOB):
                lobcols.append((i, tp))
            prec, scale = col.precision, col.scale
            if _values.fractional_number_column(oid, scale):
                floatcols.append(i)
            if tp is _types.NUMBER and prec is None:
                prec, scale = 0, -127 if oid == 1700 else 0
            out.append((col.name, tp, _types.display_size(tp, col.display_size),
                        col.internal_size, prec, scale, True))
        self._lobcols = lobcols
        self._floatcols = floatcols
        return out

    # -- binds ---------------------------------------------------------------------------------
    def setinputsizes(self, *args, **kwargs):
        if args and kwargs:
            raise interface_error("setinputsizes takes positional or keyword arguments, "
                                  "not both")
        if kwargs:
            self._inputsizes = {k.upper().lstrip(":"): _types.declared_type(v)
                                for k, v in kwargs.items()}
        else:
            self._inputsizes = [_types.declared_type(v) for v in args]
        self._sizes_stmt = None
        return None

    def _sizes_for(self, statement):
        """Declared input sizes hold for the statement they were first used with."""
        if self._inputsizes is not None:
            if self._sizes_stmt is None:
                self._sizes_stmt = statement
            elif self._sizes_stmt != statement:
                self._inputsizes = None
                self._sizes_stmt = None

    def setoutputsize(self, size, column=None):
        return None

    def prepare(self, statement, tag=None):
        self._check()
        _translation(statement)
        self._statement = statement

    def _params(self, st, binds):
        """Values for the placeholders of ``st`` from a tuple/list or a dict of binds."""
        names = st.names
        if binds is None:
            binds = ()
        if not names and type(binds) in (tuple, list, dict) and not binds:
            return []
        if isinstance(binds, dict):
            vals = {}
            for k, v in binds.items():
                vals[str(k).upper().lstrip(":")] = v
            try:
                return [_plain(vals[n]) for n in names]
            except KeyError as e:
                raise DatabaseError(_Error("bind variable :%s is not bound" % e.args[0],
                                           "CXT-3001")) from None
        if not isinstance(binds, (list, tuple)):
            raise TypeError("binds must be a list, a tuple or a dict")
        order = st.bind_names
        if len(binds) != len(order):
            raise DatabaseError(_Error("expected %d bind values, got %d"
                                       % (len(order), len(binds)), "CXT-3002"))
        if len(order) == len(names):
            # each name once: the placeholders in the order of the values
            return [_plain(v) for v in binds]
        pos = {n: i for i, n in enumerate(order)}
        return [_plain(binds[pos[n]]) for n in names]

    # -- execution -----------------------------------------------------------------------------
    def _check(self):
        if self._closed:
            raise interface_error("cursor is not open", "CXT-1003")
        self.connection._check()

    def _reset(self):
        self._description = None
        self._pgdesc = None
        self._lobcols = None
        self._floatcols = None
        self._is_query = False
        self._rowcount = -1
        self._fetched = 0
        self._pending = None
        self._lobnames = None

    def execute(self, statement, parameters=None, **keyword_parameters):
        self._check()
        if statement is None:
            statement = self._statement
            if statement is None:
                raise interface_error("no statement prepared", "CXT-1004")
        self._statement = statement
        self._sizes_for(statement)
        st = _translation(statement, self.connection)
        if keyword_parameters:
            parameters = dict(parameters or {}, **keyword_parameters)
        self._reset()
        conn = self.connection
        pgcur = self._pgcur
        one_snapshot = False
        for attempt in range(_MODEL_TRIES):
            try:
                if one_snapshot:
                    st = self._execute_in_one_snapshot(conn, pgcur, statement, parameters)
                else:
                    self._execute(conn, pgcur, st, parameters)
                break
            except psycopg.Error as e:
                if st.models:
                    # a model may have changed under the statement: read the models afresh
                    _objects_changed()
                    again = attempt < _MODEL_TRIES - 1
                    if again and e.sqlstate == _MODEL_CHANGED:
                        # written for another build of a model: again, as it is now; a query
                        # outside a transaction takes its last try in one snapshot, so that a
                        # model that other sessions rebuild faster than the statement is
                        # written and sent is still scored, as the build that was current
                        one_snapshot = attempt == _MODEL_TRIES - 2 and st.kind == QUERY \
                            and conn._pg.pgconn.transaction_status == _IDLE
                        if not one_snapshot:
                            st = _translation(statement, conn)
                        self._reset()
                        continue
                    if again and e.sqlstate == _NO_COLUMN and st.scoring:
                        # the source lacks a column a model reads: scored by the server's
                        # Python, which takes a missing column as missing values
                        st = _translation(statement, conn, expressions=False)
                        self._reset()
                        continue
                raise from_psycopg(e, "execute") from None
        self._lobnames = st.lobs
        if st.kind in (COMMIT, ROLLBACK, BLOCK):
            self._rowcount = 0 if st.kind == BLOCK else -1
            return None
        res = pgcur.pgresult
        if st.kind == QUERY and res is not None and (res.nfields or res.status in _ROWS):
            self._is_query = True
            return self
        self._rowcount = pgcur.rowcount
        return None

    def _execute(self, conn, pgcur, st, parameters):
        with conn._lock:
            try:
                if st.kind == BLOCK:
                    binds = self._block_binds(st, parameters)
                    conn._run_block(pgcur, st, binds)
                else:
                    params = self._bound(st, parameters)
                    if st.lazy:
                        # describe now (no row is computed); run at the first fetch
                        conn._run(pgcur, _described(st), params, False)
                        self._pending = (st, params)
                    else:
                        conn._run(pgcur, st, params, False)
            except BaseException as e:
                if not isinstance(e, Exception):
                    conn._settle()
                raise

    def _bound(self, st, parameters):
        """The values of ``parameters`` as the server takes them for ``st``."""
        params = self._params(st, parameters)
        declared = self._declared(st) if self._inputsizes else None
        params = _values.bind_row(params, _number_targets(declared), st.kind == DML)
        if declared:
            params = _check_row(params, declared, 0)
        return params

    def _execute_in_one_snapshot(self, conn, pgcur, statement, parameters):
        """Translates the query ``statement`` and runs it in one transaction that sees one
        snapshot of the server throughout: the models that the translation reads are the
        ones the query finds as it runs.  Returns the translation."""
        with conn._lock:
            conn._pg.execute("BEGIN ISOLATION LEVEL REPEATABLE READ")
            try:
                st = _translation(statement, conn)
                conn._send(pgcur, st, self._bound(st, parameters), False)
                conn._pg.execute("COMMIT")
            except BaseException:
                conn._undo("ROLLBACK")
                raise
        return st

    def _block_binds(self, st, parameters):
        order = st.bind_names
        if parameters is None:
            parameters = ()
        if isinstance(parameters, dict):
            vals = {str(k).upper().lstrip(":"): _plain(v) for k, v in parameters.items()}
            missing = [n for n in order if n not in vals]
            if missing:
                raise DatabaseError(_Error("bind variable :%s is not bound" % missing[0],
                                           "CXT-3001"))
            return {n: _values.bind_value(v, False, True) for n, v in vals.items()}
        if len(parameters) != len(order):
            raise DatabaseError(_Error("expected %d bind values, got %d"
                                       % (len(order), len(parameters)), "CXT-3002"))
        return {n: _values.bind_value(_plain(v), False, True)
                for n, v in zip(order, parameters)}

    def _declared(self, st):
        sizes = self._inputsizes
        if isinstance(sizes, dict):
            return [sizes.get(n) for n in st.names]
        order = st.bind_names
        pos = {n: i for i, n in enumerate(order)}
        return [sizes[pos[n]] if pos[n] < len(sizes) else None for n in st.names]

    def executemany(self, statement, parameters, batcherrors=False, arraydmlrowcounts=False):
        self._check()
        if statement is None:
            statement = self._statement
            if statement is None:
                raise interface_error("no statement prepared", "CXT-1004")
        self._statement = statement
        self._sizes_for(statement)
        st = _translation(statement, self.connection)
        if st.kind not in (DML, BLOCK):
            raise DatabaseError(_Error("executemany needs a DML statement or a block",
                                       "CXT-3003"))
        if isinstance(parameters, int) and not isinstance(parameters, bool):
            parameters = [()] * parameters
        rows = parameters if isinstance(parameters, list) else list(parameters)
        self._reset()
        if not rows:
            self._rowcount = 0
            return None
        conn = self.connection
        if st.kind == BLOCK:
            for r in rows:
                self.execute(statement, r)
            self._rowcount = len(rows)
            return None
        # rows bound by position as they are: each must be a list or tuple of one value per
        # bind (``width``).  A batch that goes by COPY has its rows checked a part at a
        # time, as each part is prepared (the server reads the parts before while the rows
        # of the later ones are checked); any other batch is checked whole here.  Either
        # way the first such fault of the batch is the error of the call, before any fault
        # of a value.
        width = None
        if isinstance(rows[0], dict):
            params = [self._params(st, r) for r in rows]
        else:
            order = st.bind_names
            if tuple(order) == st.names:
                width = len(order)
                _check_shapes(rows[:1], width)
                params = rows
            else:
                params = [self._params(st, r) for r in rows]
        declared = self._declared(st) if self._inputsizes else [None] * len(st.names)
        targets = _number_targets(declared)
        copy = len(params) >= _copy.MIN_ROWS and not batcherrors and not arraydmlrowcounts
        if width is not None and not copy:
            _check_shapes(rows, width)
        try:
            with conn._lock:
                batch = None
                if copy:
                    batch = conn._as_copy(st, params, _CopyPart(declared, targets, rows, width))
                if batch is not None:
                    try:
                        conn._run(self._pgcur, st, batch, True)
                    except _copy.NoCopy:
                        # a later part holds values that the COPY does not take: nothing
                        # of it stays, and the rows go one by one
                        batch = None
                if batch is None:
                    if copy and width is not None:
                        _check_shapes(rows, width)
                    conn._run(self._pgcur, st, _bound_rows(params, declared, targets), True)
        except psycopg.Error as e:
            # a table may have changed under the statement: read the tables afresh
            _objects_changed()
            if copy and width is not None:
                # a row of the wrong shape fails the call before anything the server says
                _check_shapes(rows, width)
            raise from_psycopg(e, "executemany") from None
        self._rowcount = self._pgcur.rowcount if self._pgcur.rowcount >= 0 else len(rows)
        return None

    def callproc(self, name, parameters=None, keyword_parameters=None):
        if not _translate._BARE_NAME.match(name or ""):
            raise interface_error("invalid procedure name", "CXT-1005")
        parameters = list(parameters or [])
        args = [":%d" % (i + 1) for i in range(len(parameters))]
        binds = list(parameters)
        for k in (keyword_parameters or {}):
            if not _translate._BARE_NAME.match(k) or "." in k:
                raise interface_error("invalid parameter name", "CXT-1005")
        for k, v in (keyword_parameters or {}).items():
            binds.append(v)
            args.append("%s => :%d" % (k, len(binds)))
        self.execute("begin %s(%s); end;" % (name, ", ".join(args)), binds)
        return parameters

    # -- fetching ------------------------------------------------------------------------------
    def _wrap(self, rows):
        if self._lobcols is None:
            self._fetch_plan()
        if not self._lobcols and not self._floatcols:
            return rows
        lobcols = self._lobcols
        if self._floatcols:
            rows = _values.fractional_columns(rows, self._floatcols)
        if not lobcols:
            return rows
        out = []
        for r in rows:
            r = list(r)
            for i, tp in lobcols:
                if r[i] is not None:
                    r[i] = _types.LOB(r[i], tp)
            out.append(tuple(r))
        return out

    def _need_query(self):
        self._check()
        if not self._is_query:
            raise interface_error("the executed statement does not return rows", "CXT-1006")
        if self._pending is not None:
            st, params = self._pending
            self._pending = None
            conn = self.connection
            try:
                with conn._lock:
                    conn._run(self._pgcur, st, params, False)
            except psycopg.Error as e:
                raise from_psycopg(e, "fetch") from None
            self._pgdesc = None

    def fetchone(self):
        self._need_query()
        row = self._pgcur.fetchone()
        if row is None:
            return None
        self._fetched += 1
        return self._wrap([row])[0] if self._lobcols or self._floatcols or \
            self._lobcols is None else row

    def fetchmany(self, numRows=None):  # noqa: N803 - DB-API keyword
        self._need_query()
        rows = _values.load_rows(self._pgcur, self.connection._whole,
                                 self.arraysize if numRows is None else numRows)
        self._fetched += len(rows)
        return self._wrap(rows)

    def fetchall(self):
        self._need_query()
        rows = _values.load_rows(self._pgcur, self.connection._whole)
        self._fetched += len(rows)
        return self._wrap(rows)

    def _fetch_columns(self):
        """The remaining rows column by column (a list with one entry per column) with the
        values ``fetchall`` gives: a column of numbers as one numpy array (int64 when every
        value is an int and none is NULL, else float64 with NULL as NaN), any other column,
        and one of only NULLs, as a list of its values (``_values.fetched_column``)."""
        self._need_query()
        self.description  # noqa: B018 - computes the LOB and fractional columns
        pgcur = self._pgcur
        res = pgcur.pgresult
        start = pgcur.rownumber or 0
        end = res.ntuples if res is not None else 0
        nfields = res.nfields if res is not None else 0
        if start >= end:
            return [[] for _ in range(nfields)]
        n = end - start
        tx = Transformer(self.connection._pg)
        tx.set_pgresult(res)
        rows = range(start, end)
        cols = []
        for j in range(nfields):
            oid = res.ftype(j)
            raw = list(map(res.get_value, rows, itertools.repeat(j, n)))
            cols.append(_values.fetched_column(raw, oid, tx.get_loader(oid, _TEXT).load,
                                               j in self._floatcols))
        # past the last row (a scroll stops at it): later fetches give no row
        pgcur.scroll(end - 1, mode="absolute")
        pgcur.fetchone()
        self._fetched += n
        for i, tp in self._lobcols:
            cols[i] = [v if v is None else _types.LOB(v, tp) for v in cols[i]]
        return cols

    def __iter__(self):
        return self

    def __next__(self):
        row = self.fetchone()
        if row is None:
            raise StopIteration
        return row

    def close(self):
        if self._closed:
            raise interface_error("cursor is not open", "CXT-1003")
        self._closed = True
        try:
            self._pgcur.close()
        except Exception:  # noqa: BLE001
            pass

    def var(self, typ, size=0, arraysize=1, inconverter=None, outconverter=None,
            typename=None, encoding_errors=None):
        raise DatabaseError(_Error("bind variables of kind Var are not supported", "CXT-3004"))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if not self._closed:
            self.close()


def _described(st):
    """The query as a statement that gives its columns and no row: a table call under it
    is not run."""
    return _translate.Statement(st.kind, 'SELECT * FROM (%s) AS "TX$D" LIMIT 0' % st.sql,
                                st.names, source=st.source)


def _number_targets(declared):
    """Per placeholder: True where a NUMBER target was declared; None when none was."""
    if not declared or not any(tp in _NUMBER_TARGETS for tp in declared):
        return None
    return [tp in _NUMBER_TARGETS for tp in declared]


_NUMBER_TARGETS = (_types.NUMBER, _types.NATIVE_INT)


def _plain(v):
    if isinstance(v, _types.LOB):
        return v.getvalue()
    return v


def _fits(t, fam):
    if fam == "number":
        return t is not bool and issubclass(t, numbers.Number) and not issubclass(t, complex) \
            or t is bool
    if fam == "string":
        return issubclass(t, str)
    if fam == "bytes":
        return issubclass(t, (bytes, bytearray, memoryview))
    if fam == "datetime":
        import datetime
        return issubclass(t, (datetime.date,))
    if fam == "boolean":
        return issubclass(t, (bool, int)) or t.__name__ == "bool"
    return True


def _family_of_first(col):
    for v in col:
        if v is not None:
            return _types.family(_types.kind_of_value(v)) if not hasattr(v, "dtype") or \
                isinstance(v, (int, float, str, bytes)) else _numpy_family(v)
    return None


def _numpy_family(v):
    kind = getattr(getattr(v, "dtype", None), "kind", "")
    if kind in "iuf":
        return "number"
    if kind == "b":
        return "boolean"
    if kind in "US":
        return "string"
    return None


_TYPE_NAMES = {"number": "a number", "string": "a string", "bytes": "bytes",
               "datetime": "a date", "boolean": "a boolean"}


def _mismatch(fam, value, row, col):
    return TypeError("expecting %s for bind position %d, got a value of type %s "
                     "(row %d)" % (_TYPE_NAMES.get(fam, fam), col + 1, type(value).__name__,
                                   row + 1))


def _check_row(params, declared, rowno):
    out = None
    for j, (v, tp) in enumerate(zip(params, declared)):
        if v is None or tp is None:
            continue
        fam = _types.family(tp)
        if not _fits(type(v), fam):
            raise _mismatch(fam, v, rowno, j)
        if type(v) is bool and fam == "number":
            out = out or list(params)
            out[j] = int(v)
    return out or params


def _check_columns(rows, declared):
    """Checks every value against its column's declared type (or, without one, the type of
    the column's first value); bools bound to numbers become ints.  Returns the rows."""
    cols = list(zip(*rows))
    out = _check_column_values(cols, declared)
    return rows if out is cols else [list(r) for r in zip(*out)]


def _check_column_values(cols, declared, kinds=None, first=0, families=None):
    """``_check_columns`` for the values given column by column (a list of sequences); the
    list itself when nothing changes.  ``kinds``, when given, holds the set of value types
    of each column, and is kept up to date.  For the rows of a batch checked a part at a
    time, ``first`` is the part's first row number and ``families`` (``_CopyPart``'s)
    keeps the family each column is checked against from part to part."""
    out = cols
    for j, col in enumerate(cols):
        tp = declared[j] if j < len(declared) else None
        fam = _UNSET if families is None else families[j]
        if fam is _UNSET:
            fam = _types.family(tp) if tp is not None else _family_of_first(col)
            if families is not None and (tp is not None or fam is not None):
                families[j] = fam
        if fam is None:
            continue
        found = set(map(type, col)) if kinds is None else kinds[j]
        bad = [t for t in found if t is not _NONE and not _fits(t, fam)]
        if bad:
            for i, v in enumerate(col):
                if v is not None and type(v) in bad:
                    raise _mismatch(fam, v, first + i, j)
        if fam == "number" and bool in found:
            if out is cols:
                out = list(cols)
            out[j] = [int(v) if type(v) is bool else v for v in col]
            if kinds is not None:
                kinds[j] = (found - {bool}) | {int}
    return out


_UNSET = object()


class _CopyPart:
    """Binds and checks a part of the rows of a batch that goes by COPY (see
    ``_copy.Batch``): the value rules and checks of ``executemany``, a column at a time,
    floats left as floats (the COPY writes them as their exact text).  With ``width``
    (the rows of the batch being ``rows``, bound by position) the part's rows are checked
    to be lists or tuples of that many values first; a fault of a value found in a part
    gives way to a row of the wrong shape after it, as when the batch is checked whole
    before its values."""

    __slots__ = ("declared", "targets", "families", "rows", "width")

    def __init__(self, declared, targets, rows=None, width=None):
        self.declared = declared
        self.targets = targets
        self.families = [_UNSET] * len(declared)
        self.rows = rows
        self.width = width

    def __call__(self, rows, first):
        width = self.width
        if width is not None:
            _check_shapes(rows, width)
        try:
            cols = list(zip(*rows))
            kinds = [set(map(type, c)) for c in cols]
            out = _values.bind_column_values(cols, self.targets, True, exact=False,
                                             kinds=kinds)
            out = _check_column_values(out, self.declared, kinds, first, self.families)
        except Exception:
            if width is not None:
                _check_shapes(self.rows[first + len(rows):], width)
            raise
        return out, kinds


def _bound_rows(rows, declared, targets):
    """The rows of a batch that goes row by row, with the value rules applied and
    checked."""
    cols = list(zip(*rows))
    out = _values.bind_column_values(cols, targets, True)
    out = _check_column_values(out, declared)
    return rows if out is cols else list(zip(*out))


_ROW_TYPES = frozenset((list, tuple))


def _check_shapes(rows, n):
    """Raises for the first row of ``rows`` that is not a list or tuple of ``n`` values
    (two passes in C where every row is one)."""
    if not _ROW_TYPES.issuperset(map(type, rows)) or set(map(len, rows)) != {n}:
        _check_rows(rows, n)


def _check_rows(rows, n):
    """Raises for the first row that is not a list or tuple of ``n`` values."""
    for r in rows:
        if not isinstance(r, (list, tuple)) or len(r) != n:
            if isinstance(r, (list, tuple)):
                raise DatabaseError(_Error("expected %d bind values, got %d"
                                           % (n, len(r)), "CXT-3002"))
            raise TypeError("each row must be a list, a tuple or a dict")


class SessionPool:
    """A pool of sessions of one user; ``acquire`` gives a connection, ``release`` returns
    it.  Sessions are opened on demand up to ``max``."""

    def __init__(self, user=None, password=None, dsn=None, min=1, max=2, increment=1,  # noqa: A002
                 threaded=True, getmode=None, homogeneous=True, encoding="UTF-8",
                 nencoding="UTF-8", wallet_location=None, timeout=0, **kwargs):
        if max < 1 or min < 0 or min > max:
            raise interface_error("invalid pool size", "CXT-4000")
        self.username = user
        self.dsn = dsn
        self.min, self.max, self.increment = min, max, increment
        self.getmode = getmode
        self.timeout = timeout
        self.homogeneous = homogeneous
        # the password is kept masked: no repr, error text or plain attribute shows it
        self._args = dict(user=user, password=_dsn.Secret(password), dsn=dsn,
                          encoding=encoding, nencoding=nencoding,
                          wallet_location=wallet_location)
        self._idle = []
        self._busy = set()
        self._cond = threading.Condition()
        self._closed = False
        self._pid = os.getpid()
        for _ in range(min):
            self._idle.append(self._new())

    def _new(self):
        return Connection(pool=self, **self._args)

    def _check(self):
        if self._closed:
            raise interface_error("the pool is closed", "CXT-4001")
        if os.getpid() != self._pid:
            raise interface_error("session pool was created by another process", "CXT-4002")

    @property
    def opened(self):
        return len(self._idle) + len(self._busy)

    @property
    def busy(self):
        return len(self._busy)

    def acquire(self, user=None, password=None, cclass=None, purity=None, tag=None):
        self._check()
        with self._cond:
            while True:
                while self._idle:
                    conn = self._idle.pop()
                    if not conn._closed:
                        self._busy.add(conn)
                        return conn
                if len(self._busy) < self.max:
                    break
                if self.getmode == POOL_GETMODE_NOWAIT:
                    raise DatabaseError(_Error("the pool has no free session", "CXT-4003"))
                self._cond.wait()
        conn = self._new()
        with self._cond:
            self._busy.add(conn)
        return conn

    def release(self, connection, tag=None):
        with self._cond:
            if connection not in self._busy:
                raise interface_error("connection does not belong to this pool", "CXT-4004")
            self._busy.discard(connection)
            ok = not connection._closed and os.getpid() == self._pid
            if ok:
                try:
                    with connection._lock:
                        connection._end_txn("ROLLBACK")
                    connection._autocommit = False
                except Exception:  # noqa: BLE001 - a broken session is dropped
                    ok = False
            if ok and not self._closed:
                self._idle.append(connection)
            else:
                connection._really_close()
            self._cond.notify()

    def drop(self, connection):
        with self._cond:
            self._busy.discard(connection)
            connection._really_close()
            self._cond.notify()

    def close(self, force=False):
        self._check()
        with self._cond:
            if self._busy and not force:
                raise DatabaseError(_Error("the pool has busy sessions", "CXT-4005"))
            for c in self._idle + list(self._busy):
                c._really_close()
            self._idle = []
            self._busy = set()
            self._closed = True


POOL_GETMODE_WAIT = 0
POOL_GETMODE_NOWAIT = 1
POOL_GETMODE_FORCEGET = 2
POOL_GETMODE_TIMEDWAIT = 3
SPOOL_ATTRVAL_WAIT = POOL_GETMODE_WAIT
SPOOL_ATTRVAL_NOWAIT = POOL_GETMODE_NOWAIT
SPOOL_ATTRVAL_FORCEGET = POOL_GETMODE_FORCEGET
SPOOL_ATTRVAL_TIMEDWAIT = POOL_GETMODE_TIMEDWAIT
