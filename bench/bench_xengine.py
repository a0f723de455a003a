"""The parallel map: `parallel_sync` on an 8-worker thread engine, with and without a stop
time, against `ThreadPoolExecutor(8).map` of the bare function, side by side in one run:

- 1,000 calls that sleep 10 ms each (the engine should cost next to nothing: target <= 1.1x);
- 10,000 calls that do nothing (the per-call cost of the engine: target <= 2x).

The same maps on the 8-worker process engine are printed as well (against the same anchor).

    python bench/bench_xengine.py"""
import concurrent.futures
import time
from _common import best


def nap():
    time.sleep(0.01)
    return 1


def noop():
    return 1


def main():
    from vek.automl.core import get_config
    from vek.automl.xengine import core as xcore
    from vek.automl.xengine import parallel_sync

    cases = [("1,000 x sleep 10 ms", nap, 1000, 1.1), ("10,000 x no-op", noop, 10000, 2.0)]
    with concurrent.futures.ThreadPoolExecutor(8) as ex:
        anchors = {name: best(lambda: list(ex.map(lambda _: f(), range(n)))) for name, f, n, _ in cases}

    for kind, opts in (("threading", {"n_jobs": 8}), ("local", {"n_jobs": 8, "spawn_type": "fork"})):
        get_config().set(xengine=kind, xengine_opts=opts)
        xcore.xengine_init()
        label = "thread" if kind == "threading" else "process"
        for name, f, n, target in cases:
            args = [()] * n
            plain = best(lambda: parallel_sync(f, args))
            timed = best(lambda: parallel_sync(f, args, stoptime=time.time() + 600))
            base = anchors[name]
            tgt = " (target <= %.1fx)" % target if kind == "threading" else ""
            print("%s engine, %s, parallel_sync / ThreadPoolExecutor.map: %.2fx%s  [%.3fs vs %.3fs]"
                  % (label, name, plain / base, tgt, plain, base))
            print("%s engine, %s, parallel_sync with stop time / ThreadPoolExecutor.map: %.2fx%s  [%.3fs vs %.3fs]"
                  % (label, name, timed / base, tgt, timed, base))
        xcore._reset_ctx()


if __name__ == "__main__":
    main()
