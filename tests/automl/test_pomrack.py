"""MemoryProfiler: samples of real processes, log lines, and profiling switched off when
the measuring library cannot be loaded."""
import logging
import math
import os
import pickle
import subprocess
import sys
import textwrap

import psutil
import pytest

from vek.automl.utils.pomrack import MemoryProfiler

AUTOML_LOGGER = "vek.automl"

# A child that allocates and touches 200 MB, optionally starts a sleeping grandchild,
# reports "ready" and holds everything until its standard input closes.
_HOLDER = textwrap.dedent("""
    import subprocess, sys
    block = b"\\x01" * (200 * 1024 * 1024)
    grand = None
    if sys.argv[1] == "grandchild":
        grand = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"],
                                 stdin=subprocess.PIPE)
    print("ready", flush=True)
    sys.stdin.read()
    if grand is not None:
        grand.stdin.close()
        grand.wait()
""")


def _start_holder(grandchild):
    proc = subprocess.Popen([sys.executable, "-c", _HOLDER,
                             "grandchild" if grandchild else "alone"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready"
    return proc


def _stop(proc):
    proc.stdin.close()
    proc.wait(timeout=30)


def _records(caplog, level=None):
    return [(r.levelno, r.getMessage()) for r in caplog.records
            if r.name == AUTOML_LOGGER and (level is None or r.levelno == level)]


@pytest.fixture
def caplog_debug(caplog):
    caplog.set_level(logging.DEBUG, logger=AUTOML_LOGGER)
    return caplog


# --------------------------------------------------------------------------- the object

@pytest.mark.parametrize("args, util, pid", [
    ((), "psutil", None),
    (("resource",), "resource", None),
    (("rss", 17), "rss", 17),
    ((None,), None, None),
])
def test_constructor_stores_arguments_unchecked(args, util, pid):
    p = MemoryProfiler(*args)
    assert type(p).__name__ == "MemoryProfiler"
    assert vars(p) == {"util": util, "pid": pid, "mem_usage": [["pomrackr", util]]}


def test_class_is_plain_python_class_with_documented_methods():
    assert MemoryProfiler.__doc__ == "Memory profiler class"
    assert MemoryProfiler.get_memory_usage.__doc__ == "Utility function that computes memory usage"
    assert MemoryProfiler.print_summary.__doc__ == "print memory usage summary"
    p = MemoryProfiler("resource")
    p.get_memory_usage("s")
    q = pickle.loads(pickle.dumps(p))
    assert vars(q) == vars(p)


def test_module_loads_without_psutil_and_imports_it_only_when_sampling():
    code = textwrap.dedent("""
        import sys
        sys.modules["psutil"] = None
        from vek.automl.utils.pomrack import MemoryProfiler
        p = MemoryProfiler()
        p.get_memory_usage("a")
        print(p.util, p.mem_usage)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "None [['pomrackr', 'psutil'], ['a', (None, None)]]"


# --------------------------------------------------------------------------- psutil

def test_psutil_main_value_and_no_descendants():
    p = MemoryProfiler("psutil", os.getpid())
    p.get_memory_usage("start")
    stage, (main, children) = p.mem_usage[1]
    own = psutil.Process().memory_info().rss / 1048576
    assert stage == "start"
    assert isinstance(main, float)
    assert abs(main - own) < 5
    before = psutil.Process().children(recursive=True)
    assert isinstance(children, list) and len(children) == len(before)


def test_psutil_lists_child_and_grandchild():
    p = MemoryProfiler()
    p.get_memory_usage("before")
    baseline = len(p.mem_usage[1][1][1])
    holder = _start_holder(grandchild=True)
    try:
        p.get_memory_usage("holding")
    finally:
        _stop(holder)
    children = p.mem_usage[2][1][1]
    assert len(children) == baseline + 2          # the child and the grandchild it started
    assert max(children) >= 190
    assert sum(1 for v in children if v >= 190) == 1
    assert all(v > 0 for v in children)


def test_descendant_ending_between_listing_and_measuring_gives_nan(monkeypatch, caplog_debug):
    sleepers = [subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"],
                                 stdin=subprocess.PIPE) for _ in range(2)]
    calls = []
    original = psutil.Process.children

    def children(self, recursive=False):
        listed = original(self, recursive=recursive)
        calls.append(recursive)
        if len(calls) == 2:
            # the second listing is the one measured: end the first sleeper now
            sleepers[0].stdin.close()
            sleepers[0].wait(timeout=30)
        return listed

    monkeypatch.setattr(psutil.Process, "children", children)
    try:
        p = MemoryProfiler(pid=os.getpid())
        p.get_memory_usage("ending")
    finally:
        for s in sleepers:
            if s.poll() is None:
                s.stdin.close()
                s.wait(timeout=30)
    assert calls == [True, True]
    main, values = p.mem_usage[1][1]
    assert len(values) >= 2
    assert sum(1 for v in values if math.isnan(v)) == 1
    assert all(v > 0 for v in values if not math.isnan(v))
    debug = _records(caplog_debug, logging.DEBUG)
    assert debug[-1][1] == ("Main process mem_usage: %s (MB), Child process mem_usage: %s (MB)"
                            % (main, values))
    assert "nan" in debug[-1][1]


def test_pid_message_logged_once_and_pid_stored(caplog_debug):
    p = MemoryProfiler()
    p.get_memory_usage()
    p.get_memory_usage("second")
    assert p.pid == os.getpid()
    pid_lines = [m for _, m in _records(caplog_debug) if "process ID" in m]
    assert pid_lines == ["The process ID is not provided for Memory Profiling, using "
                         "current script's PID: %d" % os.getpid()]
    assert [s for s, _ in p.mem_usage[1:]] == ["Unknown", "second"]


def test_given_pid_logs_no_pid_message(caplog_debug):
    p = MemoryProfiler("psutil", os.getpid())
    p.get_memory_usage("x")
    assert not [m for _, m in _records(caplog_debug) if "process ID" in m]


def _ended_pid():
    proc = subprocess.Popen([sys.executable, "-c", "pass"])
    proc.wait(timeout=30)
    return proc.pid


@pytest.mark.parametrize("pid, error", [
    (_ended_pid, psutil.NoSuchProcess),
    ("abc", TypeError),
], ids=["ended", "not-a-number"])
def test_main_process_errors_propagate_with_nothing_appended(pid, error):
    if callable(pid):
        pid = pid()
    if error is psutil.NoSuchProcess and psutil.pid_exists(pid):
        pytest.skip("the pid was reused")
    p = MemoryProfiler("psutil", pid)
    with pytest.raises(error):
        p.get_memory_usage("x")
    assert p.mem_usage == [["pomrackr", "psutil"]]
    assert p.util == "psutil"


# --------------------------------------------------------------------------- resource

def test_resource_peaks_of_process_and_waited_children(caplog_debug):
    import resource
    p = MemoryProfiler("resource")
    p.get_memory_usage("before")
    main, children = p.mem_usage[1][1]
    assert isinstance(main, float) and isinstance(children, float)
    assert main == pytest.approx(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
                                 abs=5)
    assert _records(caplog_debug, logging.DEBUG)[-1][1] == (
        "Main process mem_usage: %r (MB), Child process mem_usage: %r (MB)" % (main, children))
    holder = _start_holder(grandchild=False)
    _stop(holder)                               # exited and waited for
    p.get_memory_usage("after")
    p.get_memory_usage("later")
    after, later = p.mem_usage[2][1], p.mem_usage[3][1]
    assert after[1] >= 190.0
    assert later[0] >= after[0] >= main
    assert later[1] >= after[1] >= children


# --------------------------------------------------------------------------- summary

def test_summary_line_format_and_header_never_printed(caplog_debug):
    p = MemoryProfiler("resource")
    p.mem_usage.append(["load", (123.456, 0.0)])
    p.mem_usage.append(["a_stage_name_longer_than_thirty_chars", (5, [1.0])])
    caplog_debug.clear()
    p.print_summary()
    assert _records(caplog_debug) == [
        (logging.INFO, "main process load" + " " * 26 + " used 123.46 (MB)"),
        (logging.INFO, "main process a_stage_name_longer_than_thirty_chars used 5.00 (MB)"),
    ]


def test_fresh_profiler_summary_is_empty(caplog_debug):
    MemoryProfiler().print_summary()
    assert _records(caplog_debug) == []


@pytest.mark.parametrize("library, util", [("psutil", "psutil"), ("resource", "resource")])
def test_library_that_cannot_load_switches_profiling_off(monkeypatch, caplog_debug, library,
                                                         util):
    monkeypatch.setitem(sys.modules, library, None)
    p = MemoryProfiler(util)
    p.get_memory_usage("one")
    p.get_memory_usage("two")
    assert p.util is None
    assert p.pid is None
    assert p.mem_usage == [["pomrackr", util], ["one", (None, None)], ["two", (None, None)]]
    assert [m for lvl, m in _records(caplog_debug) if lvl == logging.INFO] == [
        "Memory profiling is disabled"]
    caplog_debug.clear()
    p.mem_usage.append(["manual", (1.0, None)])
    p.print_summary()
    assert _records(caplog_debug) == []


def test_unknown_method_records_none_and_summary_skips_it(caplog_debug):
    p = MemoryProfiler("rss")
    p.get_memory_usage("load")
    assert p.mem_usage == [["pomrackr", "rss"], ["load", (None, None)]]
    assert p.util == "rss"
    assert _records(caplog_debug, logging.DEBUG) == [
        (logging.DEBUG, "Main process mem_usage: None (MB), Child process mem_usage: None (MB)")]
    p.mem_usage.append(["measured", (2.5, None)])
    caplog_debug.clear()
    p.print_summary()                           # no TypeError on the None sample
    assert _records(caplog_debug) == [
        (logging.INFO, "main process measured" + " " * 22 + " used 2.50 (MB)")]
    assert len(p.mem_usage) == 3
