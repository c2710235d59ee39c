"! The ADBC statement class, as far as the sources use it. Under Node there
"! is no SAP database: every statement goes to the stand-in a test puts in
"! globalThis.sapNativeSql, a JavaScript function of the kind ("DDL",
"! "UPDATE" or "QUERY") and the SQL text that answers the number of rows
"! processed or throws. A thrown error, a missing stand-in and every query
"! (no result sets here) raise CX_SQL_EXCEPTION with the error's text, as a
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
    "! Hands the statement to the stand-in; its rows, or the refusal.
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
    run( iv_kind = `QUERY` iv_sql = statement ).
    RAISE EXCEPTION TYPE cx_sql_exception EXPORTING text = `no result sets under Node`.
  ENDMETHOD.

  METHOD run.
    DATA lv_error TYPE string.

    WRITE '@KERNEL try {'.
    WRITE '@KERNEL   if (typeof globalThis.sapNativeSql !== "function") throw new Error("no SAP database under Node");'.
    WRITE '@KERNEL   rv_rows.set(Number(await globalThis.sapNativeSql(iv_kind.get(), iv_sql.get())) || 0);'.
    WRITE '@KERNEL } catch (e) { lv_error.set(String(e?.message ?? e)); }'.
    IF lv_error IS NOT INITIAL.
      RAISE EXCEPTION TYPE cx_sql_exception EXPORTING text = lv_error.
    ENDIF.
  ENDMETHOD.

ENDCLASS.
