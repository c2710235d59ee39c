"! Test helper of the classes in this folder: a DuckDB target against its
"! source table in SQLite, row by row (tests/abap/compare.mjs), and counts
"! read from DuckDB with a direct Z_DUCKDB_QUERY, past the code under test.
CLASS zcl_quib_rev_compare DEFINITION PUBLIC FINAL CREATE PUBLIC.
  PUBLIC SECTION.
    "! The differences between the DuckDB table iv_target and the rows of
    "! the source table iv_source that match iv_where (an SQLite condition
    "! over the source's columns, in lower case), in the columns iv_columns
    "! (all of the source when empty): empty when both hold the same rows.
    CLASS-METHODS diff
      IMPORTING
        iv_source      TYPE csequence
        iv_target      TYPE csequence
        iv_where       TYPE csequence DEFAULT ''
        iv_columns     TYPE csequence DEFAULT ''
      RETURNING
        VALUE(rv_diff) TYPE string.

    "! Fails the test with the differences when diff( ) finds any.
    CLASS-METHODS assert_same
      IMPORTING
        iv_source  TYPE csequence
        iv_target  TYPE csequence
        iv_where   TYPE csequence DEFAULT ''
        iv_columns TYPE csequence DEFAULT ''
        iv_msg     TYPE csequence DEFAULT ''.

    "! The number after "c": in the rows of a DuckDB query; fails the test
    "! when the query fails.
    CLASS-METHODS duckdb_count
      IMPORTING
        iv_sql          TYPE string
      RETURNING
        VALUE(rv_count) TYPE int8.

    "! Runs DuckDB SQL; fails the test when it fails.
    CLASS-METHODS duckdb
      IMPORTING
        iv_sql         TYPE string
      RETURNING
        VALUE(rv_rows) TYPE string.
ENDCLASS.



CLASS zcl_quib_rev_compare IMPLEMENTATION.

  METHOD diff.
    DATA lv_source TYPE string.
    DATA lv_target TYPE string.
    DATA lv_where TYPE string.
    DATA lv_columns TYPE string.

    lv_source = iv_source.
    lv_target = iv_target.
    lv_where = iv_where.
    lv_columns = iv_columns.
    WRITE '@KERNEL rv_diff.set(await globalThis.quibCompare({source: lv_source.get(), target: lv_target.get(),'.
    WRITE '@KERNEL   where: lv_where.get(), columns: lv_columns.get()}));'.
  ENDMETHOD.


  METHOD assert_same.
    DATA lv_diff TYPE string.

    lv_diff = diff( iv_source  = iv_source
                    iv_target  = iv_target
                    iv_where   = iv_where
                    iv_columns = iv_columns ).
    IF lv_diff IS NOT INITIAL.
      cl_abap_unit_assert=>fail( msg = |{ iv_msg } { lv_diff }| ).
    ENDIF.
  ENDMETHOD.


  METHOD duckdb_count.
    DATA lv_digits TYPE string.

    FIND FIRST OCCURRENCE OF REGEX `"c":(-?\d+)` IN duckdb( iv_sql ) SUBMATCHES lv_digits.
    cl_abap_unit_assert=>assert_equals( act = sy-subrc exp = 0 msg = iv_sql ).
    rv_count = lv_digits.
  ENDMETHOD.


  METHOD duckdb.
    DATA lv_error TYPE string.

    CALL FUNCTION 'Z_DUCKDB_QUERY'
      DESTINATION 'QUIB_REV'
      EXPORTING
        iv_sql   = iv_sql
      IMPORTING
        ev_rows  = rv_rows
        ev_error = lv_error
      EXCEPTIONS
        OTHERS   = 1.
    cl_abap_unit_assert=>assert_equals( act = sy-subrc exp = 0 msg = iv_sql ).
    cl_abap_unit_assert=>assert_initial( act = lv_error msg = iv_sql ).
  ENDMETHOD.

ENDCLASS.
