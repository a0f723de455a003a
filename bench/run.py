"""Runs every benchmark in this folder and prints each one's ratio lines.

Benchmarks are scripts named bench_*.py that print lines of the form
"<what>: <ratio>x". They are not tests: no number fails the run. Peers that only the
benchmarks compare against are listed in requirements.txt beside this file and installed
first; FLAML (requirements-flaml.txt) goes into an environment of its own under
``$VEK_HOME/bench-flaml``, which bench_pipeline.py runs its FLAML side with.

    python bench/run.py [word ...]

With words, only the benchmarks whose file name holds one of them run (for example
`python bench/run.py create paths models`).
"""
import os
import pathlib
import subprocess
import sys


def flaml_python(here):
    """The interpreter of the FLAML environment, created and filled on first use."""
    env = pathlib.Path(os.environ.get("VEK_HOME", "/opt/vek")) / "bench-flaml"
    python = env / "bin" / "python"
    if not python.exists():
        subprocess.run(["/usr/bin/python3.11", "-m", "venv", str(env)], check=True)
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--disable-pip-version-check",
                    "-r", str(here / "requirements-flaml.txt")], check=True)
    return str(python)


def main():
    here = pathlib.Path(__file__).resolve().parent
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                    "-r", str(here / "requirements.txt")], check=True)
    failed = 0
    words = sys.argv[1:]
    env = dict(os.environ)
    if not words or any(w in "bench_pipeline.py" for w in words):
        env["VEK_BENCH_PEER_PYTHON"] = flaml_python(here)
    for script in sorted(here.glob("bench_*.py")):
        if words and not any(w in script.name for w in words):
            continue
        print(f"== {script.name}", flush=True)
        run = subprocess.run([sys.executable, str(script)], text=True, capture_output=True, env=env)
        sys.stdout.write(run.stdout)
        if run.returncode:
            failed += 1
            sys.stdout.write(run.stderr[-2000:])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
