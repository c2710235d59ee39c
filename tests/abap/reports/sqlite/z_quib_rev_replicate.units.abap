* The replication report's start sequence (lcl_start) run for real: Open
* SQL from SQLite, every call through gwsim to a real server. The order of
* its steps is what these tests hold: the delta mark before the load, the
* trigger capture before the load and seeded after it, no registration for
* a load that failed. And one writer per target: a full load, a delta cycle
* and a capture cycle of one target never interleave, and a reload loses
* nothing they applied. The SAP database of the capture is played by the
* server's DuckDB (lcl_sap_side), the lock by the enqueue shim, the
* periodic job's work process by another lock owner.

"! The SAP side of the capture of ZDELTA_WM, in globalThis.startSap: the
"! SAP database for native SQL is the server's DuckDB (sequence and log
"! table, the claim, the read of the log and the prune), with the triggers
"! kept apart as HANA keeps them: a set of the triggers that stand, by
"! name and table (CREATE of a name that stands fails, and so does DROP of
"! one that does not; SYS.TRIGGERS answers from it). A delete of a row
"! logs it only while the delete trigger stands; `sap.between` (a function
"! of the kind and SQL text) runs before every native statement, so a
"! test can delete rows between two statements of the executor. Capture
"! cycles are the executor's own (ZCL_QUIB_REV_CDC=>RUN). The lock is the
"! enqueue shim's.
CLASS lcl_sap_side DEFINITION FINAL FOR TESTING.
  PUBLIC SECTION.
    CONSTANTS c_log TYPE string VALUE `"ZCDC_ZDELTA_WM_LOG"`.

    CLASS-METHODS install.

    "! Puts the native SQL back, frees the capture of ZDELTA_WM for the
    "! next test and drops the wrapped destination call.
    CLASS-METHODS restore.

    "! While a load or cycle runs, at its n-th call of the function (of
    "! those whose SQL text `sql`, empty for other calls, meets the
    "! JavaScript condition iv_when): the change iv_js (JavaScript; `D` is
    "! the driver class, `id(n)` an ID argument, `sap` the SAP side,
    "! `as(fn)` runs fn as the periodic job in another work process, user
    "! BATCHUSER; `seen` keeps texts; `injected()` is an exception of ABAP
    "! to throw, with the text "injected").
    CLASS-METHODS during
      IMPORTING
        iv_js       TYPE string
        iv_function TYPE string DEFAULT `Z_DUCKDB_INGEST`
        iv_nth      TYPE i DEFAULT 2
        iv_when     TYPE string DEFAULT `true`.

    "! From now on SAP deletes a row of ZDELTA_WM (IDs from iv_first up)
    "! before each native statement, as another session would between two
    "! statements of the executor; the trigger logs it if the delete
    "! trigger stands then. Returns nothing; CALM stops it.
    CLASS-METHODS delete_between
      IMPORTING
        iv_first TYPE i.

    "! Stops DELETE_BETWEEN; returns the native statements it came
    "! between (their first 40 characters), in order.
    CLASS-METHODS calm
      RETURNING
        VALUE(rt_statements) TYPE zcl_quib_rev_delta=>tt_text.

    "! The texts the changes of DURING kept, joined by " | ".
    CLASS-METHODS seen
      RETURNING
        VALUE(rv_seen) TYPE string.

    "! SAP deletes the row of ZDELTA_WM with this ID (the trigger logs it).
    CLASS-METHODS delete_row
      IMPORTING
        iv_id TYPE string.

    "! One capture cycle in this work process; its lock refusal or error,
    "! if any.
    CLASS-METHODS capture_cycle
      IMPORTING
        iv_target      TYPE string
      RETURNING
        VALUE(rv_note) TYPE string.
ENDCLASS.

CLASS lcl_sap_side IMPLEMENTATION.

  METHOD install.
    DATA lv_client TYPE zdelta_wm-client.
    DATA lv_insert TYPE string.

    " The key as the trigger logs it: the row's client as stored.
    SELECT SINGLE client FROM zdelta_wm INTO @lv_client.
    lv_insert = |INSERT INTO { c_log } ("CLIENT","ID","_OP","_SEQ","_TS") | &&
                |VALUES ('{ lv_client }','%ID%','D',nextval('ZCDC_ZDELTA_WM_SEQ'),now())|.
    WRITE '@KERNEL const sap = {saved: {}, triggers: new Map(), seen: [], between: null, refuse: null}; globalThis.startSap = sap;'.
    WRITE '@KERNEL sap.saved.sql = globalThis.sapNativeSql;'.
    WRITE '@KERNEL const rfc = async (name, exporting, names) => { const importing = {};'.
    WRITE '@KERNEL   for (const n of names) importing[n] = new abap.types.String();'.
    WRITE '@KERNEL   const values = Object.fromEntries(Object.entries(exporting).map(([k, v]) => [k, new abap.types.String().set(v)]));'.
    WRITE '@KERNEL   await abap.context.RFCDestinations["QUIB_REV"].call(name, {exporting: values, importing});'.
    WRITE '@KERNEL   if (importing.ev_error && importing.ev_error.get() !== "") throw new Error(importing.ev_error.get());'.
    WRITE '@KERNEL   return Object.fromEntries(names.map((n) => [n, importing[n].get()])); };'.
    WRITE '@KERNEL const duck = (sql) => rfc("Z_DUCKDB_QUERY", {iv_sql: sql}, ["ev_error"]);'.
    WRITE '@KERNEL sap.duck = duck;'.
    WRITE '@KERNEL const literals = (text) => [...text.matchAll(/\x27((?:[^\x27]|\x27\x27)*)\x27/g)].map((x) => x[1].replaceAll("\x27\x27", "\x27"));'.
    WRITE '@KERNEL globalThis.sapNativeSql = async (kind, sql) => {'.
    WRITE '@KERNEL   if (sap.between) await sap.between(kind, sql);'.
    WRITE '@KERNEL   let m = /^CREATE TRIGGER "([^"]+)" AFTER \w+ ON "([^"]+)"/.exec(sql);'.
    WRITE '@KERNEL   if (m) { if (sap.triggers.has(m[1])) throw new Error(`cannot use duplicate trigger name: ${m[1]}`);'.
    WRITE '@KERNEL     if (sap.refuse !== null && sap.refuse.test(m[1])) throw new Error(`insufficient privilege: not authorized to create ${m[1]}`);'.
    WRITE '@KERNEL     sap.triggers.set(m[1], m[2]); return 0; }'.
    WRITE '@KERNEL   m = /^DROP TRIGGER "([^"]+)"/.exec(sql);'.
    WRITE '@KERNEL   if (m) { if (!sap.triggers.delete(m[1])) throw new Error(`invalid trigger name: ${m[1]}`); return 0; }'.
    WRITE '@KERNEL   if (/ FROM SYS\.TRIGGERS /.test(sql)) { const [subject, ...names] = literals(sql.slice(sql.indexOf("SUBJECT_TABLE_NAME")));'.
    WRITE '@KERNEL     return {columns: [{name: "TRIGGER_NAME", type: "NVARCHAR"}],'.
    WRITE '@KERNEL       rows: names.filter((n) => sap.triggers.get(n) === subject).map((n) => ({TRIGGER_NAME: n}))}; }'.
    WRITE '@KERNEL   const native = sql.replace("CREATE COLUMN TABLE", "CREATE TABLE").replaceAll("NVARCHAR(", "VARCHAR(");'.
    WRITE '@KERNEL   if (kind !== "QUERY") { await duck(native); return 0; }'.
    WRITE '@KERNEL   const r = await rfc("Z_DUCKDB_QUERY", {iv_sql: native}, ["ev_columns", "ev_rows", "ev_error"]);'.
    WRITE '@KERNEL   return {columns: JSON.parse(r.ev_columns || "[]"), rows: JSON.parse(r.ev_rows || "[]")}; };'.
    " A delete of ZDELTA_WM as the database sees it: the row goes, and the
    " delete trigger logs its key while it stands.
    WRITE '@KERNEL sap.deleteRow = async (D, id, n) => { await D.delete_wm(id(n));'.
    WRITE '@KERNEL   if (!sap.triggers.has("ZCDC_ZDELTA_WM_D")) return;'.
    WRITE '@KERNEL   await duck(lv_insert.get().replace("%ID%", n.padStart(10, "0"))); };'.
    " The executor's cycle (lock, plan, claim, stage, presence check, apply,
    " prune, unlock): its note when skipped, else its error.
    WRITE '@KERNEL sap.captureCycle = async (target) => {'.
    WRITE '@KERNEL   const r = (await abap.Classes["ZCL_QUIB_REV_CDC"].run({iv_target: new abap.types.String().set(target)})).get();'.
    WRITE '@KERNEL   return r.note.get() || r.error.get(); };'.
  ENDMETHOD.


  METHOD restore.
    WRITE '@KERNEL const dest = abap.context.RFCDestinations["QUIB_REV"]; delete dest.call;'.
    WRITE '@KERNEL const sap = globalThis.startSap; globalThis.startSap = undefined;'.
    WRITE '@KERNEL if (sap?.saved) globalThis.sapNativeSql = sap.saved.sql;'.
    zcl_quib_rev_util=>query( |DROP TABLE IF EXISTS { c_log }; DROP SEQUENCE IF EXISTS "ZCDC_ZDELTA_WM_SEQ"; | &&
                              `UPDATE _quib_rev_cdc SET status = 'DISABLED' WHERE source = 'ZDELTA_WM'` ).
  ENDMETHOD.


  METHOD during.
    DATA lv_js TYPE string.
    DATA lv_function TYPE string.
    DATA lv_nth TYPE i.
    DATA lv_when TYPE string.

    lv_js = iv_js.
    lv_function = iv_function.
    lv_nth = iv_nth.
    lv_when = iv_when.
    WRITE '@KERNEL const dest = abap.context.RFCDestinations["QUIB_REV"]; const call = dest.call.bind(dest); let calls = 0;'.
    WRITE '@KERNEL const D = abap.Classes["ZCL_QUIB_REV_DELTADRV"]; const id = (n) => ({iv_id: new abap.types.String().set(n)});'.
    WRITE '@KERNEL const sap = globalThis.startSap ?? {seen: []}; globalThis.startSap = sap;'.
    WRITE '@KERNEL const as = (fn) => globalThis.enqueue.as("job QUIB_REV_DELTA", "BATCHUSER", fn);'.
    WRITE '@KERNEL const injected = () => new abap.Classes["CX_SY_ARITHMETIC_OVERFLOW"]().constructor_({text: new abap.types.String().set("injected")});'.
    WRITE '@KERNEL const change = new Function("D", "id", "sap", "as", "seen", "injected",'.
    WRITE '@KERNEL   "return (async () => {" + lv_js.get() + "})();");'.
    WRITE '@KERNEL const when = new Function("sql", "return (" + lv_when.get() + ");");'.
    WRITE '@KERNEL dest.call = async (name, p) => {'.
    WRITE '@KERNEL   const sql = p.exporting?.iv_sql?.get?.() ?? "";'.
    WRITE '@KERNEL   if (name === lv_function.get().trimEnd() && when(sql) && ++calls === lv_nth.get()) {'.
    WRITE '@KERNEL     await change(D, id, sap, as, sap.seen, injected); }'.
    WRITE '@KERNEL   return call(name, p); };'.
  ENDMETHOD.


  METHOD delete_between.
    DATA lv_next TYPE i.

    lv_next = iv_first.
    WRITE '@KERNEL const sap = globalThis.startSap; let next = lv_next.get(); sap.natives = [];'.
    WRITE '@KERNEL const D = abap.Classes["ZCL_QUIB_REV_DELTADRV"]; const id = (n) => ({iv_id: new abap.types.String().set(n)});'.
    WRITE '@KERNEL sap.between = async (kind, sql) => { sap.natives.push(sql.slice(0, 40));'.
    WRITE '@KERNEL   await sap.deleteRow(D, id, String(next++)); };'.
  ENDMETHOD.


  METHOD calm.
    DATA lv_count TYPE i.
    DATA lv_line TYPE string.

    WRITE '@KERNEL const sap = globalThis.startSap; sap.between = null; lv_count.set(sap.natives.length);'.
    DO lv_count TIMES.
      WRITE '@KERNEL lv_line.set(sap.natives[abap.builtin.sy.get().index.get() - 1]);'.
      APPEND lv_line TO rt_statements.
    ENDDO.
  ENDMETHOD.


  METHOD seen.
    WRITE '@KERNEL rv_seen.set((globalThis.startSap?.seen ?? []).join(" | "));'.
  ENDMETHOD.


  METHOD delete_row.
    DATA lv_id TYPE string.

    lv_id = iv_id.
    WRITE '@KERNEL await globalThis.startSap.deleteRow(abap.Classes["ZCL_QUIB_REV_DELTADRV"],'.
    WRITE '@KERNEL   (n) => ({iv_id: new abap.types.String().set(n)}), lv_id.get());'.
  ENDMETHOD.


  METHOD capture_cycle.
    DATA lv_target TYPE string.

    lv_target = iv_target.
    WRITE '@KERNEL rv_note.set(await globalThis.startSap.captureCycle(lv_target.get()));'.
  ENDMETHOD.

ENDCLASS.


CLASS ltc_start DEFINITION FINAL FOR TESTING RISK LEVEL DANGEROUS DURATION MEDIUM.
  PRIVATE SECTION.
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
    lcl_sap_side=>restore( ).
    DELETE FROM zdelta_wm.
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


  METHOD count.
    rv_count = zcl_quib_rev_compare=>duckdb_count( iv_sql ).
  ENDMETHOD.


  METHOD mark_before_the_load.
    DATA ls_outcome TYPE lcl_start=>ty_outcome.
    DATA ls_run TYPE zcl_quib_rev_delta=>ty_run.

    " Row 2 changes at 10:00:10 while the load runs, after its package was
    " read: the target holds its old version, and the first cycle reads the
    " change only because the mark (10:00:00) was taken before the load.
    lcl_sap_side=>during( `globalThis.clock.freeze("100010"); await D.touch_wm(id("2"));` ).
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
    lcl_sap_side=>install( ).
    zcl_quib_rev_compare=>duckdb( `DROP TABLE IF EXISTS start_cdc` ).
    lcl_sap_side=>during( `await sap.deleteRow(D, id, "2");` &&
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

    cl_abap_unit_assert=>assert_initial( lcl_sap_side=>capture_cycle( `start_cdc` ) ).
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
    lcl_sap_side=>install( ).
    lt_cases = VALUE #( ( target = `start_fail_new` removed = abap_true )
                        ( target = `start_fail_old` exists = abap_true seeded = abap_true ) ).
    LOOP AT lt_cases INTO ls_case.
      zcl_quib_rev_compare=>duckdb( |DROP TABLE IF EXISTS { ls_case-target }| ).
      IF ls_case-exists = abap_true.
        cl_abap_unit_assert=>assert_initial( zcl_quib_rev_util=>replicate( iv_tab = 'ZDELTA_WM' iv_target = ls_case-target )-error ).
      ENDIF.
      lcl_sap_side=>during( `throw Object.assign(new Error("package refused"), {classic: "SYSTEM_FAILURE"});` ).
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
      zcl_quib_rev_util=>query( |DROP TABLE IF EXISTS { lcl_sap_side=>c_log }; DROP SEQUENCE IF EXISTS "ZCDC_ZDELTA_WM_SEQ"; | &&
                                `UPDATE _quib_rev_cdc SET status = 'DISABLED' WHERE source = 'ZDELTA_WM'` ).
    ENDLOOP.
  ENDMETHOD.

ENDCLASS.


* One writer per target. Each test plays the periodic job (another work
* process) writing the target while this one does, and ends with the
* target equal to its source after the next cycles.
CLASS ltc_one_writer DEFINITION FINAL FOR TESTING RISK LEVEL DANGEROUS DURATION MEDIUM.
  PRIVATE SECTION.
    "! What the periodic job's cycle met while the other writer ran.
    CONSTANTS c_skipped TYPE string VALUE `*target * is locked by *: another run is working on it*`.

    METHODS setup.
    METHODS teardown.

    METHODS reload_beside_delta_cycles FOR TESTING.
    METHODS reload_beside_capture_cycles FOR TESTING.
    METHODS failed_reload_keeps_deletes FOR TESTING.
    METHODS delta_and_capture_at_once FOR TESTING.
    METHODS second_writer_is_refused FOR TESTING.
    METHODS kept_log_made_where_missing FOR TESTING.
    METHODS reload_under_another_spelling FOR TESTING.
    METHODS start_holds_the_target_between FOR TESTING.
    METHODS renewal_loses_no_delete FOR TESTING.
    METHODS every_way_out_gives_lock_back FOR TESTING.
    METHODS row_back_while_loading FOR TESTING.

    "! ZDELTA_WM loaded into the target, registered for WATERMARK delta
    "! cycles without overlap and, with iv_cdc, for capture (seeded).
    METHODS start
      IMPORTING
        iv_target TYPE string
        iv_cdc    TYPE abap_bool DEFAULT abap_false.

    METHODS log_rows
      RETURNING
        VALUE(rv_count) TYPE int8.

    "! The report's start of the target again (registration and capture),
    "! its load of ZDELTA_WM or of iv_source.
    METHODS start_again
      IMPORTING
        iv_target         TYPE string
        iv_source         TYPE string DEFAULT `ZDELTA_WM`
      RETURNING
        VALUE(rs_outcome) TYPE lcl_start=>ty_outcome.

    "! One writer of the target run as the report, the periodic job or a
    "! user would run it; its error (or note) text.
    METHODS write
      IMPORTING
        iv_writer       TYPE string
        iv_target       TYPE string
      RETURNING
        VALUE(rv_error) TYPE string.

    "! The locks held: "TABNAME/VARKEY=owner*count", sorted.
    METHODS holders
      RETURNING
        VALUE(rv_holders) TYPE string.
ENDCLASS.

CLASS ltc_one_writer IMPLEMENTATION.

  METHOD setup.
    WRITE '@KERNEL globalThis.clock.freeze("100000");'.
    zcl_quib_rev_deltadrv=>seed_wm( 30 ).
    lcl_sap_side=>install( ).
  ENDMETHOD.


  METHOD teardown.
    lcl_sap_side=>restore( ).
    DELETE FROM zdelta_wm.
  ENDMETHOD.


  METHOD start.
    DATA ls_load TYPE lcl_start=>ty_load.
    DATA ls_delta TYPE lcl_start=>ty_delta.
    DATA ls_outcome TYPE lcl_start=>ty_outcome.

    zcl_quib_rev_compare=>duckdb( |DROP TABLE IF EXISTS { iv_target }| ).
    ls_load-source = `ZDELTA_WM`.
    ls_load-target = iv_target.
    ls_load-batch = 10.
    ls_load-truncate = abap_true.
    ls_delta-register = abap_true.
    ls_delta-cdc = iv_cdc.
    ls_delta-state-target = iv_target.
    ls_delta-state-method = `WATERMARK`.
    ls_delta-state-source_from = `ZDELTA_WM`.
    ls_delta-state-keys = `CLIENT,ID`.
    ls_delta-state-chg_col = `CHANGED_AT`.
    ls_delta-state-wm_kind = `NUMTS`.
    " No overlap: a change the target misses is not read again by chance.
    ls_delta-state-safety_secs = -1.
    ls_delta-state-cadence = `manual`.
    ls_outcome = lcl_start=>run( is_load = ls_load is_delta = ls_delta ).
    cl_abap_unit_assert=>assert_initial( ls_outcome-repl-error ).
    cl_abap_unit_assert=>assert_true( ls_outcome-registered ).
    cl_abap_unit_assert=>assert_equals( act = ls_outcome-cdc_seeded exp = iv_cdc ).
    zcl_quib_rev_compare=>assert_same( iv_source = `ZDELTA_WM` iv_target = iv_target iv_msg = `start` ).
  ENDMETHOD.


  METHOD log_rows.
    rv_count = zcl_quib_rev_compare=>duckdb_count( |SELECT count(*) AS c FROM { lcl_sap_side=>c_log }| ).
  ENDMETHOD.


  METHOD start_again.
    DATA ls_load TYPE lcl_start=>ty_load.
    DATA ls_delta TYPE lcl_start=>ty_delta.

    ls_load-source = iv_source.
    ls_load-target = iv_target.
    ls_load-batch = 10.
    ls_load-truncate = abap_true.
    ls_delta-register = abap_true.
    ls_delta-cdc = abap_true.
    ls_delta-state = zcl_quib_rev_delta=>state( iv_target ).
    rs_outcome = lcl_start=>run( is_load = ls_load is_delta = ls_delta ).
  ENDMETHOD.


  METHOD holders.
    WRITE '@KERNEL rv_holders.set(globalThis.enqueue.holders());'.
  ENDMETHOD.


  METHOD write.
    DATA ls_run TYPE zcl_quib_rev_delta=>ty_run.
    DATA ls_cdc TYPE zcl_quib_rev_cdc=>ty_result.

    CASE iv_writer.
      WHEN `replicate`.
        rv_error = zcl_quib_rev_util=>replicate( iv_tab = 'ZDELTA_WM' iv_target = iv_target iv_batch = 10 )-error.
      WHEN `replicate_parallel`.
        rv_error = zcl_quib_rev_util=>replicate_parallel( iv_tab      = 'ZDELTA_WM'
                                                          iv_target   = iv_target
                                                          iv_part_col = 'ID'
                                                          iv_jobs     = 2 )-error.
      WHEN `replicate_native`.
        rv_error = zcl_quib_rev_util=>replicate_native( iv_from   = `(SELECT 1 AS x)`
                                                        iv_target = |{ iv_target }_native| )-error.
      WHEN `register`.
        rv_error = zcl_quib_rev_delta=>register( zcl_quib_rev_delta=>state( iv_target ) ).
      WHEN `delta_run`.
        ls_run = zcl_quib_rev_delta=>run( iv_target ).
        rv_error = ls_run-error && ls_run-note.
      WHEN `provision`.
        rv_error = zcl_quib_rev_cdc=>provision( iv_target = iv_target iv_source = `ZDELTA_WM` iv_keys = `CLIENT,ID` ).
      WHEN `seed`.
        rv_error = zcl_quib_rev_cdc=>seed( iv_target ).
      WHEN `capture_run`.
        ls_cdc = zcl_quib_rev_cdc=>run( iv_target ).
        rv_error = ls_cdc-error && ls_cdc-note.
      WHEN `teardown`.
        rv_error = zcl_quib_rev_cdc=>teardown( iv_target ).
      WHEN `start`.
        rv_error = start_again( iv_target )-repl-error.
      WHEN `start_failing`.
        rv_error = start_again( iv_target = iv_target iv_source = `ZQR_NO_SUCH_TABLE` )-repl-error.
    ENDCASE.
  ENDMETHOD.


  METHOD reload_under_another_spelling.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA ls_run TYPE zcl_quib_rev_delta=>ty_run.
    DATA lv_db TYPE string.

    FIND REGEX `"db":"([^"]*)"` IN zcl_quib_rev_compare=>duckdb( `SELECT current_database() AS db` ) SUBMATCHES lv_db.

    " A target registered as ow_sp_wm is loaded again in full as
    " main.ow_sp_wm: one table, one lock. Rows 2 and 7 change after the
    " load read them, and the periodic job's delta cycle comes right then:
    " it skips, and the next cycle reads both changes.
    start( `ow_sp_wm` ).
    lcl_sap_side=>during( `globalThis.clock.freeze("100010"); await D.touch_wm(id("2")); await D.touch_wm(id("7"));` &&
                          `await as(async () => { const r = (await abap.Classes["ZCL_QUIB_REV_DELTA"].run(` &&
                          `{iv_target: new abap.types.String().set("ow_sp_wm")})).get();` &&
                          `seen.push(r.note.get() || r.error.get() || "cycle ran"); });` ).
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZDELTA_WM' iv_target = 'main.ow_sp_wm' iv_batch = 10 ).
    WRITE '@KERNEL delete abap.context.RFCDestinations["QUIB_REV"].call;'.
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_char_cp( act = lcl_sap_side=>seen( ) exp = |{ c_skipped }; this cycle skipped| ).
    WRITE '@KERNEL globalThis.clock.freeze("100100");'.
    ls_run = zcl_quib_rev_delta=>run( `ow_sp_wm` ).
    cl_abap_unit_assert=>assert_initial( ls_run-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_run-rows exp = 2 ).
    zcl_quib_rev_compare=>assert_same( iv_source = `ZDELTA_WM` iv_target = `ow_sp_wm` iv_msg = `delta` ).

    " A target captured as ow_sp_cdc, loaded again as <database>.main.
    " OW_SP_CDC. SAP deletes row 2 after the load read it; the job's capture
    " cycle then skips, so the log keeps the delete for the cycle after the
    " load, which removes the row the load brought.
    WRITE '@KERNEL globalThis.startSap.seen.length = 0;'.
    start( iv_target = `ow_sp_cdc` iv_cdc = abap_true ).
    lcl_sap_side=>during( `await sap.deleteRow(D, id, "2"); seen.push(await as(() => sap.captureCycle("ow_sp_cdc")));` ).
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZDELTA_WM' iv_target = |{ lv_db }.main.OW_SP_CDC| iv_batch = 10 ).
    WRITE '@KERNEL delete abap.context.RFCDestinations["QUIB_REV"].call;'.
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_char_cp( act = lcl_sap_side=>seen( ) exp = c_skipped ).
    cl_abap_unit_assert=>assert_equals( act = log_rows( ) exp = 1 ).
    cl_abap_unit_assert=>assert_initial( lcl_sap_side=>capture_cycle( `ow_sp_cdc` ) ).
    zcl_quib_rev_compare=>assert_same( iv_source = `ZDELTA_WM` iv_target = `ow_sp_cdc` iv_msg = `capture` ).
  ENDMETHOD.


  METHOD start_holds_the_target_between.
    DATA ls_outcome TYPE lcl_start=>ty_outcome.

    " The report runs again for a target with capture. Between its steps
    " (here: its load has ended, the capture is not seeded and the target
    " not registered yet) the periodic job's delta and capture cycles come:
    " both skip, as the start holds the target from its mark on.
    start( iv_target = `ow_steps` iv_cdc = abap_true ).
    lcl_sap_side=>during( iv_js       = `seen.push(await as(async () => { const r = (await abap.Classes["ZCL_QUIB_REV_DELTA"].run(` &&
                                        `{iv_target: new abap.types.String().set("ow_steps")})).get();` &&
                                        `return r.note.get() || r.error.get() || "cycle ran"; }));` &&
                                        `seen.push(await as(() => sap.captureCycle("ow_steps")));`
                          iv_function = `Z_DUCKDB_QUERY`
                          iv_nth      = 1
                          iv_when     = `sql.startsWith("INSERT INTO _quib_rev_run_stats")` ).
    ls_outcome = start_again( `ow_steps` ).
    WRITE '@KERNEL delete abap.context.RFCDestinations["QUIB_REV"].call;'.
    cl_abap_unit_assert=>assert_initial( ls_outcome-repl-error ).
    cl_abap_unit_assert=>assert_true( ls_outcome-cdc_seeded ).
    cl_abap_unit_assert=>assert_true( ls_outcome-registered ).
    cl_abap_unit_assert=>assert_char_cp( act = lcl_sap_side=>seen( )
                                         exp = |{ c_skipped }; this cycle skipped \| { c_skipped }; this run skipped| ).
  ENDMETHOD.


  METHOD renewal_loses_no_delete.
    TYPES:
      BEGIN OF ty_case,
        how  TYPE string,
        load TYPE string,
      END OF ty_case.
    DATA lt_cases TYPE STANDARD TABLE OF ty_case WITH EMPTY KEY.
    DATA ls_case TYPE ty_case.
    DATA ls_outcome TYPE lcl_start=>ty_outcome.
    DATA lt_natives TYPE zcl_quib_rev_delta=>tt_text.
    DATA lv_native TYPE string.
    DATA lv_target TYPE string.
    DATA lv_after TYPE i.

    " A live capture is provisioned again: by the report run again, by the
    " report whose load fails, by a plain provisioning (seeded at once).
    " SAP deletes a row before each native statement of the renewal and
    " one after it: the triggers stand at every moment, so each delete is
    " logged, none is dropped by a trigger statement, and after the next
    " capture cycle the target equals the source.
    lt_cases = VALUE #( ( how = `report` load = `lands` )
                        ( how = `report` load = `fails` )
                        ( how = `provision` ) ).
    LOOP AT lt_cases INTO ls_case.
      lv_target = |ow_renew_{ sy-tabix }|.
      zcl_quib_rev_deltadrv=>seed_wm( 30 ).
      start( iv_target = lv_target iv_cdc = abap_true ).
      lcl_sap_side=>delete_row( `2` ).
      cl_abap_unit_assert=>assert_initial( lcl_sap_side=>capture_cycle( lv_target ) ).
      cl_abap_unit_assert=>assert_equals(
        act = zcl_quib_rev_compare=>duckdb_count( |SELECT count(*) AS c FROM _quib_rev_cdc WHERE target = '{ lv_target }' | &&
                                                  `AND status = 'ACTIVE'` )
        exp = 1 ).

      lcl_sap_side=>delete_between( 3 ).
      CASE ls_case-how.
        WHEN `report`.
          IF ls_case-load = `fails`.
            lcl_sap_side=>during( `throw Object.assign(new Error("package refused"), {classic: "SYSTEM_FAILURE"});` ).
          ENDIF.
          ls_outcome = start_again( lv_target ).
          WRITE '@KERNEL delete abap.context.RFCDestinations["QUIB_REV"].call;'.
          cl_abap_unit_assert=>assert_equals( act = boolc( ls_outcome-repl-error IS INITIAL )
                                              exp = boolc( ls_case-load = `lands` ) msg = ls_case-load ).
          cl_abap_unit_assert=>assert_initial( act = ls_outcome-cdc_error msg = ls_case-load ).
          cl_abap_unit_assert=>assert_true( act = ls_outcome-cdc_seeded msg = ls_case-load ).
        WHEN `provision`.
          cl_abap_unit_assert=>assert_initial( zcl_quib_rev_cdc=>provision( iv_target = lv_target
                                                                            iv_source = `ZDELTA_WM`
                                                                            iv_keys   = `CLIENT,ID` ) ).
      ENDCASE.
      lt_natives = lcl_sap_side=>calm( ).
      lv_after = 3 + lines( lt_natives ).
      lcl_sap_side=>delete_row( |{ lv_after }| ).
      cl_abap_unit_assert=>assert_not_initial( act = lt_natives msg = ls_case-how ).
      LOOP AT lt_natives INTO lv_native.
        cl_abap_unit_assert=>assert_true( act = boolc( lv_native NP `DROP TRIGGER*` ) msg = |{ ls_case-how }: { lv_native }| ).
      ENDLOOP.
      cl_abap_unit_assert=>assert_equals( act = log_rows( ) exp = lines( lt_natives ) + 1
                                          msg = |{ ls_case-how } { ls_case-load }: deletes logged| ).

      cl_abap_unit_assert=>assert_initial( lcl_sap_side=>capture_cycle( lv_target ) ).
      zcl_quib_rev_compare=>assert_same( iv_source = `ZDELTA_WM` iv_target = lv_target
                                         iv_msg = |{ ls_case-how } { ls_case-load }| ).
      cl_abap_unit_assert=>assert_initial( zcl_quib_rev_cdc=>teardown( lv_target ) ).
    ENDLOOP.
  ENDMETHOD.


  METHOD row_back_while_loading.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA ls_run TYPE zcl_quib_rev_delta=>ty_run.

    " A target with delta and capture is loaded again in full. After the
    " load read row 2, SAP deletes it (the trigger logs the delete) and
    " inserts it anew at 10:00:10. After the load the delta cycle merges
    " the new row, then the capture cycle comes with the older delete: the
    " source holds the key again, so the executor leaves the delete out and
    " the new row stays.
    start( iv_target = `ow_back` iv_cdc = abap_true ).
    lcl_sap_side=>during( `globalThis.clock.freeze("100010"); await sap.deleteRow(D, id, "2"); await D.insert_wm(id("2"));` ).
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZDELTA_WM' iv_target = 'ow_back' iv_batch = 10 ).
    WRITE '@KERNEL delete abap.context.RFCDestinations["QUIB_REV"].call;'.
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = log_rows( ) exp = 1 ).

    WRITE '@KERNEL globalThis.clock.freeze("100100");'.
    ls_run = zcl_quib_rev_delta=>run( `ow_back` ).
    cl_abap_unit_assert=>assert_initial( ls_run-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_run-rows exp = 1 ).
    cl_abap_unit_assert=>assert_initial( lcl_sap_side=>capture_cycle( `ow_back` ) ).
    zcl_quib_rev_compare=>assert_same( iv_source = `ZDELTA_WM` iv_target = `ow_back` ).
    cl_abap_unit_assert=>assert_equals( act = log_rows( ) exp = 0 ).
  ENDMETHOD.


  METHOD every_way_out_gives_lock_back.
    TYPES:
      BEGIN OF ty_case,
        writer   TYPE string,
        function TYPE string,
        when     TYPE string,
        error    TYPE string,
      END OF ty_case.
    DATA lt_cases TYPE STANDARD TABLE OF ty_case WITH EMPTY KEY.
    DATA ls_case TYPE ty_case.
    DATA lv_error TYPE string.

    " Every writer of the target, run as it comes, then with an exception
    " of ABAP raised inside its lock (by the call named): the exception
    " ends its work as its error, and the lock is given back either way,
    " so the periodic job's next cycle is not kept out until this work
    " process ends.
    start( iv_target = `ow_ways` iv_cdc = abap_true ).
    lt_cases = VALUE #(
      ( writer = `replicate` function = `Z_DUCKDB_QUERY` when = `sql.startsWith("SELECT table_name FROM duckdb_tables()")`
        error = `full load of ow_ways failed: injected` )
      ( writer = `replicate` function = `Z_DUCKDB_INGEST` error = `load of ZDELTA_WM into ow_ways failed: injected` )
      ( writer = `replicate_parallel` function = `Z_DUCKDB_QUERY` when = `sql.startsWith("ALTER TABLE")`
        error = `parallel load of ZDELTA_WM into ow_ways failed: injected` )
      ( writer = `replicate_native` function = `Z_DUCKDB_QUERY` when = `sql.startsWith("DROP TABLE IF EXISTS")`
        error = `native load into ow_ways_native failed: injected` )
      ( writer = `register` function = `Z_DUCKDB_QUERY` when = `sql.startsWith("INSERT INTO _quib_rev_delta_state")`
        error = `registration of ow_ways failed: injected` )
      ( writer = `delta_run` function = `Z_DUCKDB_QUERY` when = `sql.startsWith("SELECT target, method")`
        error = `delta cycle of ow_ways failed: injected` )
      ( writer = `provision` function = `Z_DUCKDB_CDC_PLAN` error = `CDC: provisioning of ow_ways failed: injected` )
      ( writer = `seed` function = `Z_DUCKDB_CDC_PLAN` error = `CDC: seed of ow_ways failed: injected` )
      ( writer = `capture_run` function = `Z_DUCKDB_CDC_PLAN` error = `CDC: cycle of ow_ways failed: injected` )
      ( writer = `start` function = `Z_DUCKDB_CDC_PLAN` error = `` )
      ( writer = `start_failing` function = `Z_DUCKDB_QUERY` when = `/ LIMIT 0$/.test(sql)`
        error = `start of ow_ways failed: injected` )
      ( writer = `teardown` function = `Z_DUCKDB_CDC_PLAN` error = `CDC: teardown of ow_ways failed: injected` ) ).
    LOOP AT lt_cases INTO ls_case.
      IF ls_case-when IS INITIAL.
        ls_case-when = `true`.
      ENDIF.
      IF ls_case-writer <> `start_failing`.
        lv_error = write( iv_writer = ls_case-writer iv_target = `ow_ways` ).
        cl_abap_unit_assert=>assert_initial( act = lv_error msg = ls_case-writer ).
        cl_abap_unit_assert=>assert_initial( act = holders( ) msg = ls_case-writer ).
      ENDIF.
      lcl_sap_side=>during( iv_js       = `throw await injected();`
                            iv_function = ls_case-function
                            iv_nth      = 1
                            iv_when     = ls_case-when ).
      lv_error = write( iv_writer = ls_case-writer iv_target = `ow_ways` ).
      WRITE '@KERNEL delete abap.context.RFCDestinations["QUIB_REV"].call;'.
      IF ls_case-error IS NOT INITIAL.
        cl_abap_unit_assert=>assert_equals( act = lv_error exp = ls_case-error msg = |{ ls_case-writer }: injected| ).
      ENDIF.
      cl_abap_unit_assert=>assert_initial( act = holders( ) msg = |{ ls_case-writer }: injected| ).
    ENDLOOP.
  ENDMETHOD.


  METHOD reload_beside_delta_cycles.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA ls_run TYPE zcl_quib_rev_delta=>ty_run.

    " The registered target is loaded again in full (without registering
    " again). Rows 2 and 7 change at 10:00:10, after the load read them,
    " and the periodic job's delta cycle comes right then: it skips, as
    " the load holds the target. The next cycle reads both changes from
    " the mark of the cycles before the load.
    start( `ow_wm` ).
    lcl_sap_side=>during( `globalThis.clock.freeze("100010"); await D.touch_wm(id("2")); await D.touch_wm(id("7"));` &&
                          `await as(async () => { const r = (await abap.Classes["ZCL_QUIB_REV_DELTA"].run(` &&
                          `{iv_target: new abap.types.String().set("ow_wm")})).get();` &&
                          `seen.push(r.note.get() || r.error.get() || "cycle ran"); });` ).
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZDELTA_WM' iv_target = 'ow_wm' iv_batch = 10 ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_char_cp( act = lcl_sap_side=>seen( ) exp = |{ c_skipped }; this cycle skipped| ).

    WRITE '@KERNEL globalThis.clock.freeze("100100");'.
    ls_run = zcl_quib_rev_delta=>run( `ow_wm` ).
    cl_abap_unit_assert=>assert_initial( ls_run-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_run-rows exp = 2 ).
    zcl_quib_rev_compare=>assert_same( iv_source = `ZDELTA_WM` iv_target = `ow_wm` iv_msg = `next cycle` ).
  ENDMETHOD.


  METHOD reload_beside_capture_cycles.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.

    " A target with capture is loaded again in full. SAP deletes row 2
    " after the load read it (the trigger logs it), and the periodic job's
    " capture cycle comes right then: it skips, so the log row stays and
    " the cycle after the load removes the row the load brought.
    start( iv_target = `ow_cdc` iv_cdc = abap_true ).
    lcl_sap_side=>during( `await sap.deleteRow(D, id, "2"); seen.push(await as(() => sap.captureCycle("ow_cdc")));` ).
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZDELTA_WM' iv_target = 'ow_cdc' iv_batch = 10 ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_char_cp( act = lcl_sap_side=>seen( ) exp = c_skipped ).
    cl_abap_unit_assert=>assert_equals( act = log_rows( ) exp = 1 ).

    cl_abap_unit_assert=>assert_initial( lcl_sap_side=>capture_cycle( `ow_cdc` ) ).
    zcl_quib_rev_compare=>assert_same( iv_source = `ZDELTA_WM` iv_target = `ow_cdc` iv_msg = `next capture cycle` ).
  ENDMETHOD.


  METHOD failed_reload_keeps_deletes.
    DATA lt_ids TYPE STANDARD TABLE OF string WITH EMPTY KEY.
    DATA lv_id TYPE string.
    DATA ls_load TYPE lcl_start=>ty_load.
    DATA ls_delta TYPE lcl_start=>ty_delta.
    DATA ls_outcome TYPE lcl_start=>ty_outcome.

    " The report runs again with capture on, and its load fails: the
    " deletes the log holds (of a SEEDED capture, then of an ACTIVE one)
    " stay in it and apply to the target the failed load left as it was.
    start( iv_target = `ow_keep` iv_cdc = abap_true ).
    ls_load-source = `ZDELTA_WM`.
    ls_load-target = `ow_keep`.
    ls_load-batch = 10.
    ls_load-truncate = abap_true.
    ls_delta-register = abap_true.
    ls_delta-cdc = abap_true.
    ls_delta-state = zcl_quib_rev_delta=>state( `ow_keep` ).
    lt_ids = VALUE #( ( `3` ) ( `4` ) ).
    LOOP AT lt_ids INTO lv_id.
      lcl_sap_side=>delete_row( lv_id ).
      cl_abap_unit_assert=>assert_equals( act = log_rows( ) exp = 1 msg = lv_id ).
      lcl_sap_side=>during( `throw Object.assign(new Error("package refused"), {classic: "SYSTEM_FAILURE"});` ).
      ls_outcome = lcl_start=>run( is_load = ls_load is_delta = ls_delta ).
      WRITE '@KERNEL delete abap.context.RFCDestinations["QUIB_REV"].call;'.
      cl_abap_unit_assert=>assert_not_initial( act = ls_outcome-repl-error msg = lv_id ).
      cl_abap_unit_assert=>assert_initial( act = ls_outcome-cdc_error msg = lv_id ).
      cl_abap_unit_assert=>assert_true( act = ls_outcome-cdc_seeded msg = lv_id ).
      cl_abap_unit_assert=>assert_equals( act = log_rows( ) exp = 1 msg = |{ lv_id }: log after the failed load| ).

      cl_abap_unit_assert=>assert_initial( lcl_sap_side=>capture_cycle( `ow_keep` ) ).
      zcl_quib_rev_compare=>assert_same( iv_source = `ZDELTA_WM` iv_target = `ow_keep` iv_msg = lv_id ).
    ENDLOOP.
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_compare=>duckdb_count( `SELECT count(*) AS c FROM _quib_rev_cdc WHERE target = 'ow_keep' AND status = 'ACTIVE'` )
      exp = 1 ).
  ENDMETHOD.


  METHOD delta_and_capture_at_once.
    DATA ls_run TYPE zcl_quib_rev_delta=>ty_run.

    " Row 5 changes; this work process's delta cycle reads it, and before
    " its package lands SAP deletes the row and the periodic job's capture
    " cycle comes: it skips, as the delta cycle holds the target, so the
    " delete applies after the upsert of the old row, not before it.
    start( iv_target = `ow_both` iv_cdc = abap_true ).
    WRITE '@KERNEL globalThis.clock.freeze("100010");'.
    zcl_quib_rev_deltadrv=>touch_wm( `5` ).
    lcl_sap_side=>during( iv_js  = `await sap.deleteRow(D, id, "5"); seen.push(await as(() => sap.captureCycle("ow_both")));`
                          iv_nth = 1 ).
    WRITE '@KERNEL globalThis.clock.freeze("100100");'.
    ls_run = zcl_quib_rev_delta=>run( `ow_both` ).
    cl_abap_unit_assert=>assert_initial( ls_run-error ).
    cl_abap_unit_assert=>assert_char_cp( act = lcl_sap_side=>seen( ) exp = c_skipped ).

    cl_abap_unit_assert=>assert_initial( lcl_sap_side=>capture_cycle( `ow_both` ) ).
    zcl_quib_rev_compare=>assert_same( iv_source = `ZDELTA_WM` iv_target = `ow_both` iv_msg = `next capture cycle` ).
  ENDMETHOD.


  METHOD second_writer_is_refused.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA ls_run TYPE zcl_quib_rev_delta=>ty_run.
    DATA ls_cdc TYPE zcl_quib_rev_cdc=>ty_result.
    DATA ls_load TYPE lcl_start=>ty_load.
    DATA ls_outcome TYPE lcl_start=>ty_outcome.
    DATA ls_state TYPE zcl_quib_rev_delta=>ty_state.
    DATA lv_locks TYPE string.

    " The periodic job holds the target (its cycle runs): a full load, the
    " report's start, a delta cycle and its registration, a capture cycle
    " and a native load here write nothing and say so, however they write
    " the target. The same work process may take its own lock again.
    start( iv_target = `ow_busy` iv_cdc = abap_true ).
    WRITE '@KERNEL await globalThis.enqueue.as("job QUIB_REV_DELTA", "BATCHUSER", () =>'.
    WRITE '@KERNEL   abap.Classes["ZCL_QUIB_REV_UTIL"].lock_target({iv_target: new abap.types.String().set("ow_busy")}));'.
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZDELTA_WM' iv_target = 'OW_BUSY' ).
    cl_abap_unit_assert=>assert_equals(
      act = ls_repl-error
      exp = `target OW_BUSY is locked by BATCHUSER: another run is working on it; the full load did not start` ).
    ls_load-source = `ZDELTA_WM`.
    ls_load-target = `ow_busy`.
    ls_load-truncate = abap_true.
    ls_outcome = lcl_start=>run( is_load = ls_load is_delta = VALUE #( ) ).
    cl_abap_unit_assert=>assert_char_cp( act = ls_outcome-repl-error exp = `*BATCHUSER*; the full load did not start` ).
    ls_run = zcl_quib_rev_delta=>run( `ow_busy` ).
    cl_abap_unit_assert=>assert_true( ls_run-skipped ).
    cl_abap_unit_assert=>assert_initial( ls_run-error ).
    cl_abap_unit_assert=>assert_equals(
      act = ls_run-note
      exp = `target ow_busy is locked by BATCHUSER: another run is working on it; this cycle skipped` ).
    ls_cdc = zcl_quib_rev_cdc=>run( `ow_busy` ).
    cl_abap_unit_assert=>assert_equals(
      act = ls_cdc-note
      exp = `CDC: target ow_busy is locked by BATCHUSER: another run is working on it; this run skipped` ).
    " A registration now would have its mark overwritten by the cycle's.
    ls_state = zcl_quib_rev_delta=>state( `ow_busy` ).
    ls_state-wm_value = `20990101000000.0000000`.
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_delta=>register( ls_state )
      exp = `target ow_busy is locked by BATCHUSER: another run is working on it; the target was not registered` ).
    cl_abap_unit_assert=>assert_differs( act = zcl_quib_rev_delta=>state( `ow_busy` )-wm_value exp = ls_state-wm_value ).
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_util=>replicate_native( iv_from = `(SELECT 1 AS x)` iv_target = `main."OW_BUSY"` )-error
      exp = `target main."OW_BUSY" is locked by BATCHUSER: another run is working on it; the full load did not start` ).
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZDELTA_WM' iv_target = 'main.ow_busy' ).
    cl_abap_unit_assert=>assert_char_cp( act = ls_repl-error exp = `target main.ow_busy is locked by BATCHUSER*` ).
    zcl_quib_rev_compare=>assert_same( iv_source = `ZDELTA_WM` iv_target = `ow_busy` ).
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_compare=>duckdb_count( `SELECT count(*) AS c FROM duckdb_tables() WHERE starts_with(table_name, 'ow_busy__')` )
      exp = 0 ).
    WRITE '@KERNEL lv_locks.set(globalThis.enqueue.holders());'.
    cl_abap_unit_assert=>assert_equals( act = lv_locks exp = `ZQUIB_REV_TARGET/OW_BUSY=job QUIB_REV_DELTA*1` ).
  ENDMETHOD.


  METHOD kept_log_made_where_missing.
    " The registration is live but the SAP database lost the log table (a
    " provisioning failed after the sequence): provisioning again keeps
    " what is there and creates the table, and deletes are captured.
    start( iv_target = `ow_remade` iv_cdc = abap_true ).
    zcl_quib_rev_compare=>duckdb( |DROP TABLE { lcl_sap_side=>c_log }| ).
    cl_abap_unit_assert=>assert_initial( zcl_quib_rev_cdc=>provision( iv_target = `ow_remade`
                                                                      iv_source = `ZDELTA_WM`
                                                                      iv_keys   = `CLIENT,ID` ) ).
    lcl_sap_side=>delete_row( `6` ).
    cl_abap_unit_assert=>assert_equals( act = log_rows( ) exp = 1 ).
    cl_abap_unit_assert=>assert_initial( lcl_sap_side=>capture_cycle( `ow_remade` ) ).
    zcl_quib_rev_compare=>assert_same( iv_source = `ZDELTA_WM` iv_target = `ow_remade` ).
  ENDMETHOD.

ENDCLASS.
