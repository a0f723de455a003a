"""The usage snippet of README.md runs as written against the stand-in server (only the
login is the test user's)."""
import json
import pathlib
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


def usage_snippet():
    section = README.read_text().split("## Usage", 1)[1].split("\n## ", 1)[0]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_readme_usage_snippet_runs(tarvex_user, tmp_path):
    code = usage_snippet()
    login = re.search(r"vek\.connect\((.*?)\)\n", code, re.S)
    assert login and "automl=True" in login.group(1)
    code = code.replace(login.group(1), 'user=U["user"], password=U["password"], host=U["host"], '
                                         'port=U["port"], service_name=U["service_name"], automl=True')
    prog = "import json, sys\nU = json.loads(sys.argv[1])\n" + code
    out = subprocess.run([sys.executable, "-c", prog, json.dumps(tarvex_user)], cwd=tmp_path,
                         capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr[-3000:]
    first = out.stdout.splitlines()[0].split()
    assert first[0] in ("vekDT", "vekNB", "vekGLM") and first[-1].isdigit() and int(first[-1]) > 0


def test_readme_names_the_engine_the_stages_use():
    """The engine the README and help(vek.automl) name is the one each stage writes into the
    AutoML configuration (no public call chooses another)."""
    import vek.automl
    import vek.automl.interface.vek as iv
    engine = iv._xengine
    text = " ".join(README.read_text().split())
    assert "run their trials on the thread engine (`%s`)" % engine in text
    assert 'run their trials on the thread engine ("%s")' % engine in " ".join(vek.automl.__doc__.split())
