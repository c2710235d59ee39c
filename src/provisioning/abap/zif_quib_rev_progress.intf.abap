"! Progress callback of the replication methods. Whoever runs a load (a
"! report with a status bar, a background job writing its log) implements it;
"! the client library never depends on a user interface.
INTERFACE zif_quib_rev_progress
  PUBLIC.

  "! Called once per ingested package. Row counts are 8-byte integers.
  "! @parameter iv_rows    | rows ingested so far
  "! @parameter iv_total   | expected total; 0 when unknown
  "! @parameter iv_seconds | whole seconds elapsed so far
  METHODS tick
    IMPORTING
      iv_rows    TYPE int8
      iv_total   TYPE int8
      iv_seconds TYPE p.

  "! A free-text status line with a progress fraction iv_done of iv_total;
  "! 0 of 0 is indeterminate (e.g. while a primary key is being built).
  METHODS note
    IMPORTING
      iv_text  TYPE string
      iv_done  TYPE int8 DEFAULT 0
      iv_total TYPE int8 DEFAULT 0.

ENDINTERFACE.
