*"* Delta cycles run for real: the SAP side (ZDELTA_WM written by the
*"* change-injection driver, ZQR_DLT, change documents in CDHDR) in SQLite,
*"* the delta state and the targets in DuckDB behind the real server. After
*"* every cycle the target is compared row by row with its source
*"* (zcl_quib_rev_compare). The clock stands still where a test needs
*"* changes in a given second.

"! Shared steps of the delta tests.
CLASS ltcl_steps DEFINITION FOR TESTING FINAL.
  PUBLIC SECTION.
    "! GET TIME and GET TIME STAMP show today at HHMMSS from now on.
    CLASS-METHODS at
      IMPORTING
        iv_time TYPE csequence.

    CLASS-METHODS register
      IMPORTING
        is_state TYPE zcl_quib_rev_delta=>ty_state.

    "! One cycle that must succeed; the target then equals the source.
    CLASS-METHODS cycle
      IMPORTING
        iv_target     TYPE csequence
        iv_source     TYPE csequence
        iv_msg        TYPE csequence DEFAULT ''
      RETURNING
        VALUE(rs_run) TYPE zcl_quib_rev_delta=>ty_run.

    "! Today at HHMMSS local time as a ZDELTA_WM time stamp (UTC).
    CLASS-METHODS stamp
      IMPORTING
        iv_time      TYPE csequence
      RETURNING
        VALUE(rv_ts) TYPE timestampl.

    CLASS-METHODS count
      IMPORTING
        iv_sql          TYPE string
      RETURNING
        VALUE(rv_count) TYPE int8.
ENDCLASS.

CLASS ltcl_steps IMPLEMENTATION.

  METHOD at.
    DATA lv_time TYPE string.

    lv_time = iv_time.
    WRITE '@KERNEL globalThis.clock.freeze(lv_time.get());'.
  ENDMETHOD.


  METHOD register.
    cl_abap_unit_assert=>assert_initial( act = zcl_quib_rev_delta=>register( is_state ) msg = is_state-target ).
  ENDMETHOD.


  METHOD cycle.
    rs_run = zcl_quib_rev_delta=>run( iv_target ).
    cl_abap_unit_assert=>assert_initial( act = rs_run-error msg = |{ iv_target } { iv_msg }| ).
    cl_abap_unit_assert=>assert_false( act = rs_run-skipped msg = |{ iv_target } { iv_msg }| ).
    zcl_quib_rev_compare=>assert_same( iv_source = iv_source iv_target = iv_target iv_msg = |{ iv_target } { iv_msg }| ).
  ENDMETHOD.


  METHOD stamp.
    DATA lv_time TYPE t.

    lv_time = iv_time.
    CONVERT DATE sy-datum TIME lv_time INTO TIME STAMP rv_ts TIME ZONE sy-zonlo.
  ENDMETHOD.


  METHOD count.
    rv_count = zcl_quib_rev_compare=>duckdb_count( iv_sql ).
  ENDMETHOD.

ENDCLASS.


CLASS ltcl_watermark DEFINITION FOR TESTING RISK LEVEL DANGEROUS DURATION MEDIUM FINAL.
  PRIVATE SECTION.
    TYPES:
      BEGIN OF ty_column,
        target TYPE string,
        column TYPE string,
        kind   TYPE string,
      END OF ty_column.
    TYPES tt_column TYPE STANDARD TABLE OF ty_column WITH EMPTY KEY.

    METHODS setup.
    METHODS teardown.
    METHODS timestamp_column FOR TESTING.
    METHODS char_numc_and_date_columns FOR TESTING.
    METHODS mark_taken_before_the_load FOR TESTING.
    METHODS overlap_by_default FOR TESTING.
    METHODS counters_out_of_order FOR TESTING.

    "! Row n of ZQR_DLT: CHNR and SEQ count up with every change, CHDATE is
    "! the day of the change.
    METHODS dlt_row
      IMPORTING
        iv_id  TYPE i
        iv_chg TYPE i
        iv_day TYPE d
        iv_val TYPE i
      RETURNING
        VALUE(rs_row) TYPE zqr_dlt.
ENDCLASS.

CLASS ltcl_watermark IMPLEMENTATION.

  METHOD setup.
    DATA lt_rows TYPE STANDARD TABLE OF zqr_dlt WITH EMPTY KEY.
    DATA lv_day TYPE d.

    DELETE FROM zqr_dlt.
    " 30 rows over ten days up to 2024-06-10.
    DO 30 TIMES.
      lv_day = '20240601'.
      lv_day = lv_day + ( sy-index - 1 ) MOD 10.
      APPEND dlt_row( iv_id = sy-index iv_chg = sy-index iv_day = lv_day iv_val = sy-index ) TO lt_rows.
    ENDDO.
    INSERT zqr_dlt FROM TABLE @lt_rows.
  ENDMETHOD.


  METHOD teardown.
    DELETE FROM zqr_dlt.
    DELETE FROM zdelta_wm.
  ENDMETHOD.


  METHOD dlt_row.
    rs_row-id = iv_id.
    rs_row-chnr = |{ iv_chg WIDTH = 10 ALIGN = RIGHT PAD = '0' }|.
    rs_row-seq = iv_chg.
    rs_row-chdate = iv_day.
    rs_row-name = |row { iv_id } v{ iv_val }|.
    rs_row-val = iv_val.
  ENDMETHOD.


  METHOD timestamp_column.
    DATA ls_state TYPE zcl_quib_rev_delta=>ty_state.
    DATA ls_run TYPE zcl_quib_rev_delta=>ty_run.
    DATA lv_late TYPE timestampl.

    ltcl_steps=>at( '100000' ).
    zcl_quib_rev_deltadrv=>seed_wm( 40 ).
    ls_state-target = `wm_ts`.
    ls_state-method = `WATERMARK`.
    ls_state-source_from = `ZDELTA_WM`.
    ls_state-keys = `CLIENT,ID`.
    ls_state-chg_col = `CHANGED_AT`.
    ls_state-wm_kind = `NUMTS`.
    ls_state-safety_secs = 60.
    ls_state-cadence = `manual`.
    ltcl_steps=>register( ls_state ).

    " No mark yet: every row.
    ls_run = ltcl_steps=>cycle( iv_target = `wm_ts` iv_source = `ZDELTA_WM` iv_msg = `first cycle` ).
    cl_abap_unit_assert=>assert_equals( act = ls_run-rows exp = 40 ).

    ltcl_steps=>at( '100100' ).
    zcl_quib_rev_deltadrv=>touch_wm( `3` ).
    zcl_quib_rev_deltadrv=>touch_wm( `7` ).
    zcl_quib_rev_deltadrv=>insert_wm( `41` ).
    ltcl_steps=>at( '100105' ).
    ls_run = ltcl_steps=>cycle( iv_target = `wm_ts` iv_source = `ZDELTA_WM` iv_msg = `second cycle` ).
    cl_abap_unit_assert=>assert_equals( act = ls_run-wm exp = |{ ltcl_steps=>stamp( '100100' ) }| ).

    " Row 8 is committed only now, with a time stamp from before the stored
    " mark (10:01:00); the overlap of 60 seconds still reads it.
    lv_late = ltcl_steps=>stamp( '100030' ).
    UPDATE zdelta_wm SET name = 'committed late', val = 808, changed_at = @lv_late WHERE id = '0000000008'.
    ltcl_steps=>at( '100200' ).
    ls_run = ltcl_steps=>cycle( iv_target = `wm_ts` iv_source = `ZDELTA_WM` iv_msg = `late commit` ).
    " The mark stays at the newest change.
    cl_abap_unit_assert=>assert_equals( act = ls_run-wm exp = |{ ltcl_steps=>stamp( '100100' ) }| ).
  ENDMETHOD.


  METHOD char_numc_and_date_columns.
    DATA lt_columns TYPE tt_column.
    DATA ls_column TYPE ty_column.
    DATA ls_state TYPE zcl_quib_rev_delta=>ty_state.
    DATA ls_row TYPE zqr_dlt.

    " A change counter as characters and as NUMC, and a change date (one
    " nightly cycle a day, later changes of that day included).
    lt_columns = VALUE #( ( target = `dlt_chr` column = `CHNR`   kind = `CHANGENR` )
                          ( target = `dlt_num` column = `SEQ`    kind = `INT` )
                          ( target = `dlt_day` column = `CHDATE` kind = `DATE` ) ).
    LOOP AT lt_columns INTO ls_column.
      CLEAR ls_state.
      ls_state-target = ls_column-target.
      ls_state-method = `WATERMARK`.
      ls_state-source_from = `ZQR_DLT`.
      ls_state-keys = `MANDT,ID`.
      ls_state-chg_col = ls_column-column.
      ls_state-wm_kind = ls_column-kind.
      ls_state-cadence = `nightly`.
      ltcl_steps=>register( ls_state ).
      ltcl_steps=>cycle( iv_target = ls_column-target iv_source = `ZQR_DLT` iv_msg = `first cycle` ).
    ENDLOOP.

    " Row 3 changes later on the last day, row 4 and the new row 31 on the
    " next day.
    ls_row = dlt_row( iv_id = 3 iv_chg = 31 iv_day = '20240610' iv_val = 333 ).
    MODIFY zqr_dlt FROM @ls_row.
    ls_row = dlt_row( iv_id = 4 iv_chg = 32 iv_day = '20240611' iv_val = 444 ).
    MODIFY zqr_dlt FROM @ls_row.
    ls_row = dlt_row( iv_id = 31 iv_chg = 33 iv_day = '20240611' iv_val = 31 ).
    INSERT zqr_dlt FROM @ls_row.
    LOOP AT lt_columns INTO ls_column.
      ltcl_steps=>cycle( iv_target = ls_column-target iv_source = `ZQR_DLT` iv_msg = `second cycle` ).
    ENDLOOP.

    " And once more, after the marks moved on.
    ls_row = dlt_row( iv_id = 5 iv_chg = 34 iv_day = '20240611' iv_val = 555 ).
    MODIFY zqr_dlt FROM @ls_row.
    LOOP AT lt_columns INTO ls_column.
      ltcl_steps=>cycle( iv_target = ls_column-target iv_source = `ZQR_DLT` iv_msg = `third cycle` ).
    ENDLOOP.
    " The marks in the columns' own types.
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>state( `dlt_chr` )-wm_value exp = `0000000034` ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>state( `dlt_num` )-wm_value exp = `00000034` ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>state( `dlt_day` )-wm_value exp = `20240611` ).
  ENDMETHOD.


  METHOD overlap_by_default.
    TYPES:
      BEGIN OF ty_case,
        safety TYPE i,
        stored TYPE i,
      END OF ty_case.
    DATA lt_cases TYPE STANDARD TABLE OF ty_case WITH EMPTY KEY.
    DATA ls_case TYPE ty_case.
    DATA ls_state TYPE zcl_quib_rev_delta=>ty_state.
    DATA lv_stamp TYPE timestampl.

    " A registration that sets no overlap gets the default one, so rows
    " committed late are read: one with a stamp 30 s below the mark, one
    " committed after the cycle with the mark's own stamp.
    ltcl_steps=>at( '100000' ).
    zcl_quib_rev_deltadrv=>seed_wm( 20 ).
    ls_state-target = `wm_default`.
    ls_state-method = `WATERMARK`.
    ls_state-source_from = `ZDELTA_WM`.
    ls_state-keys = `CLIENT,ID`.
    ls_state-chg_col = `CHANGED_AT`.
    ls_state-wm_kind = `NUMTS`.
    ls_state-cadence = `manual`.
    ltcl_steps=>register( ls_state ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>state( `wm_default` )-safety_secs
                                        exp = zcl_quib_rev_delta=>c_safety_secs ).
    ltcl_steps=>cycle( iv_target = `wm_default` iv_source = `ZDELTA_WM` iv_msg = `first cycle` ).

    lv_stamp = ltcl_steps=>stamp( '095930' ).
    UPDATE zdelta_wm SET name = 'late by 30 s', val = 901, changed_at = @lv_stamp WHERE id = '0000000005'.
    lv_stamp = ltcl_steps=>stamp( '100000' ).
    UPDATE zdelta_wm SET name = 'the mark itself', val = 902, changed_at = @lv_stamp WHERE id = '0000000006'.
    ltcl_steps=>at( '100100' ).
    ltcl_steps=>cycle( iv_target = `wm_default` iv_source = `ZDELTA_WM` iv_msg = `late commits` ).

    " A value given is kept; a negative one registers no overlap.
    lt_cases = VALUE #( ( safety = 60 stored = 60 ) ( safety = -1 stored = 0 ) ).
    LOOP AT lt_cases INTO ls_case.
      ls_state-safety_secs = ls_case-safety.
      ltcl_steps=>register( ls_state ).
      cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>state( `wm_default` )-safety_secs
                                          exp = ls_case-stored msg = |safety { ls_case-safety }| ).
    ENDLOOP.
  ENDMETHOD.


  METHOD counters_out_of_order.
    DATA lt_columns TYPE tt_column.
    DATA ls_column TYPE ty_column.
    DATA ls_state TYPE zcl_quib_rev_delta=>ty_state.
    DATA ls_row TYPE zqr_dlt.

    " Buffered number ranges commit out of order: change 12 commits, a
    " cycle marks it, then change 11 commits. The next cycle reads it, as
    " a counter mark is read again from below by the overlap.
    lt_columns = VALUE #( ( target = `dlt_ooo_chr` column = `CHNR` kind = `CHANGENR` )
                          ( target = `dlt_ooo_num` column = `SEQ`  kind = `INT` ) ).
    DELETE FROM zqr_dlt WHERE id > '000010'.
    LOOP AT lt_columns INTO ls_column.
      CLEAR ls_state.
      ls_state-target = ls_column-target.
      ls_state-method = `WATERMARK`.
      ls_state-source_from = `ZQR_DLT`.
      ls_state-keys = `MANDT,ID`.
      ls_state-chg_col = ls_column-column.
      ls_state-wm_kind = ls_column-kind.
      ls_state-cadence = `nightly`.
      ltcl_steps=>register( ls_state ).
      ltcl_steps=>cycle( iv_target = ls_column-target iv_source = `ZQR_DLT` iv_msg = `first cycle` ).
    ENDLOOP.

    ls_row = dlt_row( iv_id = 12 iv_chg = 12 iv_day = '20240612' iv_val = 12 ).
    INSERT zqr_dlt FROM @ls_row.
    LOOP AT lt_columns INTO ls_column.
      ltcl_steps=>cycle( iv_target = ls_column-target iv_source = `ZQR_DLT` iv_msg = `change 12` ).
    ENDLOOP.
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>state( `dlt_ooo_chr` )-wm_value exp = `0000000012` ).

    ls_row = dlt_row( iv_id = 11 iv_chg = 11 iv_day = '20240612' iv_val = 11 ).
    INSERT zqr_dlt FROM @ls_row.
    LOOP AT lt_columns INTO ls_column.
      ltcl_steps=>cycle( iv_target = ls_column-target iv_source = `ZQR_DLT` iv_msg = `change 11 after 12` ).
    ENDLOOP.
  ENDMETHOD.


  METHOD mark_taken_before_the_load.
    DATA ls_state TYPE zcl_quib_rev_delta=>ty_state.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.

    " What the replication report does for a new delta target: the start
    " mark, the full load (packages of 10 rows), the registration. Row 2
    " changes while the load runs, after its package was read.
    ltcl_steps=>at( '100000' ).
    zcl_quib_rev_deltadrv=>seed_wm( 30 ).
    ls_state-target = `wm_load`.
    ls_state-method = `WATERMARK`.
    ls_state-source_from = `ZDELTA_WM`.
    ls_state-keys = `CLIENT,ID`.
    ls_state-chg_col = `CHANGED_AT`.
    ls_state-wm_kind = `NUMTS`.
    ls_state-cadence = `manual`.
    ls_state-wm_value = zcl_quib_rev_delta=>initial_wm( ls_state ).
    cl_abap_unit_assert=>assert_equals( act = ls_state-wm_value exp = |{ ltcl_steps=>stamp( '100000' ) }| ).

    WRITE '@KERNEL const dest = abap.context.RFCDestinations["QUIB_REV"]; const call = dest.call.bind(dest); let ingests = 0;'.
    WRITE '@KERNEL dest.call = async (name, p) => { if (name === "Z_DUCKDB_INGEST" && ++ingests === 2) {'.
    WRITE '@KERNEL   globalThis.clock.freeze("100010");'.
    WRITE '@KERNEL   await abap.Classes["ZCL_QUIB_REV_DELTADRV"].touch_wm({iv_id: new abap.types.String().set("2")}); }'.
    WRITE '@KERNEL   return call(name, p); };'.
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZDELTA_WM' iv_target = 'wm_load' iv_batch = 10 ).
    WRITE '@KERNEL delete dest.call;'.
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_repl-rows_affected exp = 30 ).
    ltcl_steps=>register( ls_state ).

    ltcl_steps=>at( '100100' ).
    ltcl_steps=>cycle( iv_target = `wm_load` iv_source = `ZDELTA_WM` iv_msg = `first cycle after the load` ).
  ENDMETHOD.

ENDCLASS.


CLASS ltcl_snapshot DEFINITION FOR TESTING RISK LEVEL DANGEROUS DURATION MEDIUM FINAL.
  PRIVATE SECTION.
    METHODS setup.
    METHODS teardown.
    METHODS taken_over FOR TESTING.
    METHODS two_cycles_at_once FOR TESTING.
    METHODS counts_beyond_int4 FOR TESTING.

    METHODS given
      IMPORTING
        iv_target TYPE string.

    METHODS runs_of
      IMPORTING
        iv_target       TYPE string
        iv_status       TYPE string
      RETURNING
        VALUE(rv_count) TYPE int8.
ENDCLASS.

CLASS ltcl_snapshot IMPLEMENTATION.

  METHOD setup.
    " Whole seconds: SQLite keeps a DEC(21,7) time stamp as a double.
    ltcl_steps=>at( '110000' ).
    zcl_quib_rev_deltadrv=>seed_wm( 2000 ).
  ENDMETHOD.


  METHOD teardown.
    DELETE FROM zdelta_wm.
  ENDMETHOD.


  METHOD given.
    DATA ls_state TYPE zcl_quib_rev_delta=>ty_state.

    ls_state-target = iv_target.
    ls_state-method = `SNAPSHOT`.
    ls_state-source_from = `ZDELTA_WM`.
    ls_state-keys = `CLIENT,ID`.
    ls_state-cadence = `manual`.
    ltcl_steps=>register( ls_state ).
    ltcl_steps=>cycle( iv_target = iv_target iv_source = `ZDELTA_WM` iv_msg = `first cycle` ).
    " Deleted, changed and new rows for the next cycle.
    zcl_quib_rev_deltadrv=>delete_wm( `8` ).
    zcl_quib_rev_deltadrv=>delete_wm( `1999` ).
    zcl_quib_rev_deltadrv=>touch_wm( `9` ).
    zcl_quib_rev_deltadrv=>insert_wm( `2001` ).
  ENDMETHOD.


  METHOD runs_of.
    rv_count = ltcl_steps=>count( |SELECT count(*) AS c FROM _quib_rev_run_stats WHERE target = '{ iv_target }' | &&
                                  |AND run_type = 'DELTA' AND status = '{ iv_status }'| ).
  ENDMETHOD.


  METHOD taken_over.
    DATA lt_cases TYPE STANDARD TABLE OF string WITH EMPTY KEY.
    DATA lv_at TYPE string.
    DATA lv_target TYPE string.
    DATA ls_a TYPE zcl_quib_rev_delta=>ty_run.
    DATA ls_b TYPE zcl_quib_rev_delta=>ty_run.
    DATA lv_age TYPE string.
    DATA lv_lease TYPE string VALUE `UPDATE _quib_rev_delta_state SET status='RUNNING'`.
    DATA lv_renew TYPE string VALUE `UPDATE _quib_rev_delta_state SET lease_ts=now()`.

    " Cycle A's lease turns older than the time-to-live and cycle B takes
    " the target over: while A reloads (A waits until B has the lease, then
    " both run on), or when A has reloaded and is about to merge (B runs to
    " its end first, after one more row was deleted at the source).
    lt_cases = VALUE #( ( `reload` ) ( `merge` ) ).
    LOOP AT lt_cases INTO lv_at.
      lv_target = |snap_over_{ lv_at }|.
      lv_age = |UPDATE _quib_rev_delta_state SET lease_ts = now() - INTERVAL 601 SECOND WHERE target = '{ lv_target }'|.
      given( lv_target ).
      CLEAR: ls_a, ls_b.
      WRITE '@KERNEL const D = abap.Classes["ZCL_QUIB_REV_DELTA"]; const target = () => new abap.types.String().set(lv_target.get());'.
      WRITE '@KERNEL const dest = abap.context.RFCDestinations["QUIB_REV"]; const call = dest.call.bind(dest);'.
      WRITE '@KERNEL const sqlOf = (o) => { const v = o?.exporting?.iv_sql; return v ? String((v.getPointer ? v.getPointer() : v).get()) : ""; };'.
      WRITE '@KERNEL const reload = lv_at.get() === "reload"; const staging = "CREATE TABLE \"" + lv_target.get() + "__snap";'.
      WRITE '@KERNEL const trigger = (name, sql) => reload ? sql.startsWith(staging)'.
      WRITE '@KERNEL   : name === "Z_DUCKDB_SNAPSHOT_MERGE" || sql.startsWith(lv_renew.get());'.
      WRITE '@KERNEL let fired = false; let b = null; let open; const gate = new Promise((r) => { open = r; });'.
      WRITE '@KERNEL dest.call = async (name, o) => { const sql = sqlOf(o);'.
      WRITE '@KERNEL   if (!fired && trigger(name, sql)) { fired = true;'.
      WRITE '@KERNEL     await call("Z_DUCKDB_QUERY", {exporting: {iv_sql: new abap.types.String().set(lv_age.get())}, importing: {}});'.
      WRITE '@KERNEL     if (!reload) await abap.Classes["ZCL_QUIB_REV_DELTADRV"].delete_wm({iv_id: new abap.types.String().set("10")});'.
      WRITE '@KERNEL     b = D.run({iv_target: target()}); b.then(open, open); await gate; }'.
      WRITE '@KERNEL   const r = await call(name, o); if (fired && reload && sql.startsWith(lv_lease.get())) open(); return r; };'.
      WRITE '@KERNEL try { ls_a.set(await D.run({iv_target: target()})); ls_b.set(await b); } finally { delete dest.call; }'.

      cl_abap_unit_assert=>assert_initial( act = ls_b-error msg = |{ lv_at }: cycle B| ).
      cl_abap_unit_assert=>assert_false( act = ls_b-skipped msg = |{ lv_at }: cycle B| ).
      cl_abap_unit_assert=>assert_not_initial( act = ls_a-error msg = |{ lv_at }: cycle A lost its lease| ).
      zcl_quib_rev_compare=>assert_same( iv_source = `ZDELTA_WM` iv_target = lv_target iv_msg = lv_at ).
      " The state and the statistics tell what happened: B's success, A's
      " failure.
      cl_abap_unit_assert=>assert_equals(
        act = ltcl_steps=>count( |SELECT count(*) AS c FROM _quib_rev_delta_state WHERE target = '{ lv_target }' | &&
                                 |AND status = 'IDLE' AND last_error IS NULL| )
        exp = 1 msg = |{ lv_at }: state| ).
      cl_abap_unit_assert=>assert_equals( act = runs_of( iv_target = lv_target iv_status = `SUCCESS` ) exp = 2
                                          msg = |{ lv_at }: successful runs| ).
      cl_abap_unit_assert=>assert_equals( act = runs_of( iv_target = lv_target iv_status = `ERROR` ) exp = 1
                                          msg = |{ lv_at }: failed runs| ).
      cl_abap_unit_assert=>assert_equals(
        act = ltcl_steps=>count( |SELECT count(*) AS c FROM duckdb_tables() WHERE starts_with(table_name, '{ lv_target }__snap')| )
        exp = 0 msg = |{ lv_at }: staging tables left| ).
    ENDLOOP.
  ENDMETHOD.


  METHOD two_cycles_at_once.
    DATA ls_a TYPE zcl_quib_rev_delta=>ty_run.
    DATA ls_b TYPE zcl_quib_rev_delta=>ty_run.

    given( `snap_twice` ).
    " A periodic tick and a manual run start the target together: one runs,
    " the other finds the lease taken.
    WRITE '@KERNEL const D = abap.Classes["ZCL_QUIB_REV_DELTA"]; const target = () => new abap.types.String().set("snap_twice");'.
    WRITE '@KERNEL const both = await Promise.all([D.run({iv_target: target()}), D.run({iv_target: target()})]);'.
    WRITE '@KERNEL ls_a.set(both[0]); ls_b.set(both[1]);'.

    cl_abap_unit_assert=>assert_initial( act = ls_a-error msg = `cycle A` ).
    cl_abap_unit_assert=>assert_initial( act = ls_b-error msg = `cycle B` ).
    cl_abap_unit_assert=>assert_equals( act = xsdbool( ls_a-skipped <> ls_b-skipped ) exp = abap_true
                                        msg = `exactly one cycle skipped` ).
    zcl_quib_rev_compare=>assert_same( iv_source = `ZDELTA_WM` iv_target = `snap_twice` ).
    cl_abap_unit_assert=>assert_equals( act = runs_of( iv_target = `snap_twice` iv_status = `SUCCESS` ) exp = 2 ).
  ENDMETHOD.


  METHOD counts_beyond_int4.
    DATA ls_run TYPE zcl_quib_rev_delta=>ty_run.
    DATA lv_expected TYPE int8 VALUE 6000000002.

    " A merge that reports 3,000,000,000 inserts and as many updates (a
    " source of billions of rows): the cycle's counts, its state and its
    " statistics row take them.
    given( `snap_big` ).
    WRITE '@KERNEL const dest = abap.context.RFCDestinations["QUIB_REV"]; const call = dest.call.bind(dest);'.
    WRITE '@KERNEL dest.call = async (name, p) => { const r = await call(name, p);'.
    WRITE '@KERNEL   if (name === "Z_DUCKDB_SNAPSHOT_MERGE") { p.importing.ev_ins.set("3000000000"); p.importing.ev_upd.set("3000000000"); }'.
    WRITE '@KERNEL   return r; };'.
    ls_run = zcl_quib_rev_delta=>run( `snap_big` ).
    WRITE '@KERNEL delete dest.call;'.
    cl_abap_unit_assert=>assert_initial( ls_run-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_run-rows exp = lv_expected ).
    cl_abap_unit_assert=>assert_equals(
      act = ltcl_steps=>count( `SELECT rows_applied AS c FROM _quib_rev_delta_state WHERE target = 'snap_big'` )
      exp = lv_expected ).
    cl_abap_unit_assert=>assert_equals(
      act = ltcl_steps=>count( `SELECT max(rows_ins) AS c FROM _quib_rev_run_stats WHERE target = 'snap_big'` )
      exp = 3000000000 ).
  ENDMETHOD.

ENDCLASS.


CLASS ltcl_changedoc DEFINITION FOR TESTING RISK LEVEL DANGEROUS DURATION MEDIUM FINAL.
  PRIVATE SECTION.
    TYPES:
      BEGIN OF ty_seed,
        method  TYPE string,
        chg_col TYPE string,
        extra   TYPE string,
        wm      TYPE string,
        time    TYPE string,
        exp     TYPE string,
      END OF ty_seed.
    TYPES tt_seed TYPE STANDARD TABLE OF ty_seed WITH EMPTY KEY.

    METHODS setup.
    METHODS teardown.
    METHODS registration_is_seeded FOR TESTING.
    METHODS cycles_read_new_documents FOR TESTING.
    METHODS marks_keep_their_clocks FOR TESTING.

    "! A change of a ZDELTA_WM row with its change document.
    METHODS change
      IMPORTING
        iv_id TYPE string.
ENDCLASS.

CLASS ltcl_changedoc IMPLEMENTATION.

  METHOD setup.
    DATA lv_id TYPE string.

    zcl_quib_rev_deltadrv=>synth_cd_purge( ).
    ltcl_steps=>at( '080000' ).
    zcl_quib_rev_deltadrv=>seed_wm( 30 ).
    " Old documents of objects 1 .. 5, and the latest one of object 6.
    DO 5 TIMES.
      lv_id = |{ sy-index WIDTH = 10 ALIGN = RIGHT PAD = '0' }|.
      zcl_quib_rev_deltadrv=>synth_cd( iv_objid = lv_id ).
    ENDDO.
    ltcl_steps=>at( '090000' ).
    zcl_quib_rev_deltadrv=>synth_cd( iv_objid = `0000000006` ).
  ENDMETHOD.


  METHOD teardown.
    zcl_quib_rev_deltadrv=>synth_cd_purge( ).
    DELETE FROM zdelta_wm.
  ENDMETHOD.


  METHOD change.
    zcl_quib_rev_deltadrv=>touch_wm( iv_id ).
    zcl_quib_rev_deltadrv=>synth_cd( iv_objid = |{ iv_id WIDTH = 10 ALIGN = RIGHT PAD = '0' }| ).
  ENDMETHOD.


  METHOD registration_is_seeded.
    DATA lt_cases TYPE tt_seed.
    DATA ls_case TYPE ty_seed.
    DATA ls_state TYPE zcl_quib_rev_delta=>ty_state.
    DATA lv_class TYPE string VALUE `{"objectclas":"ZQUIB_REV_DRV"}`.
    DATA lv_n TYPE i.

    " A change-document registration starts at the class's latest document,
    " never in the current second; a given mark is kept; a class without
    " documents starts before all of them.
    lt_cases = VALUE #(
      ( method = `CHANGEDOC`   extra = lv_class time = `090005` exp = |{ sy-datum }090000| )
      ( method = `INSERT_ONLY` extra = lv_class time = `090005` exp = |{ sy-datum }090000| )
      ( method = `CHANGEDOC`   extra = lv_class time = `090000` exp = |{ sy-datum }085959| )
      ( method = `CHANGEDOC`   extra = lv_class time = `090005` wm = `20240101000000` exp = `20240101000000` )
      ( method = `CHANGEDOC`   extra = `{"objectclas":"ZQR_NO_DOCS"}` time = `090005` exp = `00000000000000` )
      ( method = `INSERT_ONLY` extra = lv_class chg_col = `CHANGED_AT` time = `090005` exp = `` )
      ( method = `WATERMARK`   chg_col = `CHANGED_AT` time = `090005` exp = `` ) ).
    LOOP AT lt_cases INTO ls_case.
      lv_n = lv_n + 1.
      ltcl_steps=>at( ls_case-time ).
      CLEAR ls_state.
      ls_state-target = |cd_seed_{ lv_n }|.
      ls_state-method = ls_case-method.
      ls_state-source_from = `ZDELTA_WM`.
      ls_state-keys = `CLIENT,ID`.
      ls_state-chg_col = ls_case-chg_col.
      ls_state-wm_kind = `NUMTS`.
      ls_state-wm_value = ls_case-wm.
      ls_state-cadence = `manual`.
      ls_state-extra = ls_case-extra.
      ltcl_steps=>register( ls_state ).
      cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>state( ls_state-target )-wm_value
                                          exp = ls_case-exp
                                          msg = |{ ls_case-method } { ls_case-extra } { ls_case-wm } at { ls_case-time }| ).
    ENDLOOP.
  ENDMETHOD.


  METHOD cycles_read_new_documents.
    DATA ls_state TYPE zcl_quib_rev_delta=>ty_state.
    DATA ls_run TYPE zcl_quib_rev_delta=>ty_run.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.

    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZDELTA_WM' iv_target = 'cd_t' ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    ltcl_steps=>at( '090005' ).
    ls_state-target = `cd_t`.
    ls_state-method = `CHANGEDOC`.
    ls_state-source_from = `ZDELTA_WM`.
    ls_state-keys = `CLIENT,ID`.
    ls_state-cadence = `manual`.
    ls_state-extra = `{"objectclas":"ZQUIB_REV_DRV"}`.
    ltcl_steps=>register( ls_state ).

    " Only the objects of documents after the registration.
    ltcl_steps=>at( '093000' ).
    change( `4` ).
    change( `7` ).
    ltcl_steps=>at( '093005' ).
    ls_run = ltcl_steps=>cycle( iv_target = `cd_t` iv_source = `ZDELTA_WM` iv_msg = `first cycle` ).
    cl_abap_unit_assert=>assert_equals( act = ls_run-rows exp = 2 ).
    cl_abap_unit_assert=>assert_equals( act = ls_run-wm exp = |{ sy-datum }093000| ).

    " A cycle in the second of a change leaves that second to the next
    " cycle, which also reads a change made later in the same second.
    ltcl_steps=>at( '094000' ).
    change( `8` ).
    ls_run = zcl_quib_rev_delta=>run( `cd_t` ).
    cl_abap_unit_assert=>assert_initial( ls_run-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_run-rows exp = 0 msg = `cycle in the second of a change` ).
    change( `9` ).
    ltcl_steps=>at( '094001' ).
    ls_run = ltcl_steps=>cycle( iv_target = `cd_t` iv_source = `ZDELTA_WM` iv_msg = `next cycle` ).
    cl_abap_unit_assert=>assert_equals( act = ls_run-rows exp = 2 ).

    " Nothing new: no rows, the mark stays, a successful statistics row.
    ls_run = ltcl_steps=>cycle( iv_target = `cd_t` iv_source = `ZDELTA_WM` iv_msg = `nothing new` ).
    cl_abap_unit_assert=>assert_equals( act = ls_run-rows exp = 0 ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>state( `cd_t` )-wm_value exp = |{ sy-datum }094000| ).
    cl_abap_unit_assert=>assert_equals(
      act = ltcl_steps=>count( `SELECT count(*) AS c FROM _quib_rev_run_stats WHERE target = 'cd_t' ` &&
                               `AND status = 'SUCCESS' AND rows_read = 0` )
      exp = 2 ).
  ENDMETHOD.



  METHOD marks_keep_their_clocks.
    DATA ls_state TYPE zcl_quib_rev_delta=>ty_state.
    DATA ls_run TYPE zcl_quib_rev_delta=>ty_run.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA lv_doc_mark TYPE string.
    DATA lv_wm_mark TYPE string.

    " The system's clock runs ahead of UTC. A change at 09:30:00 local time
    " writes a change document of that local time and a ZDELTA_WM row
    " stamped in UTC; a CHANGEDOC and a WATERMARK target each take it, and
    " each keeps its mark in the clock of its own source.
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZDELTA_WM' iv_target = 'cd_clock_doc' ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZDELTA_WM' iv_target = 'cd_clock_wm' ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    ltcl_steps=>at( '090005' ).
    ls_state-target = `cd_clock_doc`.
    ls_state-method = `CHANGEDOC`.
    ls_state-source_from = `ZDELTA_WM`.
    ls_state-keys = `CLIENT,ID`.
    ls_state-cadence = `manual`.
    ls_state-extra = `{"objectclas":"ZQUIB_REV_DRV"}`.
    ltcl_steps=>register( ls_state ).
    CLEAR ls_state.
    ls_state-target = `cd_clock_wm`.
    ls_state-method = `WATERMARK`.
    ls_state-source_from = `ZDELTA_WM`.
    ls_state-keys = `CLIENT,ID`.
    ls_state-chg_col = `CHANGED_AT`.
    ls_state-wm_kind = `NUMTS`.
    ls_state-cadence = `manual`.
    ls_state-wm_value = zcl_quib_rev_delta=>initial_wm( ls_state ).
    cl_abap_unit_assert=>assert_equals( act = ls_state-wm_value exp = |{ ltcl_steps=>stamp( '080000' ) }| ).
    ltcl_steps=>register( ls_state ).

    ltcl_steps=>at( '093000' ).
    change( `4` ).
    ltcl_steps=>at( '093005' ).
    ls_run = ltcl_steps=>cycle( iv_target = `cd_clock_doc` iv_source = `ZDELTA_WM` iv_msg = `change documents` ).
    cl_abap_unit_assert=>assert_equals( act = ls_run-rows exp = 1 msg = `change documents` ).
    lv_doc_mark = ls_run-wm.
    ls_run = ltcl_steps=>cycle( iv_target = `cd_clock_wm` iv_source = `ZDELTA_WM` iv_msg = `watermark` ).
    lv_wm_mark = ls_run-wm.
    cl_abap_unit_assert=>assert_equals( act = lv_doc_mark exp = |{ sy-datum }093000| ).
    cl_abap_unit_assert=>assert_equals( act = lv_wm_mark exp = |{ ltcl_steps=>stamp( '093000' ) }| ).
    cl_abap_unit_assert=>assert_differs( act = substring( val = lv_wm_mark len = 14 ) exp = lv_doc_mark ).
  ENDMETHOD.

ENDCLASS.
