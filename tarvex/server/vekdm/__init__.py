"""Server-side mining models of the Tarvex stand-in: the code behind DBMS_DATA_MINING, the
model detail views and the scoring functions. Imported by PL/Python; every entry point is in
``vekdm.api``."""
