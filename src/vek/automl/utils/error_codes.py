"""Known warning and error texts of the AutoML side, with their codes and severities (a
stand-in of the outside error-code module).  The pipeline-info object matches every
reported text against "ErrorMessage" and records the closest row's code and severity; a
text that matches nothing takes the row "Unexpected error. See error detail below"."""

columns = ["Code", "Severity", "ErrorMessage"]

error_map = [
    [100, "error", "Unexpected error. See error detail below"],
    [101, "error", "Database error"],
    # a split or fold of the in-database dataset came out with an empty part
    [201, "warning", "Not enough unique samples"],
    # the engine's task queue gave up on tasks past their time
    [301, "warning", " tasks timedout"],
    # the tuning driver
    [401, "warning", " Some tasks timedout, prematurely giving up tuning this algorithm"],
    [402, "warning", " No tasks queued but search is not done.. quiting"],
    # score inputs checked by the model adapters
    [501, "warning", " Score input contains NaN values; those rows are ignored"],
    [502, "warning", " Score input holds a single class; the metric may be undefined"],
    # the pipeline
    [601, "warning", " Feature impact cannot be calculated when dataset has less than 2 rows"],
    [602, "warning", " models were dropped because they do not support multiclass classification."],
    [701, "info", " Time budget exceeded"],
]
