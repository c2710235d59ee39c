*&---------------------------------------------------------------------*
*& Z_QUIB_REV_JOB_PROBE: a report that a background job of the tests runs,
*& and the tests of what the job shim (tests/abap/jobs.mjs) gives such a
*& job: a database connection of its own, which sees what its starter has
*& committed and nothing it has only written, and a lock owner of its own,
*& whose locks end with the job, also when the job is aborted. The loads
*& and cycles rely on both: a parallel load's workers find their arguments
*& only once committed, and a job's lock on a target must not outlive it.
*&
*& The job lists the rows of ZDELTA_WM it sees ("rows n"), takes the lock
*& of the target P_LOCK (when given) and lists the refusal ("lock " and
*& the error, empty when it got it), and ends with an error message when
*& P_ABORT is set. It gives no lock back itself.
*&---------------------------------------------------------------------*
REPORT z_quib_rev_job_probe.

PARAMETERS p_lock TYPE c LENGTH 120 LOWER CASE.
PARAMETERS p_abort TYPE c LENGTH 1.

START-OF-SELECTION.
  PERFORM run.

FORM run.
  DATA lv_rows TYPE i.
  DATA lv_busy TYPE abap_bool.
  DATA lv_error TYPE string.
  DATA lv_target TYPE string.

  SELECT COUNT(*) FROM zdelta_wm INTO @lv_rows.
  WRITE / |rows { lv_rows }|.
  IF p_lock IS NOT INITIAL.
    lv_target = p_lock.
    zcl_quib_rev_util=>lock_target( EXPORTING iv_target = lv_target
                                    IMPORTING ev_busy   = lv_busy
                                              ev_error  = lv_error ).
    WRITE / |lock { lv_error }|.
  ENDIF.
  IF p_abort IS NOT INITIAL.
    MESSAGE 'probe aborted' TYPE 'E'.
  ENDIF.
ENDFORM.


CLASS ltc_job_shim DEFINITION FOR TESTING RISK LEVEL HARMLESS DURATION SHORT FINAL.
  PRIVATE SECTION.
    METHODS setup.
    METHODS teardown.

    METHODS sees_what_was_committed FOR TESTING.
    METHODS locks_end_with_the_job FOR TESTING.

    "! Runs this report as a background job started at once, and waits
    "! until it has ended; its status (F or A) and its list.
    METHODS run_job
      IMPORTING
        iv_lock   TYPE string DEFAULT ``
        iv_abort  TYPE abap_bool DEFAULT abap_false
      EXPORTING
        ev_status TYPE string
        ev_list   TYPE string.

    METHODS holders
      RETURNING
        VALUE(rv_holders) TYPE string.
ENDCLASS.

CLASS ltc_job_shim IMPLEMENTATION.

  METHOD setup.
    WRITE '@KERNEL globalThis.jobs.waitScale = 0;'.
    zcl_quib_rev_deltadrv=>seed_wm( 3 ).
  ENDMETHOD.


  METHOD teardown.
    DELETE FROM zdelta_wm.
    COMMIT WORK.
  ENDMETHOD.


  METHOD holders.
    WRITE '@KERNEL rv_holders.set(globalThis.enqueue.holders());'.
  ENDMETHOD.


  METHOD run_job.
    CONSTANTS lc_probe TYPE c LENGTH 30 VALUE 'Z_QUIB_REV_JOB_PROBE'.
    DATA lv_name TYPE c LENGTH 32 VALUE 'QUIBPROBE'.
    DATA lv_count TYPE c LENGTH 8.
    DATA lv_status TYPE c LENGTH 1.

    CLEAR: ev_status, ev_list.
    CALL FUNCTION 'JOB_OPEN'
      EXPORTING
        jobname  = lv_name
      IMPORTING
        jobcount = lv_count
      EXCEPTIONS
        OTHERS   = 1.
    cl_abap_unit_assert=>assert_equals( act = sy-subrc exp = 0 ).
    SUBMIT (lc_probe)
      WITH p_lock = iv_lock
      WITH p_abort = iv_abort
      VIA JOB lv_name NUMBER lv_count
      AND RETURN.
    CALL FUNCTION 'JOB_CLOSE'
      EXPORTING
        jobcount  = lv_count
        jobname   = lv_name
        strtimmed = abap_true
      EXCEPTIONS
        OTHERS    = 1.
    cl_abap_unit_assert=>assert_equals( act = sy-subrc exp = 0 ).
    DO 10 TIMES.
      WAIT UP TO 1 SECONDS.
      SELECT SINGLE status FROM tbtco WHERE jobname = @lv_name AND jobcount = @lv_count INTO @lv_status.
      IF lv_status CA 'FA'.
        EXIT.
      ENDIF.
    ENDDO.
    ev_status = lv_status.
    WRITE '@KERNEL const list = globalThis.jobs.lists.filter((l) => l.job === lv_name.get().trimEnd()).at(-1);'.
    WRITE '@KERNEL ev_list.set((list?.text ?? "").trim().replace(/\s+\n/g, "\n"));'.
  ENDMETHOD.


  METHOD sees_what_was_committed.
    DATA ls_row TYPE zdelta_wm.
    DATA lv_status TYPE string.
    DATA lv_list TYPE string.

    " Three rows committed, a fourth only written: the job sees three,
    " and four once the starter has committed.
    ls_row-id = '0000000004'.
    ls_row-name = `written`.
    INSERT zdelta_wm FROM ls_row.
    run_job( IMPORTING ev_status = lv_status ev_list = lv_list ).
    cl_abap_unit_assert=>assert_equals( act = lv_status exp = `F` ).
    cl_abap_unit_assert=>assert_equals( act = lv_list exp = `rows 3` ).
    COMMIT WORK.
    run_job( IMPORTING ev_status = lv_status ev_list = lv_list ).
    cl_abap_unit_assert=>assert_equals( act = lv_list exp = `rows 4` ).
  ENDMETHOD.


  METHOD locks_end_with_the_job.
    DATA lv_status TYPE string.
    DATA lv_list TYPE string.
    DATA lv_busy TYPE abap_bool.
    DATA lv_error TYPE string.

    " The job is a lock owner of its own: a lock this work process holds
    " is refused to it. The lock it takes goes when it ends, finished or
    " aborted, though it never gives it back itself.
    zcl_quib_rev_util=>lock_target( EXPORTING iv_target = `probe_mine`
                                    IMPORTING ev_busy   = lv_busy
                                              ev_error  = lv_error ).
    run_job( EXPORTING iv_lock = `probe_mine` IMPORTING ev_status = lv_status ev_list = lv_list ).
    cl_abap_unit_assert=>assert_char_cp( act = lv_list exp = `rows 3*lock target probe_mine is locked by *` ).
    zcl_quib_rev_util=>unlock_target( `probe_mine` ).

    run_job( EXPORTING iv_lock = `probe_t` IMPORTING ev_status = lv_status ev_list = lv_list ).
    cl_abap_unit_assert=>assert_equals( act = lv_status exp = `F` ).
    cl_abap_unit_assert=>assert_char_cp( act = lv_list exp = `rows 3*lock` ).
    cl_abap_unit_assert=>assert_initial( holders( ) ).

    run_job( EXPORTING iv_lock = `probe_t` iv_abort = abap_true IMPORTING ev_status = lv_status ev_list = lv_list ).
    cl_abap_unit_assert=>assert_equals( act = lv_status exp = `A` ).
    cl_abap_unit_assert=>assert_char_cp( act = lv_list exp = `rows 3*lock` ).
    cl_abap_unit_assert=>assert_initial( holders( ) ).
    zcl_quib_rev_util=>lock_target( EXPORTING iv_target = `probe_t`
                                    IMPORTING ev_busy   = lv_busy
                                              ev_error  = lv_error ).
    cl_abap_unit_assert=>assert_initial( lv_error ).
    zcl_quib_rev_util=>unlock_target( `probe_t` ).
  ENDMETHOD.

ENDCLASS.
