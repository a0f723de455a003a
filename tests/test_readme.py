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


def differences_section():
    return README.read_text().split("## Where results differ from pandas\n", 1)[1].split("\n## ", 1)[0]


def test_readme_differences_from_pandas_hold(tarvex_user, tmp_path):
    """The example of "Where results differ from pandas" runs as written against the
    stand-in server, each of its assertions a claim of the section."""
    code = re.search(r"```python\n(.*?)```", differences_section(), re.S).group(1)
    login = ('vek.connect(user=U["user"], password=U["password"], host=U["host"], port=U["port"], '
             'service_name=U["service_name"])\n')
    code = code.replace("import vek\n", "import vek\n" + login, 1)
    prog = "import json, sys\nU = json.loads(sys.argv[1])\n" + code + "\nprint('held')\n"
    out = subprocess.run([sys.executable, "-c", prog, json.dumps(tarvex_user)], cwd=tmp_path,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0 and out.stdout.split() == ["held"], out.stderr[-3000:]


def test_help_texts_name_the_differences_from_pandas():
    """Each difference the section lists is told by the help text of the operations
    concerned."""
    import vek
    from vek.core.boolean import Boolean
    from vek.core.float import Float
    section = " ".join(differences_section().split())
    told = [  # (a phrase of the section, the operations whose help tells the difference)
        ("Comparisons that meet NULL are unknown", [Float.__gt__, Float.__eq__, Boolean.__invert__,
                                                     Boolean.__and__, Boolean.__or__, Boolean]),
        ("`dropna(thresh=k)` keeps the rows with fewer than k missing values", [vek.DataFrame.dropna]),
        ("`cumsum` runs in the column's sorted order", [Float.cumsum]),
        ("`drop_duplicates` returns the rows in the server's order", [vek.DataFrame.drop_duplicates,
                                                                      Float.drop_duplicates]),
        ("`skew` and `kurtosis` (of a column and of a frame) are the population measures",
         [Float.skew, Float.kurtosis, vek.DataFrame.skew, vek.DataFrame.kurtosis]),
        ("`describe` of a column counts values", [Float.describe]),
        ("NUMBER (the numeric type `push` and `create` choose", [vek.push, vek.create, Float]),
    ]
    for phrase, operations in told:
        assert phrase in section
        for op in operations:
            assert re.search(r"pandas|NULL|NaN", op.__doc__), (phrase, op)
    for op in (Float.__gt__, Boolean.__invert__, Boolean):
        assert "unknown" in op.__doc__
    assert "fewer than `thresh`" in vek.DataFrame.dropna.__doc__
    assert "sorted by its values" in Float.cumsum.__doc__
    assert "least in the order of all columns" in vek.DataFrame.drop_duplicates.__doc__
    assert "population" in Float.skew.__doc__ and "population" in vek.DataFrame.kurtosis.__doc__
    assert "count, unique, top" in " ".join(Float.describe.__doc__.split())
    for op in (vek.push, vek.create, Float):
        assert "-0.0" in op.__doc__ and "NaN" in op.__doc__
