*&---------------------------------------------------------------------*
*& Z_QUIB_REV_REPL_WORKER: the background-job body of the parallel load.
*&
*& ZCL_QUIB_REV_UTIL=>REPLICATE_PARALLEL submits one job of this report per
*& key range. Each job loads its range into the heap target that the
*& coordinator created; the coordinator builds the primary key and writes
*& the run statistics once all jobs are done. The status messages form the
*& job log; an error message aborts the job, which the coordinator counts.
*& The coordinator hands the job's arguments over in a data cluster under
*& the job's name (P_ARGS set), as long as they are; the parameters below
*& serve a job started by hand.
*&---------------------------------------------------------------------*
REPORT z_quib_rev_repl_worker.

PARAMETERS p_tab TYPE c LENGTH 40.
PARAMETERS p_tgt TYPE c LENGTH 120 LOWER CASE.
PARAMETERS p_where TYPE c LENGTH 255 LOWER CASE.
PARAMETERS p_cols TYPE c LENGTH 255 LOWER CASE.
PARAMETERS p_init TYPE c LENGTH 255 LOWER CASE.
PARAMETERS p_parm TYPE c LENGTH 255 LOWER CASE.
PARAMETERS p_batch TYPE i DEFAULT 50000.
PARAMETERS p_args TYPE c LENGTH 1.

* ---- pure helpers: begin ----
"! The worker's condition and the lines of its job log.
CLASS lcl_worker DEFINITION FINAL.
  PUBLIC SECTION.
    "! Characters p_where holds; a condition that fills them all may have
    "! been cut on its way into the job.
    CONSTANTS c_where_size TYPE i VALUE 255.

    "! The range condition of this job as the load's WHERE: without the
    "! leading blanks of the field, empty for none. A text that fills the
    "! field is refused, because a cut condition could load another range
    "! than the coordinator meant; a cut at a blank loses that blank, so
    "! one character short of full counts as full.
    CLASS-METHODS condition
      IMPORTING
        iv_where TYPE csequence
      EXPORTING
        ev_where TYPE string
        ev_error TYPE string.

    CLASS-METHODS start_line
      IMPORTING
        iv_tab         TYPE csequence
        iv_target      TYPE csequence
        iv_batch       TYPE i
        iv_where       TYPE string
      RETURNING
        VALUE(rv_line) TYPE string.

    "! "loaded <rows> rows @ <rate> rows/s, <seconds>s"; the rate is 0
    "! within the first second.
    CLASS-METHODS tick_line
      IMPORTING
        iv_rows        TYPE int8
        iv_seconds     TYPE p
      RETURNING
        VALUE(rv_line) TYPE string.
ENDCLASS.

CLASS lcl_worker IMPLEMENTATION.

  METHOD condition.
    DATA lv_text TYPE string.

    CLEAR: ev_where, ev_error.
    lv_text = iv_where.
    IF strlen( lv_text ) >= c_where_size - 1.
      ev_error = |the range condition fills all { c_where_size } characters of p_where |
              && `and may have been cut`.
      RETURN.
    ENDIF.
    WHILE lv_text IS NOT INITIAL AND substring( val = lv_text len = 1 ) = ` `.
      lv_text = substring( val = lv_text off = 1 ).
    ENDWHILE.
    ev_where = lv_text.
  ENDMETHOD.


  METHOD start_line.
    rv_line = |replicate { iv_tab } -> { iv_target }, package { iv_batch } rows, filter [{ iv_where }]|.
  ENDMETHOD.


  METHOD tick_line.
    DATA lv_rate TYPE p LENGTH 16 DECIMALS 0.
    DATA lv_seconds TYPE p LENGTH 16 DECIMALS 0.

    lv_seconds = iv_seconds.
    IF lv_seconds > 0.
      lv_rate = iv_rows / lv_seconds.
    ENDIF.
    rv_line = |loaded { iv_rows } rows @ { lv_rate } rows/s, { lv_seconds }s|.
  ENDMETHOD.

ENDCLASS.
* ---- pure helpers: end ----

"! Progress of the load as status messages, which a background job keeps
"! in its log.
CLASS lcl_job_log DEFINITION FINAL.
  PUBLIC SECTION.
    INTERFACES zif_quib_rev_progress.
ENDCLASS.

CLASS lcl_job_log IMPLEMENTATION.

  METHOD zif_quib_rev_progress~tick.
    DATA lv_line TYPE string.

    lv_line = lcl_worker=>tick_line( iv_rows = iv_rows iv_seconds = iv_seconds ).
    MESSAGE lv_line TYPE 'S'.
  ENDMETHOD.


  METHOD zif_quib_rev_progress~note.
    MESSAGE iv_text TYPE 'S'.
  ENDMETHOD.

ENDCLASS.

START-OF-SELECTION.
  PERFORM run.

FORM run.
  DATA lv_where TYPE string.
  DATA lv_error TYPE string.
  DATA lv_line TYPE string.
  DATA ls_args TYPE zcl_quib_rev_util=>ty_job_args.
  DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
  DATA lo_log TYPE REF TO lcl_job_log.

  " A job of the coordinator takes its arguments out of the data cluster,
  " whole and out of sight (the boot SQL may hold credentials; it is never
  " written to the job log). Without them this job would load something
  " else than the coordinator meant.
  IF p_args IS NOT INITIAL.
    ls_args = zcl_quib_rev_util=>take_job_args( ).
    IF ls_args-found = abap_false.
      MESSAGE 'worker error: job arguments missing (data cluster INDX(ZQ))' TYPE 'E'.
    ENDIF.
    lv_where = ls_args-where.
  ELSE.
    lcl_worker=>condition( EXPORTING iv_where = p_where
                           IMPORTING ev_where = lv_where
                                     ev_error = lv_error ).
    IF lv_error IS NOT INITIAL.
      lv_line = |worker error: { lv_error }|.
      MESSAGE lv_line TYPE 'E'.
    ENDIF.
    ls_args-tab = p_tab.
    ls_args-target = p_tgt.
    ls_args-cols = p_cols.
    ls_args-init = p_init.
    ls_args-params = p_parm.
  ENDIF.

  lv_line = lcl_worker=>start_line( iv_tab    = ls_args-tab
                                    iv_target = ls_args-target
                                    iv_batch  = p_batch
                                    iv_where  = lv_where ).
  MESSAGE lv_line TYPE 'S'.

  CREATE OBJECT lo_log.
  " Full-load semantics into the existing heap: no create, no primary key,
  " no statistics row; the coordinator does those once for all jobs.
  ls_repl = zcl_quib_rev_util=>replicate( iv_tab       = ls_args-tab
                                          iv_target    = ls_args-target
                                          iv_init      = ls_args-init
                                          iv_mode      = 'INSERT'
                                          iv_batch     = p_batch
                                          iv_columns   = ls_args-cols
                                          iv_where     = lv_where
                                          iv_truncate  = abap_true
                                          iv_create    = abap_false
                                          iv_build_pk  = abap_false
                                          iv_params    = ls_args-params
                                          ii_progress  = lo_log
                                          iv_record    = abap_false ).
  IF ls_repl-error IS NOT INITIAL.
    lv_line = |worker error: { ls_repl-error }|.
    MESSAGE lv_line TYPE 'E'.
  ENDIF.

  lv_line = |done: { ls_repl-rows_affected } rows in { ls_repl-seconds }s|.
  MESSAGE lv_line TYPE 'S'.
  WRITE / |worker ok rows={ ls_repl-rows_affected } secs={ ls_repl-seconds }|.
ENDFORM.
