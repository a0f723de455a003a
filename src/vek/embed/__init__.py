"""Embedded execution: user functions run in the server's embedded Python engine or, in the
managed cloud mode, in the client.

- The managed cloud mode is a switch of the platform (`vek.core.util._set_tolby`, with its
  limit of the degree of parallelism) together with a session pool of the user
  (`vek.core.zul._start_pool`): client runs on threads need both; worker processes open
  their own sessions with the pool's connect arguments.
- The XML text of `vek.embed.trevail.PyToXML` is the format the server's engine reads, kept
  as it is: element names are labels filtered to letters, digits and underscores, so they
  may be empty (`<>`) or begin with a digit (`<0>` for a column labelled 0); control
  characters in texts pass unescaped; the image attribute reads "data:image/pngbase64"; a
  document holds at most 2^30 bytes (MemoryError beyond).
- Keys of a group run's results (one grouping column): a NULL key reads "None"; a key value
  that reads "None" itself, or starts with a backslash, gets a backslash in front
  ("\\None"), so that a NULL key and the text 'None' stay two groups with two results, in
  the server mode and in the managed cloud mode alike.
"""
