"""The cost of the parallel map: 1,000 tiny calls through `parallel_sync` against a plain map
of the same function on the engine's own worker pool, side by side in one run, on the
4-worker thread engine (target <= 1.5x) and the 4-worker process engine (target <= 2x), in
three forms (each time the median of 9 runs, taken in turn with the anchor's 9):

- without a stop time (anchor: the pool's own map);
- with a stop time (anchor: the pool's own map with the chunk size the engine picks);
- with a stop time and chunk size 1 (anchor: the pool's own map with chunk size 1).

    python bench/bench_xengine.py"""
import signal
import time

from _common import median_times

N, JOBS = 1000, 4


def tiny(x):
    return x + 1


def main():
    from vek.automl.core import get_config
    from vek.automl.xengine import core as xcore
    from vek.automl.xengine import parallel_sync

    args = [(i,) for i in range(N)]
    expected = [i + 1 for i in range(N)]
    old = signal.getsignal(signal.SIGINT)
    for kind, opts, target in (("threading", {"n_jobs": JOBS}, 1.5),
                               ("local", {"n_jobs": JOBS, "spawn_type": "fork"}, 2.0)):
        get_config().set(xengine=kind, xengine_opts=opts)
        engine = xcore.xengine_init()
        pool = engine.exec_ctx
        if kind == "threading":
            def plain(chunk):
                return list(pool.map(tiny, range(N)))
        else:
            def plain(chunk):
                return pool.starmap(tiny, args, chunk)
        forms = (("no stop time", None, None, None),
                 ("stop time", True, None, max(1, N // JOBS)),
                 ("stop time, chunk size 1", True, 1, 1))
        label = "thread" if kind == "threading" else "process"
        for name, stop, chunk, anchor_chunk in forms:
            assert parallel_sync(tiny, args, chunksize=chunk,
                                 stoptime=time.time() + 600 if stop else None) == expected
            ours, base = median_times(
                lambda: parallel_sync(tiny, args, chunksize=chunk, stoptime=time.time() + 600 if stop else None),
                lambda: plain(anchor_chunk), repeat=9)
            print("%s engine, %d tiny calls, %s, parallel_sync / plain map: %.2fx (target <= %.1fx)"
                  "  [%.4fs vs %.4fs]" % (label, N, name, ours / base, target, ours, base))
        xcore._reset_ctx()
    signal.signal(signal.SIGINT, old)


if __name__ == "__main__":
    main()
