"! The ABAP side of the quib-rev function modules: every other ABAP object
"! reaches DuckDB through this class. SQL queries, the DDIC description of a
"! source table, serial and parallel replication into DuckDB, the load of a
"! native source, publishing, run statistics and the streaming query.
"! No method raises: failures come back in the result's error field.
CLASS zcl_quib_rev_util DEFINITION
  PUBLIC
  FINAL
  CREATE PUBLIC.

  PUBLIC SECTION.
    "! The RFC destination of the quib-rev server.
    CONSTANTS c_dest TYPE c LENGTH 32 VALUE 'QUIB_REV'.

    TYPES:
      BEGIN OF ty_query,
        columns   TYPE string,
        rows      TYPE string,
        row_count TYPE i,
        error     TYPE string,
      END OF ty_query.
    TYPES:
      BEGIN OF ty_field,
        name        TYPE string,
        text        TYPE string,
        datatype    TYPE c LENGTH 10,
        length      TYPE i,
        decimals    TYPE i,
        is_key      TYPE abap_bool,
        duckdb_type TYPE string,
      END OF ty_field.
    TYPES tt_field TYPE STANDARD TABLE OF ty_field WITH DEFAULT KEY.
    TYPES:
      BEGIN OF ty_tab,
        tabname TYPE c LENGTH 30,
        text    TYPE string,
      END OF ty_tab.
    TYPES tt_tab TYPE STANDARD TABLE OF ty_tab WITH DEFAULT KEY.
    TYPES:
      BEGIN OF ty_desc,
        fields     TYPE tt_field,
        keys       TYPE string,
        col_list   TYPE string,
        added_keys TYPE string,
        ddl        TYPE string,
        ddl_nopk   TYPE string,
        error      TYPE string,
      END OF ty_desc.
    TYPES:
      BEGIN OF ty_repl,
        rows_affected TYPE i,
        seconds       TYPE p LENGTH 10 DECIMALS 3,
        error         TYPE string,
      END OF ty_repl.
    TYPES:
      BEGIN OF ty_stream,
        data      TYPE REF TO data,
        columns   TYPE string,
        row_count TYPE i,
        truncated TYPE abap_bool,
        error     TYPE string,
      END OF ty_stream.
    TYPES tt_lines TYPE STANDARD TABLE OF string WITH DEFAULT KEY.

    "! Compress ingest packages (per work process; off by default).
    CLASS-DATA gv_gzip TYPE abap_bool VALUE abap_false.
    "! Packages shorter than this many bytes are never compressed.
    CLASS-DATA gv_gzip_min TYPE i VALUE 262144.

    "! Runs a DuckDB SQL script; the last statement's result comes back.
    CLASS-METHODS query
      IMPORTING
        iv_sql           TYPE string
      RETURNING
        VALUE(rs_result) TYPE ty_query.

    "! Value help for table names: DDIC tables and views, then CDS entities.
    CLASS-METHODS search_tables
      IMPORTING
        iv_pattern     TYPE csequence DEFAULT ''
        iv_max         TYPE i DEFAULT 200
      RETURNING
        VALUE(rt_tabs) TYPE tt_tab.

    "! The described fields of a table.
    CLASS-METHODS list_columns
      IMPORTING
        iv_tab           TYPE csequence
      RETURNING
        VALUE(rt_fields) TYPE tt_field.

    "! Whether the name is a CDS entity (TADIR R3TR DDLS).
    CLASS-METHODS is_cds
      IMPORTING
        iv_name          TYPE csequence
      RETURNING
        VALUE(rv_is_cds) TYPE abap_bool.

    "! One aligned line per field: name, DDIC type, DuckDB type.
    CLASS-METHODS format_fields
      IMPORTING
        it_fields       TYPE tt_field
      RETURNING
        VALUE(rt_lines) TYPE tt_lines.

    "! The DDIC description of a source with the CREATE TABLE statements.
    CLASS-METHODS describe_table
      IMPORTING
        iv_tab         TYPE csequence
        iv_target      TYPE csequence
        iv_columns     TYPE csequence DEFAULT ''
      RETURNING
        VALUE(rs_desc) TYPE ty_desc.

    "! Serial replication of an SAP table, view or CDS entity into DuckDB.
    CLASS-METHODS replicate
      IMPORTING
        iv_tab         TYPE csequence
        iv_target      TYPE csequence
        iv_init        TYPE csequence DEFAULT ''
        iv_mode        TYPE csequence DEFAULT 'UPSERT'
        iv_maxrows     TYPE i DEFAULT 0
        iv_batch       TYPE i DEFAULT 50000
        iv_columns     TYPE csequence DEFAULT ''
        iv_where       TYPE csequence DEFAULT ''
        iv_truncate    TYPE abap_bool DEFAULT abap_true
        iv_create      TYPE abap_bool DEFAULT abap_true
        iv_build_pk    TYPE abap_bool DEFAULT abap_true
        iv_total       TYPE i DEFAULT 0
        iv_params      TYPE csequence DEFAULT ''
        iv_key_cols    TYPE csequence DEFAULT ''
        ii_progress    TYPE REF TO zif_quib_rev_progress OPTIONAL
        iv_record      TYPE abap_bool DEFAULT abap_true
      RETURNING
        VALUE(rs_repl) TYPE ty_repl.

    "! Partitioned full load through background jobs running
    "! Z_QUIB_REV_REPL_WORKER. The boot SQL never becomes a job parameter: it
    "! is stored under the job's name and the worker takes it with
    "! take_job_init.
    CLASS-METHODS replicate_parallel
      IMPORTING
        iv_tab         TYPE csequence
        iv_target      TYPE csequence
        iv_part_col    TYPE csequence
        iv_jobs        TYPE i DEFAULT 4
        iv_columns     TYPE csequence DEFAULT ''
        iv_where       TYPE csequence DEFAULT ''
        iv_init        TYPE csequence DEFAULT ''
        iv_batch       TYPE i DEFAULT 50000
        iv_params      TYPE csequence DEFAULT ''
        ii_progress    TYPE REF TO zif_quib_rev_progress OPTIONAL
        iv_record      TYPE abap_bool DEFAULT abap_true
      RETURNING
        VALUE(rs_repl) TYPE ty_repl.

    "! The boot SQL that replicate_parallel stored for the running background
    "! job (read once, then removed); empty outside such a job.
    CLASS-METHODS take_job_init
      RETURNING
        VALUE(rv_init) TYPE string.

    "! The best partition column of the fields, or the empty text.
    CLASS-METHODS pick_partition_col
      IMPORTING
        it_fields     TYPE tt_field
      RETURNING
        VALUE(rv_col) TYPE string.

    "! Number of parallel jobs for a row count (1 = serial).
    CLASS-METHODS recommend_jobs
      IMPORTING
        iv_rows        TYPE numeric
        iv_cap         TYPE i DEFAULT 8
        iv_min         TYPE numeric DEFAULT 100000
        iv_target      TYPE numeric DEFAULT 250000
      RETURNING
        VALUE(rv_jobs) TYPE i.

    "! Background work processes of the system (rdisp/wp_no_btc).
    CLASS-METHODS max_batch_jobs
      IMPORTING
        iv_default     TYPE i DEFAULT 8
      RETURNING
        VALUE(rv_jobs) TYPE i.

    "! Writes one row of run statistics into DuckDB; failures are ignored.
    CLASS-METHODS record_run
      IMPORTING
        iv_target   TYPE csequence
        iv_source   TYPE csequence DEFAULT ''
        iv_run_type TYPE csequence
        iv_method   TYPE csequence
        iv_status   TYPE csequence
        iv_ms       TYPE numeric DEFAULT 0
        iv_read     TYPE numeric DEFAULT 0
        iv_ins      TYPE numeric DEFAULT 0
        iv_upd      TYPE numeric DEFAULT 0
        iv_del      TYPE numeric DEFAULT 0
        iv_wm_from  TYPE csequence DEFAULT ''
        iv_wm_to    TYPE csequence DEFAULT ''
        iv_jobs     TYPE i DEFAULT 0
        iv_error    TYPE csequence DEFAULT ''.

    "! The dynamic FROM text of a table with optional CDS parameters.
    CLASS-METHODS source_from
      IMPORTING
        iv_tab         TYPE csequence
        iv_params      TYPE csequence DEFAULT ''
      RETURNING
        VALUE(rv_from) TYPE string.

    "! Publishes a loaded DuckDB table to Parquet or to a table of an
    "! attached catalog.
    CLASS-METHODS publish
      IMPORTING
        iv_source        TYPE csequence
        iv_kind          TYPE csequence
        iv_dest          TYPE csequence
        iv_partition_by  TYPE csequence DEFAULT ''
        iv_mode          TYPE csequence DEFAULT 'FULL'
      RETURNING
        VALUE(rs_result) TYPE ty_query.

    "! Keyless full load of a native (ADBC) source.
    CLASS-METHODS replicate_native
      IMPORTING
        iv_from        TYPE csequence
        iv_target      TYPE csequence
        iv_init        TYPE csequence DEFAULT ''
        iv_where       TYPE csequence DEFAULT ''
        iv_maxrows     TYPE i DEFAULT 0
        iv_batch       TYPE i DEFAULT 50000
        ii_progress    TYPE REF TO zif_quib_rev_progress OPTIONAL
      RETURNING
        VALUE(rs_repl) TYPE ty_repl.

    "! A typed standard table filled from a query result.
    CLASS-METHODS result_to_alv
      IMPORTING
        is_query       TYPE ty_query
      RETURNING
        VALUE(rr_data) TYPE REF TO data.

    "! Pages a DuckDB result through the cursor function modules into a
    "! typed table.
    CLASS-METHODS query_stream
      IMPORTING
        iv_sql           TYPE string
        iv_maxrows       TYPE i DEFAULT 0
        iv_page          TYPE i DEFAULT 8192
      RETURNING
        VALUE(rs_stream) TYPE ty_stream.

    "! A text as a DuckDB string literal (single quotes doubled).
    CLASS-METHODS sql_literal
      IMPORTING
        iv_text       TYPE csequence
      RETURNING
        VALUE(rv_sql) TYPE string.

    "! A name as a DuckDB quoted identifier (double quotes doubled).
    CLASS-METHODS sql_ident
      IMPORTING
        iv_name       TYPE csequence
      RETURNING
        VALUE(rv_sql) TYPE string.

    "! A table name as quoted identifiers, each dot-separated part on its
    "! own (catalog.schema.table).
    CLASS-METHODS sql_table
      IMPORTING
        iv_name       TYPE csequence
      RETURNING
        VALUE(rv_sql) TYPE string.

    "! End-of-task callback of the asynchronous ingest pipeline.
    METHODS on_end
      IMPORTING
        p_task TYPE clike.

  PRIVATE SECTION.
    TYPES:
      BEGIN OF ty_range,
        low  TYPE string,
        high TYPE string,
        cond TYPE string,
      END OF ty_range.
    TYPES tt_range TYPE STANDARD TABLE OF ty_range WITH DEFAULT KEY.

    DATA mv_pending TYPE i.
    DATA mv_rows TYPE i.
    DATA mv_err TYPE string.
    DATA mv_seq TYPE i.
    DATA mv_depth TYPE i VALUE 2.

    CLASS-METHODS split_cols
      IMPORTING
        iv_text        TYPE csequence
      RETURNING
        VALUE(rt_cols) TYPE tt_lines.

    CLASS-METHODS key_literal
      IMPORTING
        iv_value      TYPE any
        iv_datatype   TYPE csequence
      RETURNING
        VALUE(rv_lit) TYPE string.

    CLASS-METHODS keyset_after
      IMPORTING
        it_keys        TYPE tt_field
        is_row         TYPE any
      RETURNING
        VALUE(rv_cond) TYPE string.

    "! The key ranges of a parallel load over a digit-valued column.
    CLASS-METHODS partition_ranges
      IMPORTING
        iv_col           TYPE csequence
        iv_length        TYPE i
        iv_min           TYPE p
        iv_max           TYPE p
        iv_jobs          TYPE i
      RETURNING
        VALUE(rt_ranges) TYPE tt_range.

    CLASS-METHODS compress_payload
      IMPORTING
        iv_data        TYPE xstring
      RETURNING
        VALUE(rv_data) TYPE xstring.

    CLASS-METHODS ingest_bxml
      IMPORTING
        iv_target      TYPE csequence
        iv_mode        TYPE csequence
        iv_keys        TYPE csequence
        iv_init        TYPE csequence
        iv_ddl         TYPE csequence
        iv_xdata       TYPE xstring
      RETURNING
        VALUE(rs_repl) TYPE ty_repl.

    CLASS-METHODS build_table
      IMPORTING
        iv_columns     TYPE string
      RETURNING
        VALUE(rr_data) TYPE REF TO data.

    CLASS-METHODS rfc_error
      IMPORTING
        iv_subrc       TYPE i
        iv_message     TYPE csequence
      RETURNING
        VALUE(rv_text) TYPE string.

    CLASS-METHODS count_after_c
      IMPORTING
        iv_rows         TYPE string
      RETURNING
        VALUE(rv_count) TYPE i.

    METHODS pipe_send
      IMPORTING
        iv_target TYPE csequence
        iv_mode   TYPE csequence
        iv_keys   TYPE csequence
        iv_xdata  TYPE xstring.

    METHODS pipe_drain.
ENDCLASS.



CLASS zcl_quib_rev_util IMPLEMENTATION.

  METHOD query.
  ENDMETHOD.


  METHOD search_tables.
  ENDMETHOD.


  METHOD list_columns.
  ENDMETHOD.


  METHOD is_cds.
  ENDMETHOD.


  METHOD format_fields.
  ENDMETHOD.


  METHOD describe_table.
  ENDMETHOD.


  METHOD replicate.
  ENDMETHOD.


  METHOD replicate_parallel.
  ENDMETHOD.


  METHOD take_job_init.
  ENDMETHOD.


  METHOD pick_partition_col.
  ENDMETHOD.


  METHOD recommend_jobs.
  ENDMETHOD.


  METHOD max_batch_jobs.
  ENDMETHOD.


  METHOD record_run.
  ENDMETHOD.


  METHOD source_from.
  ENDMETHOD.


  METHOD publish.
  ENDMETHOD.


  METHOD replicate_native.
  ENDMETHOD.


  METHOD result_to_alv.
  ENDMETHOD.


  METHOD query_stream.
  ENDMETHOD.


  METHOD sql_literal.
  ENDMETHOD.


  METHOD sql_ident.
  ENDMETHOD.


  METHOD sql_table.
  ENDMETHOD.


  METHOD on_end.
  ENDMETHOD.


  METHOD split_cols.
  ENDMETHOD.


  METHOD key_literal.
  ENDMETHOD.


  METHOD keyset_after.
  ENDMETHOD.


  METHOD partition_ranges.
  ENDMETHOD.


  METHOD compress_payload.
  ENDMETHOD.


  METHOD ingest_bxml.
  ENDMETHOD.


  METHOD build_table.
  ENDMETHOD.


  METHOD rfc_error.
  ENDMETHOD.


  METHOD count_after_c.
  ENDMETHOD.


  METHOD pipe_send.
  ENDMETHOD.


  METHOD pipe_drain.
  ENDMETHOD.

ENDCLASS.
