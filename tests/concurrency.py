"""Running calls from several Python threads at once."""

import threading


def run_together(jobs, repeats):
    """Runs each job (fn, *args) `repeats` times in a thread of its own, all threads released
    together; returns the results, one list per job."""
    results = [[] for _ in jobs]
    barrier = threading.Barrier(len(jobs))

    def work(i):
        fn, *args = jobs[i]
        barrier.wait()
        for _ in range(repeats):
            results[i].append(fn(*args))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results
