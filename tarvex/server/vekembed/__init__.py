"""The embedded Python engine of the Tarvex stand-in.

Two halves that never share a process:

* ``server``: what PL/Python runs inside the database server for the table functions
  (role check, script lookup, input and parameter queries run with the caller's rights);
  it never runs user code and never unpickles user data;
* ``service`` and ``runner``: the engine service that ``tarvex/standin.sh`` starts under an
  operating-system user of its own; it forks one worker process per call, which runs the
  user's function under a time limit and answers with the result rows as JSON.

``protocol`` frames the messages between the two over a Unix socket.
"""
