"! The ADBC statement class, as far as the sources use it. Under Node there
"! is no SAP database: every statement goes to the stand-in a test puts in
"! globalThis.sapNativeSql, a JavaScript function of the kind ("DDL",
"! "UPDATE" or "QUERY") and the SQL text. For DDL and UPDATE it answers
"! the number of rows processed; for QUERY the rows of the result set: an
"! array of row objects (the columns are the members of the first row,
"! numbers BIGINT or DOUBLE, everything else NVARCHAR), or an object
"! {columns, rows} whose columns name their types ({name, type}, the types
"! in the database's words: NVARCHAR, BIGINT, INTEGER, DOUBLE,
"! DECIMAL(p,s), DATE, TIME, VARBINARY), so that an empty result has its
"! columns too. A thrown error, a missing stand-in and a query the stand-in
"! answers without rows raise CX_SQL_EXCEPTION with the error's text, as a
"! database that refuses the statement would.
CLASS cl_sql_statement DEFINITION PUBLIC CREATE PUBLIC.
  PUBLIC SECTION.
    "! Binds a value to the next placeholder; the stand-in sees the text only.
    METHODS set_param
      IMPORTING
        data_ref TYPE REF TO data
        inout    TYPE i DEFAULT 0.
    METHODS execute_ddl
      IMPORTING
        statement TYPE string
      RAISING
        cx_sql_exception.
    METHODS execute_update
      IMPORTING
        statement             TYPE string
      RETURNING
        VALUE(rows_processed) TYPE i
      RAISING
        cx_sql_exception.
    METHODS execute_query
      IMPORTING
        statement         TYPE string
        hold_cursor       TYPE abap_bool DEFAULT abap_false
      RETURNING
        VALUE(result_set) TYPE REF TO cl_sql_result_set
      RAISING
        cx_sql_exception.
  PRIVATE SECTION.
    "! Hands the statement to the stand-in; its rows processed, or the
    "! refusal. The answer itself is kept for a query.
    METHODS run
      IMPORTING
        iv_kind        TYPE string
        iv_sql         TYPE string
      RETURNING
        VALUE(rv_rows) TYPE i
      RAISING
        cx_sql_exception.
ENDCLASS.



CLASS cl_sql_statement IMPLEMENTATION.

  METHOD set_param.
    RETURN.
  ENDMETHOD.

  METHOD execute_ddl.
    run( iv_kind = `DDL` iv_sql = statement ).
  ENDMETHOD.

  METHOD execute_update.
    rows_processed = run( iv_kind = `UPDATE` iv_sql = statement ).
  ENDMETHOD.

  METHOD execute_query.
    DATA lv_rows TYPE abap_bool.

    run( iv_kind = `QUERY` iv_sql = statement ).
    WRITE '@KERNEL const answer = this.$answer;'.
    WRITE '@KERNEL const rows = Array.isArray(answer) ? answer : (Array.isArray(answer?.rows) ? answer.rows : null);'.
    WRITE '@KERNEL let columns = null;'.
    WRITE '@KERNEL if (rows !== null) {'.
    WRITE '@KERNEL   lv_rows.set("X");'.
    WRITE '@KERNEL   const first = rows[0] ?? {};'.
    WRITE '@KERNEL   const typeOf = (v) => typeof v === "number" ? (Number.isInteger(v) ? "BIGINT" : "DOUBLE") : "NVARCHAR";'.
    WRITE '@KERNEL   columns = (Array.isArray(answer) ? null : answer.columns) ?? Object.keys(first).map((name) => ({name, type: typeOf(first[name])}));'.
    WRITE '@KERNEL   columns = columns.map((c) => typeof c === "string" ? {name: c, type: "NVARCHAR"} : c);'.
    WRITE '@KERNEL }'.
    IF lv_rows IS INITIAL.
      RAISE EXCEPTION TYPE cx_sql_exception EXPORTING text = `no result set: the SAP database stand-in answered the query without rows`.
    ENDIF.
    CREATE OBJECT result_set.
    WRITE '@KERNEL result_set.get().$table = {columns, rows, done: false};'.
  ENDMETHOD.

  METHOD run.
    DATA lv_error TYPE string.

    WRITE '@KERNEL this.$answer = undefined;'.
    WRITE '@KERNEL try {'.
    WRITE '@KERNEL   if (typeof globalThis.sapNativeSql !== "function") throw new Error("no SAP database under Node");'.
    WRITE '@KERNEL   this.$answer = await globalThis.sapNativeSql(iv_kind.get(), iv_sql.get());'.
    WRITE '@KERNEL   rv_rows.set(typeof this.$answer === "object" ? 0 : (Number(this.$answer) || 0));'.
    WRITE '@KERNEL } catch (e) { lv_error.set(String(e?.message ?? e)); }'.
    IF lv_error IS NOT INITIAL.
      RAISE EXCEPTION TYPE cx_sql_exception EXPORTING text = lv_error.
    ENDIF.
  ENDMETHOD.

ENDCLASS.
