*&---------------------------------------------------------------------*
*& Z_QUIB_REV_DELTA: runs the delta cycles of ZCL_QUIB_REV_DELTA.
*&
*& Once (the default, and the step of the periodic job), in a watch loop,
*& or for one named target; each tick also runs the due trigger-CDC cycles
*& of ZCL_QUIB_REV_CDC. It installs or removes the one periodic background
*& job QUIB_REV_DELTA, which runs this report with its defaults.
*&---------------------------------------------------------------------*
REPORT z_quib_rev_delta LINE-SIZE 120.

SELECTION-SCREEN BEGIN OF BLOCK b_run WITH FRAME TITLE t_run.
SELECTION-SCREEN BEGIN OF LINE.
SELECTION-SCREEN COMMENT 1(31) l_tgt FOR FIELD p_tgt.
PARAMETERS p_tgt TYPE c LENGTH 120 VISIBLE LENGTH 40 LOWER CASE.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN COMMENT /1(90) c_tgt.
SELECTION-SCREEN BEGIN OF LINE.
PARAMETERS p_once RADIOBUTTON GROUP mode DEFAULT 'X' USER-COMMAND mode.
SELECTION-SCREEN COMMENT 3(75) l_once FOR FIELD p_once.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
PARAMETERS p_loop RADIOBUTTON GROUP mode.
SELECTION-SCREEN COMMENT 3(75) l_loop FOR FIELD p_loop.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
SELECTION-SCREEN COMMENT 1(31) l_secs FOR FIELD p_secs.
PARAMETERS p_secs TYPE i DEFAULT 60 MODIF ID lop.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
SELECTION-SCREEN COMMENT 1(31) l_dur FOR FIELD p_dur.
PARAMETERS p_dur TYPE i DEFAULT 600 MODIF ID lop.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN END OF BLOCK b_run.

SELECTION-SCREEN BEGIN OF BLOCK b_job WITH FRAME TITLE t_job.
SELECTION-SCREEN COMMENT /1(90) c_job.
SELECTION-SCREEN BEGIN OF LINE.
PARAMETERS p_sched AS CHECKBOX.
SELECTION-SCREEN COMMENT 3(40) l_sched FOR FIELD p_sched.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
SELECTION-SCREEN COMMENT 1(31) l_min FOR FIELD p_min.
PARAMETERS p_min TYPE i DEFAULT 1.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
PARAMETERS p_unsch AS CHECKBOX.
SELECTION-SCREEN COMMENT 3(40) l_unsch FOR FIELD p_unsch.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN END OF BLOCK b_job.

"! Shows the outcome of a delta tick as a list.
CLASS lcl_tick DEFINITION FINAL.
  PUBLIC SECTION.
    CLASS-METHODS show
      IMPORTING
        it_runs    TYPE zcl_quib_rev_delta=>tt_run
        it_cdc     TYPE zcl_quib_rev_cdc=>tt_outcome OPTIONAL.
ENDCLASS.

CLASS lcl_tick IMPLEMENTATION.

  METHOD show.
    DATA ls_run TYPE zcl_quib_rev_delta=>ty_run.
    DATA lv_target TYPE c LENGTH 22.
    DATA lv_method TYPE c LENGTH 12.
    DATA ls_cdc TYPE zcl_quib_rev_cdc=>ty_outcome.
    DATA lt_cdc_targets TYPE zcl_quib_rev_cdc=>tt_target.
    DATA lv_cdc TYPE string.

    SKIP.
    WRITE: / sy-datum, sy-uzeit, '— delta tick'.
    IF it_runs IS INITIAL.
      WRITE: / icon_yellow_light AS ICON, 'No targets due this tick.'.
    ELSE.
      FORMAT COLOR COL_HEADING.
      WRITE: /3 'Target', 27 'Method', 40 '    rows', 49 '   ins', 56 '   upd', 63 '   del', 70 'Watermark'.
      FORMAT COLOR OFF.
      LOOP AT it_runs INTO ls_run.
        lv_target = ls_run-target.
        lv_method = ls_run-method.
        IF ls_run-skipped = abap_true AND ls_run-note IS NOT INITIAL.
          WRITE: / icon_light_out AS ICON, 3 lv_target, 27 |skipped — { ls_run-note }|.
        ELSEIF ls_run-skipped = abap_true.
          WRITE: / icon_light_out AS ICON, 3 lv_target, 27 'skipped — another cycle holds the lease'.
        ELSEIF ls_run-error IS NOT INITIAL.
          WRITE: / icon_red_light AS ICON, 3 lv_target, 27 lv_method, 40 'ERROR:', ls_run-error.
        ELSE.
          WRITE: / icon_green_light AS ICON, 3 lv_target, 27 lv_method,
                   40(8) ls_run-rows, 49(6) ls_run-ins, 56(6) ls_run-upd, 63(6) ls_run-del, 70 ls_run-wm.
        ENDIF.
      ENDLOOP.
    ENDIF.
    " The trigger-CDC targets cycled, then each target with what its cycle
    " came to, or why it ran none (not seeded yet, teardown not done).
    LOOP AT it_cdc INTO ls_cdc WHERE target IS NOT INITIAL AND ( status = `SEEDED` OR status = `ACTIVE` ).
      APPEND ls_cdc-target TO lt_cdc_targets.
    ENDLOOP.
    IF lt_cdc_targets IS NOT INITIAL.
      lv_cdc = concat_lines_of( table = lt_cdc_targets sep = `, ` ).
      WRITE: / 'trigger-CDC cycles run for:', lv_cdc.
    ENDIF.
    IF it_cdc IS NOT INITIAL.
      LOOP AT it_cdc INTO ls_cdc.
        lv_cdc = zcl_quib_rev_cdc=>outcome_text( ls_cdc ).
        IF ls_cdc-result-error IS NOT INITIAL.
          WRITE: / icon_red_light AS ICON, 3 lv_cdc.
        ELSEIF ls_cdc-status = `PROVISIONED`.
          WRITE: / icon_yellow_light AS ICON, 3 lv_cdc.
        ELSEIF ls_cdc-result-note IS NOT INITIAL.
          WRITE: / icon_light_out AS ICON, 3 lv_cdc.
        ELSE.
          WRITE: / icon_green_light AS ICON, 3 lv_cdc.
        ENDIF.
      ENDLOOP.
    ENDIF.
    ULINE.
  ENDMETHOD.

ENDCLASS.

"! One tick over every due target: the delta engine's and the trigger-CDC
"! executor's, so that targets registered for CDC are kept up to date by
"! the same periodic job.
CLASS lcl_delta DEFINITION FINAL.
  PUBLIC SECTION.
    CLASS-METHODS tick_due.
    CLASS-METHODS run_loop
      IMPORTING
        iv_secs TYPE i
        iv_dur  TYPE i.
ENDCLASS.

CLASS lcl_delta IMPLEMENTATION.

  METHOD tick_due.
    DATA lt_runs TYPE zcl_quib_rev_delta=>tt_run.
    DATA lt_cdc TYPE zcl_quib_rev_cdc=>tt_outcome.

    lt_runs = zcl_quib_rev_delta=>run_due( ).
    zcl_quib_rev_cdc=>run_due( IMPORTING et_outcomes = lt_cdc ).
    lcl_tick=>show( it_runs = lt_runs it_cdc = lt_cdc ).
  ENDMETHOD.


  METHOD run_loop.
    DATA lv_start TYPE timestampl.
    DATA lv_now TYPE timestampl.
    DATA lv_elapsed TYPE tzntstmpl.
    DATA lv_secs TYPE i.

    GET TIME STAMP FIELD lv_start.
    lv_secs = iv_secs.
    IF lv_secs < 1.
      lv_secs = 1.
    ENDIF.
    DO.
      tick_due( ).
      GET TIME STAMP FIELD lv_now.
      lv_elapsed = cl_abap_tstmp=>subtract( tstmp1 = lv_now tstmp2 = lv_start ).
      IF lv_elapsed >= iv_dur.
        EXIT.
      ENDIF.
      WAIT UP TO lv_secs SECONDS.
    ENDDO.
  ENDMETHOD.

ENDCLASS.

INITIALIZATION.
  t_run = 'Run delta now'.
  l_tgt = 'Target (one table)'.
  c_tgt = 'Blank = run every DUE target; or name one to run it now (ignores cadence).'.
  l_once = 'One tick, then stop  (the job step for periodic delta)'.
  l_loop = 'Keep ticking  (foreground watch / sub-minute micro-batch)'.
  l_secs = 'Tick every (seconds)'.
  l_dur = 'Stop after (seconds)'.
  t_job = 'Schedule a periodic background job (the recommended way to run delta)'.
  c_job = 'ONE periodic job; each tick runs every DUE target. One job drives all cadences.'.
  l_sched = 'Install / re-time the job'.
  l_min = 'Every (minutes, min 1)'.
  l_unsch = 'Remove the job'.

AT SELECTION-SCREEN OUTPUT.
  LOOP AT SCREEN.
    IF screen-group1 = 'LOP'.
      screen-input = COND #( WHEN p_loop = abap_true THEN 1 ELSE 0 ).
      MODIFY SCREEN.
    ENDIF.
  ENDLOOP.

AT SELECTION-SCREEN ON HELP-REQUEST FOR p_tgt.
  MESSAGE 'Name one registered DuckDB target to run its delta cycle now, whatever its cadence; leave it blank to run every target that is due.' TYPE 'I'.

AT SELECTION-SCREEN ON HELP-REQUEST FOR p_secs.
  MESSAGE 'Keep-ticking mode: seconds to wait between two ticks. Each tick runs every target that is due by its cadence.' TYPE 'I'.

AT SELECTION-SCREEN ON HELP-REQUEST FOR p_dur.
  MESSAGE 'Keep-ticking mode: the loop stops after the first tick that ends this many seconds after the start.' TYPE 'I'.

AT SELECTION-SCREEN ON HELP-REQUEST FOR p_min.
  MESSAGE 'Period of the background job QUIB_REV_DELTA in minutes (at least 1). Each run is one tick over every due target.' TYPE 'I'.

START-OF-SELECTION.
  IF p_unsch = abap_true.
    WRITE: / icon_delete AS ICON, zcl_quib_rev_delta=>schedule( iv_remove = abap_true ).
    RETURN.
  ENDIF.
  IF p_sched = abap_true.
    WRITE: / icon_alarm AS ICON, zcl_quib_rev_delta=>schedule( iv_minutes = p_min ).
    RETURN.
  ENDIF.
  IF p_tgt IS NOT INITIAL.
    lcl_tick=>show( it_runs = VALUE #( ( zcl_quib_rev_delta=>run( p_tgt ) ) ) ).
    RETURN.
  ENDIF.
  IF p_loop = abap_true.
    lcl_delta=>run_loop( iv_secs = p_secs iv_dur = p_dur ).
    RETURN.
  ENDIF.
  lcl_delta=>tick_due( ).
