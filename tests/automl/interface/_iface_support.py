"""Support of the AutoML interface tests: a fresh interpreter run and a split recorder."""
import os
import subprocess
import sys
import textwrap


def run_python(code, optimize=False, env_extra=None):
    """Runs `code` in a new interpreter (with -O when `optimize`) that sees this one's import
    path."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env.update(env_extra or {})
    args = [sys.executable] + (["-O"] if optimize else []) + ["-c", textwrap.dedent(code)]
    return subprocess.run(args, capture_output=True, text=True, env=env, timeout=300)


def split_spy(ds):
    """Records the keywords of the dataset's hold-out splits (the split still runs)."""
    calls = []
    real = ds.train_test_split

    def spy(**kw):
        calls.append(kw)
        return real(**kw)
    ds.train_test_split = spy
    return calls
