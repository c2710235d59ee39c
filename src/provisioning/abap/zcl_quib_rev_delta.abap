"! Delta engine: keeps replicated DuckDB tables up to date incrementally.
"! The ABAP side stays a thin reader: it selects the changed rows with Open
"! SQL and streams them through ZCL_QUIB_REV_UTIL=>REPLICATE with a keyed
"! merge. All delta state lives in the server's DuckDB database, in the table
"! _quib_rev_delta_state, read and written through Z_DUCKDB_QUERY; no SAP
"! table is needed. Four methods share one merge path: WATERMARK,
"! INSERT_ONLY, CHANGEDOC and SNAPSHOT. Every cycle is idempotent and can be
"! run again. A cycle holds the target's lock, which full loads and capture
"! cycles of the target take as well (one writer per target), and a lease
"! in DuckDB keeps cycles of one target from overlapping there too.
"! One periodic job (SCHEDULE) runs the report Z_QUIB_REV_DELTA, whose tick
"! runs every due target. No method raises: failures come back as texts and
"! are recorded in the state table and the run statistics.
CLASS zcl_quib_rev_delta DEFINITION
  PUBLIC
  FINAL
  CREATE PUBLIC.

  PUBLIC SECTION.
    "! A RUNNING lease older than this many seconds is stale.
    CONSTANTS c_lease_ttl TYPE i VALUE 600.
    "! The overlap a WATERMARK registration gets when the caller sets none
    "! (SAFETY_SECS 0): a cycle reads again from this many seconds (time
    "! stamp marks) or numbers (counter marks) below the stored mark, so a
    "! row committed late is still read. A negative SAFETY_SECS registers
    "! no overlap.
    CONSTANTS c_safety_secs TYPE i VALUE 120.

    "! One row of _quib_rev_delta_state. EXTRA is a JSON object:
    "! {"objectclas":"..."} for CHANGEDOC and INSERT_ONLY, {"jobs":n,
    "! "part_col":"..."} for a parallel SNAPSHOT reload.
    TYPES:
      BEGIN OF ty_state,
        target      TYPE string,
        method      TYPE string,
        source_from TYPE string,
        keys        TYPE string,
        chg_col     TYPE string,
        wm_kind     TYPE string,
        wm_value    TYPE string,
        safety_secs TYPE i,
        cadence     TYPE string,
        extra       TYPE string,
        status      TYPE string,
      END OF ty_state.

    "! The outcome of one cycle.
    TYPES:
      BEGIN OF ty_run,
        target  TYPE string,
        method  TYPE string,
        rows    TYPE int8,
        ins     TYPE int8,
        upd     TYPE int8,
        del     TYPE int8,
        wm      TYPE string,
        skipped TYPE abap_bool,
        error   TYPE string,
        "! Why a skipped cycle did not run when another writer of the
        "! target (a full load, a capture cycle) holds its lock.
        note    TYPE string,
      END OF ty_run.
    TYPES tt_run TYPE STANDARD TABLE OF ty_run WITH EMPTY KEY.
    TYPES tt_target TYPE STANDARD TABLE OF string WITH EMPTY KEY.
    TYPES tt_text TYPE STANDARD TABLE OF string WITH EMPTY KEY.

    "! One member of a JSON object as the server writes it: a string, a
    "! bare token (number, true, false; null reads as empty) or an array of
    "! such values (ITEMS).
    TYPES:
      BEGIN OF ty_json_member,
        name  TYPE string,
        value TYPE string,
        items TYPE tt_text,
      END OF ty_json_member.
    TYPES tt_json_object TYPE STANDARD TABLE OF ty_json_member WITH EMPTY KEY.
    TYPES tt_json_rows TYPE STANDARD TABLE OF tt_json_object WITH EMPTY KEY.

    "! Creates or updates a registration; status, run time and lease of an
    "! existing target are kept. SAFETY_SECS 0 registers C_SAFETY_SECS, a
    "! negative value no overlap. Returns the error text, empty on success.
    "! Under the target's lock (ZCL_QUIB_REV_UTIL=>LOCK_TARGET): a cycle
    "! that runs would write its own mark over the new one, so while another
    "! writer of the target holds the lock nothing is registered.
    CLASS-METHODS register
      IMPORTING
        is_state        TYPE ty_state
      RETURNING
        VALUE(rv_error) TYPE string.

    "! The registration of a target; TARGET is empty when there is none.
    CLASS-METHODS state
      IMPORTING
        iv_target       TYPE csequence
      RETURNING
        VALUE(rs_state) TYPE ty_state.

    "! Records a successful cycle: new watermark (empty keeps the stored
    "! one), rows applied, run time; back to IDLE. With IV_LEASE only while
    "! that lease is still held (an empty one is held by nobody); RV_OK is
    "! false when it was not (or the update failed), and nothing is written
    "! then.
    CLASS-METHODS commit
      IMPORTING
        iv_target    TYPE csequence
        iv_wm        TYPE csequence
        iv_rows      TYPE int8
        iv_lease     TYPE csequence OPTIONAL
      RETURNING
        VALUE(rv_ok) TYPE abap_bool.

    "! Takes the target's lease unless a fresh one is held: one conditional
    "! update, so of two cycles asking at once only one gets it.
    CLASS-METHODS try_lease
      IMPORTING
        iv_target    TYPE csequence
      RETURNING
        VALUE(rv_ok) TYPE abap_bool.

    "! Ends a cycle with a status (and error). With IV_LEASE only while that
    "! lease is still held, so a cycle that was taken over never overwrites
    "! the state of the cycle that took it over.
    CLASS-METHODS release
      IMPORTING
        iv_target    TYPE csequence
        iv_status    TYPE csequence DEFAULT 'IDLE'
        iv_error     TYPE csequence OPTIONAL
        iv_lease     TYPE csequence OPTIONAL
      RETURNING
        VALUE(rv_ok) TYPE abap_bool.

    "! The watermark a new registration starts from, taken before the full
    "! load so that changes made during the load are read by the first
    "! cycle: for WATERMARK (and INSERT_ONLY with a change column) the
    "! column's current maximum in its own type; for CHANGEDOC (and
    "! INSERT_ONLY without one) the change-document mark of the object
    "! class of EXTRA. Empty for other methods or when the column is unknown.
    CLASS-METHODS initial_wm
      IMPORTING
        is_state     TYPE ty_state
      RETURNING
        VALUE(rv_wm) TYPE string.

    "! One cycle of a target, whatever its cadence, under the target's lock
    "! (ZCL_QUIB_REV_UTIL=>LOCK_TARGET): while another writer of the target
    "! holds it, the cycle is skipped and NOTE says why.
    CLASS-METHODS run
      IMPORTING
        iv_target     TYPE csequence
      RETURNING
        VALUE(rs_run) TYPE ty_run.

    "! The targets whose cadence says they should run now, in table order.
    CLASS-METHODS due
      RETURNING
        VALUE(rt_targets) TYPE tt_target.

    "! Runs every due target; one outcome per target.
    CLASS-METHODS run_due
      RETURNING
        VALUE(rt_runs) TYPE tt_run.

    "! Latest change-document date and time of an object class as
    "! YYYYMMDDHHMMSS; empty when the class has no documents.
    CLASS-METHODS cdhdr_highwater
      IMPORTING
        iv_cls       TYPE csequence
      RETURNING
        VALUE(rv_hw) TYPE string.

    "! The first integer after a colon in the rows of a query; 0 on error.
    CLASS-METHODS scalar
      IMPORTING
        iv_sql        TYPE csequence
      RETURNING
        VALUE(rv_val) TYPE i.

    CLASS-METHODS snapshot_merge
      IMPORTING
        iv_target TYPE csequence
        iv_staging TYPE csequence
        iv_keys   TYPE csequence
      EXPORTING
        ev_ins    TYPE int8
        ev_upd    TYPE int8
        ev_del    TYPE int8
        ev_error  TYPE string.

    "! Installs (or re-times) the one periodic job QUIB_REV_DELTA, or
    "! removes it. Returns a status line.
    CLASS-METHODS schedule
      IMPORTING
        iv_minutes     TYPE i DEFAULT 1
        iv_remove      TYPE abap_bool DEFAULT abap_false
      RETURNING
        VALUE(rv_line) TYPE string.

    "! The job period in minutes that serves a cadence; 0 for no job.
    CLASS-METHODS cadence_minutes
      IMPORTING
        iv_cadence        TYPE csequence
      RETURNING
        VALUE(rv_minutes) TYPE i.

    "! Reads the JSON the server writes: an array of flat objects (EV_ROWS)
    "! or one object (a plan), whose members are strings, bare tokens or
    "! arrays of them. Unreadable text gives no rows.
    CLASS-METHODS json_rows
      IMPORTING
        iv_json        TYPE string
      RETURNING
        VALUE(rt_rows) TYPE tt_json_rows.

  PRIVATE SECTION.
    CONSTANTS c_dest TYPE c LENGTH 32 VALUE 'QUIB_REV'.
    CONSTANTS c_job TYPE c LENGTH 32 VALUE 'QUIB_REV_DELTA'.
    "! Object IDs or change numbers per IN list of one delta read.
    CONSTANTS c_in_chunk TYPE i VALUE 500.
    "! The change-document mark of a class without documents: every
    "! document written later is after it.
    CONSTANTS c_no_documents TYPE string VALUE `00000000000000`.

    "! A UTC time stamp with sub-second digits (as TIMESTAMPL).
    TYPES ty_tstmpl TYPE p LENGTH 11 DECIMALS 7.

    "! SQL quoting of a text value: every single quote doubled.
    CLASS-METHODS q
      IMPORTING
        iv_text        TYPE csequence
      RETURNING
        VALUE(rv_text) TYPE string.

    "! A quoted SQL literal: single quotes around Q of the text.
    CLASS-METHODS literal
      IMPORTING
        iv_text        TYPE csequence
      RETURNING
        VALUE(rv_text) TYPE string.

    "! A plain column name (letters, digits, _ and / only) that may be
    "! written into a dynamic Open SQL condition.
    CLASS-METHODS is_name
      IMPORTING
        iv_name      TYPE csequence
      RETURNING
        VALUE(rv_ok) TYPE abap_bool.

    CLASS-METHODS objectclas
      IMPORTING
        iv_extra      TYPE csequence
      RETURNING
        VALUE(rv_cls) TYPE string.

    CLASS-METHODS member
      IMPORTING
        it_object      TYPE tt_json_object
        iv_name        TYPE csequence
      RETURNING
        VALUE(rv_value) TYPE string.

    "! Seconds between two cycles of a cadence.
    CLASS-METHODS interval_secs
      IMPORTING
        iv_cadence     TYPE csequence
      RETURNING
        VALUE(rv_secs) TYPE i.

    "! The due rule of one state row; ages in seconds as the server wrote
    "! them (a never-run target has a huge age).
    CLASS-METHODS is_due
      IMPORTING
        iv_cadence   TYPE csequence
        iv_status    TYPE csequence
        iv_age       TYPE csequence
        iv_lease_age TYPE csequence
      RETURNING
        VALUE(rv_due) TYPE abap_bool.

    CLASS-METHODS to_seconds
      IMPORTING
        iv_text        TYPE csequence
      RETURNING
        VALUE(rv_secs) TYPE f.

    "! The lease token (the lease time in microseconds) of the update of
    "! a state row that returned it; empty when no row was updated.
    CLASS-METHODS take_lease
      IMPORTING
        iv_target       TYPE csequence
      RETURNING
        VALUE(rv_lease) TYPE string.

    "! Renews a lease that is still held; returns the new token, empty when
    "! another cycle has taken the lease over.
    CLASS-METHODS renew_lease
      IMPORTING
        iv_target       TYPE csequence
        iv_lease        TYPE csequence
      RETURNING
        VALUE(rv_lease) TYPE string.

    "! The condition that a state row still carries a lease.
    CLASS-METHODS lease_held
      IMPORTING
        iv_lease       TYPE csequence
      RETURNING
        VALUE(rv_cond) TYPE string.

    CLASS-METHODS lease_of
      IMPORTING
        is_result       TYPE zcl_quib_rev_util=>ty_query
      RETURNING
        VALUE(rv_lease) TYPE string.

    "! The copy window of a watermark cycle: after the stored mark (from it
    "! on when IV_INCLUSIVE) and not after the new one, each value written
    "! as a literal of the column's data type.
    CLASS-METHODS watermark_window
      IMPORTING
        iv_col         TYPE csequence
        iv_datatype    TYPE csequence
        iv_from        TYPE csequence
        iv_to          TYPE csequence
        iv_inclusive   TYPE abap_bool DEFAULT abap_false
      RETURNING
        VALUE(rv_cond) TYPE string.

    "! A watermark as a literal of the column's data type: integers bare,
    "! everything else (packed numbers, characters, dates) quoted.
    CLASS-METHODS wm_literal
      IMPORTING
        iv_datatype    TYPE csequence
        iv_value       TYPE csequence
      RETURNING
        VALUE(rv_text) TYPE string.

    "! A counter mark moved back by some numbers, written as the column
    "! writes it (digits of the same length for NUMC and character
    "! columns); empty when that goes below zero for a text of digits (the
    "! window then has no lower bound); unchanged when the mark is no
    "! number.
    CLASS-METHODS counter_minus
      IMPORTING
        iv_value        TYPE csequence
        iv_datatype     TYPE csequence
        iv_count        TYPE i
      RETURNING
        VALUE(rv_value) TYPE string.

    "! A UTC time stamp text (YYYYMMDDhhmmss, optional fraction) moved back
    "! by some seconds; any other text comes back unchanged.
    CLASS-METHODS ts_minus
      IMPORTING
        iv_ts        TYPE csequence
        iv_secs      TYPE i
      RETURNING
        VALUE(rv_ts) TYPE string.

    "! The change column of a source as the dictionary describes it; empty
    "! NAME when the source has no such column.
    CLASS-METHODS change_field
      IMPORTING
        iv_source       TYPE csequence
        iv_col          TYPE csequence
      RETURNING
        VALUE(rs_field) TYPE zcl_quib_rev_util=>ty_field.

    "! NAME IN ( 'v1','v2' ) with every value an escaped literal.
    CLASS-METHODS in_list
      IMPORTING
        iv_name        TYPE csequence
        it_values      TYPE tt_text
      RETURNING
        VALUE(rv_cond) TYPE string.

    "! IN conditions of at most IV_SIZE values each, together all values.
    CLASS-METHODS in_lists
      IMPORTING
        iv_name         TYPE csequence
        it_values       TYPE tt_text
        iv_size         TYPE i DEFAULT c_in_chunk
      RETURNING
        VALUE(rt_conds) TYPE tt_text.

    "! The change-document mark a CHANGEDOC or INSERT_ONLY registration
    "! starts from: the high-water of the class, but never the current
    "! second (documents may still be written in it); C_NO_DOCUMENTS when
    "! the class has none.
    CLASS-METHODS cdhdr_seed
      IMPORTING
        iv_cls       TYPE csequence
      RETURNING
        VALUE(rv_wm) TYPE string.

    "! The current system date and time as YYYYMMDDHHMMSS.
    CLASS-METHODS now_second
      RETURNING
        VALUE(rv_now) TYPE string.

    "! The business key for change-document object IDs: the first key that
    "! is not the client.
    CLASS-METHODS business_key
      IMPORTING
        iv_keys       TYPE csequence
      RETURNING
        VALUE(rv_key) TYPE string.

    "! The maximum of the change column in the column's own order, as text
    "! (an integer as digits, a packed number with seven decimals, a date as
    "! YYYYMMDD, characters as they are); empty when the source is empty,
    "! the maximum is initial or the read fails.
    CLASS-METHODS source_max
      IMPORTING
        iv_source    TYPE csequence
        is_field     TYPE zcl_quib_rev_util=>ty_field
      RETURNING
        VALUE(rv_wm) TYPE string.

    "! The cycle of the target of CS_RUN under the target's lock: lease,
    "! the method's read and merge, state and run statistics.
    CLASS-METHODS locked_cycle
      CHANGING
        cs_run TYPE ty_run.

    "! The registration's row written, under the target's lock.
    CLASS-METHODS store
      IMPORTING
        is_state        TYPE ty_state
      RETURNING
        VALUE(rv_error) TYPE string.

    CLASS-METHODS run_watermark
      IMPORTING
        is_state TYPE ty_state
      CHANGING
        cs_run   TYPE ty_run.

    CLASS-METHODS run_changedoc
      IMPORTING
        is_state TYPE ty_state
      CHANGING
        cs_run   TYPE ty_run.

    CLASS-METHODS run_insert_only
      IMPORTING
        is_state TYPE ty_state
      CHANGING
        cs_run   TYPE ty_run.

    "! The reload goes into a staging table of this cycle's own (named
    "! after its lease), and the merge runs only while the lease is held.
    CLASS-METHODS run_snapshot
      IMPORTING
        is_state TYPE ty_state
      CHANGING
        cv_lease TYPE string
        cs_run   TYPE ty_run.

    "! Change documents of a class after the watermark and before the
    "! current second: a document written later, also one in the second of
    "! the read, has a later time and is read by the next cycle.
    CLASS-METHODS cdhdr_feed
      IMPORTING
        iv_cls      TYPE csequence
        iv_wm       TYPE csequence
      EXPORTING
        et_changenr TYPE tt_text
        et_objectid TYPE tt_text
        ev_wm       TYPE string.

    CLASS-METHODS replicate_delta
      IMPORTING
        is_state TYPE ty_state
        iv_where TYPE string
      CHANGING
        cs_run   TYPE ty_run.

    "! One merge per IN list; the rows add up, the first error ends it.
    CLASS-METHODS replicate_chunks
      IMPORTING
        is_state TYPE ty_state
        it_conds TYPE tt_text
      CHANGING
        cs_run   TYPE ty_run.

    CLASS-METHODS elapsed_ms
      IMPORTING
        iv_start     TYPE ty_tstmpl
      RETURNING
        VALUE(rv_ms) TYPE i.

    CLASS-METHODS json_skip
      IMPORTING
        iv_json TYPE string
      CHANGING
        cv_pos  TYPE i.

    CLASS-METHODS json_object
      IMPORTING
        iv_json       TYPE string
      CHANGING
        cv_pos        TYPE i
        ct_object     TYPE tt_json_object
      RETURNING
        VALUE(rv_ok)  TYPE abap_bool.

    CLASS-METHODS json_value
      IMPORTING
        iv_json      TYPE string
      CHANGING
        cv_pos       TYPE i
        cs_member    TYPE ty_json_member
      RETURNING
        VALUE(rv_ok) TYPE abap_bool.

    CLASS-METHODS json_scalar
      IMPORTING
        iv_json      TYPE string
      CHANGING
        cv_pos       TYPE i
        cv_value     TYPE string
      RETURNING
        VALUE(rv_ok) TYPE abap_bool.

    CLASS-METHODS json_string
      IMPORTING
        iv_json      TYPE string
      CHANGING
        cv_pos       TYPE i
        cv_value     TYPE string
      RETURNING
        VALUE(rv_ok) TYPE abap_bool.
ENDCLASS.



CLASS zcl_quib_rev_delta IMPLEMENTATION.

  METHOD register.
    DATA lv_busy TYPE abap_bool.
    DATA lx_error TYPE REF TO cx_root.

    IF to_upper( is_state-wm_kind ) = `DATE` AND is_state-cadence CP 'micro:*'.
      rv_error = |granularity gate: wm_kind=DATE cannot use cadence { is_state-cadence }|.
      RETURN.
    ENDIF.

    zcl_quib_rev_util=>lock_target( EXPORTING iv_target = is_state-target
                                    IMPORTING ev_busy   = lv_busy
                                              ev_error  = rv_error ).
    IF rv_error IS NOT INITIAL.
      rv_error = |{ rv_error }; the target was not registered|.
      RETURN.
    ENDIF.
    TRY.
        rv_error = store( is_state ).
      CATCH cx_root INTO lx_error.
        rv_error = |registration of { is_state-target } failed: { lx_error->get_text( ) }|.
    ENDTRY.
    zcl_quib_rev_util=>unlock_target( is_state-target ).
  ENDMETHOD.


  METHOD store.
    DATA lv_wm TYPE string.
    DATA lv_seed TYPE string.
    DATA lv_extra TYPE string.
    DATA lv_method TYPE string.
    DATA lv_safety TYPE i.
    DATA ls_result TYPE zcl_quib_rev_util=>ty_query.

    " A change-document feed without a mark would read every document ever
    " written in its first cycle: it starts from the class's current mark.
    lv_seed = is_state-wm_value.
    lv_method = to_upper( is_state-method ).
    IF lv_seed IS INITIAL AND ( lv_method = `CHANGEDOC` OR ( lv_method = `INSERT_ONLY` AND is_state-chg_col IS INITIAL ) ).
      lv_seed = cdhdr_seed( objectclas( is_state-extra ) ).
    ENDIF.
    IF lv_seed IS INITIAL.
      lv_wm = `NULL`.
    ELSE.
      lv_wm = literal( lv_seed ).
    ENDIF.
    IF is_state-extra IS INITIAL.
      lv_extra = `NULL`.
    ELSE.
      lv_extra = literal( is_state-extra ).
    ENDIF.
    " A caller that sets no overlap gets the default one: without it a row
    " committed late, below the mark, is never read.
    lv_safety = is_state-safety_secs.
    IF lv_safety = 0.
      lv_safety = c_safety_secs.
    ELSEIF lv_safety < 0.
      lv_safety = 0.
    ENDIF.

    ls_result = zcl_quib_rev_util=>query(
      `INSERT INTO _quib_rev_delta_state (target,method,source_from,keys,chg_col,wm_kind,wm_value,safety_secs,cadence,extra,status) VALUES (` &&
      |{ literal( is_state-target ) },{ literal( is_state-method ) },{ literal( is_state-source_from ) },| &&
      |{ literal( is_state-keys ) },{ literal( is_state-chg_col ) },{ literal( is_state-wm_kind ) },| &&
      |{ lv_wm },{ lv_safety },{ literal( is_state-cadence ) },{ lv_extra },'IDLE')| &&
      ` ON CONFLICT (target) DO UPDATE SET method=excluded.method, source_from=excluded.source_from,` &&
      ` keys=excluded.keys, chg_col=excluded.chg_col, wm_kind=excluded.wm_kind, wm_value=excluded.wm_value,` &&
      ` safety_secs=excluded.safety_secs, cadence=excluded.cadence, extra=excluded.extra` ).
    rv_error = ls_result-error.
  ENDMETHOD.


  METHOD state.
    DATA ls_result TYPE zcl_quib_rev_util=>ty_query.
    DATA lt_rows TYPE tt_json_rows.
    DATA lt_object TYPE tt_json_object.
    DATA ls_member TYPE ty_json_member.
    DATA lv_name TYPE string.
    FIELD-SYMBOLS <lv_field> TYPE any.

    ls_result = zcl_quib_rev_util=>query(
      `SELECT target, method, source_from, keys, coalesce(chg_col,'') AS chg_col, coalesce(wm_kind,'') AS wm_kind, ` &&
      `coalesce(wm_value,'') AS wm_value, coalesce(safety_secs,0) AS safety_secs, coalesce(cadence,'manual') AS cadence, ` &&
      `coalesce(extra,'') AS extra, coalesce(status,'IDLE') AS status FROM _quib_rev_delta_state WHERE target=` &&
      literal( iv_target ) ).
    IF ls_result-error IS NOT INITIAL.
      RETURN.
    ENDIF.
    lt_rows = json_rows( ls_result-rows ).
    READ TABLE lt_rows INTO lt_object INDEX 1.
    IF sy-subrc <> 0.
      RETURN.
    ENDIF.
    " Filled by name, as the columns are named after the components.
    LOOP AT lt_object INTO ls_member.
      lv_name = to_upper( ls_member-name ).
      ASSIGN COMPONENT lv_name OF STRUCTURE rs_state TO <lv_field>.
      IF sy-subrc = 0.
        IF lv_name = `SAFETY_SECS` AND ( ls_member-value IS INITIAL OR ls_member-value CN '0123456789' ).
          CONTINUE.
        ENDIF.
        <lv_field> = ls_member-value.
      ENDIF.
    ENDLOOP.
  ENDMETHOD.


  METHOD commit.
    DATA lv_wm TYPE string.
    DATA lv_where TYPE string.
    DATA ls_result TYPE zcl_quib_rev_util=>ty_query.

    IF iv_wm IS INITIAL.
      lv_wm = `wm_value`.
    ELSE.
      lv_wm = literal( iv_wm ).
    ENDIF.
    lv_where = |target={ literal( iv_target ) }|.
    IF iv_lease IS SUPPLIED.
      lv_where = |{ lv_where } AND { lease_held( iv_lease ) }|.
    ENDIF.
    ls_result = zcl_quib_rev_util=>query(
      |UPDATE _quib_rev_delta_state SET wm_value={ lv_wm }, rows_applied={ iv_rows }, | &&
      |last_run_ts=now(), status='IDLE', last_error=NULL WHERE { lv_where } RETURNING target| ).
    rv_ok = boolc( ls_result-error IS INITIAL AND ( iv_lease IS NOT SUPPLIED OR ls_result-row_count > 0 ) ).
  ENDMETHOD.


  METHOD try_lease.
    IF take_lease( iv_target ) IS NOT INITIAL.
      rv_ok = abap_true.
    ENDIF.
  ENDMETHOD.


  METHOD take_lease.
    " One statement, so two cycles asking at once cannot both get it: the
    " second finds the row RUNNING (or fails on the write conflict). A
    " RUNNING lease older than the time-to-live is taken over here.
    rv_lease = lease_of( zcl_quib_rev_util=>query(
      |UPDATE _quib_rev_delta_state SET status='RUNNING', lease_ts=now() WHERE target={ literal( iv_target ) } | &&
      |AND (status IS DISTINCT FROM 'RUNNING' OR lease_ts IS NULL | &&
      |OR lease_ts < now() - INTERVAL '{ c_lease_ttl }' SECOND) RETURNING epoch_us(lease_ts) AS lease| ) ).
  ENDMETHOD.


  METHOD renew_lease.
    rv_lease = lease_of( zcl_quib_rev_util=>query(
      |UPDATE _quib_rev_delta_state SET lease_ts=now() WHERE target={ literal( iv_target ) } | &&
      |AND { lease_held( iv_lease ) } RETURNING epoch_us(lease_ts) AS lease| ) ).
  ENDMETHOD.


  METHOD lease_held.
    " The token is the lease time in microseconds; anything else is held by
    " nobody.
    IF iv_lease IS INITIAL OR iv_lease CN '0123456789'.
      rv_cond = `1=0`.
      RETURN.
    ENDIF.
    rv_cond = |status='RUNNING' AND epoch_us(lease_ts)={ iv_lease }|.
  ENDMETHOD.


  METHOD lease_of.
    DATA lt_rows TYPE tt_json_rows.
    DATA lt_object TYPE tt_json_object.
    DATA lv_lease TYPE string.

    IF is_result-error IS NOT INITIAL.
      RETURN.
    ENDIF.
    lt_rows = json_rows( is_result-rows ).
    READ TABLE lt_rows INTO lt_object INDEX 1.
    IF sy-subrc <> 0.
      RETURN.
    ENDIF.
    lv_lease = member( it_object = lt_object iv_name = `lease` ).
    IF lv_lease IS NOT INITIAL AND lv_lease CO '0123456789'.
      rv_lease = lv_lease.
    ENDIF.
  ENDMETHOD.


  METHOD release.
    DATA lv_error TYPE string.
    DATA lv_where TYPE string.
    DATA ls_result TYPE zcl_quib_rev_util=>ty_query.

    IF iv_error IS INITIAL.
      lv_error = `NULL`.
    ELSE.
      lv_error = literal( iv_error ).
    ENDIF.
    lv_where = |target={ literal( iv_target ) }|.
    IF iv_lease IS SUPPLIED.
      lv_where = |{ lv_where } AND { lease_held( iv_lease ) }|.
    ENDIF.
    ls_result = zcl_quib_rev_util=>query(
      |UPDATE _quib_rev_delta_state SET status={ literal( iv_status ) }, last_error={ lv_error } | &&
      |WHERE { lv_where } RETURNING target| ).
    rv_ok = boolc( ls_result-error IS INITIAL AND ( iv_lease IS NOT SUPPLIED OR ls_result-row_count > 0 ) ).
  ENDMETHOD.


  METHOD run.
    DATA lv_busy TYPE abap_bool.
    DATA lv_error TYPE string.
    DATA lx_error TYPE REF TO cx_root.

    rs_run-target = iv_target.
    " One writer per target: the lock its full loads and capture cycles
    " take as well. The lease stays as the guard on the DuckDB side.
    zcl_quib_rev_util=>lock_target( EXPORTING iv_target = iv_target
                                    IMPORTING ev_busy   = lv_busy
                                              ev_error  = lv_error ).
    IF lv_busy = abap_true.
      rs_run-skipped = abap_true.
      rs_run-note = |{ lv_error }; this cycle skipped|.
      RETURN.
    ELSEIF lv_error IS NOT INITIAL.
      rs_run-error = lv_error.
      RETURN.
    ENDIF.
    TRY.
        locked_cycle( CHANGING cs_run = rs_run ).
      CATCH cx_root INTO lx_error.
        rs_run-error = |delta cycle of { iv_target } failed: { lx_error->get_text( ) }|.
    ENDTRY.
    zcl_quib_rev_util=>unlock_target( iv_target ).
  ENDMETHOD.


  METHOD locked_cycle.
    DATA ls_state TYPE ty_state.
    DATA lv_lease TYPE string.
    DATA lv_start TYPE ty_tstmpl.
    DATA lv_status TYPE string.
    DATA lv_ins TYPE int8.
    DATA lv_target TYPE string.

    lv_target = cs_run-target.
    ls_state = state( lv_target ).
    IF ls_state-target IS INITIAL.
      cs_run-error = |no delta registration for { lv_target }|.
      RETURN.
    ENDIF.
    cs_run-method = ls_state-method.
    lv_lease = take_lease( lv_target ).
    IF lv_lease IS INITIAL.
      cs_run-skipped = abap_true.
      RETURN.
    ENDIF.

    GET TIME STAMP FIELD lv_start.
    CASE to_upper( ls_state-method ).
      WHEN `WATERMARK`.
        run_watermark( EXPORTING is_state = ls_state CHANGING cs_run = cs_run ).
      WHEN `CHANGEDOC`.
        run_changedoc( EXPORTING is_state = ls_state CHANGING cs_run = cs_run ).
      WHEN `INSERT_ONLY`.
        run_insert_only( EXPORTING is_state = ls_state CHANGING cs_run = cs_run ).
      WHEN `SNAPSHOT`.
        run_snapshot( EXPORTING is_state = ls_state CHANGING cv_lease = lv_lease cs_run = cs_run ).
      WHEN OTHERS.
        cs_run-error = |unknown delta method { ls_state-method }|.
    ENDCASE.

    " The state belongs to the cycle holding the lease: a cycle that was
    " taken over writes neither its success nor its failure there.
    IF cs_run-error IS INITIAL.
      IF commit( iv_target = lv_target iv_wm = cs_run-wm iv_rows = cs_run-rows iv_lease = lv_lease ) = abap_false.
        cs_run-error = |cycle of { lv_target } not committed: its lease is no longer held|.
        CLEAR cs_run-wm.
      ENDIF.
    ELSE.
      " Run time and watermark stay, so the target is due again next tick.
      release( iv_target = lv_target iv_status = 'ERROR' iv_error = cs_run-error iv_lease = lv_lease ).
    ENDIF.
    IF cs_run-error IS INITIAL.
      lv_status = `SUCCESS`.
    ELSE.
      lv_status = `ERROR`.
    ENDIF.

    " The first three methods report no insert/update split.
    IF cs_run-ins = 0 AND cs_run-upd = 0 AND cs_run-del = 0.
      lv_ins = cs_run-rows.
    ELSE.
      lv_ins = cs_run-ins.
    ENDIF.
    zcl_quib_rev_util=>record_run(
      iv_target   = lv_target
      iv_source   = ls_state-source_from
      iv_run_type = 'DELTA'
      iv_method   = ls_state-method
      iv_status   = lv_status
      iv_ms       = elapsed_ms( lv_start )
      iv_read     = cs_run-rows
      iv_ins      = lv_ins
      iv_upd      = cs_run-upd
      iv_del      = cs_run-del
      iv_wm_from  = ls_state-wm_value
      iv_wm_to    = cs_run-wm
      iv_error    = cs_run-error ).
  ENDMETHOD.


  METHOD run_watermark.
    DATA ls_field TYPE zcl_quib_rev_util=>ty_field.
    DATA lv_new TYPE string.
    DATA lv_from TYPE string.
    DATA lv_kind TYPE string.
    DATA lv_day TYPE abap_bool.

    IF is_name( is_state-chg_col ) = abap_false.
      cs_run-error = |invalid change column "{ is_state-chg_col }"|.
      RETURN.
    ENDIF.
    ls_field = change_field( iv_source = is_state-source_from iv_col = is_state-chg_col ).
    IF ls_field-name IS INITIAL.
      cs_run-error = |unknown change column "{ is_state-chg_col }" in { is_state-source_from }|.
      RETURN.
    ENDIF.
    " The new high-water is taken before the copy and bounds it, so a row
    " changed while the copy runs is left for the next cycle, not lost.
    lv_new = source_max( iv_source = is_state-source_from is_field = ls_field ).
    IF lv_new IS INITIAL.
      " Empty source or an initial change column: keep the stored mark.
      lv_new = is_state-wm_value.
    ENDIF.

    lv_kind = to_upper( is_state-wm_kind ).
    lv_from = is_state-wm_value.
    " A date column: rows changed later on the day of the stored mark carry
    " that same day, so the window starts at that day again.
    lv_day = boolc( lv_kind = `DATE` OR ls_field-datatype = `DATS` ).
    IF lv_day = abap_false AND ( lv_kind = `NUMTS` OR lv_kind = `DATETIME` ) AND is_state-safety_secs > 0.
      " A row committed late carries a time stamp from before the stored
      " mark: the window reaches back by the safety seconds.
      lv_from = ts_minus( iv_ts = lv_from iv_secs = is_state-safety_secs ).
    ELSEIF lv_day = abap_false AND is_state-safety_secs > 0.
      " A counter (change number, integer, NUMC) commits out of order: a
      " number drawn from a buffered range may commit after a higher one
      " was read. The window reaches back by as many numbers as the safety
      " value says.
      lv_from = counter_minus( iv_value = lv_from iv_datatype = ls_field-datatype iv_count = is_state-safety_secs ).
    ENDIF.

    " Rows read again are merged by key.
    replicate_delta( EXPORTING is_state = is_state
                               iv_where = watermark_window( iv_col       = ls_field-name
                                                            iv_datatype  = ls_field-datatype
                                                            iv_from      = lv_from
                                                            iv_to        = lv_new
                                                            iv_inclusive = lv_day )
                     CHANGING  cs_run   = cs_run ).
    IF cs_run-error IS INITIAL.
      cs_run-wm = lv_new.
    ENDIF.
  ENDMETHOD.


  METHOD watermark_window.
    IF iv_from IS NOT INITIAL.
      IF iv_inclusive = abap_true.
        rv_cond = |{ iv_col } >= { wm_literal( iv_datatype = iv_datatype iv_value = iv_from ) }|.
      ELSE.
        rv_cond = |{ iv_col } > { wm_literal( iv_datatype = iv_datatype iv_value = iv_from ) }|.
      ENDIF.
    ENDIF.
    IF iv_to IS NOT INITIAL.
      IF rv_cond IS NOT INITIAL.
        rv_cond = rv_cond && ` AND `.
      ENDIF.
      rv_cond = rv_cond && |{ iv_col } <= { wm_literal( iv_datatype = iv_datatype iv_value = iv_to ) }|.
    ENDIF.
  ENDMETHOD.


  METHOD wm_literal.
    DATA lv_digits TYPE string.

    CASE to_upper( iv_datatype ).
      WHEN 'INT1' OR 'INT2' OR 'INT4' OR 'INT8'.
        lv_digits = iv_value.
        CONDENSE lv_digits NO-GAPS.
        IF lv_digits IS NOT INITIAL AND lv_digits(1) = '-'.
          lv_digits = lv_digits+1.
        ENDIF.
        IF lv_digits IS NOT INITIAL AND lv_digits CO '0123456789'.
          rv_text = iv_value.
          CONDENSE rv_text NO-GAPS.
          RETURN.
        ENDIF.
    ENDCASE.
    " Packed numbers too: ABAP SQL takes only whole numbers as numeric
    " literals, a quoted value is converted to the column's type.
    rv_text = literal( iv_value ).
  ENDMETHOD.


  METHOD counter_minus.
    DATA lv_text TYPE string.
    DATA lv_width TYPE i.
    DATA lv_int TYPE p LENGTH 16 DECIMALS 0.
    DATA lv_dec TYPE p LENGTH 16 DECIMALS 7.

    rv_value = iv_value.
    lv_text = iv_value.
    CONDENSE lv_text NO-GAPS.
    IF lv_text IS INITIAL OR iv_count <= 0.
      RETURN.
    ENDIF.
    TRY.
        CASE to_upper( iv_datatype ).
          WHEN 'INT1' OR 'INT2' OR 'INT4' OR 'INT8'.
            lv_int = lv_text.
            lv_int = lv_int - iv_count.
            rv_value = |{ lv_int }|.
          WHEN 'DEC' OR 'CURR' OR 'QUAN' OR 'FLTP'.
            lv_dec = lv_text.
            lv_dec = lv_dec - iv_count.
            rv_value = |{ lv_dec }|.
          WHEN OTHERS.
            " Digits as text compare as numbers only at equal length.
            lv_width = strlen( lv_text ).
            IF lv_text CN '0123456789' OR lv_width > 31.
              RETURN.
            ENDIF.
            lv_int = lv_text.
            lv_int = lv_int - iv_count.
            IF lv_int < 0.
              CLEAR rv_value.
              RETURN.
            ENDIF.
            rv_value = |{ lv_int WIDTH = lv_width ALIGN = RIGHT PAD = '0' }|.
        ENDCASE.
      CATCH cx_root.
        rv_value = iv_value.
    ENDTRY.
  ENDMETHOD.


  METHOD ts_minus.
    DATA lv_whole TYPE string.
    DATA lv_fraction TYPE string.
    DATA lv_date TYPE d.
    DATA lv_time TYPE t.
    DATA lv_secs TYPE i.
    DATA lv_days TYPE i.

    rv_ts = iv_ts.
    IF iv_secs <= 0.
      RETURN.
    ENDIF.
    SPLIT iv_ts AT '.' INTO lv_whole lv_fraction.
    CONDENSE lv_whole NO-GAPS.
    IF strlen( lv_whole ) <> 14 OR lv_whole CN '0123456789'.
      RETURN.
    ENDIF.
    lv_date = lv_whole(8).
    lv_time = lv_whole+8(6).
    IF lv_date IS INITIAL.
      RETURN.
    ENDIF.
    " Seconds since midnight, moved back; whole days go to the date.
    lv_secs = lv_time.
    lv_secs = lv_secs - iv_secs.
    IF lv_secs < 0.
      lv_days = ( 86399 - lv_secs ) DIV 86400.
      lv_secs = lv_secs + lv_days * 86400.
      lv_date = lv_date - lv_days.
    ENDIF.
    lv_time = lv_secs.
    rv_ts = |{ lv_date }{ lv_time }|.
    IF lv_fraction IS NOT INITIAL.
      rv_ts = |{ rv_ts }.{ lv_fraction }|.
    ENDIF.
  ENDMETHOD.


  METHOD change_field.
    DATA ls_field TYPE zcl_quib_rev_util=>ty_field.
    DATA lv_col TYPE string.

    lv_col = to_upper( iv_col ).
    CONDENSE lv_col NO-GAPS.
    LOOP AT zcl_quib_rev_util=>list_columns( iv_source ) INTO ls_field.
      IF to_upper( ls_field-name ) = lv_col.
        rs_field = ls_field.
        RETURN.
      ENDIF.
    ENDLOOP.
  ENDMETHOD.


  METHOD initial_wm.
    DATA ls_field TYPE zcl_quib_rev_util=>ty_field.
    DATA lv_method TYPE string.

    lv_method = to_upper( is_state-method ).
    IF lv_method = `CHANGEDOC` OR ( lv_method = `INSERT_ONLY` AND is_state-chg_col IS INITIAL ).
      rv_wm = cdhdr_seed( objectclas( is_state-extra ) ).
      RETURN.
    ENDIF.
    IF ( lv_method <> `WATERMARK` AND lv_method <> `INSERT_ONLY` ) OR is_name( is_state-chg_col ) = abap_false.
      RETURN.
    ENDIF.
    ls_field = change_field( iv_source = is_state-source_from iv_col = is_state-chg_col ).
    IF ls_field-name IS NOT INITIAL.
      rv_wm = source_max( iv_source = is_state-source_from is_field = ls_field ).
    ENDIF.
  ENDMETHOD.


  METHOD source_max.
    DATA lv_max_int TYPE int8.
    DATA lv_max_dec TYPE p LENGTH 16 DECIMALS 7.
    DATA lv_max_text TYPE string.
    DATA lv_source TYPE string.
    DATA lv_col TYPE string.

    " Read in a type that keeps the column's own order: integers and packed
    " numbers as numbers, everything else (characters, NUMC, dates) as text.
    lv_source = iv_source.
    lv_col = |MAX( { is_field-name } )|.
    TRY.
        CASE to_upper( is_field-datatype ).
          WHEN 'INT1' OR 'INT2' OR 'INT4' OR 'INT8'.
            SELECT SINGLE (lv_col) FROM (lv_source) INTO @lv_max_int.
            IF lv_max_int <> 0.
              rv_wm = |{ lv_max_int }|.
            ENDIF.
          WHEN 'DEC' OR 'CURR' OR 'QUAN' OR 'FLTP'.
            SELECT SINGLE (lv_col) FROM (lv_source) INTO @lv_max_dec.
            IF lv_max_dec <> 0.
              rv_wm = |{ lv_max_dec }|.
            ENDIF.
          WHEN OTHERS.
            SELECT SINGLE (lv_col) FROM (lv_source) INTO @lv_max_text.
            " Blank, zero NUMC and the initial date are no mark.
            IF lv_max_text IS NOT INITIAL AND lv_max_text CN '0 '.
              rv_wm = lv_max_text.
            ENDIF.
        ENDCASE.
      CATCH cx_root.
        CLEAR rv_wm.
    ENDTRY.
  ENDMETHOD.


  METHOD replicate_delta.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.

    ls_repl = zcl_quib_rev_util=>replicate(
      iv_tab      = is_state-source_from
      iv_target   = is_state-target
      iv_mode     = 'MERGE'
      iv_where    = iv_where
      iv_truncate = abap_false
      iv_record   = abap_false ).
    cs_run-rows = ls_repl-rows_affected.
    cs_run-error = ls_repl-error.
  ENDMETHOD.


  METHOD replicate_chunks.
    DATA lv_cond TYPE string.
    DATA ls_part TYPE ty_run.
    DATA lv_rows TYPE int8.

    LOOP AT it_conds INTO lv_cond.
      CLEAR ls_part.
      replicate_delta( EXPORTING is_state = is_state iv_where = lv_cond CHANGING cs_run = ls_part ).
      lv_rows = lv_rows + ls_part-rows.
      IF ls_part-error IS NOT INITIAL.
        cs_run-error = ls_part-error.
        EXIT.
      ENDIF.
    ENDLOOP.
    cs_run-rows = lv_rows.
  ENDMETHOD.


  METHOD cdhdr_feed.
    TYPES:
      BEGIN OF ty_hdr,
        changenr TYPE c LENGTH 10,
        objectid TYPE c LENGTH 90,
        udate    TYPE d,
        utime    TYPE t,
      END OF ty_hdr.
    DATA lt_hdr TYPE STANDARD TABLE OF ty_hdr WITH EMPTY KEY.
    DATA ls_hdr TYPE ty_hdr.
    DATA lv_cls TYPE c LENGTH 15.
    DATA lv_now TYPE string.
    DATA lv_from_date TYPE d.
    DATA lv_from_time TYPE t.
    DATA lv_to_date TYPE d.
    DATA lv_to_time TYPE t.
    DATA lv_text TYPE string.

    CLEAR: et_changenr, et_objectid.
    ev_wm = iv_wm.
    lv_cls = iv_cls.

    " Up to the second before the current one: documents may still be
    " written in this second, and the next cycle starts after the mark.
    lv_now = now_second( ).
    lv_to_date = lv_now(8).
    lv_to_time = lv_now+8(6).

    IF strlen( iv_wm ) >= 14.
      lv_from_date = iv_wm(8).
      lv_from_time = iv_wm+8(6).
      SELECT changenr, objectid, udate, utime FROM cdhdr
        WHERE objectclas = @lv_cls
          AND ( udate > @lv_from_date OR ( udate = @lv_from_date AND utime > @lv_from_time ) )
          AND ( udate < @lv_to_date OR ( udate = @lv_to_date AND utime < @lv_to_time ) )
        ORDER BY udate, utime, changenr
        INTO TABLE @lt_hdr.
    ELSE.
      SELECT changenr, objectid, udate, utime FROM cdhdr
        WHERE objectclas = @lv_cls
          AND ( udate < @lv_to_date OR ( udate = @lv_to_date AND utime < @lv_to_time ) )
        ORDER BY udate, utime, changenr
        INTO TABLE @lt_hdr.
    ENDIF.

    LOOP AT lt_hdr INTO ls_hdr.
      lv_text = ls_hdr-changenr.
      APPEND lv_text TO et_changenr.
      lv_text = ls_hdr-objectid.
      CONDENSE lv_text.
      APPEND lv_text TO et_objectid.
      ev_wm = |{ ls_hdr-udate }{ ls_hdr-utime }|.
    ENDLOOP.
  ENDMETHOD.


  METHOD cdhdr_seed.
    DATA lv_now TYPE string.

    rv_wm = cdhdr_highwater( iv_cls ).
    IF rv_wm IS INITIAL.
      rv_wm = c_no_documents.
      RETURN.
    ENDIF.
    " Documents still to come in the current second must be read.
    lv_now = now_second( ).
    IF rv_wm >= lv_now.
      rv_wm = ts_minus( iv_ts = lv_now iv_secs = 1 ).
    ENDIF.
  ENDMETHOD.


  METHOD now_second.
    GET TIME.
    rv_now = |{ sy-datum }{ sy-uzeit }|.
  ENDMETHOD.


  METHOD run_changedoc.
    DATA lt_changenr TYPE tt_text.
    DATA lt_objectid TYPE tt_text.
    DATA lv_wm TYPE string.
    DATA lv_key TYPE string.

    cdhdr_feed( EXPORTING iv_cls      = objectclas( is_state-extra )
                          iv_wm       = is_state-wm_value
                IMPORTING et_changenr = lt_changenr
                          et_objectid = lt_objectid
                          ev_wm       = lv_wm ).
    SORT lt_objectid.
    DELETE ADJACENT DUPLICATES FROM lt_objectid.
    IF lt_objectid IS INITIAL.
      cs_run-wm = is_state-wm_value.
      RETURN.
    ENDIF.

    lv_key = business_key( is_state-keys ).
    IF is_name( lv_key ) = abap_false.
      cs_run-error = |invalid key column "{ lv_key }"|.
      RETURN.
    ENDIF.
    " The objects re-read in bounded IN lists.
    replicate_chunks( EXPORTING is_state = is_state
                                it_conds = in_lists( iv_name = lv_key it_values = lt_objectid )
                      CHANGING  cs_run   = cs_run ).
    IF cs_run-error IS INITIAL.
      cs_run-wm = lv_wm.
    ENDIF.
  ENDMETHOD.


  METHOD run_insert_only.
    DATA lt_changenr TYPE tt_text.
    DATA lt_objectid TYPE tt_text.
    DATA lv_wm TYPE string.

    cdhdr_feed( EXPORTING iv_cls      = objectclas( is_state-extra )
                          iv_wm       = is_state-wm_value
                IMPORTING et_changenr = lt_changenr
                          et_objectid = lt_objectid
                          ev_wm       = lv_wm ).
    SORT lt_changenr.
    DELETE ADJACENT DUPLICATES FROM lt_changenr.
    IF lt_changenr IS INITIAL.
      cs_run-wm = is_state-wm_value.
      RETURN.
    ENDIF.

    " The source's key removes rows delivered twice.
    replicate_chunks( EXPORTING is_state = is_state
                                it_conds = in_lists( iv_name = `changenr` it_values = lt_changenr )
                      CHANGING  cs_run   = cs_run ).
    IF cs_run-error IS INITIAL.
      cs_run-wm = lv_wm.
    ENDIF.
  ENDMETHOD.


  METHOD run_snapshot.
    DATA ls_desc TYPE zcl_quib_rev_util=>ty_desc.
    DATA ls_result TYPE zcl_quib_rev_util=>ty_query.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA lt_rows TYPE tt_json_rows.
    DATA lt_extra TYPE tt_json_object.
    DATA lv_staging TYPE string.
    DATA lv_renewed TYPE string.
    DATA lv_jobs TYPE i.
    DATA lv_jobs_text TYPE string.
    DATA lv_part_col TYPE string.
    DATA lv_parallel TYPE abap_bool.
    DATA lv_ts TYPE p LENGTH 8 DECIMALS 0.

    " A staging table of this cycle's own: a cycle taken over meanwhile
    " reloads into another one and never into this.
    lv_staging = |{ is_state-target }__snap_{ cv_lease }|.

    ls_desc = zcl_quib_rev_util=>describe_table( iv_tab = is_state-source_from iv_target = is_state-target ).
    IF ls_desc-error IS NOT INITIAL.
      cs_run-error = ls_desc-error.
      RETURN.
    ENDIF.
    ls_result = zcl_quib_rev_util=>query( ls_desc-ddl ).
    IF ls_result-error IS NOT INITIAL.
      cs_run-error = ls_result-error.
      RETURN.
    ENDIF.

    lt_rows = json_rows( is_state-extra ).
    READ TABLE lt_rows INTO lt_extra INDEX 1.
    IF sy-subrc = 0.
      lv_jobs_text = member( it_object = lt_extra iv_name = `jobs` ).
      CONDENSE lv_jobs_text.
      IF lv_jobs_text IS NOT INITIAL AND lv_jobs_text CO '0123456789' AND strlen( lv_jobs_text ) <= 4.
        lv_jobs = lv_jobs_text.
      ENDIF.
      lv_part_col = member( it_object = lt_extra iv_name = `part_col` ).
    ENDIF.
    IF lv_jobs > 1 AND lv_part_col IS INITIAL.
      lv_part_col = zcl_quib_rev_util=>pick_partition_col( ls_desc-fields ).
    ENDIF.

    IF lv_jobs > 1 AND lv_part_col IS NOT INITIAL.
      ls_repl = zcl_quib_rev_util=>replicate_parallel(
        iv_tab      = is_state-source_from
        iv_target   = lv_staging
        iv_part_col = lv_part_col
        iv_jobs     = lv_jobs
        iv_record   = abap_false ).
      IF ls_repl-error IS INITIAL.
        lv_parallel = abap_true.
      ENDIF.
    ENDIF.
    IF lv_parallel = abap_false.
      ls_repl = zcl_quib_rev_util=>replicate(
        iv_tab      = is_state-source_from
        iv_target   = lv_staging
        iv_truncate = abap_true
        iv_record   = abap_false ).
    ENDIF.
    IF ls_repl-error IS INITIAL.
      " Merge only while the lease is still this cycle's; renewing it keeps
      " it so for the merge.
      lv_renewed = renew_lease( iv_target = is_state-target iv_lease = cv_lease ).
      IF lv_renewed IS INITIAL.
        ls_repl-error = |lease of { is_state-target } taken over by another cycle; nothing merged|.
      ELSE.
        cv_lease = lv_renewed.
      ENDIF.
    ENDIF.
    IF ls_repl-error IS NOT INITIAL.
      cs_run-error = ls_repl-error.
      zcl_quib_rev_util=>query( |DROP TABLE IF EXISTS { zcl_quib_rev_util=>sql_table( lv_staging ) }| ).
      RETURN.
    ENDIF.

    " The merge drops the staging table with it; a failed merge leaves it.
    snapshot_merge( EXPORTING iv_target  = is_state-target
                              iv_staging = lv_staging
                              iv_keys    = ls_desc-keys
                    IMPORTING ev_ins     = cs_run-ins
                              ev_upd     = cs_run-upd
                              ev_del     = cs_run-del
                              ev_error   = cs_run-error ).
    IF cs_run-error IS NOT INITIAL.
      zcl_quib_rev_util=>query( |DROP TABLE IF EXISTS { zcl_quib_rev_util=>sql_table( lv_staging ) }| ).
      RETURN.
    ENDIF.
    cs_run-rows = cs_run-ins + cs_run-upd + cs_run-del.
    GET TIME STAMP FIELD lv_ts.
    cs_run-wm = |{ lv_ts }|.
  ENDMETHOD.


  METHOD snapshot_merge.
    DATA lv_target TYPE string.
    DATA lv_staging TYPE string.
    DATA lv_keys TYPE string.
    DATA lv_ins TYPE string.
    DATA lv_upd TYPE string.
    DATA lv_del TYPE string.
    DATA lv_message TYPE c LENGTH 255.

    CLEAR: ev_ins, ev_upd, ev_del, ev_error.
    lv_target = iv_target.
    lv_staging = iv_staging.
    lv_keys = iv_keys.
    CALL FUNCTION 'Z_DUCKDB_SNAPSHOT_MERGE'
      DESTINATION c_dest
      EXPORTING
        iv_target             = lv_target
        iv_staging            = lv_staging
        iv_keys               = lv_keys
      IMPORTING
        ev_ins                = lv_ins
        ev_upd                = lv_upd
        ev_del                = lv_del
        ev_error              = ev_error
      EXCEPTIONS
        system_failure        = 1 MESSAGE lv_message
        communication_failure = 2 MESSAGE lv_message
        OTHERS                = 3.
    IF sy-subrc <> 0.
      ev_error = |RFC subrc={ sy-subrc } { lv_message }|.
      RETURN.
    ENDIF.
    IF lv_ins CO ' 0123456789' AND lv_ins IS NOT INITIAL.
      ev_ins = lv_ins.
    ENDIF.
    IF lv_upd CO ' 0123456789' AND lv_upd IS NOT INITIAL.
      ev_upd = lv_upd.
    ENDIF.
    IF lv_del CO ' 0123456789' AND lv_del IS NOT INITIAL.
      ev_del = lv_del.
    ENDIF.
  ENDMETHOD.


  METHOD due.
    DATA ls_result TYPE zcl_quib_rev_util=>ty_query.
    DATA lt_rows TYPE tt_json_rows.
    DATA lt_object TYPE tt_json_object.

    ls_result = zcl_quib_rev_util=>query(
      `SELECT target, cadence, status, coalesce(epoch(now()) - epoch(last_run_ts), 9.0e18) AS age, ` &&
      `coalesce(epoch(now()) - epoch(lease_ts), 9.0e18) AS lease_age FROM _quib_rev_delta_state WHERE cadence <> 'manual'` ).
    IF ls_result-error IS NOT INITIAL.
      RETURN.
    ENDIF.
    lt_rows = json_rows( ls_result-rows ).
    LOOP AT lt_rows INTO lt_object.
      IF is_due( iv_cadence   = member( it_object = lt_object iv_name = `cadence` )
                 iv_status    = member( it_object = lt_object iv_name = `status` )
                 iv_age       = member( it_object = lt_object iv_name = `age` )
                 iv_lease_age = member( it_object = lt_object iv_name = `lease_age` ) ) = abap_true.
        APPEND member( it_object = lt_object iv_name = `target` ) TO rt_targets.
      ENDIF.
    ENDLOOP.
  ENDMETHOD.


  METHOD is_due.
    IF iv_cadence = `manual`.
      rv_due = abap_false.
      RETURN.
    ENDIF.
    " Busy: another cycle holds a fresh lease.
    IF iv_status = `RUNNING` AND to_seconds( iv_lease_age ) < c_lease_ttl.
      rv_due = abap_false.
      RETURN.
    ENDIF.
    IF to_seconds( iv_age ) >= interval_secs( iv_cadence ).
      rv_due = abap_true.
    ENDIF.
  ENDMETHOD.


  METHOD to_seconds.
    DATA lv_text TYPE string.
    DATA lv_mantissa TYPE string.
    DATA lv_exponent TYPE string.
    DATA lv_value TYPE f.
    DATA lv_power TYPE i.

    " The server writes 9e+18 for never run; anything unreadable counts as
    " that. Small values may come in exponent form too (2e-05).
    rv_secs = '9E18'.
    lv_text = to_upper( iv_text ).
    CONDENSE lv_text NO-GAPS.
    SPLIT lv_text AT 'E' INTO lv_mantissa lv_exponent.
    REPLACE ALL OCCURRENCES OF `+` IN lv_exponent WITH ``.
    IF lv_mantissa IS INITIAL OR lv_mantissa CN '-.0123456789' OR lv_exponent CN '-0123456789'.
      RETURN.
    ENDIF.
    TRY.
        lv_value = lv_mantissa.
        IF lv_exponent IS NOT INITIAL.
          lv_power = lv_exponent.
          lv_value = lv_value * ( 10 ** lv_power ).
        ENDIF.
        rv_secs = lv_value.
      CATCH cx_root.
        rv_secs = '9E18'.
    ENDTRY.
  ENDMETHOD.


  METHOD interval_secs.
    DATA lv_secs TYPE string.

    IF iv_cadence CP 'micro:*'.
      lv_secs = substring( val = iv_cadence off = 6 ).
      CONDENSE lv_secs NO-GAPS.
      IF lv_secs IS NOT INITIAL AND lv_secs CO '0123456789' AND strlen( lv_secs ) <= 9.
        rv_secs = lv_secs.
        RETURN.
      ENDIF.
    ELSEIF iv_cadence = `hourly`.
      rv_secs = 3600.
      RETURN.
    ENDIF.
    rv_secs = 86400.
  ENDMETHOD.


  METHOD run_due.
    DATA lt_targets TYPE tt_target.
    DATA lv_target TYPE string.
    DATA ls_run TYPE ty_run.

    lt_targets = due( ).
    LOOP AT lt_targets INTO lv_target.
      ls_run = run( lv_target ).
      APPEND ls_run TO rt_runs.
    ENDLOOP.
  ENDMETHOD.


  METHOD cadence_minutes.
    DATA lv_secs TYPE string.
    DATA lv_seconds TYPE i.

    IF iv_cadence CP 'micro:*'.
      lv_secs = substring( val = iv_cadence off = 6 ).
      CONDENSE lv_secs NO-GAPS.
      IF lv_secs IS NOT INITIAL AND lv_secs CO '0123456789' AND strlen( lv_secs ) <= 9.
        lv_seconds = lv_secs.
      ENDIF.
      IF lv_seconds >= 60.
        " Integer division of packed values rounds to the nearest minute.
        rv_minutes = lv_seconds / 60.
      ELSE.
        rv_minutes = 1.
      ENDIF.
    ELSEIF iv_cadence = `hourly`.
      rv_minutes = 60.
    ELSEIF iv_cadence = `nightly`.
      rv_minutes = 1440.
    ELSE.
      rv_minutes = 0.
    ENDIF.
  ENDMETHOD.


  METHOD cdhdr_highwater.
    DATA lv_cls TYPE c LENGTH 15.
    DATA lv_date TYPE d.
    DATA lv_time TYPE t.

    lv_cls = iv_cls.
    SELECT MAX( udate ) FROM cdhdr WHERE objectclas = @lv_cls INTO @lv_date.
    IF lv_date IS INITIAL.
      RETURN.
    ENDIF.
    SELECT MAX( utime ) FROM cdhdr WHERE objectclas = @lv_cls AND udate = @lv_date INTO @lv_time.
    rv_hw = |{ lv_date }{ lv_time }|.
  ENDMETHOD.


  METHOD scalar.
    DATA ls_result TYPE zcl_quib_rev_util=>ty_query.
    DATA lv_number TYPE string.

    ls_result = zcl_quib_rev_util=>query( iv_sql ).
    IF ls_result-error IS NOT INITIAL.
      RETURN.
    ENDIF.
    FIND FIRST OCCURRENCE OF REGEX `:[ ]*(-?[0-9]+)` IN ls_result-rows SUBMATCHES lv_number.
    IF sy-subrc <> 0.
      RETURN.
    ENDIF.
    TRY.
        rv_val = lv_number.
      CATCH cx_root.
        rv_val = 0.
    ENDTRY.
  ENDMETHOD.


  METHOD schedule.
    TYPES:
      BEGIN OF ty_job,
        jobname  TYPE c LENGTH 32,
        jobcount TYPE c LENGTH 8,
      END OF ty_job.
    DATA lt_jobs TYPE STANDARD TABLE OF ty_job WITH EMPTY KEY.
    DATA ls_job TYPE ty_job.
    DATA lv_removed TYPE i.
    DATA lv_minutes TYPE i.
    DATA lv_jobcount TYPE c LENGTH 8.
    DATA lv_rc TYPE i.
    DATA lv_date TYPE d.
    DATA lv_time TYPE t.

    " Scheduled, released, ready and planned jobs of this name.
    SELECT jobname, jobcount FROM tbtco
      WHERE jobname = @c_job
        AND ( status = 'S' OR status = 'R' OR status = 'Y' OR status = 'P' )
      INTO TABLE @lt_jobs.
    LOOP AT lt_jobs INTO ls_job.
      CALL FUNCTION 'BP_JOB_DELETE'
        EXPORTING
          jobcount   = ls_job-jobcount
          jobname    = ls_job-jobname
          forcedmode = 'X'
        EXCEPTIONS
          OTHERS     = 1.
      lv_removed = lv_removed + 1.
    ENDLOOP.
    COMMIT WORK.

    IF iv_remove = abap_true.
      rv_line = |unscheduled: removed { lv_removed } 'QUIB_REV_DELTA' job(s).|.
      RETURN.
    ENDIF.

    " A background job's period cannot be below one minute.
    lv_minutes = iv_minutes.
    IF lv_minutes <= 0.
      lv_minutes = 1.
    ENDIF.

    CALL FUNCTION 'JOB_OPEN'
      EXPORTING
        jobname  = c_job
      IMPORTING
        jobcount = lv_jobcount
      EXCEPTIONS
        OTHERS   = 1.
    IF sy-subrc <> 0.
      lv_rc = sy-subrc.
      rv_line = |ERROR: JOB_OPEN subrc { lv_rc }|.
      RETURN.
    ENDIF.

    " JOB_SUBMIT also works outside a dialog, unlike SUBMIT ... VIA JOB.
    CALL FUNCTION 'JOB_SUBMIT'
      EXPORTING
        authcknam = sy-uname
        jobcount  = lv_jobcount
        jobname   = c_job
        report    = 'Z_QUIB_REV_DELTA'
      EXCEPTIONS
        OTHERS    = 1.
    IF sy-subrc <> 0.
      lv_rc = sy-subrc.
      rv_line = |ERROR: JOB_SUBMIT subrc { lv_rc }|.
      RETURN.
    ENDIF.

    lv_date = sy-datum.
    lv_time = sy-uzeit.
    CALL FUNCTION 'JOB_CLOSE'
      EXPORTING
        jobcount  = lv_jobcount
        jobname   = c_job
        sdlstrtdt = lv_date
        sdlstrttm = lv_time
        prdmins   = lv_minutes
      EXCEPTIONS
        OTHERS    = 1.
    IF sy-subrc <> 0.
      lv_rc = sy-subrc.
      rv_line = |ERROR: JOB_CLOSE subrc { lv_rc }|.
      RETURN.
    ENDIF.

    rv_line = |scheduled 'QUIB_REV_DELTA' to run every { lv_minutes } min|.
    IF lv_removed > 0.
      rv_line = rv_line && | (replaced { lv_removed } old)|.
    ENDIF.
    rv_line = rv_line && `; monitor/stop in SM37.`.
  ENDMETHOD.


  METHOD q.
    rv_text = iv_text.
    REPLACE ALL OCCURRENCES OF `'` IN rv_text WITH `''`.
  ENDMETHOD.


  METHOD literal.
    rv_text = |'{ q( iv_text ) }'|.
  ENDMETHOD.


  METHOD is_name.
    IF iv_name IS INITIAL.
      rv_ok = abap_false.
      RETURN.
    ENDIF.
    IF iv_name CO 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_/'.
      rv_ok = abap_true.
    ENDIF.
  ENDMETHOD.


  METHOD in_list.
    DATA lv_value TYPE string.
    DATA lv_list TYPE string.

    LOOP AT it_values INTO lv_value.
      IF lv_list IS NOT INITIAL.
        lv_list = lv_list && `,`.
      ENDIF.
      lv_list = lv_list && literal( lv_value ).
    ENDLOOP.
    rv_cond = |{ iv_name } IN ( { lv_list } )|.
  ENDMETHOD.


  METHOD in_lists.
    DATA lt_chunk TYPE tt_text.
    DATA lv_value TYPE string.
    DATA lv_size TYPE i.

    lv_size = iv_size.
    IF lv_size < 1.
      lv_size = 1.
    ENDIF.
    LOOP AT it_values INTO lv_value.
      APPEND lv_value TO lt_chunk.
      IF lines( lt_chunk ) >= lv_size.
        APPEND in_list( iv_name = iv_name it_values = lt_chunk ) TO rt_conds.
        CLEAR lt_chunk.
      ENDIF.
    ENDLOOP.
    IF lt_chunk IS NOT INITIAL.
      APPEND in_list( iv_name = iv_name it_values = lt_chunk ) TO rt_conds.
    ENDIF.
  ENDMETHOD.


  METHOD business_key.
    DATA lt_keys TYPE tt_text.
    DATA lv_key TYPE string.

    SPLIT iv_keys AT ',' INTO TABLE lt_keys.
    LOOP AT lt_keys INTO lv_key.
      lv_key = to_upper( lv_key ).
      CONDENSE lv_key NO-GAPS.
      IF lv_key IS INITIAL.
        CONTINUE.
      ENDIF.
      IF rv_key IS INITIAL.
        rv_key = lv_key.
      ENDIF.
      IF lv_key <> `MANDT` AND lv_key <> `CLIENT` AND lv_key <> `MANDANT`.
        rv_key = lv_key.
        RETURN.
      ENDIF.
    ENDLOOP.
  ENDMETHOD.


  METHOD objectclas.
    DATA lt_rows TYPE tt_json_rows.
    DATA lt_object TYPE tt_json_object.

    lt_rows = json_rows( |{ iv_extra }| ).
    READ TABLE lt_rows INTO lt_object INDEX 1.
    IF sy-subrc = 0.
      rv_cls = member( it_object = lt_object iv_name = `objectclas` ).
    ENDIF.
  ENDMETHOD.


  METHOD member.
    DATA ls_member TYPE ty_json_member.

    READ TABLE it_object INTO ls_member WITH KEY name = iv_name.
    IF sy-subrc = 0.
      rv_value = ls_member-value.
    ENDIF.
  ENDMETHOD.


  METHOD elapsed_ms.
    DATA lv_now TYPE ty_tstmpl.
    DATA lv_secs TYPE p LENGTH 16 DECIMALS 7.

    GET TIME STAMP FIELD lv_now.
    TRY.
        lv_secs = cl_abap_tstmp=>subtract( tstmp1 = lv_now tstmp2 = iv_start ).
        rv_ms = lv_secs * 1000.
      CATCH cx_root.
        rv_ms = 0.
    ENDTRY.
  ENDMETHOD.


  METHOD json_rows.
    DATA lv_pos TYPE i.
    DATA lv_len TYPE i.
    DATA lt_object TYPE tt_json_object.

    lv_len = strlen( iv_json ).
    json_skip( EXPORTING iv_json = iv_json CHANGING cv_pos = lv_pos ).
    IF lv_pos >= lv_len.
      RETURN.
    ENDIF.
    IF iv_json+lv_pos(1) = '{'.
      IF json_object( EXPORTING iv_json = iv_json CHANGING cv_pos = lv_pos ct_object = lt_object ) = abap_true.
        APPEND lt_object TO rt_rows.
      ENDIF.
      RETURN.
    ENDIF.
    IF iv_json+lv_pos(1) <> '['.
      RETURN.
    ENDIF.
    lv_pos = lv_pos + 1.
    DO.
      json_skip( EXPORTING iv_json = iv_json CHANGING cv_pos = lv_pos ).
      IF lv_pos >= lv_len.
        CLEAR rt_rows.
        RETURN.
      ENDIF.
      CASE iv_json+lv_pos(1).
        WHEN ']'.
          RETURN.
        WHEN ','.
          lv_pos = lv_pos + 1.
        WHEN '{'.
          CLEAR lt_object.
          IF json_object( EXPORTING iv_json = iv_json CHANGING cv_pos = lv_pos ct_object = lt_object ) = abap_false.
            CLEAR rt_rows.
            RETURN.
          ENDIF.
          APPEND lt_object TO rt_rows.
        WHEN OTHERS.
          CLEAR rt_rows.
          RETURN.
      ENDCASE.
    ENDDO.
  ENDMETHOD.


  METHOD json_skip.
    DATA lv_len TYPE i.

    lv_len = strlen( iv_json ).
    WHILE cv_pos < lv_len.
      IF iv_json+cv_pos(1) = ` ` OR iv_json+cv_pos(1) = |\n| OR iv_json+cv_pos(1) = |\t| OR iv_json+cv_pos(1) = |\r|.
        cv_pos = cv_pos + 1.
      ELSE.
        RETURN.
      ENDIF.
    ENDWHILE.
  ENDMETHOD.


  METHOD json_object.
    DATA lv_len TYPE i.
    DATA ls_member TYPE ty_json_member.

    " At the opening brace; ends after the closing one.
    lv_len = strlen( iv_json ).
    cv_pos = cv_pos + 1.
    DO.
      json_skip( EXPORTING iv_json = iv_json CHANGING cv_pos = cv_pos ).
      IF cv_pos >= lv_len.
        RETURN.
      ENDIF.
      CASE iv_json+cv_pos(1).
        WHEN '}'.
          cv_pos = cv_pos + 1.
          rv_ok = abap_true.
          RETURN.
        WHEN ','.
          cv_pos = cv_pos + 1.
        WHEN '"'.
          CLEAR ls_member.
          IF json_string( EXPORTING iv_json = iv_json CHANGING cv_pos = cv_pos cv_value = ls_member-name ) = abap_false.
            RETURN.
          ENDIF.
          json_skip( EXPORTING iv_json = iv_json CHANGING cv_pos = cv_pos ).
          IF cv_pos >= lv_len OR iv_json+cv_pos(1) <> ':'.
            RETURN.
          ENDIF.
          cv_pos = cv_pos + 1.
          IF json_value( EXPORTING iv_json = iv_json CHANGING cv_pos = cv_pos cs_member = ls_member ) = abap_false.
            RETURN.
          ENDIF.
          APPEND ls_member TO ct_object.
        WHEN OTHERS.
          RETURN.
      ENDCASE.
    ENDDO.
  ENDMETHOD.


  METHOD json_value.
    DATA lv_len TYPE i.
    DATA lv_item TYPE string.

    lv_len = strlen( iv_json ).
    json_skip( EXPORTING iv_json = iv_json CHANGING cv_pos = cv_pos ).
    IF cv_pos >= lv_len.
      RETURN.
    ENDIF.
    IF iv_json+cv_pos(1) <> '['.
      rv_ok = json_scalar( EXPORTING iv_json = iv_json CHANGING cv_pos = cv_pos cv_value = cs_member-value ).
      RETURN.
    ENDIF.
    cv_pos = cv_pos + 1.
    DO.
      json_skip( EXPORTING iv_json = iv_json CHANGING cv_pos = cv_pos ).
      IF cv_pos >= lv_len.
        RETURN.
      ENDIF.
      CASE iv_json+cv_pos(1).
        WHEN ']'.
          cv_pos = cv_pos + 1.
          rv_ok = abap_true.
          RETURN.
        WHEN ','.
          cv_pos = cv_pos + 1.
        WHEN OTHERS.
          CLEAR lv_item.
          IF json_scalar( EXPORTING iv_json = iv_json CHANGING cv_pos = cv_pos cv_value = lv_item ) = abap_false.
            RETURN.
          ENDIF.
          APPEND lv_item TO cs_member-items.
      ENDCASE.
    ENDDO.
  ENDMETHOD.


  METHOD json_scalar.
    DATA lv_len TYPE i.
    DATA lv_start TYPE i.
    DATA lv_count TYPE i.

    lv_len = strlen( iv_json ).
    IF cv_pos >= lv_len.
      RETURN.
    ENDIF.
    CASE iv_json+cv_pos(1).
      WHEN '"'.
        rv_ok = json_string( EXPORTING iv_json = iv_json CHANGING cv_pos = cv_pos cv_value = cv_value ).
        RETURN.
      WHEN '{' OR '[' OR ',' OR '}' OR ']' OR ':'.
        " Nested values do not occur in the server's rows and plans.
        RETURN.
    ENDCASE.
    lv_start = cv_pos.
    WHILE cv_pos < lv_len.
      IF iv_json+cv_pos(1) CA ',}] :'.
        EXIT.
      ENDIF.
      cv_pos = cv_pos + 1.
    ENDWHILE.
    lv_count = cv_pos - lv_start.
    cv_value = iv_json+lv_start(lv_count).
    IF cv_value = `null`.
      CLEAR cv_value.
    ENDIF.
    rv_ok = abap_true.
  ENDMETHOD.


  METHOD json_string.
    DATA lv_len TYPE i.
    DATA lv_next TYPE i.
    DATA lv_count TYPE i.
    DATA lv_escape TYPE c LENGTH 1.
    DATA lv_hex TYPE string.

    " At the opening quote; ends after the closing one. Copies the runs
    " between escapes in one piece.
    CLEAR cv_value.
    lv_len = strlen( iv_json ).
    cv_pos = cv_pos + 1.
    DO.
      IF cv_pos >= lv_len.
        RETURN.
      ENDIF.
      lv_next = find( val = iv_json sub = `"` off = cv_pos ).
      lv_count = find( val = iv_json sub = `\` off = cv_pos ).
      IF lv_next < 0.
        RETURN.
      ENDIF.
      IF lv_count >= 0 AND lv_count < lv_next.
        lv_next = lv_count.
      ENDIF.
      lv_count = lv_next - cv_pos.
      IF lv_count > 0.
        cv_value = cv_value && iv_json+cv_pos(lv_count).
      ENDIF.
      cv_pos = lv_next.
      IF iv_json+cv_pos(1) = '"'.
        cv_pos = cv_pos + 1.
        rv_ok = abap_true.
        RETURN.
      ENDIF.
      " A backslash escape.
      cv_pos = cv_pos + 1.
      IF cv_pos >= lv_len.
        RETURN.
      ENDIF.
      lv_escape = iv_json+cv_pos(1).
      cv_pos = cv_pos + 1.
      CASE lv_escape.
        WHEN 'n'.
          cv_value = cv_value && |\n|.
        WHEN 't'.
          cv_value = cv_value && |\t|.
        WHEN 'r'.
          cv_value = cv_value && |\r|.
        WHEN 'b' OR 'f'.
          cv_value = cv_value && ` `.
        WHEN 'u'.
          IF cv_pos + 4 > lv_len.
            RETURN.
          ENDIF.
          lv_hex = iv_json+cv_pos(4).
          cv_pos = cv_pos + 4.
          TRY.
              cv_value = cv_value && cl_abap_conv_in_ce=>uccp( lv_hex ).
            CATCH cx_root.
              cv_value = cv_value && `?`.
          ENDTRY.
        WHEN OTHERS.
          " \" \\ \/
          cv_value = cv_value && lv_escape.
      ENDCASE.
    ENDDO.
  ENDMETHOD.

ENDCLASS.
