"""State that datastore saving and loading share with the pickling of references.

``_dssave`` is true exactly while a save pickles objects.  ``_cursarnow`` maps, while
saving, (schema, name) to (key, kind, drop option), and, while loading, a saved key to
(name, schema, kind, drop option)."""

_dssave = False
_cursarnow = {}
