* The replication report's start sequence (lcl_start) run for real: Open
* SQL from SQLite, every call through gwsim to a real server. The order of
* its steps is what these tests hold: the delta mark before the load, the
* trigger capture before the load and seeded after it, no registration for
* a load that failed. The SAP database of the capture is played by the
* server's DuckDB (sequence and log table; the triggers are recorded, and
* a delete logs its row only while the delete trigger stands).

CLASS ltc_start DEFINITION FINAL FOR TESTING RISK LEVEL DANGEROUS DURATION MEDIUM.
  PRIVATE SECTION.
    CONSTANTS c_log TYPE string VALUE `"ZCDC_ZDELTA_WM_LOG"`.

    METHODS setup.
    METHODS teardown.

    METHODS mark_before_the_load FOR TESTING.
    METHODS capture_before_the_load FOR TESTING.
    METHODS failed_load_registers_nothing FOR TESTING.

    "! The load of ZDELTA_WM into the target in packages of 10 rows.
    METHODS load_of
      IMPORTING
        iv_target      TYPE string
      RETURNING
        VALUE(rs_load) TYPE lcl_start=>ty_load.

    "! A WATERMARK registration of the target on CHANGED_AT.
    METHODS delta_of
      IMPORTING
        iv_target       TYPE string
        iv_cdc          TYPE abap_bool DEFAULT abap_false
      RETURNING
        VALUE(rs_delta) TYPE lcl_start=>ty_delta.

    "! While the load runs, after its first package: the change iv_js
    "! (JavaScript; `D` is the driver class, `id(n)` an ID argument).
    METHODS during_the_load
      IMPORTING
        iv_js TYPE string.

    "! Stand-ins of the SAP side of the capture: the lock modules, and the
    "! SAP database for native SQL (the server's DuckDB).
    METHODS install_sap.

    "! One capture cycle as the executor runs it (plan, claim, stage,
    "! apply), with the stage read from the stand-in database directly.
    METHODS capture_cycle
      IMPORTING
        iv_target TYPE string.

    METHODS count
      IMPORTING
        iv_sql          TYPE string
      RETURNING
        VALUE(rv_count) TYPE int8.
ENDCLASS.

CLASS ltc_start IMPLEMENTATION.

  METHOD setup.
    WRITE '@KERNEL globalThis.clock.freeze("100000");'.
    zcl_quib_rev_deltadrv=>seed_wm( 30 ).
  ENDMETHOD.


  METHOD teardown.
    WRITE '@KERNEL const dest = abap.context.RFCDestinations["QUIB_REV"]; delete dest.call;'.
    WRITE '@KERNEL const sap = globalThis.startSap; if (sap) { globalThis.startSap = undefined;'.
    WRITE '@KERNEL   abap.FunctionModules["ENQUEUE_E_TABLE"] = sap.saved.enqueue;'.
    WRITE '@KERNEL   abap.FunctionModules["DEQUEUE_E_TABLE"] = sap.saved.dequeue;'.
    WRITE '@KERNEL   globalThis.sapNativeSql = sap.saved.sql; }'.
    DELETE FROM zdelta_wm.
    " The capture of ZDELTA_WM is free for the next test.
    zcl_quib_rev_util=>query( |DROP TABLE IF EXISTS { c_log }; DROP SEQUENCE IF EXISTS "ZCDC_ZDELTA_WM_SEQ"; | &&
                              `UPDATE _quib_rev_cdc SET status = 'DISABLED' WHERE source = 'ZDELTA_WM'` ).
  ENDMETHOD.


  METHOD load_of.
    rs_load-source = `ZDELTA_WM`.
    rs_load-target = iv_target.
    rs_load-mode = `UPSERT`.
    rs_load-batch = 10.
    rs_load-truncate = abap_true.
  ENDMETHOD.


  METHOD delta_of.
    rs_delta-register = abap_true.
    rs_delta-cdc = iv_cdc.
    rs_delta-state-target = iv_target.
    rs_delta-state-method = `WATERMARK`.
    rs_delta-state-source_from = `ZDELTA_WM`.
    rs_delta-state-keys = `CLIENT,ID`.
    rs_delta-state-chg_col = `CHANGED_AT`.
    rs_delta-state-wm_kind = `NUMTS`.
    " No overlap: only the order of the start reads a change of the load's
    " time.
    rs_delta-state-safety_secs = -1.
    rs_delta-state-cadence = `manual`.
  ENDMETHOD.


  METHOD during_the_load.
    DATA lv_js TYPE string.

    lv_js = iv_js.
    WRITE '@KERNEL const dest = abap.context.RFCDestinations["QUIB_REV"]; const call = dest.call.bind(dest); let ingests = 0;'.
    WRITE '@KERNEL const D = abap.Classes["ZCL_QUIB_REV_DELTADRV"]; const id = (n) => ({iv_id: new abap.types.String().set(n)});'.
    WRITE '@KERNEL const change = new Function("D", "id", "return (async () => {" + lv_js.get() + "})();");'.
    WRITE '@KERNEL dest.call = async (name, p) => { if (name === "Z_DUCKDB_INGEST" && ++ingests === 2) await change(D, id);'.
    WRITE '@KERNEL   return call(name, p); };'.
  ENDMETHOD.


  METHOD install_sap.
    DATA lv_client TYPE zdelta_wm-client.
    DATA lv_insert TYPE string.

    " The key as the trigger logs it: the row's client as stored.
    SELECT SINGLE client FROM zdelta_wm INTO @lv_client.
    lv_insert = |INSERT INTO { c_log } ("CLIENT","ID","_OP","_SEQ","_TS") | &&
                |VALUES ('{ lv_client }','%ID%','D',nextval('ZCDC_ZDELTA_WM_SEQ'),now())|.
    WRITE '@KERNEL const sap = {saved: {}, triggers: new Set(), seenStatus: []}; globalThis.startSap = sap;'.
    WRITE '@KERNEL sap.saved.enqueue = abap.FunctionModules["ENQUEUE_E_TABLE"];'.
    WRITE '@KERNEL sap.saved.dequeue = abap.FunctionModules["DEQUEUE_E_TABLE"];'.
    WRITE '@KERNEL sap.saved.sql = globalThis.sapNativeSql;'.
    WRITE '@KERNEL abap.FunctionModules["ENQUEUE_E_TABLE"] = async () => {};'.
    WRITE '@KERNEL abap.FunctionModules["DEQUEUE_E_TABLE"] = async () => {};'.
    WRITE '@KERNEL const duck = async (sql) => { const error = new abap.types.String();'.
    WRITE '@KERNEL   await abap.context.RFCDestinations["QUIB_REV"].call("Z_DUCKDB_QUERY", {'.
    WRITE '@KERNEL     exporting: {iv_sql: new abap.types.String().set(sql)}, importing: {ev_error: error}});'.
    WRITE '@KERNEL   if (error.get() !== "") throw new Error(error.get()); };'.
    WRITE '@KERNEL sap.duck = duck;'.
    WRITE '@KERNEL globalThis.sapNativeSql = async (kind, sql) => {'.
    WRITE '@KERNEL   let m = /^CREATE TRIGGER "([^"]+)"/.exec(sql); if (m) { sap.triggers.add(m[1]); return 0; }'.
    WRITE '@KERNEL   m = /^DROP TRIGGER "([^"]+)"/.exec(sql); if (m) { sap.triggers.delete(m[1]); return 0; }'.
    WRITE '@KERNEL   await duck(sql.replace("CREATE COLUMN TABLE", "CREATE TABLE").replaceAll("NVARCHAR(", "VARCHAR(")); return 0; };'.
    " A delete of ZDELTA_WM as the database sees it: the row goes, and the
    " delete trigger logs its key while it stands.
    WRITE '@KERNEL sap.deleteRow = async (D, id, n) => { await D.delete_wm(id(n));'.
    WRITE '@KERNEL   if (!sap.triggers.has("ZCDC_ZDELTA_WM_D")) return;'.
    WRITE '@KERNEL   await duck(lv_insert.get().replace("%ID%", n.padStart(10, "0"))); };'.
  ENDMETHOD.


  METHOD capture_cycle.
    DATA lv_target TYPE string.
    DATA lv_action TYPE string VALUE `CYCLE`.
    DATA lv_plan TYPE string.
    DATA lv_error TYPE string.
    DATA lv_staging TYPE string.
    DATA lv_keys TYPE string VALUE `CLIENT,ID`.
    DATA lv_applied TYPE string.
    DATA lt_rows TYPE zcl_quib_rev_delta=>tt_json_rows.
    DATA lt_plan TYPE zcl_quib_rev_delta=>tt_json_object.
    DATA ls_member TYPE zcl_quib_rev_delta=>ty_json_member.
    DATA lv_claim TYPE string.
    DATA lv_from TYPE string.

    lv_target = iv_target.
    CALL FUNCTION 'Z_DUCKDB_CDC_PLAN'
      DESTINATION 'QUIB_REV'
      EXPORTING
        iv_target = lv_target
        iv_action = lv_action
      IMPORTING
        ev_plan   = lv_plan
        ev_error  = lv_error
      EXCEPTIONS
        OTHERS    = 1.
    cl_abap_unit_assert=>assert_equals( act = sy-subrc exp = 0 ).
    cl_abap_unit_assert=>assert_initial( lv_error ).
    lt_rows = zcl_quib_rev_delta=>json_rows( lv_plan ).
    READ TABLE lt_rows INTO lt_plan INDEX 1.
    LOOP AT lt_plan INTO ls_member.
      CASE ls_member-name.
        WHEN `claim_sql`.
          lv_claim = ls_member-value.
        WHEN `read_from`.
          lv_from = ls_member-value.
        WHEN `staging`.
          lv_staging = ls_member-value.
      ENDCASE.
    ENDLOOP.
    zcl_quib_rev_compare=>duckdb( lv_claim ).
    zcl_quib_rev_compare=>duckdb( |DROP TABLE IF EXISTS { lv_staging }; CREATE TABLE { lv_staging } AS SELECT * FROM { lv_from }| ).
    CALL FUNCTION 'Z_DUCKDB_CDC_APPLY'
      DESTINATION 'QUIB_REV'
      EXPORTING
        iv_target  = lv_target
        iv_staging = lv_staging
        iv_keys    = lv_keys
      IMPORTING
        ev_applied = lv_applied
        ev_error   = lv_error
      EXCEPTIONS
        OTHERS     = 1.
    cl_abap_unit_assert=>assert_equals( act = sy-subrc exp = 0 ).
    cl_abap_unit_assert=>assert_initial( lv_error ).
  ENDMETHOD.


  METHOD count.
    rv_count = zcl_quib_rev_compare=>duckdb_count( iv_sql ).
  ENDMETHOD.


  METHOD mark_before_the_load.
    DATA ls_outcome TYPE lcl_start=>ty_outcome.
    DATA ls_run TYPE zcl_quib_rev_delta=>ty_run.

    " Row 2 changes at 10:00:10 while the load runs, after its package was
    " read: the target holds its old version, and the first cycle reads the
    " change only because the mark (10:00:00) was taken before the load.
    during_the_load( `globalThis.clock.freeze("100010"); await D.touch_wm(id("2"));` ).
    ls_outcome = lcl_start=>run( is_load = load_of( `start_wm` ) is_delta = delta_of( `start_wm` ) ).
    cl_abap_unit_assert=>assert_initial( ls_outcome-repl-error ).
    cl_abap_unit_assert=>assert_true( ls_outcome-registered ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>state( `start_wm` )-safety_secs exp = 0 ).

    WRITE '@KERNEL globalThis.clock.freeze("100100");'.
    ls_run = zcl_quib_rev_delta=>run( `start_wm` ).
    cl_abap_unit_assert=>assert_initial( ls_run-error ).
    zcl_quib_rev_compare=>assert_same( iv_source = `ZDELTA_WM` iv_target = `start_wm` iv_msg = `first cycle` ).
  ENDMETHOD.


  METHOD capture_before_the_load.
    DATA ls_outcome TYPE lcl_start=>ty_outcome.
    DATA lv_during TYPE string.

    " Row 2 is deleted while the load runs, after its package was read: the
    " trigger stands by then and logs the delete, the registration is not
    " seeded yet (no cycle may apply the log before the load has landed),
    " and the first capture cycle after the start removes the row.
    install_sap( ).
    zcl_quib_rev_compare=>duckdb( `DROP TABLE IF EXISTS start_cdc` ).
    during_the_load( `const sap = globalThis.startSap; await sap.deleteRow(D, id, "2");` &&
                     `const s = new abap.types.String(); await abap.context.RFCDestinations["QUIB_REV"].call("Z_DUCKDB_QUERY", ` &&
                     `{exporting: {iv_sql: new abap.types.String().set("SELECT status FROM _quib_rev_cdc WHERE target = 'start_cdc'")}, ` &&
                     `importing: {ev_rows: s}}); sap.during = s.get();` ).
    ls_outcome = lcl_start=>run( is_load = load_of( `start_cdc` ) is_delta = delta_of( iv_target = `start_cdc` iv_cdc = abap_true ) ).
    WRITE '@KERNEL lv_during.set(globalThis.startSap.during ?? "");'.
    cl_abap_unit_assert=>assert_initial( ls_outcome-repl-error ).
    cl_abap_unit_assert=>assert_initial( ls_outcome-cdc_error ).
    cl_abap_unit_assert=>assert_true( ls_outcome-cdc_seeded ).
    cl_abap_unit_assert=>assert_equals(
      act = count( `SELECT count(*) AS c FROM _quib_rev_cdc WHERE target = 'start_cdc' AND status = 'SEEDED'` ) exp = 1 ).

    capture_cycle( `start_cdc` ).
    zcl_quib_rev_compare=>assert_same( iv_source = `ZDELTA_WM` iv_target = `start_cdc` iv_msg = `after the capture cycle` ).
    cl_abap_unit_assert=>assert_char_cp( act = lv_during exp = `*PROVISIONED*` ).
  ENDMETHOD.


  METHOD failed_load_registers_nothing.
    TYPES:
      BEGIN OF ty_case,
        target  TYPE string,
        exists  TYPE abap_bool,
        seeded  TYPE abap_bool,
        removed TYPE abap_bool,
      END OF ty_case.
    DATA lt_cases TYPE STANDARD TABLE OF ty_case WITH EMPTY KEY.
    DATA ls_case TYPE ty_case.
    DATA ls_outcome TYPE lcl_start=>ty_outcome.

    " The load fails at its second package. Nothing is registered; the
    " capture applies its deletes to the target the failed load left as it
    " was, or goes again when there is no target.
    install_sap( ).
    lt_cases = VALUE #( ( target = `start_fail_new` removed = abap_true )
                        ( target = `start_fail_old` exists = abap_true seeded = abap_true ) ).
    LOOP AT lt_cases INTO ls_case.
      zcl_quib_rev_compare=>duckdb( |DROP TABLE IF EXISTS { ls_case-target }| ).
      IF ls_case-exists = abap_true.
        cl_abap_unit_assert=>assert_initial( zcl_quib_rev_util=>replicate( iv_tab = 'ZDELTA_WM' iv_target = ls_case-target )-error ).
      ENDIF.
      during_the_load( `throw Object.assign(new Error("package refused"), {classic: "SYSTEM_FAILURE"});` ).
      ls_outcome = lcl_start=>run( is_load = load_of( ls_case-target ) is_delta = delta_of( iv_target = ls_case-target iv_cdc = abap_true ) ).
      WRITE '@KERNEL delete abap.context.RFCDestinations["QUIB_REV"].call;'.
      cl_abap_unit_assert=>assert_not_initial( act = ls_outcome-repl-error msg = ls_case-target ).
      cl_abap_unit_assert=>assert_false( act = ls_outcome-registered msg = ls_case-target ).
      cl_abap_unit_assert=>assert_initial( act = zcl_quib_rev_delta=>state( ls_case-target )-target msg = ls_case-target ).
      cl_abap_unit_assert=>assert_initial( act = ls_outcome-cdc_error msg = ls_case-target ).
      cl_abap_unit_assert=>assert_equals( act = ls_outcome-cdc_seeded exp = ls_case-seeded msg = ls_case-target ).
      cl_abap_unit_assert=>assert_equals( act = ls_outcome-cdc_removed exp = ls_case-removed msg = ls_case-target ).
      IF ls_case-exists = abap_true.
        zcl_quib_rev_compare=>assert_same( iv_source = `ZDELTA_WM` iv_target = ls_case-target iv_msg = ls_case-target ).
      ENDIF.
      zcl_quib_rev_util=>query( |DROP TABLE IF EXISTS { c_log }; DROP SEQUENCE IF EXISTS "ZCDC_ZDELTA_WM_SEQ"; | &&
                                `UPDATE _quib_rev_cdc SET status = 'DISABLED' WHERE source = 'ZDELTA_WM'` ).
    ENDLOOP.
  ENDMETHOD.

ENDCLASS.
