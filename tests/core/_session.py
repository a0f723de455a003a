"""Shared by the session and reference tests: connect descriptors of the test user, the
tables of a user as the admin sees them, and a fresh interpreter that runs a snippet."""
import os
import subprocess
import sys
import textwrap

from vek.core import methods as m


def descriptor(u, pooled=False):
    """The connect descriptor of the credentials `u` (pooled: through the session pool)."""
    return getattr(m, "__make_dsn")(u["host"], u["port"], service_name=u["service_name"],
                                    pooled=pooled)


def user_tables(admin, user):
    rows = admin.execute("select tablename from pg_tables where schemaname = %s",
                         (user,)).fetchall()
    return sorted(r[0] for r in rows)


def run_python(code, env_extra=None):
    """Runs `code` in a new interpreter that sees this one's import path."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=120)
