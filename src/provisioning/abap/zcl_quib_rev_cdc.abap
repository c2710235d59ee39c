"! Trigger-CDC executor: the ABAP side of trigger-based change capture,
"! which also sees physical deletions. It makes no CDC decision of its own:
"! Z_DUCKDB_CDC_PLAN hands out every SQL statement and drives the state of
"! each target, Z_DUCKDB_CDC_APPLY applies staged changes. This class runs
"! the planned statements on the SAP database through native SQL, stages the
"! new rows of the SAP-side log table into DuckDB with the native load of
"! ZCL_QUIB_REV_UTIL, has them applied, and prunes the log up to the
"! position the server confirms. Nothing raises; failures come back as text.
"! The delta report's tick calls RUN_DUE of this class as well as the delta
"! engine's, so provisioned targets keep running.
"!
"! A cycle first claims the log rows that have none yet (committed), then
"! stages the claimed rows the server has not applied, applies them and
"! prunes the claimed rows up to the confirmed position: a change whose
"! transaction commits after the claim waits for the next cycle instead of
"! being skipped. The target's lock, which its full loads and delta cycles
"! take as well (ZCL_QUIB_REV_UTIL=>LOCK_TARGET), is held from the plan to
"! the prune, also while provisioning, seeding and tearing down, so no
"! other writer of the target overlaps a cycle: the second skips with a
"! note.
"!
"! In the delete-only mode inserts and updates reach the target through the
"! watermark delta, in no common order with the logged deletes: before a
"! batch is applied, its deletes of keys that the source holds again (a
"! row deleted and inserted anew, a key changed away and back) are dropped,
"! so an older delete never removes a newer row.
CLASS zcl_quib_rev_cdc DEFINITION
  PUBLIC
  FINAL
  CREATE PUBLIC.

  PUBLIC SECTION.
    "! Counts of one cycle and the confirmed log position (8-byte, as the
    "! server keeps positions).
    TYPES:
      BEGIN OF ty_result,
        ins     TYPE int8,
        upd     TYPE int8,
        del     TYPE int8,
        prune   TYPE int8,
        applied TYPE abap_bool,
        error   TYPE string,
        "! Why the cycle did not run although nothing failed (another run
        "! of the target holds its lock).
        note    TYPE string,
        "! Delete-only mode: keys whose deletes were left out because the
        "! source holds the key again.
        reinserted TYPE int8,
      END OF ty_result.
    TYPES tt_target TYPE STANDARD TABLE OF string WITH EMPTY KEY.
    "! What one target's cycle of a heartbeat came to. A failed read of the
    "! registrations is one outcome without target. A target in status
    "! PROVISIONED (not seeded: its full load runs, or its load or seed
    "! failed, or its provisioning failed, which its error says) or
    "! DISABLED with an unconfirmed or failed teardown (its triggers may
    "! still log) runs no cycle: its outcome says so.
    TYPES:
      BEGIN OF ty_outcome,
        target TYPE string,
        result TYPE ty_result,
        "! The registration's status when the heartbeat read it.
        status TYPE string,
      END OF ty_outcome.
    TYPES tt_outcome TYPE STANDARD TABLE OF ty_outcome WITH EMPTY KEY.

    "! Creates log table, sequence and triggers for a DuckDB target that is
    "! already loaded in full. Returns the error text, empty on success.
    "! A target whose registration is live keeps its log, with the changes
    "! not applied yet (the server's plan says so: KEEP_LOG), and its
    "! triggers: only those missing are created, none is dropped, so the
    "! source is never without them. A trigger that stands is kept as it
    "! is; to change one, tear the target down first.
    "! A statement the database refuses fails the provisioning with the
    "! database's text, and nothing is seeded: the registration stays
    "! PROVISIONED, with the failure recorded for the heartbeat.
    "! With IV_SEED off the target is not seeded: capture starts before a
    "! full load, whose rows the log may then already hold deletes of, and
    "! SEED follows once the load has landed.
    CLASS-METHODS provision
      IMPORTING
        iv_target       TYPE csequence
        iv_source       TYPE csequence
        iv_keys         TYPE csequence
        iv_mode         TYPE csequence DEFAULT 'DELETE_ONLY'
        iv_seed         TYPE abap_bool DEFAULT abap_true
      RETURNING
        VALUE(rv_error) TYPE string.

    "! Seeds a target provisioned without seeding, under its lock: from now
    "! on cycles apply its log. Returns the error text.
    CLASS-METHODS seed
      IMPORTING
        iv_target       TYPE csequence
      RETURNING
        VALUE(rv_error) TYPE string.

    "! One cycle under the target's lock: claim the new log rows, stage and
    "! apply them, prune them. While another run holds the lock, nothing
    "! runs and the note says so.
    CLASS-METHODS run
      IMPORTING
        iv_target        TYPE csequence
      RETURNING
        VALUE(rs_result) TYPE ty_result.

    "! Disables the target and drops its triggers, log table and sequence.
    CLASS-METHODS teardown
      IMPORTING
        iv_target       TYPE csequence
      RETURNING
        VALUE(rv_error) TYPE string.

    "! Runs every target in status SEEDED or ACTIVE; returns the targets,
    "! and in et_outcomes what each cycle came to, together with each
    "! target that is PROVISIONED or DISABLED with its teardown unconfirmed
    "! or failed (no cycle: what to do instead).
    CLASS-METHODS run_due
      EXPORTING
        et_outcomes       TYPE tt_outcome
      RETURNING
        VALUE(rt_targets) TYPE tt_target.

    "! One line of the heartbeat for an outcome: the rows applied, the
    "! note of a skipped cycle, or the error.
    CLASS-METHODS outcome_text
      IMPORTING
        is_outcome     TYPE ty_outcome
      RETURNING
        VALUE(rv_text) TYPE string.

  PRIVATE SECTION.
    CONSTANTS c_dest TYPE c LENGTH 32 VALUE 'QUIB_REV'.
    "! Keys per read of the staged deletes, per SELECT on the source and
    "! per update of the staging table.
    CONSTANTS c_key_chunk TYPE i VALUE 500.
    "! The operation letter of a delete left out: the server applies no
    "! such row, and its claim still counts for the position.
    CONSTANTS c_left_out TYPE c LENGTH 1 VALUE 'R'.

    "! A column of the source as the ABAP Dictionary lists it.
    TYPES:
      BEGIN OF ty_field,
        fieldname TYPE c LENGTH 30,
        datatype  TYPE c LENGTH 4,
      END OF ty_field.
    TYPES tt_field TYPE STANDARD TABLE OF ty_field WITH EMPTY KEY.

    "! The plan as Z_DUCKDB_CDC_PLAN answers it in EV_PLAN, member by member.
    TYPES:
      BEGIN OF ty_plan,
        log_table     TYPE string,
        seq_name      TYPE string,
        op_col        TYPE string,
        seq_col       TYPE string,
        position      TYPE int8,
        key_cols      TYPE zcl_quib_rev_delta=>tt_text,
        provision_ddl TYPE zcl_quib_rev_delta=>tt_text,
        teardown_ddl  TYPE zcl_quib_rev_delta=>tt_text,
        read_sql      TYPE string,
        read_from     TYPE string,
        prune_sql     TYPE string,
        claim_sql     TYPE string,
        source        TYPE string,
        mode          TYPE string,
        "! PROVISION keeps the log of an earlier provisioning of the target:
        "! its table, sequence and rows stay, the triggers are made anew.
        keep_log      TYPE string,
        trigger_ddl   TYPE zcl_quib_rev_delta=>tt_text,
        trigger_teardown_ddl TYPE zcl_quib_rev_delta=>tt_text,
        "! The DuckDB staging table of this plan's claim.
        staging       TYPE string,
        "! The trigger names, in the order of TRIGGER_DDL, and the query of
        "! those that stand on the source.
        triggers      TYPE zcl_quib_rev_delta=>tt_text,
        trigger_check_sql TYPE string,
      END OF ty_plan.

    CLASS-METHODS plan
      IMPORTING
        iv_target TYPE csequence
        iv_action TYPE csequence
        iv_source TYPE csequence OPTIONAL
        iv_keys   TYPE csequence OPTIONAL
        iv_mode   TYPE csequence OPTIONAL
      EXPORTING
        es_plan   TYPE ty_plan
        ev_error  TYPE string.

    "! EV_PLAN filled into the plan by member name.
    CLASS-METHODS parse_plan
      IMPORTING
        iv_json        TYPE string
      RETURNING
        VALUE(rs_plan) TYPE ty_plan.

    CLASS-METHODS apply
      IMPORTING
        iv_target        TYPE csequence
        iv_staging       TYPE csequence
        iv_keys          TYPE csequence
      RETURNING
        VALUE(rs_result) TYPE ty_result.

    CLASS-METHODS exec_native
      IMPORTING
        iv_sql          TYPE csequence
        iv_ddl          TYPE abap_bool DEFAULT abap_true
      RETURNING
        VALUE(rv_error) TYPE string.

    "! Takes the target's lock, the one every writer of the target takes
    "! (ZCL_QUIB_REV_UTIL=>LOCK_TARGET). When another run holds it, ev_busy
    "! is set and ev_error names the holder; a failing lock server gives
    "! ev_error alone.
    CLASS-METHODS enqueue
      IMPORTING
        iv_target TYPE csequence
      EXPORTING
        ev_busy   TYPE abap_bool
        ev_error  TYPE string.

    CLASS-METHODS dequeue
      IMPORTING
        iv_target TYPE csequence.

    "! The refusal of the full mode for a source with string or LOB
    "! columns, which no log text column can hold; empty when there is none.
    CLASS-METHODS lob_refusal
      IMPORTING
        iv_source       TYPE csequence
        it_fields       TYPE tt_field
      RETURNING
        VALUE(rv_error) TYPE string.

    "! Provisioning under the target's lock: plan, drop what an earlier
    "! provisioning left (only its triggers when the log is kept), create,
    "! seed.
    CLASS-METHODS create_objects
      IMPORTING
        iv_target       TYPE csequence
        iv_source       TYPE csequence
        iv_keys         TYPE csequence
        iv_mode         TYPE csequence
        iv_seed         TYPE abap_bool DEFAULT abap_true
      RETURNING
        VALUE(rv_error) TYPE string.

    "! Provisioning that keeps the log of an earlier one, with the changes
    "! it holds that were not applied yet: the log table and its sequence
    "! are created only where they are missing (their statements may fail),
    "! then the triggers that do not stand on the source (those statements
    "! may not fail). No trigger is dropped: there is no moment in which a
    "! change of the source is logged by nothing.
    CLASS-METHODS renew_triggers
      IMPORTING
        is_plan         TYPE ty_plan
      RETURNING
        VALUE(rv_error) TYPE string.

    "! The names the trigger check query answers (ADBC).
    CLASS-METHODS standing_triggers
      IMPORTING
        is_plan    TYPE ty_plan
      EXPORTING
        et_names   TYPE zcl_quib_rev_delta=>tt_text
        ev_error   TYPE string.

    "! Records a failed provisioning in the registration (error, error_ts),
    "! which stays PROVISIONED; the heartbeat shows it. Returns the error,
    "! with a note when it could not be recorded.
    CLASS-METHODS record_failure
      IMPORTING
        iv_target       TYPE csequence
        iv_error        TYPE string
      RETURNING
        VALUE(rv_error) TYPE string.

    "! Teardown under the target's lock: disable, then drop.
    CLASS-METHODS drop_objects
      IMPORTING
        iv_target       TYPE csequence
      RETURNING
        VALUE(rv_error) TYPE string.

    "! One cycle under the target's lock.
    CLASS-METHODS cycle
      IMPORTING
        iv_target        TYPE csequence
      RETURNING
        VALUE(rs_result) TYPE ty_result.

    "! Stamps the log rows without a claim (at most the server's bound,
    "! oldest first) with this cycle's number and commits, so the claim
    "! holds whatever follows. While rows of an earlier claim wait above the
    "! position, it stamps nothing and the cycle retries those.
    CLASS-METHODS claim
      IMPORTING
        is_plan         TYPE ty_plan
      RETURNING
        VALUE(rv_error) TYPE string.

    "! Applies the staged batch and, when the server applied it, prunes the
    "! claimed log rows up to the confirmed position and commits.
    CLASS-METHODS apply_and_prune
      IMPORTING
        is_plan          TYPE ty_plan
        iv_target        TYPE csequence
        iv_staging       TYPE csequence
      RETURNING
        VALUE(rs_result) TYPE ty_result.

    "! Delete-only mode: leaves out of the staged batch the deletes whose
    "! key the source holds now (their operation becomes c_left_out).
    "! ev_dropped is the number of such keys. Nothing is changed when the
    "! source's keys cannot be read.
    CLASS-METHODS drop_present_deletes
      IMPORTING
        is_plan    TYPE ty_plan
        iv_target  TYPE csequence
        iv_staging TYPE csequence
      EXPORTING
        ev_dropped TYPE int8
        ev_error   TYPE string.

    "! The key fields of the source as the dictionary types them, in the
    "! order of the plan's key columns.
    CLASS-METHODS source_keys
      IMPORTING
        is_plan   TYPE ty_plan
        iv_target TYPE csequence
      EXPORTING
        et_keys   TYPE zcl_quib_rev_util=>tt_field
        ev_error  TYPE string.

    "! Of some staged keys (members k1 ... kn as texts, in the order of
    "! it_keys), those the source holds: one SELECT. Keys of another
    "! client than this one are not visible here and never held.
    CLASS-METHODS held_by_source
      IMPORTING
        iv_source  TYPE csequence
        it_keys    TYPE zcl_quib_rev_util=>tt_field
        it_staged  TYPE zcl_quib_rev_delta=>tt_json_rows
      EXPORTING
        et_held    TYPE zcl_quib_rev_delta=>tt_json_rows
        ev_error   TYPE string.

    "! The values of the keys of a row as one text that equals another
    "! row's exactly when the values are equal.
    CLASS-METHODS key_text
      IMPORTING
        it_keys        TYPE zcl_quib_rev_util=>tt_field
        is_row         TYPE any
      RETURNING
        VALUE(rv_text) TYPE string.

    "! Sets the operation of the staged deletes of some keys to c_left_out.
    CLASS-METHODS leave_out
      IMPORTING
        iv_staging     TYPE csequence
        it_keys        TYPE zcl_quib_rev_util=>tt_field
        it_held        TYPE zcl_quib_rev_delta=>tt_json_rows
      RETURNING
        VALUE(rv_error) TYPE string.

    "! The prune statement with every %CONF% replaced by the position.
    CLASS-METHODS prune_statement
      IMPORTING
        iv_sql        TYPE csequence
        iv_confirmed  TYPE int8
      RETURNING
        VALUE(rv_sql) TYPE string.

    "! A number text of blanks, digits and minus signs as an integer, else 0.
    CLASS-METHODS to_int8
      IMPORTING
        iv_text       TYPE csequence
      RETURNING
        VALUE(rv_int) TYPE int8.
ENDCLASS.



CLASS zcl_quib_rev_cdc IMPLEMENTATION.

  METHOD provision.
    DATA lv_source TYPE c LENGTH 30.
    DATA lv_class TYPE c LENGTH 8.
    DATA lt_fields TYPE tt_field.
    DATA lv_busy TYPE abap_bool.
    DATA lx_error TYPE REF TO cx_root.

    " Only transparent tables can carry triggers.
    lv_source = to_upper( iv_source ).
    SELECT SINGLE tabclass FROM dd02l WHERE tabname = @lv_source INTO @lv_class.
    IF sy-subrc = 0 AND lv_class <> 'TRANSP'.
      rv_error = |CDC: source { iv_source } is { lv_class }; trigger-CDC needs a | &&
                 |transparent table (pool/cluster/view/ADSO are not trigger-trackable — | &&
                 |use the SNAPSHOT delta method instead)|.
      RETURN.
    ENDIF.

    " The full mode logs every column as text; a string or LOB value does
    " not fit, and a failing trigger would fail the application's own
    " statement.
    IF to_upper( iv_mode ) = `FULL_IUD`.
      SELECT fieldname, datatype FROM dd03l
        WHERE tabname = @lv_source AND as4local = 'A'
        INTO TABLE @lt_fields.
      rv_error = lob_refusal( iv_source = iv_source it_fields = lt_fields ).
      IF rv_error IS NOT INITIAL.
        RETURN.
      ENDIF.
    ENDIF.

    enqueue( EXPORTING iv_target = iv_target
             IMPORTING ev_busy   = lv_busy
                       ev_error  = rv_error ).
    IF rv_error IS NOT INITIAL.
      RETURN.
    ENDIF.
    TRY.
        rv_error = create_objects( iv_target = iv_target
                                   iv_source = iv_source
                                   iv_keys   = iv_keys
                                   iv_mode   = iv_mode
                                   iv_seed   = iv_seed ).
      CATCH cx_root INTO lx_error.
        rv_error = |CDC: provisioning of { iv_target } failed: { lx_error->get_text( ) }|.
    ENDTRY.
    dequeue( iv_target ).
  ENDMETHOD.


  METHOD seed.
    DATA lv_busy TYPE abap_bool.
    DATA lx_error TYPE REF TO cx_root.

    enqueue( EXPORTING iv_target = iv_target
             IMPORTING ev_busy   = lv_busy
                       ev_error  = rv_error ).
    IF rv_error IS NOT INITIAL.
      RETURN.
    ENDIF.
    TRY.
        plan( EXPORTING iv_target = iv_target
                        iv_action = 'SEED'
              IMPORTING ev_error  = rv_error ).
      CATCH cx_root INTO lx_error.
        rv_error = |CDC: seed of { iv_target } failed: { lx_error->get_text( ) }|.
    ENDTRY.
    dequeue( iv_target ).
  ENDMETHOD.


  METHOD create_objects.
    DATA ls_plan TYPE ty_plan.
    DATA lv_sql TYPE string.

    plan( EXPORTING iv_target = iv_target
                    iv_action = 'PROVISION'
                    iv_source = iv_source
                    iv_keys   = iv_keys
                    iv_mode   = iv_mode
          IMPORTING es_plan   = ls_plan
                    ev_error  = rv_error ).
    IF rv_error IS NOT INITIAL.
      RETURN.
    ENDIF.

    IF ls_plan-keep_log = `true`.
      rv_error = renew_triggers( ls_plan ).
    ELSE.
      " Objects left from an earlier provisioning go first, in the server's
      " order; they may not exist, so errors are ignored.
      LOOP AT ls_plan-teardown_ddl INTO lv_sql.
        exec_native( lv_sql ).
      ENDLOOP.

      LOOP AT ls_plan-provision_ddl INTO lv_sql.
        rv_error = exec_native( lv_sql ).
        IF rv_error IS NOT INITIAL.
          EXIT.
        ENDIF.
      ENDLOOP.
    ENDIF.
    " Not all of it stands: no seed, so no cycle applies a log that may
    " miss changes; the heartbeat shows why.
    IF rv_error IS NOT INITIAL.
      rv_error = record_failure( iv_target = iv_target iv_error = rv_error ).
      RETURN.
    ENDIF.

    " Triggers and the empty log are live: the server records the target
    " as seeded at position 0.
    IF iv_seed = abap_false.
      RETURN.
    ENDIF.
    plan( EXPORTING iv_target = iv_target
                    iv_action = 'SEED'
          IMPORTING ev_error  = rv_error ).
  ENDMETHOD.


  METHOD renew_triggers.
    DATA lv_sql TYPE string.
    DATA lv_name TYPE string.
    DATA lv_index TYPE i.
    DATA lt_standing TYPE zcl_quib_rev_delta=>tt_text.

    IF is_plan-trigger_check_sql IS INITIAL OR is_plan-triggers IS INITIAL
       OR lines( is_plan-triggers ) <> lines( is_plan-trigger_ddl ).
      rv_error = `CDC: the plan names no trigger check; the server is older than this executor`.
      RETURN.
    ENDIF.

    " The log table and its sequence where they are missing.
    LOOP AT is_plan-provision_ddl INTO lv_sql.
      IF NOT line_exists( is_plan-trigger_ddl[ table_line = lv_sql ] ).
        exec_native( lv_sql ).
      ENDIF.
    ENDLOOP.

    " The triggers that do not stand; those that do stay as they are.
    standing_triggers( EXPORTING is_plan  = is_plan
                       IMPORTING et_names = lt_standing
                                 ev_error = rv_error ).
    IF rv_error IS NOT INITIAL.
      RETURN.
    ENDIF.
    LOOP AT is_plan-triggers INTO lv_name.
      lv_index = sy-tabix.
      IF line_exists( lt_standing[ table_line = lv_name ] ).
        CONTINUE.
      ENDIF.
      READ TABLE is_plan-trigger_ddl INTO lv_sql INDEX lv_index.
      rv_error = exec_native( lv_sql ).
      IF rv_error IS NOT INITIAL.
        RETURN.
      ENDIF.
    ENDLOOP.
  ENDMETHOD.


  METHOD standing_triggers.
    TYPES:
      BEGIN OF ty_trigger,
        name TYPE string,
      END OF ty_trigger.
    DATA lt_page TYPE STANDARD TABLE OF ty_trigger WITH EMPTY KEY.
    DATA ls_trigger TYPE ty_trigger.
    DATA lr_page TYPE REF TO data.
    DATA lo_statement TYPE REF TO cl_sql_statement.
    DATA lo_result TYPE REF TO cl_sql_result_set.
    DATA lx_error TYPE REF TO cx_root.

    CLEAR: et_names, ev_error.
    GET REFERENCE OF lt_page INTO lr_page.
    TRY.
        CREATE OBJECT lo_statement.
        lo_result = lo_statement->execute_query( is_plan-trigger_check_sql ).
        lo_result->set_param_table( lr_page ).
        WHILE lo_result->next_package( ) > 0.
          LOOP AT lt_page INTO ls_trigger.
            APPEND ls_trigger-name TO et_names.
          ENDLOOP.
          CLEAR lt_page.
        ENDWHILE.
        lo_result->close( ).
      CATCH cx_root INTO lx_error.
        ev_error = |CDC: the triggers on { is_plan-source } could not be checked: { lx_error->get_text( ) }|.
        CLEAR et_names.
    ENDTRY.
  ENDMETHOD.


  METHOD record_failure.
    DATA ls_result TYPE zcl_quib_rev_util=>ty_query.

    rv_error = iv_error.
    ls_result = zcl_quib_rev_util=>query(
      |UPDATE _quib_rev_cdc SET error = | &&
      |{ zcl_quib_rev_util=>sql_literal( |CDC: provisioning of { iv_target } failed: { iv_error }| ) }, | &&
      |error_ts = now() WHERE target = { zcl_quib_rev_util=>sql_literal( iv_target ) } AND status = 'PROVISIONED'| ).
    IF ls_result-error IS NOT INITIAL.
      rv_error = |{ iv_error }; the failure could not be recorded: { ls_result-error }|.
    ENDIF.
  ENDMETHOD.


  METHOD run.
    DATA lv_busy TYPE abap_bool.
    DATA lv_error TYPE string.
    DATA lx_error TYPE REF TO cx_root.

    enqueue( EXPORTING iv_target = iv_target
             IMPORTING ev_busy   = lv_busy
                       ev_error  = lv_error ).
    IF lv_busy = abap_true.
      rs_result-note = |{ lv_error }; this run skipped|.
      RETURN.
    ELSEIF lv_error IS NOT INITIAL.
      rs_result-error = lv_error.
      RETURN.
    ENDIF.
    TRY.
        rs_result = cycle( iv_target ).
      CATCH cx_root INTO lx_error.
        CLEAR rs_result.
        rs_result-error = |CDC: cycle of { iv_target } failed: { lx_error->get_text( ) }|.
    ENDTRY.
    dequeue( iv_target ).
  ENDMETHOD.


  METHOD cycle.
    DATA ls_plan TYPE ty_plan.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.

    plan( EXPORTING iv_target = iv_target
                    iv_action = 'CYCLE'
          IMPORTING es_plan   = ls_plan
                    ev_error  = rs_result-error ).
    IF rs_result-error IS NOT INITIAL.
      RETURN.
    ENDIF.

    rs_result-error = claim( ls_plan ).
    IF rs_result-error IS NOT INITIAL.
      RETURN.
    ENDIF.

    " The read source holds the server's condition: claimed up to this
    " cycle's claim, not applied. The staging table is this claim's own,
    " so an apply that comes late never reads another cycle's rows.
    IF ls_plan-staging IS INITIAL.
      rs_result-error = `CDC: the plan names no staging table; the server is older than this executor`.
      RETURN.
    ENDIF.
    ls_repl = zcl_quib_rev_util=>replicate_native( iv_from   = ls_plan-read_from
                                                   iv_target = ls_plan-staging ).
    IF ls_repl-error IS NOT INITIAL.
      rs_result-error = ls_repl-error.
      RETURN.
    ENDIF.

    rs_result = apply_and_prune( is_plan    = ls_plan
                                 iv_target  = iv_target
                                 iv_staging = ls_plan-staging ).
  ENDMETHOD.


  METHOD claim.
    rv_error = exec_native( iv_sql = is_plan-claim_sql iv_ddl = abap_false ).
    IF rv_error IS INITIAL.
      COMMIT CONNECTION default.
    ENDIF.
  ENDMETHOD.


  METHOD apply_and_prune.
    DATA lv_dropped TYPE int8.
    DATA lv_error TYPE string.

    drop_present_deletes( EXPORTING is_plan    = is_plan
                                    iv_target  = iv_target
                                    iv_staging = iv_staging
                          IMPORTING ev_dropped = lv_dropped
                                    ev_error   = lv_error ).
    IF lv_error IS NOT INITIAL.
      rs_result-error = lv_error.
      RETURN.
    ENDIF.
    rs_result = apply( iv_target  = iv_target
                       iv_staging = iv_staging
                       iv_keys    = concat_lines_of( table = is_plan-key_cols sep = `,` ) ).
    rs_result-reinserted = lv_dropped.
    IF rs_result-error IS NOT INITIAL.
      RETURN.
    ENDIF.

    " The log is pruned only up to what the server confirmed as applied.
    IF rs_result-applied = abap_true.
      rs_result-error = exec_native( iv_sql = prune_statement( iv_sql       = is_plan-prune_sql
                                                               iv_confirmed = rs_result-prune )
                                     iv_ddl = abap_false ).
      IF rs_result-error IS INITIAL.
        COMMIT CONNECTION default.
      ENDIF.
    ENDIF.
  ENDMETHOD.


  METHOD teardown.
    DATA lv_busy TYPE abap_bool.
    DATA lx_error TYPE REF TO cx_root.

    enqueue( EXPORTING iv_target = iv_target
             IMPORTING ev_busy   = lv_busy
                       ev_error  = rv_error ).
    IF rv_error IS NOT INITIAL.
      RETURN.
    ENDIF.
    TRY.
        rv_error = drop_objects( iv_target ).
      CATCH cx_root INTO lx_error.
        rv_error = |CDC: teardown of { iv_target } failed: { lx_error->get_text( ) }|.
    ENDTRY.
    dequeue( iv_target ).
  ENDMETHOD.


  METHOD drop_objects.
    DATA ls_plan TYPE ty_plan.
    DATA lv_sql TYPE string.
    DATA lv_error TYPE string.
    DATA lv_record TYPE string.
    DATA ls_result TYPE zcl_quib_rev_util=>ty_query.

    plan( EXPORTING iv_target = iv_target
                    iv_action = 'DISABLE'
          IMPORTING es_plan   = ls_plan
                    ev_error  = rv_error ).
    IF rv_error IS NOT INITIAL.
      RETURN.
    ENDIF.
    LOOP AT ls_plan-teardown_ddl INTO lv_sql.
      lv_error = exec_native( lv_sql ).
      IF lv_error IS NOT INITIAL AND rv_error IS INITIAL.
        rv_error = lv_error.
      ENDIF.
    ENDLOOP.

    " The server keeps the teardown unconfirmed from the DISABLE on; the
    " heartbeat shows such a target, whose triggers may still log.
    IF rv_error IS INITIAL.
      lv_record = `error = NULL, error_ts = NULL`.
    ELSE.
      lv_record = |error = { zcl_quib_rev_util=>sql_literal( |CDC: teardown of { iv_target } failed: { rv_error }| ) }, | &&
                  |error_ts = now()|.
    ENDIF.
    ls_result = zcl_quib_rev_util=>query(
      |UPDATE _quib_rev_cdc SET { lv_record } | &&
      |WHERE target = { zcl_quib_rev_util=>sql_literal( iv_target ) } AND status = 'DISABLED'| ).
    IF ls_result-error IS NOT INITIAL AND rv_error IS INITIAL.
      rv_error = |CDC: the teardown of { iv_target } could not be recorded: { ls_result-error }|.
    ENDIF.
  ENDMETHOD.


  METHOD enqueue.
    zcl_quib_rev_util=>lock_target( EXPORTING iv_target = iv_target
                                    IMPORTING ev_busy   = ev_busy
                                              ev_error  = ev_error ).
    IF ev_error IS NOT INITIAL.
      ev_error = |CDC: { ev_error }|.
    ENDIF.
  ENDMETHOD.


  METHOD dequeue.
    zcl_quib_rev_util=>unlock_target( iv_target ).
  ENDMETHOD.


  METHOD lob_refusal.
    DATA ls_field TYPE ty_field.
    DATA lt_lob TYPE zcl_quib_rev_delta=>tt_text.

    LOOP AT it_fields INTO ls_field.
      CASE ls_field-datatype.
        WHEN 'STRG' OR 'RSTR' OR 'LCHR' OR 'LRAW'.
          APPEND |{ condense( ls_field-fieldname ) } ({ ls_field-datatype })| TO lt_lob.
      ENDCASE.
    ENDLOOP.
    IF lt_lob IS NOT INITIAL.
      rv_error = |CDC: source { iv_source } has string/LOB columns | &&
                 |{ concat_lines_of( table = lt_lob sep = `, ` ) }; FULL_IUD logs every column | &&
                 |as text of at most 5000 characters and cannot log them — provision | &&
                 |DELETE_ONLY or use the SNAPSHOT delta method instead|.
    ENDIF.
  ENDMETHOD.


  METHOD run_due.
    DATA ls_result TYPE zcl_quib_rev_util=>ty_query.
    DATA lt_rows TYPE zcl_quib_rev_delta=>tt_json_rows.
    DATA lt_object TYPE zcl_quib_rev_delta=>tt_json_object.
    DATA ls_member TYPE zcl_quib_rev_delta=>ty_json_member.
    DATA ls_outcome TYPE ty_outcome.
    DATA lv_waited TYPE string.

    CLEAR et_outcomes.
    ls_result = zcl_quib_rev_util=>query(
      `SELECT target, status, error, date_diff('minute', provisioned_ts, now()) AS waited ` &&
      `FROM _quib_rev_cdc WHERE status IN ('SEEDED','ACTIVE','PROVISIONED') ` &&
      `OR (status = 'DISABLED' AND error IS NOT NULL) ORDER BY target` ).
    IF ls_result-error IS NOT INITIAL.
      ls_outcome-result-error = |CDC: the registrations could not be read: { ls_result-error }|.
      APPEND ls_outcome TO et_outcomes.
      RETURN.
    ENDIF.
    lt_rows = zcl_quib_rev_delta=>json_rows( ls_result-rows ).
    LOOP AT lt_rows INTO lt_object.
      CLEAR: ls_outcome, lv_waited.
      LOOP AT lt_object INTO ls_member.
        CASE ls_member-name.
          WHEN `target`.
            ls_outcome-target = ls_member-value.
          WHEN `status`.
            ls_outcome-status = ls_member-value.
          WHEN `error`.
            ls_outcome-result-error = ls_member-value.
          WHEN `waited`.
            lv_waited = ls_member-value.
        ENDCASE.
      ENDLOOP.
      IF ls_outcome-target IS INITIAL.
        CONTINUE.
      ENDIF.
      CASE ls_outcome-status.
        WHEN `SEEDED` OR `ACTIVE`.
          APPEND ls_outcome-target TO rt_targets.
          ls_outcome-result = run( ls_outcome-target ).
        WHEN `PROVISIONED`.
          " Its triggers log, its full load has not been seeded: nothing
          " applies before the seed. Not a failure while the load runs; a
          " provisioning that failed is (its error, recorded by it).
          IF ls_outcome-result-error IS INITIAL.
            ls_outcome-result-note = |not seeded yet (provisioned { lv_waited } min ago): | &&
                                     |its deletes are logged, none applied. Expected while its full load | &&
                                     |runs; if none runs, seed it (ZCL_QUIB_REV_CDC=>SEED) when its last | &&
                                     |full load landed, else run the replication report for it again|.
          ENDIF.
        WHEN OTHERS.
          " DISABLED, its teardown not confirmed or failed: the error says
          " which.
      ENDCASE.
      APPEND ls_outcome TO et_outcomes.
    ENDLOOP.
  ENDMETHOD.


  METHOD outcome_text.
    DATA ls_result TYPE ty_result.

    ls_result = is_outcome-result.
    IF ls_result-error IS NOT INITIAL AND is_outcome-status = `DISABLED`.
      rv_text = |ERROR: { ls_result-error }; it is DISABLED, but its triggers may still log every | &&
                |delete into a log nothing prunes: run its teardown again (ZCL_QUIB_REV_CDC=>TEARDOWN); | &&
                |where its objects are gone already, provision it and tear it down|.
    ELSEIF ls_result-error IS NOT INITIAL AND is_outcome-status = `PROVISIONED`.
      rv_text = |ERROR: { ls_result-error }; it is not seeded and applies nothing, and its triggers may not | &&
                |all stand, so deletes may go unlogged: once the cause is mended, run the replication report | &&
                |for it again (it loads the target anew and provisions it)|.
    ELSEIF ls_result-error IS NOT INITIAL.
      rv_text = |ERROR: { ls_result-error }|.
    ELSEIF is_outcome-status = `PROVISIONED`.
      rv_text = ls_result-note.
    ELSEIF ls_result-note IS NOT INITIAL.
      rv_text = |skipped: { ls_result-note }|.
    ELSEIF ls_result-applied = abap_true.
      rv_text = |applied ins { ls_result-ins } upd { ls_result-upd } del { ls_result-del }, | &&
                |position { ls_result-prune }|.
    ELSE.
      rv_text = |nothing new, position { ls_result-prune }|.
    ENDIF.
    IF ls_result-reinserted > 0.
      rv_text = rv_text && |; { ls_result-reinserted } deletes left out (key in the source again)|.
    ENDIF.
    IF is_outcome-target IS NOT INITIAL.
      rv_text = |{ is_outcome-target }: { rv_text }|.
    ENDIF.
  ENDMETHOD.


  METHOD drop_present_deletes.
    DATA lt_keys TYPE zcl_quib_rev_util=>tt_field.
    DATA ls_key TYPE zcl_quib_rev_util=>ty_field.
    DATA lt_select TYPE zcl_quib_rev_delta=>tt_text.
    DATA lt_order TYPE zcl_quib_rev_delta=>tt_text.
    DATA lv_sql TYPE string.
    DATA lv_offset TYPE i.
    DATA ls_page TYPE zcl_quib_rev_util=>ty_query.
    DATA lt_staged TYPE zcl_quib_rev_delta=>tt_json_rows.
    DATA lt_held TYPE zcl_quib_rev_delta=>tt_json_rows.
    DATA lt_all_held TYPE zcl_quib_rev_delta=>tt_json_rows.
    DATA lv_col TYPE i.

    CLEAR: ev_dropped, ev_error.
    IF to_upper( is_plan-mode ) <> `DELETE_ONLY`.
      RETURN.
    ENDIF.
    source_keys( EXPORTING is_plan   = is_plan
                           iv_target = iv_target
                 IMPORTING et_keys   = lt_keys
                           ev_error  = ev_error ).
    IF ev_error IS NOT INITIAL.
      RETURN.
    ENDIF.
    LOOP AT lt_keys INTO ls_key.
      lv_col = sy-tabix.
      APPEND |{ zcl_quib_rev_util=>sql_ident( ls_key-name ) } AS "k{ lv_col }"| TO lt_select.
      APPEND |{ lv_col }| TO lt_order.
    ENDLOOP.
    lv_sql = |SELECT DISTINCT { concat_lines_of( table = lt_select sep = `, ` ) } | &&
             |FROM { zcl_quib_rev_util=>sql_table( iv_staging ) } WHERE lower("_op") = 'd' | &&
             |ORDER BY { concat_lines_of( table = lt_order sep = `, ` ) } LIMIT { c_key_chunk }|.

    " Every key is read and checked before any is left out (leaving out
    " changes what the pages select).
    DO.
      ls_page = zcl_quib_rev_util=>query( |{ lv_sql } OFFSET { lv_offset }| ).
      IF ls_page-error IS NOT INITIAL.
        ev_error = |CDC: the staged deletes of { iv_target } could not be read: { ls_page-error }|.
        RETURN.
      ENDIF.
      lt_staged = zcl_quib_rev_delta=>json_rows( ls_page-rows ).
      IF lines( lt_staged ) <> ls_page-row_count.
        ev_error = |CDC: the staged deletes of { iv_target } came back cut short; nothing applied|.
        RETURN.
      ENDIF.
      held_by_source( EXPORTING iv_source = is_plan-source
                                it_keys   = lt_keys
                                it_staged = lt_staged
                      IMPORTING et_held   = lt_held
                                ev_error  = ev_error ).
      IF ev_error IS NOT INITIAL.
        RETURN.
      ENDIF.
      APPEND LINES OF lt_held TO lt_all_held.
      IF lines( lt_staged ) < c_key_chunk.
        EXIT.
      ENDIF.
      lv_offset = lv_offset + c_key_chunk.
    ENDDO.

    WHILE lt_all_held IS NOT INITIAL.
      CLEAR lt_held.
      APPEND LINES OF lt_all_held FROM 1 TO c_key_chunk TO lt_held.
      DELETE lt_all_held FROM 1 TO c_key_chunk.
      ev_error = leave_out( iv_staging = iv_staging it_keys = lt_keys it_held = lt_held ).
      IF ev_error IS NOT INITIAL.
        RETURN.
      ENDIF.
      ev_dropped = ev_dropped + lines( lt_held ).
    ENDWHILE.
  ENDMETHOD.


  METHOD source_keys.
    DATA lt_fields TYPE zcl_quib_rev_util=>tt_field.
    DATA ls_field TYPE zcl_quib_rev_util=>ty_field.
    DATA lv_key TYPE string.

    CLEAR: et_keys, ev_error.
    lt_fields = zcl_quib_rev_util=>list_columns( to_upper( is_plan-source ) ).
    LOOP AT is_plan-key_cols INTO lv_key.
      lv_key = to_upper( condense( lv_key ) ).
      READ TABLE lt_fields INTO ls_field WITH KEY name = lv_key.
      IF sy-subrc <> 0.
        ev_error = |CDC: the deletes of { iv_target } cannot be checked against the source | &&
                   |{ is_plan-source }: the ABAP Dictionary knows no field { lv_key } of it; nothing applied|.
        CLEAR et_keys.
        RETURN.
      ENDIF.
      APPEND ls_field TO et_keys.
    ENDLOOP.
    IF et_keys IS INITIAL.
      ev_error = |CDC: the deletes of { iv_target } cannot be checked: the plan names no key columns|.
    ENDIF.
  ENDMETHOD.


  METHOD held_by_source.
    DATA lv_source TYPE string.
    DATA lt_check TYPE zcl_quib_rev_util=>tt_field.
    DATA ls_key TYPE zcl_quib_rev_util=>ty_field.
    DATA lt_comp TYPE cl_abap_structdescr=>component_table.
    DATA ls_comp LIKE LINE OF lt_comp.
    DATA lo_type TYPE REF TO cl_abap_typedescr.
    DATA lo_table TYPE REF TO cl_abap_tabledescr.
    DATA lr_typed TYPE REF TO data.
    DATA lr_found TYPE REF TO data.
    DATA lt_index TYPE STANDARD TABLE OF i WITH EMPTY KEY.
    DATA lt_object TYPE zcl_quib_rev_delta=>tt_json_object.
    DATA ls_member TYPE zcl_quib_rev_delta=>ty_json_member.
    DATA lv_row TYPE i.
    DATA lv_col TYPE i.
    DATA lv_ok TYPE abap_bool.
    DATA lt_terms TYPE zcl_quib_rev_delta=>tt_text.
    DATA lv_fields TYPE string.
    DATA lv_cond TYPE string.
    DATA lt_found_keys TYPE SORTED TABLE OF string WITH UNIQUE KEY table_line.
    DATA lv_index TYPE i.
    DATA lx_error TYPE REF TO cx_root.
    FIELD-SYMBOLS <lt_typed> TYPE STANDARD TABLE.
    FIELD-SYMBOLS <lt_found> TYPE STANDARD TABLE.
    FIELD-SYMBOLS <ls_typed> TYPE any.
    FIELD-SYMBOLS <lv_value> TYPE any.

    CLEAR: et_held, ev_error.
    lv_source = to_upper( iv_source ).

    " The keys compared: all but the client, which Open SQL adds itself.
    " A staged key of another client cannot be seen here: its delete stays.
    TRY.
        LOOP AT it_keys INTO ls_key.
          cl_abap_typedescr=>describe_by_name( EXPORTING  p_name         = |{ lv_source }-{ ls_key-name }|
                                               RECEIVING  p_descr_ref    = lo_type
                                               EXCEPTIONS type_not_found = 1
                                                          OTHERS         = 2 ).
          IF sy-subrc <> 0.
            lo_type = cl_abap_elemdescr=>get_string( ).
          ENDIF.
          ls_comp-name = ls_key-name.
          ls_comp-type ?= lo_type.
          APPEND ls_comp TO lt_comp.
          IF ls_key-datatype <> 'CLNT'.
            APPEND ls_key TO lt_check.
          ENDIF.
        ENDLOOP.
        lo_table = cl_abap_tabledescr=>create( cl_abap_structdescr=>create( lt_comp ) ).
      CATCH cx_root INTO lx_error.
        ev_error = |CDC: the keys of { iv_source } could not be typed: { lx_error->get_text( ) }|.
        RETURN.
    ENDTRY.
    IF lt_check IS INITIAL.
      RETURN.
    ENDIF.
    CREATE DATA lr_typed TYPE HANDLE lo_table.
    ASSIGN lr_typed->* TO <lt_typed>.
    CREATE DATA lr_found TYPE HANDLE lo_table.
    ASSIGN lr_found->* TO <lt_found>.

    " The staged texts in the fields' own types; a text no value of the
    " field can have is no key of the source.
    LOOP AT it_staged INTO lt_object.
      lv_row = sy-tabix.
      APPEND INITIAL LINE TO <lt_typed> ASSIGNING <ls_typed>.
      lv_ok = abap_true.
      LOOP AT it_keys INTO ls_key.
        lv_col = sy-tabix.
        READ TABLE lt_object INTO ls_member WITH KEY name = |k{ lv_col }|.
        IF sy-subrc <> 0.
          lv_ok = abap_false.
          EXIT.
        ENDIF.
        ASSIGN COMPONENT ls_key-name OF STRUCTURE <ls_typed> TO <lv_value>.
        IF sy-subrc <> 0.
          lv_ok = abap_false.
          EXIT.
        ENDIF.
        IF ls_key-datatype = 'CLNT'.
          IF ls_member-value <> sy-mandt.
            lv_ok = abap_false.
            EXIT.
          ENDIF.
        ENDIF.
        TRY.
            <lv_value> = ls_member-value.
          CATCH cx_root.
            lv_ok = abap_false.
            EXIT.
        ENDTRY.
      ENDLOOP.
      IF lv_ok = abap_true.
        APPEND lv_row TO lt_index.
      ELSE.
        DELETE <lt_typed> INDEX lines( <lt_typed> ).
      ENDIF.
    ENDLOOP.
    IF <lt_typed> IS INITIAL.
      RETURN.
    ENDIF.

    " One SELECT: an IN list for one key, else one condition per key.
    CLEAR lt_terms.
    IF lines( lt_check ) = 1.
      READ TABLE lt_check INTO ls_key INDEX 1.
      LOOP AT <lt_typed> ASSIGNING <ls_typed>.
        ASSIGN COMPONENT ls_key-name OF STRUCTURE <ls_typed> TO <lv_value>.
        APPEND zcl_quib_rev_util=>key_literal( iv_value = <lv_value> iv_datatype = ls_key-datatype ) TO lt_terms.
      ENDLOOP.
      lv_cond = |{ ls_key-name } IN ( { concat_lines_of( table = lt_terms sep = `, ` ) } )|.
    ELSE.
      LOOP AT <lt_typed> ASSIGNING <ls_typed>.
        APPEND |( { zcl_quib_rev_util=>key_equals( it_keys = lt_check is_row = <ls_typed> ) } )| TO lt_terms.
      ENDLOOP.
      lv_cond = concat_lines_of( table = lt_terms sep = ` OR ` ).
    ENDIF.
    CLEAR lt_terms.
    LOOP AT lt_check INTO ls_key.
      APPEND ls_key-name TO lt_terms.
    ENDLOOP.
    lv_fields = concat_lines_of( table = lt_terms sep = `, ` ).
    TRY.
        " Past the table buffer: on a buffered source another application
        " server's delete may not have reached this server's buffer yet.
        SELECT (lv_fields) FROM (lv_source) WHERE (lv_cond)
          INTO CORRESPONDING FIELDS OF TABLE @<lt_found>
          BYPASSING BUFFER.
      CATCH cx_root INTO lx_error.
        ev_error = |CDC: the keys of the staged deletes could not be looked up in { iv_source }: | &&
                   |{ lx_error->get_text( ) }|.
        RETURN.
    ENDTRY.

    LOOP AT <lt_found> ASSIGNING <ls_typed>.
      INSERT key_text( it_keys = lt_check is_row = <ls_typed> ) INTO TABLE lt_found_keys.
    ENDLOOP.
    LOOP AT <lt_typed> ASSIGNING <ls_typed>.
      lv_index = sy-tabix.
      READ TABLE lt_found_keys TRANSPORTING NO FIELDS WITH TABLE KEY table_line = key_text( it_keys = lt_check is_row = <ls_typed> ).
      IF sy-subrc = 0.
        READ TABLE lt_index INTO lv_row INDEX lv_index.
        READ TABLE it_staged INTO lt_object INDEX lv_row.
        APPEND lt_object TO et_held.
      ENDIF.
    ENDLOOP.
  ENDMETHOD.


  METHOD key_text.
    DATA ls_key TYPE zcl_quib_rev_util=>ty_field.
    DATA lv_value TYPE string.
    FIELD-SYMBOLS <lv_value> TYPE any.

    LOOP AT it_keys INTO ls_key.
      ASSIGN COMPONENT ls_key-name OF STRUCTURE is_row TO <lv_value>.
      IF sy-subrc = 0.
        lv_value = |{ <lv_value> }|.
      ELSE.
        CLEAR lv_value.
      ENDIF.
      rv_text = |{ rv_text }{ strlen( lv_value ) }:{ lv_value };|.
    ENDLOOP.
  ENDMETHOD.


  METHOD leave_out.
    DATA lt_object TYPE zcl_quib_rev_delta=>tt_json_object.
    DATA ls_member TYPE zcl_quib_rev_delta=>ty_json_member.
    DATA ls_key TYPE zcl_quib_rev_util=>ty_field.
    DATA lt_equal TYPE zcl_quib_rev_delta=>tt_text.
    DATA lt_rows TYPE zcl_quib_rev_delta=>tt_text.
    DATA ls_result TYPE zcl_quib_rev_util=>ty_query.
    DATA lv_col TYPE i.

    LOOP AT it_held INTO lt_object.
      CLEAR lt_equal.
      LOOP AT it_keys INTO ls_key.
        lv_col = sy-tabix.
        CLEAR ls_member.
        READ TABLE lt_object INTO ls_member WITH KEY name = |k{ lv_col }|.
        APPEND |{ zcl_quib_rev_util=>sql_ident( ls_key-name ) } = { zcl_quib_rev_util=>sql_literal( ls_member-value ) }|
          TO lt_equal.
      ENDLOOP.
      APPEND |( { concat_lines_of( table = lt_equal sep = ` AND ` ) } )| TO lt_rows.
    ENDLOOP.
    ls_result = zcl_quib_rev_util=>query(
      |UPDATE { zcl_quib_rev_util=>sql_table( iv_staging ) } SET "_op" = '{ c_left_out }' | &&
      |WHERE lower("_op") = 'd' AND ( { concat_lines_of( table = lt_rows sep = ` OR ` ) } )| ).
    rv_error = ls_result-error.
  ENDMETHOD.


  METHOD plan.
    DATA lv_target TYPE string.
    DATA lv_source TYPE string.
    DATA lv_keys TYPE string.
    DATA lv_mode TYPE string.
    DATA lv_action TYPE string.
    DATA lv_plan TYPE string.
    DATA lv_message TYPE c LENGTH 255.

    CLEAR: es_plan, ev_error.
    lv_target = iv_target.
    lv_source = iv_source.
    lv_keys = iv_keys.
    lv_mode = iv_mode.
    lv_action = iv_action.
    CALL FUNCTION 'Z_DUCKDB_CDC_PLAN'
      DESTINATION c_dest
      EXPORTING
        iv_target             = lv_target
        iv_source             = lv_source
        iv_keys               = lv_keys
        iv_mode               = lv_mode
        iv_action             = lv_action
      IMPORTING
        ev_plan               = lv_plan
        ev_error              = ev_error
      EXCEPTIONS
        system_failure        = 1 MESSAGE lv_message
        communication_failure = 2 MESSAGE lv_message
        OTHERS                = 3.
    IF sy-subrc <> 0.
      ev_error = |RFC subrc={ sy-subrc } { lv_message }|.
      RETURN.
    ENDIF.
    IF ev_error IS NOT INITIAL.
      RETURN.
    ENDIF.
    IF lv_plan IS NOT INITIAL.
      es_plan = parse_plan( lv_plan ).
    ENDIF.
  ENDMETHOD.


  METHOD parse_plan.
    DATA lt_rows TYPE zcl_quib_rev_delta=>tt_json_rows.
    DATA lt_object TYPE zcl_quib_rev_delta=>tt_json_object.
    DATA ls_member TYPE zcl_quib_rev_delta=>ty_json_member.
    DATA lv_name TYPE string.
    FIELD-SYMBOLS <lg_component> TYPE any.

    lt_rows = zcl_quib_rev_delta=>json_rows( iv_json ).
    READ TABLE lt_rows INTO lt_object INDEX 1.
    IF sy-subrc <> 0.
      RETURN.
    ENDIF.
    LOOP AT lt_object INTO ls_member.
      lv_name = to_upper( ls_member-name ).
      CASE lv_name.
        WHEN `KEY_COLS`.
          rs_plan-key_cols = ls_member-items.
        WHEN `PROVISION_DDL`.
          rs_plan-provision_ddl = ls_member-items.
        WHEN `TEARDOWN_DDL`.
          rs_plan-teardown_ddl = ls_member-items.
        WHEN `TRIGGER_DDL`.
          rs_plan-trigger_ddl = ls_member-items.
        WHEN `TRIGGER_TEARDOWN_DDL`.
          rs_plan-trigger_teardown_ddl = ls_member-items.
        WHEN `TRIGGERS`.
          rs_plan-triggers = ls_member-items.
        WHEN `POSITION`.
          rs_plan-position = to_int8( ls_member-value ).
        WHEN OTHERS.
          ASSIGN COMPONENT lv_name OF STRUCTURE rs_plan TO <lg_component>.
          IF sy-subrc = 0.
            <lg_component> = ls_member-value.
          ENDIF.
      ENDCASE.
    ENDLOOP.
  ENDMETHOD.


  METHOD apply.
    DATA lv_target TYPE string.
    DATA lv_staging TYPE string.
    DATA lv_keys TYPE string.
    DATA lv_ins TYPE string.
    DATA lv_upd TYPE string.
    DATA lv_del TYPE string.
    DATA lv_prune TYPE string.
    DATA lv_applied TYPE string.
    DATA lv_message TYPE c LENGTH 255.

    lv_target = iv_target.
    lv_staging = iv_staging.
    lv_keys = iv_keys.
    CALL FUNCTION 'Z_DUCKDB_CDC_APPLY'
      DESTINATION c_dest
      EXPORTING
        iv_target             = lv_target
        iv_staging            = lv_staging
        iv_keys               = lv_keys
      IMPORTING
        ev_ins                = lv_ins
        ev_upd                = lv_upd
        ev_del                = lv_del
        ev_prune              = lv_prune
        ev_applied            = lv_applied
        ev_error              = rs_result-error
      EXCEPTIONS
        system_failure        = 1 MESSAGE lv_message
        communication_failure = 2 MESSAGE lv_message
        OTHERS                = 3.
    IF sy-subrc <> 0.
      rs_result-error = |RFC subrc={ sy-subrc } { lv_message }|.
      RETURN.
    ENDIF.
    rs_result-ins = to_int8( lv_ins ).
    rs_result-upd = to_int8( lv_upd ).
    rs_result-del = to_int8( lv_del ).
    rs_result-prune = to_int8( lv_prune ).
    IF lv_applied = `X`.
      rs_result-applied = abap_true.
    ENDIF.
  ENDMETHOD.


  METHOD exec_native.
    DATA lo_statement TYPE REF TO cl_sql_statement.
    DATA lv_sql TYPE string.
    DATA lx_error TYPE REF TO cx_root.

    lv_sql = iv_sql.
    TRY.
        CREATE OBJECT lo_statement.
        IF iv_ddl = abap_true.
          lo_statement->execute_ddl( lv_sql ).
        ELSE.
          lo_statement->execute_update( lv_sql ).
        ENDIF.
      CATCH cx_root INTO lx_error.
        rv_error = lx_error->get_text( ).
    ENDTRY.
  ENDMETHOD.


  METHOD prune_statement.
    rv_sql = iv_sql.
    REPLACE ALL OCCURRENCES OF `%CONF%` IN rv_sql WITH |{ iv_confirmed }|.
  ENDMETHOD.


  METHOD to_int8.
    DATA lv_text TYPE string.

    lv_text = iv_text.
    CONDENSE lv_text NO-GAPS.
    IF lv_text IS INITIAL OR lv_text CN '-0123456789'.
      RETURN.
    ENDIF.
    TRY.
        rv_int = lv_text.
      CATCH cx_root.
        rv_int = 0.
    ENDTRY.
  ENDMETHOD.

ENDCLASS.
