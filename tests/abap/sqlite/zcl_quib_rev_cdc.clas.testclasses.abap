* The CDC executor run as in an SAP system, its Open SQL served by SQLite:
* the steps of a cycle, of provisioning and of the heartbeat (lock, plan,
* claim, commit, stage, apply, prune, unlock) against stand-ins for the SAP
* side: the lock modules ENQUEUE_E_TABLE and DEQUEUE_E_TABLE, the native SQL
* interface and the database commit (lcl_sap); and against the real server,
* with the deletes of a delete-only batch checked against source tables in
* SQLite and each target compared row by row with its source.

CLASS ltc_cycle DEFINITION DEFERRED.
CLASS ltc_bridge DEFINITION DEFERRED.
CLASS zcl_quib_rev_cdc DEFINITION LOCAL FRIENDS ltc_cycle ltc_bridge.

"! Stand-ins for the SAP side of the executor, in globalThis.cdcSap:
"! - ENQUEUE_E_TABLE and DEQUEUE_E_TABLE over a table of held locks; a
"!   lock that HOLD put there belongs to another user, so ENQUEUE answers
"!   FOREIGN_LOCK with that user in SY-MSGV1;
"! - the native SQL of cl_sql_statement (stub): recorded, and either
"!   accepted (queries answered without rows, so they fail) or, with
"!   iv_duckdb, run on the bridge server's DuckDB, which stands in for the
"!   SAP database (HANA's column table and NVARCHAR in DuckDB's words).
"!   The triggers are kept apart as HANA keeps them, by name and table:
"!   CREATE of a name that stands fails, DROP of one that does not fails,
"!   the trigger check of the plan (SYS.TRIGGERS) answers from them, and
"!   they log nothing (the tests write the rows they would log). refuse
"!   (a RegExp) makes the database refuse to create the triggers whose
"!   name matches, checkFails the trigger check;
"! - the commit of the default database connection, recorded and passed
"!   on to it (the SQLite that serves Open SQL here).
"! Every step goes into one log, in order.
CLASS lcl_sap DEFINITION FINAL FOR TESTING.
  PUBLIC SECTION.
    CLASS-METHODS install
      IMPORTING
        iv_duckdb TYPE abap_bool DEFAULT abap_false.
    CLASS-METHODS restore.
    CLASS-METHODS log
      RETURNING
        VALUE(rt_log) TYPE zcl_quib_rev_delta=>tt_text.
    "! A lock of another user, as ENQUEUE_E_TABLE's table name/argument.
    CLASS-METHODS hold
      IMPORTING
        iv_key  TYPE string
        iv_user TYPE string.
    "! The locks held now: key=user, sorted, joined by blanks.
    CLASS-METHODS locks
      RETURNING
        VALUE(rv_locks) TYPE string.
    "! ENQUEUE_E_TABLE answers SYSTEM_FAILURE from now on.
    CLASS-METHODS break_lock_server.
    "! The triggers of a target's source stand (delete-only: D and U), as
    "! made by an earlier provisioning.
    CLASS-METHODS stand
      IMPORTING
        iv_prefix TYPE string
        iv_source TYPE string.
    "! The triggers that stand now: name=table, sorted, joined by blanks.
    CLASS-METHODS triggers
      RETURNING
        VALUE(rv_triggers) TYPE string.
    "! Empties the log.
    CLASS-METHODS clear.
ENDCLASS.

CLASS lcl_sap IMPLEMENTATION.

  METHOD install.
    DATA lv_duckdb TYPE abap_bool.

    lv_duckdb = iv_duckdb.
    WRITE '@KERNEL const sap = {log: [], locks: new Map(), broken: false, saved: {}, triggers: new Map(), refuse: null, checkFails: false};'.
    WRITE '@KERNEL globalThis.cdcSap = sap;'.
    WRITE '@KERNEL sap.saved.enqueue = abap.FunctionModules["ENQUEUE_E_TABLE"];'.
    WRITE '@KERNEL sap.saved.dequeue = abap.FunctionModules["DEQUEUE_E_TABLE"];'.
    WRITE '@KERNEL sap.saved.sql = globalThis.sapNativeSql;'.
    WRITE '@KERNEL sap.saved.db = abap.context.databaseConnections["DEFAULT"];'.
    WRITE '@KERNEL const key = (x) => x.tabname.get().trimEnd() + "/" + x.varkey.get().trimEnd();'.
    WRITE '@KERNEL abap.FunctionModules["ENQUEUE_E_TABLE"] = async ({exporting: x}) => {'.
    WRITE '@KERNEL   sap.log.push(`ENQUEUE ${key(x)} ${x.mode_rstable.get()}${x._scope.get()}`);'.
    WRITE '@KERNEL   const classic = (name) => Object.assign(new Error(name), {classic: name});'.
    WRITE '@KERNEL   if (sap.broken) throw classic("SYSTEM_FAILURE");'.
    WRITE '@KERNEL   const holder = sap.locks.get(key(x));'.
    WRITE '@KERNEL   if (holder !== undefined && holder !== "SELF") {'.
    WRITE '@KERNEL     abap.builtin.sy.get().msgv1.set(holder); throw classic("FOREIGN_LOCK"); }'.
    WRITE '@KERNEL   sap.locks.set(key(x), "SELF"); };'.
    WRITE '@KERNEL abap.FunctionModules["DEQUEUE_E_TABLE"] = async ({exporting: x}) => {'.
    WRITE '@KERNEL   sap.log.push(`DEQUEUE ${key(x)} ${x.mode_rstable.get()}${x._scope.get()}`);'.
    WRITE '@KERNEL   if (sap.locks.get(key(x)) === "SELF") sap.locks.delete(key(x)); };'.
    WRITE '@KERNEL const db = sap.saved.db;'.
    WRITE '@KERNEL abap.context.databaseConnections["DEFAULT"] = new Proxy(db ?? {}, {get: (t, name) => {'.
    WRITE '@KERNEL   if (name === "commit") return async () => { sap.log.push("COMMIT"); await t.commit?.(); };'.
    WRITE '@KERNEL   const v = t[name]; return typeof v === "function" ? v.bind(t) : v; }});'.
    WRITE '@KERNEL globalThis.sapNativeSql = async (kind, sql) => {'.
    WRITE '@KERNEL   sap.log.push(`${kind} ${sql}`);'.
    WRITE '@KERNEL   if (!lv_duckdb.get().trim()) { if (kind === "QUERY") throw new Error("no result set"); return 1; }'.
    WRITE '@KERNEL   let m = /^CREATE TRIGGER "([^"]+)" AFTER \w+ ON "([^"]+)"/.exec(sql);'.
    WRITE '@KERNEL   if (m) { if (sap.triggers.has(m[1])) throw new Error(`cannot use duplicate trigger name: ${m[1]}`);'.
    WRITE '@KERNEL     if (sap.refuse !== null && sap.refuse.test(m[1])) throw new Error(`insufficient privilege: not authorized to create ${m[1]}`);'.
    WRITE '@KERNEL     sap.triggers.set(m[1], m[2]); return 0; }'.
    WRITE '@KERNEL   m = /^DROP TRIGGER "([^"]+)"/.exec(sql);'.
    WRITE '@KERNEL   if (m) { if (!sap.triggers.delete(m[1])) throw new Error(`invalid trigger name: ${m[1]}`); return 0; }'.
    WRITE '@KERNEL   if (/ FROM SYS\.TRIGGERS /.test(sql)) { if (sap.checkFails) throw new Error("invalid table name: SYS.TRIGGERS");'.
    WRITE '@KERNEL     const [subject, ...names] = [...sql.slice(sql.indexOf("SUBJECT_TABLE_NAME")).matchAll(/\x27((?:[^\x27]|\x27\x27)*)\x27/g)]'.
    WRITE '@KERNEL       .map((x) => x[1].replaceAll("\x27\x27", "\x27"));'.
    WRITE '@KERNEL     return names.filter((n) => sap.triggers.get(n) === subject).map((n) => ({TRIGGER_NAME: n})); }'.
    WRITE '@KERNEL   const duck = sql.replace("CREATE COLUMN TABLE", "CREATE TABLE").replaceAll("NVARCHAR(", "VARCHAR(");'.
    WRITE '@KERNEL   const rows = new abap.types.String(); const error = new abap.types.String();'.
    WRITE '@KERNEL   await abap.context.RFCDestinations["QUIB_REV"].call("Z_DUCKDB_QUERY", {'.
    WRITE '@KERNEL     exporting: {iv_sql: new abap.types.String().set(duck)}, importing: {ev_rows: rows, ev_error: error}});'.
    WRITE '@KERNEL   if (error.get() !== "") throw new Error(error.get());'.
    WRITE '@KERNEL   return 0; };'.
  ENDMETHOD.

  METHOD restore.
    WRITE '@KERNEL const sap = globalThis.cdcSap;'.
    WRITE '@KERNEL abap.FunctionModules["ENQUEUE_E_TABLE"] = sap.saved.enqueue;'.
    WRITE '@KERNEL abap.FunctionModules["DEQUEUE_E_TABLE"] = sap.saved.dequeue;'.
    WRITE '@KERNEL globalThis.sapNativeSql = sap.saved.sql;'.
    WRITE '@KERNEL if (sap.saved.db === undefined) delete abap.context.databaseConnections["DEFAULT"];'.
    WRITE '@KERNEL else abap.context.databaseConnections["DEFAULT"] = sap.saved.db;'.
  ENDMETHOD.

  METHOD log.
    DATA lv_line TYPE string.
    DATA lv_count TYPE i.

    WRITE '@KERNEL lv_count.set(globalThis.cdcSap.log.length);'.
    DO lv_count TIMES.
      WRITE '@KERNEL lv_line.set(globalThis.cdcSap.log[abap.builtin.sy.get().index.get() - 1]);'.
      APPEND lv_line TO rt_log.
    ENDDO.
  ENDMETHOD.

  METHOD hold.
    WRITE '@KERNEL globalThis.cdcSap.locks.set(iv_key.get(), iv_user.get());'.
  ENDMETHOD.

  METHOD locks.
    WRITE '@KERNEL rv_locks.set([...globalThis.cdcSap.locks].map(([k, u]) => `${k}=${u}`).sort().join(" "));'.
  ENDMETHOD.

  METHOD break_lock_server.
    WRITE '@KERNEL globalThis.cdcSap.broken = true;'.
  ENDMETHOD.

  METHOD stand.
    WRITE '@KERNEL for (const s of ["_D", "_U"]) globalThis.cdcSap.triggers.set(iv_prefix.get() + s, iv_source.get());'.
  ENDMETHOD.

  METHOD triggers.
    WRITE '@KERNEL rv_triggers.set([...globalThis.cdcSap.triggers].map(([n, t]) => `${n}=${t}`).sort().join(" "));'.
  ENDMETHOD.

  METHOD clear.
    WRITE '@KERNEL globalThis.cdcSap.log.length = 0;'.
  ENDMETHOD.

ENDCLASS.


* The steps of a cycle against the stand-ins, with a stand-in server behind
* the destination that answers the plan and the apply.
CLASS ltc_cycle DEFINITION FINAL FOR TESTING RISK LEVEL HARMLESS DURATION SHORT.
  PRIVATE SECTION.
    CONSTANTS c_lock TYPE string VALUE `ZQUIB_REV_TARGET/CDC_UNIT`.
    CONSTANTS c_claim TYPE string VALUE `UPDATE "ZCDC_ZU_LOG" SET "_CLAIM" = 8 WHERE "_CLAIM" IS NULL`.
    CONSTANTS c_from TYPE string VALUE `(SELECT "K","_OP","_SEQ","_CLAIM" FROM "ZCDC_ZU_LOG" WHERE "_CLAIM" > 7) AS LOGREAD`.

    METHODS setup.
    METHODS teardown.

    METHODS cycle_locks_claims_then_stages FOR TESTING.
    METHODS locked_target_is_skipped FOR TESTING.
    METHODS prune_only_what_was_applied FOR TESTING.
    METHODS teardown_holds_the_lock FOR TESTING.
    METHODS provision_holds_the_lock FOR TESTING.
    METHODS heartbeat_reports_each_target FOR TESTING.

    "! The destination answers with this plan and this apply, and a query
    "! with the due targets cdc_unit and cdc_two (or iv_query_error).
    METHODS serve
      IMPORTING
        iv_applied     TYPE string DEFAULT `X`
        iv_error       TYPE string DEFAULT ``
        iv_query_error TYPE string DEFAULT ``.
ENDCLASS.

CLASS ltc_cycle IMPLEMENTATION.

  METHOD setup.
    lcl_sap=>install( ).
    WRITE '@KERNEL globalThis.cdcSap.saved.dest = abap.context.RFCDestinations["QUIB_REV"];'.
  ENDMETHOD.


  METHOD teardown.
    WRITE '@KERNEL abap.context.RFCDestinations["QUIB_REV"] = globalThis.cdcSap.saved.dest;'.
    lcl_sap=>restore( ).
  ENDMETHOD.


  METHOD serve.
    DATA lv_plan TYPE string.
    DATA lv_applied TYPE string.
    DATA lv_error TYPE string.
    DATA lv_query_error TYPE string.

    lv_plan = `{"log_table":"ZCDC_ZU_LOG","seq_name":"ZCDC_ZU_SEQ","op_col":"_OP","seq_col":"_SEQ","position":7,` &&
              `"key_cols":["K","K2"],"provision_ddl":["CREATE X"],"teardown_ddl":["DROP TRIGGER T","DROP TABLE L"],` &&
              `"read_sql":"","read_from":"` && replace( val = c_from sub = `"` with = `\"` occ = 0 ) &&
              `","prune_sql":"DELETE FROM \"ZCDC_ZU_LOG\" WHERE \"_CLAIM\" <= %CONF%",` &&
              `"claim_sql":"` && replace( val = c_claim sub = `"` with = `\"` occ = 0 ) &&
              `","source":"ZQR_CDC","mode":"FULL_IUD","staging":"cdc_unit__cdclog_8"}`.
    lv_applied = iv_applied.
    lv_error = iv_error.
    lv_query_error = iv_query_error.
    WRITE '@KERNEL const sap = globalThis.cdcSap;'.
    WRITE '@KERNEL abap.context.RFCDestinations["QUIB_REV"] = {call: async (name, p) => {'.
    WRITE '@KERNEL   const x = p.exporting;'.
    WRITE '@KERNEL   if (name === "Z_DUCKDB_QUERY") {'.
    WRITE '@KERNEL     sap.log.push(name);'.
    WRITE '@KERNEL     const failed = lv_query_error.get() !== "";'.
    WRITE '@KERNEL     p.importing.ev_rows?.set(failed ? "" : `[{"target":"cdc_unit","status":"ACTIVE"},{"target":"cdc_two","status":"SEEDED"}]`);'.
    WRITE '@KERNEL     p.importing.ev_row_count?.set(failed ? "0" : "2");'.
    WRITE '@KERNEL     p.importing.ev_error?.set(lv_query_error.get()); return; }'.
    WRITE '@KERNEL   if (name === "Z_DUCKDB_CDC_PLAN") {'.
    WRITE '@KERNEL     sap.log.push(`${name} ${x.iv_action.get()}`);'.
    WRITE '@KERNEL     p.importing.ev_plan.set(lv_plan.get()); p.importing.ev_error.set(""); return; }'.
    WRITE '@KERNEL   sap.log.push(`${name} ${x.iv_target.get()} ${x.iv_staging.get()} ${x.iv_keys.get()}`);'.
    WRITE '@KERNEL   p.importing.ev_ins.set("1"); p.importing.ev_upd.set("0"); p.importing.ev_del.set("2");'.
    WRITE '@KERNEL   p.importing.ev_prune.set(lv_applied.get() ? "8" : "7");'.
    WRITE '@KERNEL   p.importing.ev_applied.set(lv_applied.get()); p.importing.ev_error.set(lv_error.get()); }};'.
  ENDMETHOD.


  METHOD cycle_locks_claims_then_stages.
    DATA ls_result TYPE zcl_quib_rev_cdc=>ty_result.
    DATA lt_exp TYPE zcl_quib_rev_delta=>tt_text.

    " The lock is taken before the plan and given back after the failing
    " stage; the claim is committed before the stage reads. The stage, a
    " native load into the claim's own staging table, holds that table's
    " lock besides. Staging here stops at the query (the stand-in answers
    " it without rows).
    serve( ).
    ls_result = zcl_quib_rev_cdc=>run( `cdc_unit` ).
    cl_abap_unit_assert=>assert_equals( act = ls_result-error exp = `native query failed: no result set` ).
    cl_abap_unit_assert=>assert_false( ls_result-applied ).
    lt_exp = VALUE #( ( |ENQUEUE { c_lock } E1| )
                      ( `Z_DUCKDB_CDC_PLAN CYCLE` )
                      ( |UPDATE { c_claim }| )
                      ( `COMMIT` )
                      ( |ENQUEUE { c_lock }__CDCLOG_8 E1| )
                      ( |QUERY SELECT * FROM { c_from }| )
                      ( |DEQUEUE { c_lock }__CDCLOG_8 E1| )
                      ( |DEQUEUE { c_lock } E1| ) ).
    cl_abap_unit_assert=>assert_equals( act = lcl_sap=>log( ) exp = lt_exp ).
    cl_abap_unit_assert=>assert_initial( lcl_sap=>locks( ) ).
  ENDMETHOD.


  METHOD locked_target_is_skipped.
    DATA ls_result TYPE zcl_quib_rev_cdc=>ty_result.
    DATA lt_exp TYPE zcl_quib_rev_delta=>tt_text.

    " Another run holds the target: this one skips with a note, before the
    " plan, and leaves the other's lock alone.
    serve( ).
    lcl_sap=>hold( iv_key = c_lock iv_user = `BATCHUSER` ).
    ls_result = zcl_quib_rev_cdc=>run( `cdc_unit` ).
    cl_abap_unit_assert=>assert_initial( ls_result-error ).
    cl_abap_unit_assert=>assert_false( ls_result-applied ).
    cl_abap_unit_assert=>assert_equals(
      act = ls_result-note
      exp = `CDC: target cdc_unit is locked by BATCHUSER: another run is working on it; this run skipped` ).
    lt_exp = VALUE #( ( |ENQUEUE { c_lock } E1| ) ).
    cl_abap_unit_assert=>assert_equals( act = lcl_sap=>log( ) exp = lt_exp ).
    cl_abap_unit_assert=>assert_equals( act = lcl_sap=>locks( ) exp = |{ c_lock }=BATCHUSER| ).

    " A lock server that fails is an error: nothing runs without the lock.
    lcl_sap=>break_lock_server( ).
    ls_result = zcl_quib_rev_cdc=>run( `cdc_unit` ).
    cl_abap_unit_assert=>assert_equals( act = ls_result-error
                                        exp = `CDC: lock of target cdc_unit failed (ENQUEUE_E_TABLE subrc=2)` ).
    cl_abap_unit_assert=>assert_initial( ls_result-note ).
    cl_abap_unit_assert=>assert_equals( act = lines( lcl_sap=>log( ) ) exp = 2 ).
  ENDMETHOD.


  METHOD prune_only_what_was_applied.
    TYPES:
      BEGIN OF ty_case,
        applied TYPE string,
        error   TYPE string,
        steps   TYPE i,
      END OF ty_case.
    DATA lt_cases TYPE STANDARD TABLE OF ty_case WITH EMPTY KEY.
    DATA ls_case TYPE ty_case.
    DATA ls_plan TYPE zcl_quib_rev_cdc=>ty_plan.
    DATA ls_result TYPE zcl_quib_rev_cdc=>ty_result.
    DATA lt_log TYPE zcl_quib_rev_delta=>tt_text.
    DATA lv_error TYPE string.

    " Applied: the claimed rows up to the confirmed position go, committed.
    " Nothing applied, or a failed apply: the log stays as it is.
    lt_cases = VALUE #( ( applied = `X` steps = 4 )
                        ( applied = `` steps = 2 )
                        ( applied = `` error = `CDC: count failed: x` steps = 2 ) ).
    LOOP AT lt_cases INTO ls_case.
      lcl_sap=>clear( ).
      serve( iv_applied = ls_case-applied iv_error = ls_case-error ).
      zcl_quib_rev_cdc=>plan( EXPORTING iv_target = `cdc_unit`
                                        iv_action = `CYCLE`
                              IMPORTING es_plan   = ls_plan
                                        ev_error  = lv_error ).
      ls_result = zcl_quib_rev_cdc=>apply_and_prune( is_plan    = ls_plan
                                                     iv_target  = `cdc_unit`
                                                     iv_staging = `cdc_unit__cdclog` ).
      lt_log = lcl_sap=>log( ).
      cl_abap_unit_assert=>assert_equals( act = ls_result-error exp = ls_case-error msg = ls_case-applied ).
      cl_abap_unit_assert=>assert_equals( act = lines( lt_log ) exp = ls_case-steps msg = ls_case-error ).
      cl_abap_unit_assert=>assert_equals( act = lt_log[ 2 ]
                                          exp = `Z_DUCKDB_CDC_APPLY cdc_unit cdc_unit__cdclog K,K2` ).
      IF ls_case-steps = 4.
        cl_abap_unit_assert=>assert_equals( act = lt_log[ 3 ]
                                            exp = `UPDATE DELETE FROM "ZCDC_ZU_LOG" WHERE "_CLAIM" <= 8` ).
        cl_abap_unit_assert=>assert_equals( act = lt_log[ 4 ] exp = `COMMIT` ).
        cl_abap_unit_assert=>assert_equals( act = ls_result-prune exp = 8 ).
      ENDIF.
    ENDLOOP.
  ENDMETHOD.


  METHOD teardown_holds_the_lock.
    DATA lt_exp TYPE zcl_quib_rev_delta=>tt_text.

    serve( ).
    cl_abap_unit_assert=>assert_initial( zcl_quib_rev_cdc=>teardown( `cdc_unit` ) ).
    lt_exp = VALUE #( ( |ENQUEUE { c_lock } E1| )
                      ( `Z_DUCKDB_CDC_PLAN DISABLE` )
                      ( `DDL DROP TRIGGER T` )
                      ( `DDL DROP TABLE L` )
                      ( `Z_DUCKDB_QUERY` )
                      ( |DEQUEUE { c_lock } E1| ) ).
    cl_abap_unit_assert=>assert_equals( act = lcl_sap=>log( ) exp = lt_exp ).

    " While a run holds the target, teardown is refused and drops nothing.
    lcl_sap=>hold( iv_key = c_lock iv_user = `BATCHUSER` ).
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_cdc=>teardown( `cdc_unit` )
      exp = `CDC: target cdc_unit is locked by BATCHUSER: another run is working on it` ).
    cl_abap_unit_assert=>assert_equals( act = lines( lcl_sap=>log( ) ) exp = 7 ).
  ENDMETHOD.

  METHOD provision_holds_the_lock.
    DATA lt_exp TYPE zcl_quib_rev_delta=>tt_text.

    " The target's lock is held from before the plan to after the seed: no
    " cycle or teardown of the target runs between the drop of the old
    " objects and the seed.
    serve( ).
    cl_abap_unit_assert=>assert_initial( zcl_quib_rev_cdc=>provision( iv_target = `cdc_unit`
                                                                      iv_source = `ZQR_CDC`
                                                                      iv_keys   = `K` ) ).
    lt_exp = VALUE #( ( |ENQUEUE { c_lock } E1| )
                      ( `Z_DUCKDB_CDC_PLAN PROVISION` )
                      ( `DDL DROP TRIGGER T` )
                      ( `DDL DROP TABLE L` )
                      ( `DDL CREATE X` )
                      ( `Z_DUCKDB_CDC_PLAN SEED` )
                      ( |DEQUEUE { c_lock } E1| ) ).
    cl_abap_unit_assert=>assert_equals( act = lcl_sap=>log( ) exp = lt_exp ).
    cl_abap_unit_assert=>assert_initial( lcl_sap=>locks( ) ).

    " While a run holds the target, provisioning is refused before the
    " plan and drops nothing.
    lcl_sap=>clear( ).
    lcl_sap=>hold( iv_key = c_lock iv_user = `BATCHUSER` ).
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_cdc=>provision( iv_target = `cdc_unit` iv_source = `ZQR_CDC` iv_keys = `K` )
      exp = `CDC: target cdc_unit is locked by BATCHUSER: another run is working on it` ).
    lt_exp = VALUE #( ( |ENQUEUE { c_lock } E1| ) ).
    cl_abap_unit_assert=>assert_equals( act = lcl_sap=>log( ) exp = lt_exp ).
    cl_abap_unit_assert=>assert_equals( act = lcl_sap=>locks( ) exp = |{ c_lock }=BATCHUSER| ).
  ENDMETHOD.


  METHOD heartbeat_reports_each_target.
    DATA lt_targets TYPE zcl_quib_rev_cdc=>tt_target.
    DATA lt_outcomes TYPE zcl_quib_rev_cdc=>tt_outcome.
    DATA lt_exp TYPE zcl_quib_rev_cdc=>tt_target.
    DATA ls_outcome TYPE zcl_quib_rev_cdc=>ty_outcome.

    " Two due targets: the cycle of the first fails at the stage (no result
    " sets here), another run holds the second. Each outcome is reported,
    " in the order of the targets.
    serve( ).
    lcl_sap=>hold( iv_key = `ZQUIB_REV_TARGET/CDC_TWO` iv_user = `BATCHUSER` ).
    lt_targets = zcl_quib_rev_cdc=>run_due( IMPORTING et_outcomes = lt_outcomes ).
    lt_exp = VALUE #( ( `cdc_unit` ) ( `cdc_two` ) ).
    cl_abap_unit_assert=>assert_equals( act = lt_targets exp = lt_exp ).
    cl_abap_unit_assert=>assert_equals( act = lines( lt_outcomes ) exp = 2 ).
    READ TABLE lt_outcomes INTO ls_outcome INDEX 1.
    cl_abap_unit_assert=>assert_equals( act = ls_outcome-target exp = `cdc_unit` ).
    cl_abap_unit_assert=>assert_equals( act = ls_outcome-result-error exp = `native query failed: no result set` ).
    READ TABLE lt_outcomes INTO ls_outcome INDEX 2.
    cl_abap_unit_assert=>assert_equals( act = ls_outcome-target exp = `cdc_two` ).
    cl_abap_unit_assert=>assert_initial( ls_outcome-result-error ).
    cl_abap_unit_assert=>assert_equals(
      act = ls_outcome-result-note
      exp = `CDC: target cdc_two is locked by BATCHUSER: another run is working on it; this run skipped` ).

    " The registrations cannot be read: nothing runs, and that is shown.
    serve( iv_query_error = `Catalog Error: x` ).
    lt_targets = zcl_quib_rev_cdc=>run_due( IMPORTING et_outcomes = lt_outcomes ).
    cl_abap_unit_assert=>assert_initial( lt_targets ).
    cl_abap_unit_assert=>assert_equals( act = lines( lt_outcomes ) exp = 1 ).
    READ TABLE lt_outcomes INTO ls_outcome INDEX 1.
    cl_abap_unit_assert=>assert_initial( ls_outcome-target ).
    cl_abap_unit_assert=>assert_equals( act = ls_outcome-result-error
                                        exp = `CDC: the registrations could not be read: Catalog Error: x` ).
  ENDMETHOD.

ENDCLASS.


* Bridge test: the executor's provisioning, cycles and teardown against the
* real CDC handlers, with the server's DuckDB standing in for the SAP
* database (lcl_sap): the planned sequence and log table are created there
* by the executor, the tests write the rows the triggers would log, and the
* executor's claim and prune run there. The stand-in answers no query but
* the check of the triggers, so the tests stage the read source as the
* native load selects it (the replication report's tests run whole cycles).
* The sources are tables in SQLite, against which the deletes of a
* delete-only batch are checked.
CLASS ltc_bridge DEFINITION FINAL FOR TESTING RISK LEVEL DANGEROUS DURATION MEDIUM.
  PRIVATE SECTION.
    CONSTANTS c_target TYPE string VALUE `cdc_flights`.
    CONSTANTS c_log TYPE string VALUE `"ZCDC_ZQR_CDC_LOG"`.

    METHODS setup.
    METHODS teardown.

    METHODS executor_sequence FOR TESTING.
    METHODS plan_members_match_the_type FOR TESTING.
    METHODS deletes_of_held_keys_stay_out FOR TESTING.
    METHODS many_deletes_checked_in_chunks FOR TESTING.
    METHODS renewal_refused_seeds_nothing FOR TESTING.

    METHODS plan
      IMPORTING
        iv_action      TYPE string
        iv_target      TYPE string DEFAULT c_target
      RETURNING
        VALUE(rs_plan) TYPE zcl_quib_rev_cdc=>ty_plan.

    "! One cycle of the executor with the native load played by the test.
    METHODS cycle
      IMPORTING
        iv_target        TYPE string DEFAULT c_target
      RETURNING
        VALUE(rs_result) TYPE zcl_quib_rev_cdc=>ty_result.

    "! A target loaded from its source and provisioned delete-only.
    METHODS load_and_provision
      IMPORTING
        iv_source TYPE string
        iv_target TYPE string
        iv_keys   TYPE string.

    "! The next number of the log's sequence, as a trigger draws it.
    METHODS draw
      RETURNING
        VALUE(rv_seq) TYPE i.

    "! The row the delete trigger logs, committed now.
    METHODS log_delete
      IMPORTING
        iv_key TYPE string
        iv_seq TYPE i.

    METHODS sql
      IMPORTING
        iv_sql TYPE string.

    METHODS count
      IMPORTING
        iv_sql          TYPE string
      RETURNING
        VALUE(rv_count) TYPE i.
ENDCLASS.

CLASS ltc_bridge IMPLEMENTATION.

  METHOD setup.
    lcl_sap=>install( abap_true ).
  ENDMETHOD.


  METHOD teardown.
    lcl_sap=>restore( ).
  ENDMETHOD.


  METHOD plan.
    DATA lv_error TYPE string.

    zcl_quib_rev_cdc=>plan( EXPORTING iv_target = iv_target
                                      iv_action = iv_action
                            IMPORTING es_plan   = rs_plan
                                      ev_error  = lv_error ).
    cl_abap_unit_assert=>assert_initial( act = lv_error msg = iv_action ).
  ENDMETHOD.


  METHOD cycle.
    DATA ls_plan TYPE zcl_quib_rev_cdc=>ty_plan.

    ls_plan = plan( iv_action = `CYCLE` iv_target = iv_target ).
    cl_abap_unit_assert=>assert_initial( zcl_quib_rev_cdc=>claim( ls_plan ) ).
    sql( |DROP TABLE IF EXISTS { ls_plan-staging }; | &&
         |CREATE TABLE { ls_plan-staging } AS SELECT * FROM { ls_plan-read_from }| ).
    rs_result = zcl_quib_rev_cdc=>apply_and_prune( is_plan    = ls_plan
                                                   iv_target  = iv_target
                                                   iv_staging = ls_plan-staging ).
    cl_abap_unit_assert=>assert_initial( rs_result-error ).
  ENDMETHOD.


  METHOD load_and_provision.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.

    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = iv_source iv_target = iv_target ).
    cl_abap_unit_assert=>assert_initial( act = ls_repl-error msg = iv_source ).
    zcl_quib_rev_compare=>assert_same( iv_source = iv_source iv_target = iv_target ).
    cl_abap_unit_assert=>assert_initial( zcl_quib_rev_cdc=>create_objects( iv_target = iv_target
                                                                           iv_source = iv_source
                                                                           iv_keys   = iv_keys
                                                                           iv_mode   = `DELETE_ONLY` ) ).
  ENDMETHOD.


  METHOD draw.
    rv_seq = zcl_quib_rev_delta=>scalar( `SELECT nextval('ZCDC_ZQR_CDC_SEQ') AS c` ).
  ENDMETHOD.


  METHOD log_delete.
    sql( |INSERT INTO { c_log } ("K","_OP","_SEQ","_TS") VALUES ('{ iv_key }','D',{ iv_seq },now())| ).
  ENDMETHOD.


  METHOD sql.
    cl_abap_unit_assert=>assert_initial( act = zcl_quib_rev_util=>query( iv_sql )-error msg = iv_sql ).
  ENDMETHOD.


  METHOD count.
    rv_count = zcl_quib_rev_delta=>scalar( iv_sql ).
  ENDMETHOD.


  METHOD executor_sequence.
    DATA ls_result TYPE zcl_quib_rev_cdc=>ty_result.
    DATA lv_late TYPE i.
    DATA lt_log TYPE zcl_quib_rev_delta=>tt_text.

    sql( |CREATE TABLE { c_target } (k VARCHAR PRIMARY KEY, v INTEGER); | &&
         |INSERT INTO { c_target } VALUES ('1',10),('2',20),('3',30),('4',40)| ).

    " Provisioning: what an earlier provisioning left goes first (errors
    " ignored), then sequence, log table and triggers; the target is seeded.
    cl_abap_unit_assert=>assert_initial( zcl_quib_rev_cdc=>create_objects( iv_target = c_target
                                                                           iv_source = `ZQR_CDC`
                                                                           iv_keys   = `K`
                                                                           iv_mode   = `DELETE_ONLY` ) ).
    lt_log = lcl_sap=>log( ).
    cl_abap_unit_assert=>assert_equals( act = lines( lt_log ) exp = 8 ).
    cl_abap_unit_assert=>assert_equals( act = lt_log[ 1 ] exp = `DDL DROP TRIGGER "ZCDC_ZQR_CDC_D"` ).
    cl_abap_unit_assert=>assert_equals( act = lt_log[ 5 ] exp = `DDL CREATE SEQUENCE "ZCDC_ZQR_CDC_SEQ" START WITH 1 INCREMENT BY 1` ).
    cl_abap_unit_assert=>assert_char_cp( act = lt_log[ 8 ] exp = `DDL CREATE TRIGGER "ZCDC_ZQR_CDC_U" AFTER UPDATE *` ).
    cl_abap_unit_assert=>assert_equals(
      act = count( |SELECT count(*) AS c FROM _quib_rev_cdc WHERE target='{ c_target }' AND status='SEEDED'| )
      exp = 1 ).

    " A delete whose transaction draws its number first commits after a
    " later one was applied: the next cycle still applies it. Each plan
    " has a claim number of its own (provisioning's took 1). The source
    " holds none of the deleted keys.
    lv_late = draw( ).
    log_delete( iv_key = `2` iv_seq = draw( ) ).
    ls_result = cycle( ).
    cl_abap_unit_assert=>assert_true( ls_result-applied ).
    cl_abap_unit_assert=>assert_equals( act = ls_result-del exp = 1 ).
    cl_abap_unit_assert=>assert_equals( act = ls_result-prune exp = 2 ).
    log_delete( iv_key = `1` iv_seq = lv_late ).
    log_delete( iv_key = `3` iv_seq = draw( ) ).
    ls_result = cycle( ).
    cl_abap_unit_assert=>assert_equals( act = ls_result-del exp = 2 ).
    cl_abap_unit_assert=>assert_equals( act = ls_result-prune exp = 3 ).
    cl_abap_unit_assert=>assert_equals( act = ls_result-reinserted exp = 0 ).
    cl_abap_unit_assert=>assert_equals( act = count( |SELECT count(*) AS c FROM { c_target } WHERE k = '4'| ) exp = 1 ).
    cl_abap_unit_assert=>assert_equals( act = count( |SELECT count(*) AS c FROM { c_target }| ) exp = 1 ).
    cl_abap_unit_assert=>assert_equals( act = count( |SELECT count(*) AS c FROM { c_log }| ) exp = 0 ).

    " Nothing new: nothing applied, so nothing is pruned.
    lcl_sap=>clear( ).
    ls_result = cycle( ).
    cl_abap_unit_assert=>assert_false( ls_result-applied ).
    cl_abap_unit_assert=>assert_equals( act = ls_result-prune exp = 3 ).
    lt_log = lcl_sap=>log( ).
    cl_abap_unit_assert=>assert_equals( act = lines( lt_log ) exp = 2 ).
    cl_abap_unit_assert=>assert_char_cp( act = lt_log[ 1 ] exp = `UPDATE UPDATE "ZCDC_ZQR_CDC_LOG" SET "_CLAIM" = 4 *` ).

    " Teardown under the lock: disabled, objects dropped; the heartbeat no
    " longer picks the target up.
    cl_abap_unit_assert=>assert_initial( zcl_quib_rev_cdc=>teardown( c_target ) ).
    cl_abap_unit_assert=>assert_initial( lcl_sap=>locks( ) ).
    cl_abap_unit_assert=>assert_equals(
      act = count( |SELECT count(*) AS c FROM _quib_rev_cdc WHERE target='{ c_target }' AND status IN ('SEEDED','ACTIVE')| )
      exp = 0 ).
    cl_abap_unit_assert=>assert_equals(
      act = count( `SELECT count(*) AS c FROM duckdb_tables() WHERE table_name = 'ZCDC_ZQR_CDC_LOG'` )
      exp = 0 ).
  ENDMETHOD.


  METHOD plan_members_match_the_type.
    DATA lv_target TYPE string VALUE `cdc_members`.
    DATA lv_source TYPE string VALUE `/AB/CD-1`.
    DATA lv_keys TYPE string VALUE `K1, K2`.
    DATA lv_mode TYPE string VALUE `DELETE_ONLY`.
    DATA lv_action TYPE string VALUE `PROVISION`.
    DATA lv_raw TYPE string.
    DATA lv_error TYPE string.
    DATA ls_plan TYPE zcl_quib_rev_cdc=>ty_plan.
    DATA lt_rows TYPE zcl_quib_rev_delta=>tt_json_rows.
    DATA lt_object TYPE zcl_quib_rev_delta=>tt_json_object.
    DATA ls_member TYPE zcl_quib_rev_delta=>ty_json_member.
    DATA lv_name TYPE string.
    DATA lv_position TYPE int8.
    FIELD-SYMBOLS <lg_component> TYPE any.

    " The raw answer of the function module ...
    CALL FUNCTION 'Z_DUCKDB_CDC_PLAN'
      DESTINATION 'QUIB_REV'
      EXPORTING
        iv_target = lv_target
        iv_source = lv_source
        iv_keys   = lv_keys
        iv_mode   = lv_mode
        iv_action = lv_action
      IMPORTING
        ev_plan   = lv_raw
        ev_error  = lv_error
      EXCEPTIONS
        OTHERS    = 1.
    cl_abap_unit_assert=>assert_equals( act = sy-subrc exp = 0 ).
    cl_abap_unit_assert=>assert_initial( lv_error ).

    " ... against the executor's plan of the same registration, seeded (a
    " cycle's plan waits for the seed).
    zcl_quib_rev_cdc=>plan( EXPORTING iv_target = lv_target
                                      iv_action = `SEED`
                            IMPORTING ev_error  = lv_error ).
    cl_abap_unit_assert=>assert_initial( lv_error ).
    zcl_quib_rev_cdc=>plan( EXPORTING iv_target = lv_target
                                      iv_action = `CYCLE`
                            IMPORTING es_plan   = ls_plan
                                      ev_error  = lv_error ).
    cl_abap_unit_assert=>assert_initial( lv_error ).

    lt_rows = zcl_quib_rev_delta=>json_rows( lv_raw ).
    cl_abap_unit_assert=>assert_equals( act = lines( lt_rows ) exp = 1 ).
    READ TABLE lt_rows INTO lt_object INDEX 1.
    cl_abap_unit_assert=>assert_equals( act = lines( lt_object ) exp = 20 ).
    LOOP AT lt_object INTO ls_member.
      lv_name = to_upper( ls_member-name ).
      ASSIGN COMPONENT lv_name OF STRUCTURE ls_plan TO <lg_component>.
      cl_abap_unit_assert=>assert_equals( act = sy-subrc exp = 0 msg = |member { ls_member-name }| ).
      CASE lv_name.
        WHEN `KEY_COLS` OR `PROVISION_DDL` OR `TEARDOWN_DDL` OR `TRIGGER_DDL` OR `TRIGGER_TEARDOWN_DDL` OR `TRIGGERS`.
          cl_abap_unit_assert=>assert_equals( act = <lg_component> exp = ls_member-items msg = ls_member-name ).
          cl_abap_unit_assert=>assert_not_initial( act = ls_member-items msg = ls_member-name ).
        WHEN `POSITION`.
          lv_position = ls_member-value.
          cl_abap_unit_assert=>assert_equals( act = <lg_component> exp = lv_position msg = ls_member-name ).
        WHEN `CLAIM_SQL`.
          " Every plan carries a claim number of its own, which its read
          " source and its staging table name too.
          cl_abap_unit_assert=>assert_char_cp( act = ls_member-value exp = `UPDATE "ZCDC__AB_CD_1_LOG" SET "_CLAIM" = 1 *` ).
          cl_abap_unit_assert=>assert_char_cp( act = <lg_component> exp = `UPDATE "ZCDC__AB_CD_1_LOG" SET "_CLAIM" = 2 *` ).
        WHEN `READ_FROM`.
          cl_abap_unit_assert=>assert_char_cp( act = ls_member-value exp = `* "_CLAIM" <= 1) AS LOGREAD` ).
          cl_abap_unit_assert=>assert_char_cp( act = <lg_component> exp = `* "_CLAIM" <= 2) AS LOGREAD` ).
        WHEN `STAGING`.
          cl_abap_unit_assert=>assert_equals( act = ls_member-value exp = `cdc_members__cdclog_1` ).
          cl_abap_unit_assert=>assert_equals( act = <lg_component> exp = `cdc_members__cdclog_2` ).
        WHEN OTHERS.
          cl_abap_unit_assert=>assert_equals( act = <lg_component> exp = ls_member-value msg = ls_member-name ).
          cl_abap_unit_assert=>assert_not_initial( act = ls_member-value msg = ls_member-name ).
      ENDCASE.
    ENDLOOP.
    cl_abap_unit_assert=>assert_equals( act = ls_plan-log_table exp = `ZCDC__AB_CD_1_LOG` ).
  ENDMETHOD.

  METHOD deletes_of_held_keys_stay_out.
    DATA ls_result TYPE zcl_quib_rev_cdc=>ty_result.
    DATA lv_log TYPE string VALUE `"ZCDC_ZQR_ODDKEY_LOG" ("MANDT","K1","K2","K3","_OP","_SEQ","_TS")`.
    DATA lv_next TYPE string VALUE `nextval('ZCDC_ZQR_ODDKEY_SEQ'),now()`.

    load_and_provision( iv_source = `ZQR_ODDKEY` iv_target = `cdc_oddkey` iv_keys = `MANDT,K1,K2,K3` ).
    " What the triggers logged while SAP:
    " - changed the key (plain,0,0) to (plain,9,0) and back: a delete of
    "   each; the watermark delta had loaded the row under the key between;
    " - deleted three rows and inserted them again (awkward key values: a
    "   quote, leading blanks, the initial text), numbers written as the
    "   database writes them;
    " - deleted a row for good, which the target still holds;
    " - deleted a row of another client, which this client cannot see.
    sql( |INSERT INTO cdc_oddkey VALUES ('123','plain',9,0,'moved'),('123','gone',1,2.25,'gone')| ).
    sql( |INSERT INTO { lv_log } VALUES | &&
         |('123','plain','0','0.00','D',{ lv_next }),('123','plain','9','0','D',{ lv_next }),| &&
         |('123','O''Neil','-3','-1.5','D',{ lv_next }),('123','  lead','-1','0','D',{ lv_next }),| &&
         |('123','','2','2.25','D',{ lv_next }),('123','gone','1','2.25','D',{ lv_next }),| &&
         |('999','plain','1','0','D',{ lv_next })| ).

    ls_result = cycle( `cdc_oddkey` ).
    cl_abap_unit_assert=>assert_true( ls_result-applied ).
    cl_abap_unit_assert=>assert_equals( act = ls_result-del exp = 2 ).
    cl_abap_unit_assert=>assert_equals( act = ls_result-reinserted exp = 4 ).
    zcl_quib_rev_compare=>assert_same( iv_source = `ZQR_ODDKEY` iv_target = `cdc_oddkey` ).
    " The log is pruned as usual: the deletes left out count as applied.
    cl_abap_unit_assert=>assert_equals( act = count( `SELECT count(*) AS c FROM "ZCDC_ZQR_ODDKEY_LOG"` ) exp = 0 ).
  ENDMETHOD.


  METHOD renewal_refused_seeds_nothing.
    CONSTANTS lc_target TYPE string VALUE `cdc_renew`.
    DATA lt_log TYPE zcl_quib_rev_delta=>tt_text.
    DATA lv_line TYPE string.
    DATA lt_outcomes TYPE zcl_quib_rev_cdc=>tt_outcome.
    DATA ls_outcome TYPE zcl_quib_rev_cdc=>ty_outcome.
    DATA lv_registered TYPE string.

    " A seeded capture whose update trigger is gone from the source.
    cl_abap_unit_assert=>assert_initial( zcl_quib_rev_cdc=>provision( iv_target = lc_target
                                                                      iv_source = `ZQR_RENEW`
                                                                      iv_keys   = `K` ) ).
    WRITE '@KERNEL globalThis.cdcSap.triggers.delete("ZCDC_ZQR_RENEW_U");'.

    " Provisioning it again keeps the log and the delete trigger and makes
    " the update trigger, which the database refuses: the provisioning
    " fails with the database's text, drops nothing, seeds nothing. The
    " registration stays PROVISIONED with the failure, which the heartbeat
    " shows, and runs no cycle.
    WRITE '@KERNEL globalThis.cdcSap.refuse = /^ZCDC_ZQR_RENEW_U$/;'.
    lcl_sap=>clear( ).
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_cdc=>provision( iv_target = lc_target iv_source = `ZQR_RENEW` iv_keys = `K` )
      exp = `insufficient privilege: not authorized to create ZCDC_ZQR_RENEW_U` ).
    lt_log = lcl_sap=>log( ).
    cl_abap_unit_assert=>assert_equals( act = lines( lt_log ) exp = 6 ).
    cl_abap_unit_assert=>assert_char_cp( act = lt_log[ 2 ] exp = `DDL CREATE SEQUENCE *` ).
    cl_abap_unit_assert=>assert_char_cp( act = lt_log[ 3 ] exp = `DDL CREATE COLUMN TABLE *` ).
    cl_abap_unit_assert=>assert_equals(
      act = lt_log[ 4 ]
      exp = `QUERY SELECT TRIGGER_NAME FROM SYS.TRIGGERS WHERE SCHEMA_NAME = CURRENT_SCHEMA AND ` &&
            `SUBJECT_TABLE_NAME = 'ZQR_RENEW' AND TRIGGER_NAME IN ('ZCDC_ZQR_RENEW_D','ZCDC_ZQR_RENEW_U')` ).
    cl_abap_unit_assert=>assert_char_cp( act = lt_log[ 5 ] exp = `DDL CREATE TRIGGER "ZCDC_ZQR_RENEW_U" *` ).
    cl_abap_unit_assert=>assert_equals( act = lcl_sap=>triggers( ) exp = `ZCDC_ZQR_RENEW_D=ZQR_RENEW` ).
    lv_registered = zcl_quib_rev_util=>query(
      |SELECT status, error FROM _quib_rev_cdc WHERE target = '{ lc_target }' AND error_ts IS NOT NULL| )-rows.
    cl_abap_unit_assert=>assert_equals(
      act = lv_registered
      exp = `[{"status":"PROVISIONED","error":"CDC: provisioning of cdc_renew failed: insufficient privilege: ` &&
            `not authorized to create ZCDC_ZQR_RENEW_U"}]` ).
    zcl_quib_rev_cdc=>run_due( IMPORTING et_outcomes = lt_outcomes ).
    READ TABLE lt_outcomes INTO ls_outcome WITH KEY target = lc_target.
    cl_abap_unit_assert=>assert_equals( act = ls_outcome-status exp = `PROVISIONED` ).
    lv_line = zcl_quib_rev_cdc=>outcome_text( ls_outcome ).
    cl_abap_unit_assert=>assert_char_cp(
      act = lv_line
      exp = `cdc_renew: ERROR: CDC: provisioning of cdc_renew failed: insufficient privilege: * it is not seeded ` &&
            `and applies nothing, and its triggers may not all stand*run the replication report for it again*` ).

    " The check of the triggers fails: so does the provisioning, with the
    " database's text, and no trigger is made or dropped.
    WRITE '@KERNEL globalThis.cdcSap.refuse = null; globalThis.cdcSap.checkFails = true;'.
    lcl_sap=>clear( ).
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_cdc=>provision( iv_target = lc_target iv_source = `ZQR_RENEW` iv_keys = `K` )
      exp = `CDC: the triggers on ZQR_RENEW could not be checked: invalid table name: SYS.TRIGGERS` ).
    lt_log = lcl_sap=>log( ).
    cl_abap_unit_assert=>assert_equals( act = lines( lt_log ) exp = 5 ).
    cl_abap_unit_assert=>assert_char_cp( act = lt_log[ 4 ] exp = `QUERY SELECT TRIGGER_NAME *` ).
    cl_abap_unit_assert=>assert_equals(
      act = count( |SELECT count(*) AS c FROM _quib_rev_cdc WHERE target = '{ lc_target }' AND status = 'PROVISIONED' | &&
                   `AND error LIKE 'CDC: provisioning of cdc_renew failed: CDC: the triggers on ZQR_RENEW could not%'` )
      exp = 1 ).

    " Mended: the missing trigger is made, the standing one kept; seeded.
    WRITE '@KERNEL globalThis.cdcSap.checkFails = false;'.
    lcl_sap=>clear( ).
    cl_abap_unit_assert=>assert_initial(
      zcl_quib_rev_cdc=>provision( iv_target = lc_target iv_source = `ZQR_RENEW` iv_keys = `K` ) ).
    lt_log = lcl_sap=>log( ).
    cl_abap_unit_assert=>assert_equals( act = lines( lt_log ) exp = 6 ).
    cl_abap_unit_assert=>assert_char_cp( act = lt_log[ 5 ] exp = `DDL CREATE TRIGGER "ZCDC_ZQR_RENEW_U" *` ).
    cl_abap_unit_assert=>assert_equals( act = lcl_sap=>triggers( )
                                        exp = `ZCDC_ZQR_RENEW_D=ZQR_RENEW ZCDC_ZQR_RENEW_U=ZQR_RENEW` ).
    cl_abap_unit_assert=>assert_equals(
      act = count( |SELECT count(*) AS c FROM _quib_rev_cdc WHERE target = '{ lc_target }' AND status = 'SEEDED' | &&
                   `AND error IS NULL` )
      exp = 1 ).
    cl_abap_unit_assert=>assert_initial( zcl_quib_rev_cdc=>teardown( lc_target ) ).
  ENDMETHOD.


  METHOD many_deletes_checked_in_chunks.
    DATA ls_result TYPE zcl_quib_rev_cdc=>ty_result.

    " 1,200 deletes, more than two chunks of keys: 600 of rows the source
    " holds again and 600 of rows deleted for good (copies under new
    " document numbers in the target).
    load_and_provision( iv_source = `ZQR_ITEM` iv_target = `cdc_item` iv_keys = `MANDT,DOCNR,POSNR` ).
    sql( `INSERT INTO cdc_item SELECT * REPLACE (printf('%010d', CAST(DOCNR AS INTEGER) + 3000) AS DOCNR) ` &&
         `FROM cdc_item WHERE DOCNR <= '0000000120'` ).
    sql( `INSERT INTO "ZCDC_ZQR_ITEM_LOG" ("MANDT","DOCNR","POSNR","_OP","_SEQ","_TS") ` &&
         `SELECT MANDT, DOCNR, CAST(POSNR AS VARCHAR), 'D', nextval('ZCDC_ZQR_ITEM_SEQ'), now() FROM ` &&
         `(SELECT * FROM cdc_item WHERE DOCNR <= '0000000120' OR DOCNR > '0000003000' ORDER BY POSNR, DOCNR)` ).
    cl_abap_unit_assert=>assert_equals( act = count( `SELECT count(*) AS c FROM "ZCDC_ZQR_ITEM_LOG"` ) exp = 1200 ).

    ls_result = cycle( `cdc_item` ).
    cl_abap_unit_assert=>assert_equals( act = ls_result-del exp = 600 ).
    cl_abap_unit_assert=>assert_equals( act = ls_result-reinserted exp = 600 ).
    zcl_quib_rev_compare=>assert_same( iv_source = `ZQR_ITEM` iv_target = `cdc_item` ).
  ENDMETHOD.


ENDCLASS.


* The executor against the real server (bridge): what it reads of a
* buffered source, and the targets whose registration runs no cycle
* (provisioned and not seeded yet, disabled with a teardown not done),
* which the heartbeat shows with what to do.
CLASS ltc_standing DEFINITION DEFERRED.
CLASS zcl_quib_rev_cdc DEFINITION LOCAL FRIENDS ltc_standing.

CLASS ltc_standing DEFINITION FINAL FOR TESTING RISK LEVEL DANGEROUS DURATION MEDIUM.
  PRIVATE SECTION.
    METHODS setup.
    METHODS teardown.

    METHODS buffered_source_read_past_it FOR TESTING.
    METHODS heartbeat_shows_what_waits FOR TESTING.

    METHODS plan
      IMPORTING
        iv_target      TYPE string
        iv_action      TYPE string
        iv_source      TYPE string OPTIONAL
        iv_keys        TYPE string OPTIONAL
      RETURNING
        VALUE(rs_plan) TYPE zcl_quib_rev_cdc=>ty_plan.

    METHODS sql
      IMPORTING
        iv_sql TYPE string.

    "! The outcome of a target in a heartbeat's outcomes; initial when the
    "! heartbeat does not show it.
    METHODS outcome_of
      IMPORTING
        it_outcomes       TYPE zcl_quib_rev_cdc=>tt_outcome
        iv_target         TYPE string
      RETURNING
        VALUE(rs_outcome) TYPE zcl_quib_rev_cdc=>ty_outcome.
ENDCLASS.

CLASS ltc_standing IMPLEMENTATION.

  METHOD setup.
    lcl_sap=>install( abap_true ).
  ENDMETHOD.


  METHOD teardown.
    DATA lv_restore TYPE string VALUE `INSERT OR IGNORE INTO "zqr_cdcbuf" VALUES ('123', '2', 20)`.

    lcl_sap=>restore( ).
    " The row another application server deleted, back in the source.
    WRITE '@KERNEL globalThis.tableBuffer.elsewhere(lv_restore.get());'.
  ENDMETHOD.


  METHOD plan.
    DATA lv_error TYPE string.

    zcl_quib_rev_cdc=>plan( EXPORTING iv_target = iv_target
                                      iv_action = iv_action
                                      iv_source = iv_source
                                      iv_keys   = iv_keys
                            IMPORTING es_plan   = rs_plan
                                      ev_error  = lv_error ).
    cl_abap_unit_assert=>assert_initial( act = lv_error msg = |{ iv_action } { iv_target }| ).
  ENDMETHOD.


  METHOD sql.
    cl_abap_unit_assert=>assert_initial( act = zcl_quib_rev_util=>query( iv_sql )-error msg = iv_sql ).
  ENDMETHOD.


  METHOD outcome_of.
    READ TABLE it_outcomes INTO rs_outcome WITH KEY target = iv_target.
  ENDMETHOD.


  METHOD buffered_source_read_past_it.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA ls_plan TYPE zcl_quib_rev_cdc=>ty_plan.
    DATA ls_result TYPE zcl_quib_rev_cdc=>ty_result.
    DATA lv_held TYPE i.
    DATA lv_elsewhere TYPE string.

    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = `ZQR_CDCBUF` iv_target = `cdc_buffered` ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_initial( zcl_quib_rev_cdc=>create_objects( iv_target = `cdc_buffered`
                                                                           iv_source = `ZQR_CDCBUF`
                                                                           iv_keys   = `MANDT,K`
                                                                           iv_mode   = `DELETE_ONLY` ) ).

    " This application server buffers the source; another one deletes
    " key 2, and the trigger logs the delete. The buffer here still holds
    " the row.
    WRITE '@KERNEL globalThis.tableBuffer.load("ZQR_CDCBUF");'.
    lv_elsewhere = `DELETE FROM "zqr_cdcbuf" WHERE "mandt" = '123' AND "k" = '2'`.
    WRITE '@KERNEL globalThis.tableBuffer.elsewhere(lv_elsewhere.get());'.
    sql( `INSERT INTO "ZCDC_ZQR_CDCBUF_LOG" ("MANDT","K","_OP","_SEQ","_TS") ` &&
         `VALUES ('123','2','D',nextval('ZCDC_ZQR_CDCBUF_SEQ'),now())` ).
    SELECT COUNT(*) FROM zqr_cdcbuf WHERE k = '2' INTO @lv_held.
    cl_abap_unit_assert=>assert_equals( act = lv_held exp = 1 msg = `the buffer here` ).

    " The presence check reads the source itself: the delete applies.
    ls_plan = plan( iv_target = `cdc_buffered` iv_action = `CYCLE` ).
    cl_abap_unit_assert=>assert_initial( zcl_quib_rev_cdc=>claim( ls_plan ) ).
    sql( |CREATE TABLE { ls_plan-staging } AS SELECT * FROM { ls_plan-read_from }| ).
    ls_result = zcl_quib_rev_cdc=>apply_and_prune( is_plan    = ls_plan
                                                   iv_target  = `cdc_buffered`
                                                   iv_staging = ls_plan-staging ).
    cl_abap_unit_assert=>assert_initial( ls_result-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_result-del exp = 1 ).
    cl_abap_unit_assert=>assert_equals( act = ls_result-reinserted exp = 0 ).
    zcl_quib_rev_compare=>assert_same( iv_source = `ZQR_CDCBUF` iv_target = `cdc_buffered` ).
  ENDMETHOD.


  METHOD heartbeat_shows_what_waits.
    DATA lt_outcomes TYPE zcl_quib_rev_cdc=>tt_outcome.
    DATA lt_targets TYPE zcl_quib_rev_cdc=>tt_target.
    DATA ls_outcome TYPE zcl_quib_rev_cdc=>ty_outcome.
    DATA ls_result TYPE zcl_quib_rev_cdc=>ty_result.
    DATA lv_target TYPE string.
    DATA lv_line TYPE string.

    " Provisioned before its full load, not seeded yet.
    plan( iv_target = `cdc_wait` iv_action = `PROVISION` iv_source = `ZQR_WAIT` iv_keys = `K` ).
    " Seeded, then a teardown whose drop of the triggers fails (the
    " stand-in has none): its triggers may still stand.
    plan( iv_target = `cdc_fail` iv_action = `PROVISION` iv_source = `ZQR_FAIL` iv_keys = `K` ).
    plan( iv_target = `cdc_fail` iv_action = `SEED` ).
    cl_abap_unit_assert=>assert_char_cp( act = zcl_quib_rev_cdc=>teardown( `cdc_fail` )
                                         exp = `*ZCDC_ZQR_FAIL_D*` ).
    " Disabled, and the SAP side never came to report its teardown.
    plan( iv_target = `cdc_gone` iv_action = `PROVISION` iv_source = `ZQR_GONE` iv_keys = `K` ).
    plan( iv_target = `cdc_gone` iv_action = `DISABLE` ).
    " Torn down completely.
    plan( iv_target = `cdc_done` iv_action = `PROVISION` iv_source = `ZQR_DONE` iv_keys = `K` ).
    sql( `CREATE TABLE "ZCDC_ZQR_DONE_LOG" (k VARCHAR); CREATE SEQUENCE "ZCDC_ZQR_DONE_SEQ"` ).
    lcl_sap=>stand( iv_prefix = `ZCDC_ZQR_DONE` iv_source = `ZQR_DONE` ).
    cl_abap_unit_assert=>assert_initial( zcl_quib_rev_cdc=>teardown( `cdc_done` ) ).

    lt_targets = zcl_quib_rev_cdc=>run_due( IMPORTING et_outcomes = lt_outcomes ).
    LOOP AT lt_targets INTO lv_target.
      cl_abap_unit_assert=>assert_true( act = boolc( lv_target NP `cdc_wait` AND lv_target NP `cdc_fail`
                                                     AND lv_target NP `cdc_gone` AND lv_target NP `cdc_done` )
                                        msg = |no cycle runs for { lv_target }| ).
    ENDLOOP.

    ls_outcome = outcome_of( it_outcomes = lt_outcomes iv_target = `cdc_wait` ).
    cl_abap_unit_assert=>assert_equals( act = ls_outcome-status exp = `PROVISIONED` ).
    cl_abap_unit_assert=>assert_initial( ls_outcome-result-error ).
    cl_abap_unit_assert=>assert_char_cp(
      act = zcl_quib_rev_cdc=>outcome_text( ls_outcome )
      exp = `cdc_wait: not seeded yet (provisioned * min ago): its deletes are logged, none applied. ` &&
            `Expected while its full load runs; if none runs, seed it (ZCL_QUIB_REV_CDC=>SEED) when its last ` &&
            `full load landed, else run the replication report for it again` ).

    ls_outcome = outcome_of( it_outcomes = lt_outcomes iv_target = `cdc_fail` ).
    cl_abap_unit_assert=>assert_equals( act = ls_outcome-status exp = `DISABLED` ).
    lv_line = zcl_quib_rev_cdc=>outcome_text( ls_outcome ).
    cl_abap_unit_assert=>assert_char_cp(
      act = lv_line
      exp = `cdc_fail: ERROR: CDC: teardown of cdc_fail failed: *ZCDC_ZQR_FAIL_D*; it is DISABLED, but its ` &&
            `triggers may still log every delete into a log nothing prunes: run its teardown again ` &&
            `(ZCL_QUIB_REV_CDC=>TEARDOWN); where its objects are gone already, provision it and tear it down` ).

    ls_outcome = outcome_of( it_outcomes = lt_outcomes iv_target = `cdc_gone` ).
    cl_abap_unit_assert=>assert_equals( act = ls_outcome-status exp = `DISABLED` ).
    cl_abap_unit_assert=>assert_equals(
      act = ls_outcome-result-error
      exp = `CDC: teardown of cdc_gone not confirmed: the SAP side has not reported that it dropped the triggers` ).

    cl_abap_unit_assert=>assert_initial( outcome_of( it_outcomes = lt_outcomes iv_target = `cdc_done` ) ).

    " A cycle run by hand before the seed claims nothing and applies nothing.
    lcl_sap=>clear( ).
    ls_result = zcl_quib_rev_cdc=>run( `cdc_wait` ).
    cl_abap_unit_assert=>assert_equals(
      act = ls_result-error
      exp = `CDC: registration of cdc_wait is PROVISIONED: its full load has not been seeded yet, and no ` &&
            `change is claimed or applied before the seed` ).
    cl_abap_unit_assert=>assert_equals( act = lines( lcl_sap=>log( ) ) exp = 2 ).

    " The teardown done again, its objects there to drop: no longer shown.
    sql( `CREATE TABLE "ZCDC_ZQR_FAIL_LOG" (k VARCHAR); CREATE SEQUENCE "ZCDC_ZQR_FAIL_SEQ"` ).
    lcl_sap=>stand( iv_prefix = `ZCDC_ZQR_FAIL` iv_source = `ZQR_FAIL` ).
    cl_abap_unit_assert=>assert_initial( zcl_quib_rev_cdc=>teardown( `cdc_fail` ) ).
    zcl_quib_rev_cdc=>run_due( IMPORTING et_outcomes = lt_outcomes ).
    cl_abap_unit_assert=>assert_initial( outcome_of( it_outcomes = lt_outcomes iv_target = `cdc_fail` ) ).
    cl_abap_unit_assert=>assert_not_initial( outcome_of( it_outcomes = lt_outcomes iv_target = `cdc_wait` ) ).
  ENDMETHOD.

ENDCLASS.
