"""Embedded execution: user functions run in the server's embedded Python engine or, in the
managed cloud mode, in the client."""
