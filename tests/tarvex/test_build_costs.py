"""What a session's builds cost its backend beyond the fitting (which its helper process
does): the backend reads the data of its next build into the memory that the build before
freed, not into fresh pages that the kernel fills one page fault at a time."""
import json

import pytest

from test_build_interrupts import PKG, make_data
from test_dbms_data_mining import connect

ROWS = 20000
# page faults of the backend in one build of ROWS rows: the memory taken again from the
# kernel (a read of the data into fresh pages alone takes about 2,000)
FAULTS = 800

CASES = {
    "naive bayes": ("CLASSIFICATION", {"ALGO_NAME": "ALGO_NAIVE_BAYES"}, "T"),
    "linear svm": ("CLASSIFICATION", {"ALGO_NAME": "ALGO_SUPPORT_VECTOR_MACHINES",
                                      "SVMS_KERNEL_FUNCTION": "SVMS_LINEAR"}, "T"),
    "k-means": ("CLUSTERING", {"ALGO_NAME": "ALGO_KMEANS"}, None),
}


def minor_faults(pid):
    """The minor page faults of process ``pid`` so far."""
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_build_again_reads_into_the_memory_the_session_kept(tarvex_user, case):
    function, settings, target = CASES[case]
    query = ('SELECT "ID", "A", "B", "C", "A" + "B" AS "E", "A" * "B" AS "F", "A" - "B" AS "G", '
             '"A" / ("B" + 1) AS "H"%s FROM "D"' % (', "T"' if target else ""))
    with connect(tarvex_user) as pg:
        make_data(pg, rows=ROWS, classes=3)
        pid = pg.info.backend_pid
        faults = []
        for i in range(4):
            before = minor_faults(pid)
            pg.execute('CALL %s."CREATE_MODEL2"("MODEL_NAME" => %%s, "MINING_FUNCTION" => %%s, '
                       '"DATA_QUERY" => %%s, "SET_LIST" => %%s, "CASE_ID_COLUMN_NAME" => '
                       '\'ID\', "TARGET_COLUMN_NAME" => %%s)' % PKG,
                       ("M%d" % i, function, query, json.dumps(settings), target))
            faults.append(minor_faults(pid) - before)
        # (the first builds load modules and size the backend's memory)
        assert min(faults[2:]) < FAULTS, faults
