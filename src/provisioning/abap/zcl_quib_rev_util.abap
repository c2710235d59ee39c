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
    "! Table name of the SAP lock (lock object E_TABLE) of every target.
    CONSTANTS c_lock_table TYPE c LENGTH 30 VALUE 'ZQUIB_REV_TARGET'.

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
        rows_affected TYPE int8,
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
    "! What one job of a parallel load loads: the source, the table it
    "! loads into, its condition, the column selection, the boot SQL and
    "! the CDS parameters, each as long as it is.
    TYPES:
      BEGIN OF ty_job_args,
        found  TYPE abap_bool,
        tab    TYPE string,
        target TYPE string,
        where  TYPE string,
        cols   TYPE string,
        init   TYPE string,
        params TYPE string,
      END OF ty_job_args.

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
    "! A full load (iv_truncate and iv_create) fills a staging table of the
    "! run and replaces the target with it in one transaction once every
    "! package landed and the primary key stands; a failed load leaves the
    "! target as it was. A full load holds the target's lock (lock_target)
    "! from before its staging table exists until the replace, so no delta
    "! or capture cycle of the target writes meanwhile; when another run
    "! holds it, nothing is loaded.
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
        iv_total       TYPE int8 DEFAULT 0
        iv_params      TYPE csequence DEFAULT ''
        iv_key_cols    TYPE csequence DEFAULT ''
        ii_progress    TYPE REF TO zif_quib_rev_progress OPTIONAL
        iv_record      TYPE abap_bool DEFAULT abap_true
      RETURNING
        VALUE(rs_repl) TYPE ty_repl.

    "! Partitioned full load through background jobs running
    "! Z_QUIB_REV_REPL_WORKER into a staging table of the run, which replaces
    "! the target only when every job finished. The job's arguments never
    "! travel as job parameters (fields of 255 characters, and the boot SQL
    "! may hold credentials): they are stored under the job's name and the
    "! worker takes them with take_job_args. The coordinator holds the
    "! target's lock for the whole load, as a serial full load does.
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

    "! The arguments replicate_parallel stored for the running background
    "! job (read once, then removed); FOUND is false outside such a job.
    CLASS-METHODS take_job_args
      RETURNING
        VALUE(rs_args) TYPE ty_job_args.

    "! The best partition column of the fields, or the empty text.
    CLASS-METHODS pick_partition_col
      IMPORTING
        it_fields     TYPE tt_field
      RETURNING
        VALUE(rv_col) TYPE string.

    "! DuckDB column type of a native result column, by its ABAP type kind.
    "! 8-byte integers stay BIGINT: a change-capture sequence read as text
    "! would order "10" before "9".
    CLASS-METHODS native_duckdb_type
      IMPORTING
        iv_type_kind   TYPE c
        iv_decimals    TYPE i
      RETURNING
        VALUE(rv_type) TYPE string.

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

    "! Keyless full load of a native (ADBC) source. It drops the target and
    "! creates it anew, so it holds the target's lock (lock_target) for the
    "! whole load; when another run holds it, nothing is loaded.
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

    "! A value as a literal of dynamic Open SQL by its dictionary type:
    "! integers bare, everything else quoted (ABAP SQL takes only whole
    "! numbers as numeric literals and converts the quoted ones).
    CLASS-METHODS key_literal
      IMPORTING
        iv_value      TYPE any
        iv_datatype   TYPE csequence
      RETURNING
        VALUE(rv_lit) TYPE string.

    "! The condition "k1 = v1 AND ... AND kn = vn" of the given keys of a
    "! row.
    CLASS-METHODS key_equals
      IMPORTING
        it_keys        TYPE tt_field
        is_row         TYPE any
      RETURNING
        VALUE(rv_cond) TYPE string.

    "! The lock of a target that every writer of it takes, so that a full
    "! load (for the whole load), a native load, a delta cycle and its
    "! registration, and a change-capture cycle (also its provisioning,
    "! seeding and teardown) of one target never overlap: one SAP lock (lock
    "! object E_TABLE, table name C_LOCK_TABLE). Its argument names the
    "! DuckDB table however the target is written (see lock_key), upper
    "! case. The lock is cumulative: its owner may take it again (the
    "! replication report's start holds it while its steps take it), and
    "! gives it back once per take; every writer gives it back on every way
    "! out, also when an exception ends its work. When another owner holds
    "! it, EV_BUSY is set and EV_ERROR names the holder (the target as the
    "! caller wrote it); a failing lock server, or a qualified name whose
    "! database cannot be told (lock_key), gives EV_ERROR alone.
    CLASS-METHODS lock_target
      IMPORTING
        iv_target TYPE csequence
      EXPORTING
        ev_busy   TYPE abap_bool
        ev_error  TYPE string.

    "! Gives one take of the target's lock back.
    CLASS-METHODS unlock_target
      IMPORTING
        iv_target TYPE csequence.

    "! End-of-task callback of the asynchronous ingest pipeline.
    METHODS on_end
      IMPORTING
        p_task TYPE clike.

  PRIVATE SECTION.
    "! The envelope of a compressed ingest package: QUBZ, then raw deflate.
    CONSTANTS c_payload_magic TYPE x LENGTH 4 VALUE '5155425A'.
    "! One column object of a column list: name and type, JSON strings.
    CONSTANTS c_column_regex TYPE string
      VALUE `\{"name":"((?:[^"\\]|\\.)*)","type":"((?:[^"\\]|\\.)*)"\}`.
    "! One job's share of a parallel load: rows with low <= value < high;
    "! an empty low or high is open. cond is the Open SQL condition.
    TYPES:
      BEGIN OF ty_range,
        low  TYPE string,
        high TYPE string,
        cond TYPE string,
      END OF ty_range.
    TYPES tt_range TYPE STANDARD TABLE OF ty_range WITH DEFAULT KEY.
    "! One column of a column list: its name and DuckDB type, unescaped.
    TYPES:
      BEGIN OF ty_column,
        name TYPE string,
        type TYPE string,
      END OF ty_column.
    TYPES tt_column TYPE STANDARD TABLE OF ty_column WITH DEFAULT KEY.

    "! A part of a paged load: the rows matching cond (empty: all rows),
    "! paged on keys (none: read whole).
    TYPES:
      BEGIN OF ty_segment,
        cond TYPE string,
        keys TYPE tt_field,
      END OF ty_segment.
    TYPES tt_segment TYPE STANDARD TABLE OF ty_segment WITH DEFAULT KEY.

    "! Seconds a load waits for its asynchronous ingests.
    CONSTANTS c_wait_secs TYPE i VALUE 3600.

    DATA mv_pending TYPE i.
    DATA mv_rows TYPE int8.
    DATA mv_err TYPE string.
    DATA mv_seq TYPE i.
    DATA mv_depth TYPE i VALUE 2.
    "! Full loads started in this work process: part of a staging token.
    CLASS-DATA gv_loads TYPE i.
    "! The server's current database, upper case, once asked (lock_key).
    CLASS-DATA gv_database TYPE string.

    "! The argument of a target's lock: the table as DuckDB resolves the
    "! name, as the sources write it into SQL (sql_table: split at dots,
    "! each part one identifier). Per part one pair of surrounding double
    "! quotes goes (doubled ones inside undoubled) and the case is folded
    "! (DuckDB's names are case-insensitive); a leading database part that
    "! names the server's current database goes, and so does the default
    "! schema MAIN before the table (db.main.t is db.t, main.t is t). So
    "! p5, "P5", main.p5, <database>.p5 and <database>.main.p5 give P5, and
    "! lake.p5 and lake.main.p5 give LAKE.P5. The current database is asked
    "! once per session, and only for a qualified name; when it cannot be
    "! asked, EV_ERROR says so and there is no key.
    CLASS-METHODS lock_key
      IMPORTING
        iv_target TYPE csequence
      EXPORTING
        ev_key    TYPE string
        ev_error  TYPE string.

    "! The load of a native source into its target, under the target's lock
    "! (replicate_native).
    CLASS-METHODS native_load
      IMPORTING
        iv_from        TYPE csequence
        iv_target      TYPE csequence
        iv_init        TYPE csequence
        iv_where       TYPE csequence
        iv_maxrows     TYPE i
        iv_batch       TYPE i
        ii_progress    TYPE REF TO zif_quib_rev_progress OPTIONAL
      RETURNING
        VALUE(rs_repl) TYPE ty_repl.

    "! The start of a full load of a target into its staging table: the
    "! target's lock (held until the load has ended), then the staging
    "! tables of earlier loads that did not end are dropped. Returns the
    "! error, and then holds no lock.
    CLASS-METHODS begin_full_load
      IMPORTING
        iv_target       TYPE csequence
        iv_staging      TYPE csequence
        ii_progress     TYPE REF TO zif_quib_rev_progress OPTIONAL
      RETURNING
        VALUE(rv_error) TYPE string.

    "! Drops the staging tables of the target (its name, "__load_", a token)
    "! whose token is older than the one of IV_STAGING: loads whose work
    "! process ended before they did. Only called under the target's lock,
    "! which every full load of the target holds while it runs. Returns
    "! the names dropped.
    CLASS-METHODS drop_leftovers
      IMPORTING
        iv_target       TYPE csequence
        iv_staging      TYPE csequence
      RETURNING
        VALUE(rt_names) TYPE tt_lines.

    "! The time-stamp part of a staging token (21 digits, then "_" and the
    "! count of the work process); empty when the text is no such token.
    CLASS-METHODS token_time
      IMPORTING
        iv_token       TYPE csequence
      RETURNING
        VALUE(rv_time) TYPE string.

    CLASS-METHODS split_cols
      IMPORTING
        iv_text        TYPE csequence
      RETURNING
        VALUE(rt_cols) TYPE tt_lines.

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
        iv_datatype      TYPE csequence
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

    "! A partition bound: digits, zero-padded and quoted for character
    "! columns.
    CLASS-METHODS bound_text
      IMPORTING
        iv_value       TYPE p
        iv_length      TYPE i
        iv_quoted      TYPE abap_bool
      RETURNING
        VALUE(rv_text) TYPE string.

    "! A comma-separated name list as quoted identifiers joined by ",".
    CLASS-METHODS quoted_list
      IMPORTING
        iv_list       TYPE csequence
      RETURNING
        VALUE(rv_sql) TYPE string.

    "! The columns of a column list (EV_COLUMNS), in order.
    CLASS-METHODS parse_columns
      IMPORTING
        iv_columns     TYPE string
      RETURNING
        VALUE(rt_cols) TYPE tt_column.

    "! A JSON string body with its escaped quotes and backslashes resolved.
    CLASS-METHODS json_unescape
      IMPORTING
        iv_text        TYPE csequence
      RETURNING
        VALUE(rv_text) TYPE string.

    "! The DDIC field list turned into a description (describe_table
    "! without the dictionary read).
    CLASS-METHODS describe_fields
      IMPORTING
        it_dfies       TYPE ddfields
        iv_tab         TYPE csequence
        iv_target      TYPE csequence
        iv_columns     TYPE csequence
      RETURNING
        VALUE(rs_desc) TYPE ty_desc.

    "! A number text of digits only as an integer, else 0.
    CLASS-METHODS digits_to_int
      IMPORTING
        iv_text       TYPE csequence
      RETURNING
        VALUE(rv_int) TYPE i.

    "! A number text of digits only as an 8-byte integer (row counts),
    "! else 0.
    CLASS-METHODS digits_to_int8
      IMPORTING
        iv_text       TYPE csequence
      RETURNING
        VALUE(rv_int) TYPE int8.

    "! ABAP component name of a DuckDB column name.
    CLASS-METHODS abap_name
      IMPORTING
        iv_name        TYPE csequence
      RETURNING
        VALUE(rv_name) TYPE string.

    "! The table of a data reference serialised as binary sXML (DATA).
    CLASS-METHODS to_bxml
      IMPORTING
        it_rows         TYPE ANY TABLE
      RETURNING
        VALUE(rv_xdata) TYPE xstring.

    CLASS-METHODS count_after_c
      IMPORTING
        iv_rows         TYPE string
      RETURNING
        VALUE(rv_count) TYPE int8.

    "! The keys a load keys its target by: the description's keys, or none
    "! when the client is the only key (a view whose rows repeat it).
    CLASS-METHODS target_keys
      IMPORTING
        is_desc        TYPE ty_desc
      RETURNING
        VALUE(rv_keys) TYPE string.

    "! The parts a load paged on it_keys reads in turn. A comparison never
    "! matches NULL, so paging skips rows whose paging key is NULL (views
    "! over outer joins): when the source holds such rows, the first part
    "! is the rows whose paging keys all hold values, and each combination
    "! of NULL keys that occurs is one more part, paged on the keys that
    "! hold values (read whole when every key is NULL). Every row is in
    "! exactly one part.
    CLASS-METHODS null_segments
      IMPORTING
        iv_from     TYPE string
        iv_filter   TYPE string
        it_keys     TYPE tt_field
      EXPORTING
        et_segments TYPE tt_segment
        ev_error    TYPE string.

    "! Adds the parts below one combination of NULL keys: iv_nulls holds
    "! "N" for a key that is NULL, "-" for one that holds a value; the
    "! keys after iv_last are still open.
    CLASS-METHODS add_null_segments
      IMPORTING
        iv_from     TYPE string
        iv_filter   TYPE string
        it_keys     TYPE tt_field
        iv_nulls    TYPE string
        iv_last     TYPE i
      CHANGING
        ct_segments TYPE tt_segment
        cv_error    TYPE string.

    "! "( a ) AND ( b )" when both conditions are set, else the one that is.
    CLASS-METHODS and_cond
      IMPORTING
        iv_a           TYPE csequence
        iv_b           TYPE csequence
      RETURNING
        VALUE(rv_cond) TYPE string.

    "! "k IS NULL" or "k IS NOT NULL" for the first iv_count keys, by
    "! iv_nulls, joined by AND.
    CLASS-METHODS null_cond
      IMPORTING
        it_keys        TYPE tt_field
        iv_nulls       TYPE string
        iv_count       TYPE i
      RETURNING
        VALUE(rv_cond) TYPE string.

    "! Whether two rows hold the same values in the paging keys.
    CLASS-METHODS same_keys
      IMPORTING
        it_keys        TYPE tt_field
        is_a           TYPE any
        is_b           TYPE any
      RETURNING
        VALUE(rv_same) TYPE abap_bool.

    "! The table a full load of the target fills before it replaces the
    "! target: in the target's schema, the target's name followed by
    "! "__load_" and a token of the run.
    CLASS-METHODS staging_for
      IMPORTING
        iv_target         TYPE csequence
      RETURNING
        VALUE(rv_staging) TYPE string.

    "! Creates the staging table from the description's heap DDL; fails
    "! rather than reuse a table of that name.
    CLASS-METHODS create_staging
      IMPORTING
        is_desc         TYPE ty_desc
      RETURNING
        VALUE(rv_error) TYPE string.

    "! Puts the loaded staging table in the target's place in one DuckDB
    "! transaction (drop the target, rename the staging table): a reader
    "! sees the old rows or the new ones, and a failure leaves both tables
    "! as they were.
    CLASS-METHODS replace_target
      IMPORTING
        iv_target       TYPE csequence
        iv_staging      TYPE csequence
      RETURNING
        VALUE(rv_error) TYPE string.

    CLASS-METHODS drop_table
      IMPORTING
        iv_table TYPE csequence.

    "! A name for the jobs of a parallel load that no job carries yet:
    "! QUIBR, the time of day, and a letter when that name is taken.
    CLASS-METHODS job_prefix
      RETURNING
        VALUE(rv_prefix) TYPE string.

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
    DATA lv_count TYPE string.
    DATA lv_message TYPE c LENGTH 255.

    CALL FUNCTION 'Z_DUCKDB_QUERY'
      DESTINATION c_dest
      EXPORTING
        iv_sql                = iv_sql
      IMPORTING
        ev_columns            = rs_result-columns
        ev_rows               = rs_result-rows
        ev_row_count          = lv_count
        ev_error              = rs_result-error
      EXCEPTIONS
        system_failure        = 1 MESSAGE lv_message
        communication_failure = 2 MESSAGE lv_message
        OTHERS                = 3.
    IF sy-subrc <> 0.
      rs_result-error = rfc_error( iv_subrc = sy-subrc iv_message = lv_message ).
      RETURN.
    ENDIF.
    rs_result-row_count = digits_to_int( lv_count ).
  ENDMETHOD.


  METHOD search_tables.
    DATA lv_pattern TYPE string.
    DATA lv_rest TYPE i.
    DATA lt_names TYPE STANDARD TABLE OF tadir-obj_name WITH DEFAULT KEY.
    DATA lv_name TYPE tadir-obj_name.
    DATA ls_tab TYPE ty_tab.

    lv_pattern = to_upper( iv_pattern ).
    CONDENSE lv_pattern NO-GAPS.
    REPLACE ALL OCCURRENCES OF `*` IN lv_pattern WITH `%`.
    IF lv_pattern IS INITIAL.
      lv_pattern = `%`.
    ENDIF.
    IF find( val = lv_pattern sub = `%` ) < 0.
      lv_pattern = lv_pattern && `%`.
    ENDIF.

    SELECT l~tabname AS tabname, t~ddtext AS text
      FROM dd02l AS l
      LEFT OUTER JOIN dd02t AS t
        ON  t~tabname    = l~tabname
        AND t~as4local   = l~as4local
        AND t~as4vers    = l~as4vers
        AND t~ddlanguage = @sy-langu
      WHERE l~tabname LIKE @lv_pattern
        AND l~as4local = 'A'
        AND l~tabclass IN ('TRANSP', 'POOL', 'CLUSTER', 'VIEW')
      ORDER BY l~tabname
      INTO CORRESPONDING FIELDS OF TABLE @rt_tabs
      UP TO @iv_max ROWS.

    lv_rest = iv_max - lines( rt_tabs ).
    IF lv_rest <= 0.
      RETURN.
    ENDIF.
    SELECT obj_name
      FROM tadir
      WHERE pgmid    = 'R3TR'
        AND object   = 'DDLS'
        AND obj_name LIKE @lv_pattern
      ORDER BY obj_name
      INTO TABLE @lt_names
      UP TO @lv_rest ROWS.
    LOOP AT lt_names INTO lv_name.
      CLEAR ls_tab.
      ls_tab-tabname = lv_name.
      ls_tab-text = `(CDS view)`.
      APPEND ls_tab TO rt_tabs.
    ENDLOOP.
  ENDMETHOD.


  METHOD list_columns.
    rt_fields = describe_table( iv_tab = iv_tab iv_target = `x` )-fields.
  ENDMETHOD.


  METHOD is_cds.
    DATA lv_name TYPE tadir-obj_name.
    DATA lv_found TYPE tadir-obj_name.

    lv_name = to_upper( iv_name ).
    CONDENSE lv_name.
    IF lv_name IS INITIAL.
      RETURN.
    ENDIF.
    SELECT SINGLE obj_name
      FROM tadir
      WHERE pgmid    = 'R3TR'
        AND object   = 'DDLS'
        AND obj_name = @lv_name
      INTO @lv_found.
    IF sy-subrc = 0.
      rv_is_cds = abap_true.
    ENDIF.
  ENDMETHOD.


  METHOD format_fields.
    " Fixed-length fields cut long texts and pad short ones; no offsets.
    DATA lv_name TYPE c LENGTH 24.
    DATA lv_type TYPE c LENGTH 8.
    DATA lv_duckdb TYPE c LENGTH 40.
    DATA lv_line TYPE string.
    FIELD-SYMBOLS <ls_field> TYPE ty_field.

    LOOP AT it_fields ASSIGNING <ls_field>.
      lv_name = <ls_field>-name.
      lv_type = <ls_field>-datatype.
      lv_duckdb = <ls_field>-duckdb_type.
      lv_line = |{ lv_name WIDTH = 24 } { lv_type WIDTH = 8 } { lv_duckdb }|.
      APPEND lv_line TO rt_lines.
    ENDLOOP.
  ENDMETHOD.


  METHOD describe_table.
    DATA lv_tab TYPE c LENGTH 30.
    DATA lt_dfies TYPE ddfields.

    lv_tab = iv_tab.
    CALL FUNCTION 'DDIF_FIELDINFO_GET'
      EXPORTING
        tabname        = lv_tab
        langu          = sy-langu
      TABLES
        dfies_tab      = lt_dfies
      EXCEPTIONS
        not_found      = 1
        internal_error = 2
        OTHERS         = 3.
    IF sy-subrc <> 0.
      RETURN.
    ENDIF.
    rs_desc = describe_fields( it_dfies   = lt_dfies
                               iv_tab     = iv_tab
                               iv_target  = iv_target
                               iv_columns = iv_columns ).
  ENDMETHOD.


  METHOD describe_fields.
    DATA lt_wanted TYPE tt_lines.
    DATA lt_seen TYPE SORTED TABLE OF string WITH UNIQUE KEY table_line.
    DATA lt_cols TYPE tt_lines.
    DATA lt_keys TYPE tt_lines.
    DATA lt_quoted_keys TYPE tt_lines.
    DATA lt_added TYPE tt_lines.
    DATA lt_names TYPE tt_lines.
    DATA lv_upper TYPE string.
    DATA lv_wanted TYPE string.
    DATA lv_columns TYPE string.
    DATA lv_head TYPE string.
    DATA ls_field TYPE ty_field.
    FIELD-SYMBOLS <ls_dfies> LIKE LINE OF it_dfies.

    lt_wanted = split_cols( iv_columns ).

    LOOP AT it_dfies ASSIGNING <ls_dfies>.
      IF <ls_dfies>-datatype IS INITIAL OR <ls_dfies>-datatype = 'NODE'
         OR <ls_dfies>-fieldname(1) = '.'.
        CONTINUE.
      ENDIF.
      lv_upper = to_upper( condense( <ls_dfies>-fieldname ) ).
      IF lt_wanted IS NOT INITIAL.
        READ TABLE lt_wanted TRANSPORTING NO FIELDS WITH KEY table_line = lv_upper.
        IF sy-subrc = 0.
          INSERT lv_upper INTO TABLE lt_seen.
        ELSEIF <ls_dfies>-keyflag = abap_true.
          APPEND condense( <ls_dfies>-fieldname ) TO lt_added.
        ELSE.
          CONTINUE.
        ENDIF.
      ENDIF.

      CLEAR ls_field.
      ls_field-name = condense( <ls_dfies>-fieldname ).
      ls_field-text = <ls_dfies>-scrtext_m.
      IF ls_field-text IS INITIAL.
        ls_field-text = <ls_dfies>-fieldtext.
      ENDIF.
      IF ls_field-text IS INITIAL.
        ls_field-text = <ls_dfies>-reptext.
      ENDIF.
      ls_field-datatype = <ls_dfies>-datatype.
      ls_field-length = <ls_dfies>-leng.
      ls_field-decimals = <ls_dfies>-decimals.
      ls_field-is_key = <ls_dfies>-keyflag.
      ls_field-duckdb_type = zcl_quib_rev_typemap=>ddic_to_duckdb( iv_datatype = <ls_dfies>-datatype
                                                                   iv_length   = ls_field-length
                                                                   iv_decimals = ls_field-decimals ).
      APPEND ls_field TO rs_desc-fields.
      APPEND |{ sql_ident( ls_field-name ) } { ls_field-duckdb_type }| TO lt_cols.
      APPEND ls_field-name TO lt_names.
      IF ls_field-is_key = abap_true.
        APPEND ls_field-name TO lt_keys.
        APPEND sql_ident( ls_field-name ) TO lt_quoted_keys.
      ENDIF.
    ENDLOOP.

    LOOP AT lt_wanted INTO lv_wanted.
      READ TABLE lt_seen TRANSPORTING NO FIELDS WITH TABLE KEY table_line = lv_wanted.
      IF sy-subrc <> 0.
        rs_desc-error = |unknown column "{ lv_wanted }" in table { iv_tab }|.
        RETURN.
      ENDIF.
    ENDLOOP.

    rs_desc-keys = concat_lines_of( table = lt_keys sep = `,` ).
    rs_desc-added_keys = concat_lines_of( table = lt_added sep = `,` ).
    rs_desc-col_list = concat_lines_of( table = lt_names sep = `, ` ).
    lv_columns = concat_lines_of( table = lt_cols sep = `, ` ).
    lv_head = |CREATE TABLE IF NOT EXISTS { sql_table( iv_target ) } ({ lv_columns }|.
    rs_desc-ddl_nopk = lv_head && `);`.
    IF lt_keys IS INITIAL.
      rs_desc-ddl = rs_desc-ddl_nopk.
    ELSE.
      rs_desc-ddl = |{ lv_head }, PRIMARY KEY ({ concat_lines_of( table = lt_quoted_keys sep = `,` ) }));|.
    ENDIF.
  ENDMETHOD.


  METHOD replicate.
    DATA ls_desc TYPE ty_desc.
    DATA lt_comp TYPE cl_abap_structdescr=>component_table.
    DATA lt_xcomp TYPE cl_abap_structdescr=>component_table.
    DATA ls_comp LIKE LINE OF lt_comp.
    DATA lv_has_raw TYPE abap_bool.
    DATA lo_type TYPE REF TO cl_abap_typedescr.
    DATA lo_pkg_type TYPE REF TO cl_abap_tabledescr.
    DATA lo_send_type TYPE REF TO cl_abap_tabledescr.
    DATA lr_pkg TYPE REF TO data.
    DATA lr_all TYPE REF TO data.
    DATA lr_send TYPE REF TO data.
    DATA lr_group TYPE REF TO data.
    DATA lv_mode TYPE string.
    DATA lv_from TYPE string.
    DATA lv_filter TYPE string.
    DATA lv_where TYPE string.
    DATA lv_keyset TYPE string.
    DATA lv_same TYPE string.
    DATA lv_in_page TYPE i.
    DATA lv_in_source TYPE int8.
    DATA lv_room TYPE int8.
    DATA lv_up_to TYPE i.
    DATA lv_index TYPE i.
    DATA lv_order TYPE string.
    DATA lv_cols TYPE string.
    DATA lt_key_names TYPE tt_lines.
    DATA lt_order TYPE tt_lines.
    DATA lt_page_keys TYPE tt_field.
    DATA lt_keys TYPE tt_field.
    DATA lt_segments TYPE tt_segment.
    DATA ls_segment TYPE ty_segment.
    DATA lv_base TYPE string.
    DATA lv_key TYPE string.
    DATA lv_batch TYPE i.
    DATA lv_take TYPE i.
    DATA lv_total TYPE int8.
    DATA lv_offset TYPE i.
    DATA lv_got TYPE i.
    DATA lv_keys TYPE string.
    DATA lv_sent TYPE abap_bool.
    DATA lv_xdata TYPE xstring.
    DATA lv_empty TYPE xstring.
    DATA lv_ddl TYPE string.
    DATA lv_load_into TYPE string.
    DATA lv_staged TYPE abap_bool.
    DATA lv_start TYPE timestampl.
    DATA lv_now TYPE timestampl.
    DATA lv_secs TYPE p LENGTH 8 DECIMALS 0.
    DATA lv_status TYPE string.
    DATA ls_ingest TYPE ty_repl.
    DATA ls_result TYPE ty_query.
    DATA lo_pipe TYPE REF TO zcl_quib_rev_util.
    DATA lx_error TYPE REF TO cx_root.
    FIELD-SYMBOLS <ls_field> TYPE ty_field.
    FIELD-SYMBOLS <lt_pkg> TYPE STANDARD TABLE.
    FIELD-SYMBOLS <lt_all> TYPE STANDARD TABLE.
    FIELD-SYMBOLS <lt_send> TYPE STANDARD TABLE.
    FIELD-SYMBOLS <lt_group> TYPE STANDARD TABLE.
    FIELD-SYMBOLS <ls_last> TYPE any.
    FIELD-SYMBOLS <ls_before> TYPE any.
    FIELD-SYMBOLS <ls_row> TYPE any.
    FIELD-SYMBOLS <ls_xrow> TYPE any.

    " A full load fills a staging table of its own and puts it in the
    " target's place at the end, so the target stays as it is until then
    " and for good when the load fails; a delta load writes into the target.
    lv_staged = boolc( iv_truncate = abap_true AND iv_create = abap_true ).
    IF lv_staged = abap_true.
      lv_load_into = staging_for( iv_target ).
    ELSE.
      lv_load_into = iv_target.
    ENDIF.
    ls_desc = describe_table( iv_tab = iv_tab iv_target = lv_load_into iv_columns = iv_columns ).
    IF ls_desc-error IS NOT INITIAL.
      rs_repl-error = ls_desc-error.
      RETURN.
    ENDIF.
    IF ls_desc-fields IS INITIAL.
      rs_repl-error = |table { iv_tab } not found or has no fields|.
      RETURN.
    ENDIF.

    " The package row: the selected fields typed as in the source; a
    " transport row carries fixed RAW fields as byte strings, whose asXML
    " form keeps trailing zero bytes.
    TRY.
        LOOP AT ls_desc-fields ASSIGNING <ls_field>.
          CLEAR ls_comp.
          ls_comp-name = <ls_field>-name.
          cl_abap_typedescr=>describe_by_name( EXPORTING  p_name         = |{ iv_tab }-{ <ls_field>-name }|
                                               RECEIVING  p_descr_ref    = lo_type
                                               EXCEPTIONS type_not_found = 1
                                                          OTHERS         = 2 ).
          IF sy-subrc <> 0.
            lo_type = cl_abap_elemdescr=>get_string( ).
          ENDIF.
          ls_comp-type ?= lo_type.
          APPEND ls_comp TO lt_comp.
          IF lo_type->type_kind = cl_abap_typedescr=>typekind_hex.
            lv_has_raw = abap_true.
            ls_comp-type = cl_abap_elemdescr=>get_xstring( ).
          ENDIF.
          APPEND ls_comp TO lt_xcomp.
        ENDLOOP.
        lo_pkg_type = cl_abap_tabledescr=>create( cl_abap_structdescr=>create( lt_comp ) ).
        lo_send_type = cl_abap_tabledescr=>create( cl_abap_structdescr=>create( lt_xcomp ) ).
      CATCH cx_root INTO lx_error.
        rs_repl-error = lx_error->get_text( ).
        RETURN.
    ENDTRY.
    CREATE DATA lr_pkg TYPE HANDLE lo_pkg_type.
    ASSIGN lr_pkg->* TO <lt_pkg>.
    CREATE DATA lr_send TYPE HANDLE lo_send_type.
    ASSIGN lr_send->* TO <lt_send>.
    CREATE DATA lr_group TYPE HANDLE lo_pkg_type.
    ASSIGN lr_group->* TO <lt_group>.

    " Paging keys: the override, else the key fields without the client.
    " Paging goes on after the last row read, so every paging key must be
    " a loaded column.
    IF iv_key_cols IS NOT INITIAL.
      lt_key_names = split_cols( iv_key_cols ).
      LOOP AT lt_key_names INTO lv_key.
        READ TABLE ls_desc-fields ASSIGNING <ls_field> WITH KEY name = lv_key.
        IF sy-subrc <> 0.
          rs_repl-error = |paging key column { lv_key } is not among the loaded columns of { iv_tab }|.
          RETURN.
        ENDIF.
        APPEND <ls_field> TO lt_page_keys.
      ENDLOOP.
    ELSE.
      LOOP AT ls_desc-fields ASSIGNING <ls_field> WHERE is_key = abap_true AND datatype <> 'CLNT'.
        APPEND <ls_field> TO lt_page_keys.
      ENDLOOP.
    ENDIF.

    " A source whose only key is the client (a view) repeats that key: its
    " target gets no primary key, and rows are not merged by it.
    lv_keys = target_keys( ls_desc ).
    IF lv_keys IS INITIAL AND ls_desc-keys IS NOT INITIAL AND ii_progress IS BOUND.
      TRY.
          ii_progress->note( |the only key of { iv_tab } is the client ({ ls_desc-keys }): |
                          && `no primary key on the target, rows are not merged by key` ).
        CATCH cx_root ##NO_HANDLER.
      ENDTRY.
    ENDIF.

    " The staging table is a heap; the primary key comes at the end. The
    " target's lock is held from here until the load has ended.
    IF lv_staged = abap_true.
      rs_repl-error = begin_full_load( iv_target   = iv_target
                                       iv_staging  = lv_load_into
                                       ii_progress = ii_progress ).
      IF rs_repl-error IS NOT INITIAL.
        RETURN.
      ENDIF.
    ENDIF.
    CREATE OBJECT lo_pipe.
    GET TIME STAMP FIELD lv_start.

    " An exception up to the replace ends the load as an error; a full
    " load then drops its staging table and gives the lock back below.
    TRY.
        IF lv_staged = abap_true.
          rs_repl-error = create_staging( ls_desc ).
          IF rs_repl-error IS NOT INITIAL.
            unlock_target( iv_target ).
            RETURN.
          ENDIF.
        ENDIF.

        IF iv_truncate = abap_true.
          lv_mode = `INSERT`.
        ELSE.
          lv_mode = iv_mode.
        ENDIF.
        IF iv_truncate = abap_true.
          lv_ddl = ``.
        ELSEIF lv_keys IS INITIAL.
          lv_ddl = ls_desc-ddl_nopk.
        ELSE.
          lv_ddl = ls_desc-ddl.
        ENDIF.
        lv_from = source_from( iv_tab = iv_tab iv_params = iv_params ).
        lv_filter = iv_where.
        lv_cols = ls_desc-col_list.

        lv_batch = iv_batch.
        IF lv_batch <= 0.
          lv_batch = 50000.
        ENDIF.

        " The parts of the load: without paging keys one part, read whole;
        " with paging keys that may be NULL, one part per combination of NULL
        " keys (null_segments).
        IF lt_page_keys IS INITIAL.
          APPEND INITIAL LINE TO lt_segments.
        ELSE.
          null_segments( EXPORTING iv_from     = lv_from
                                   iv_filter   = lv_filter
                                   it_keys     = lt_page_keys
                         IMPORTING et_segments = lt_segments
                                   ev_error    = rs_repl-error ).
          " Failed: nothing is read, and the run is recorded with the error.
          IF rs_repl-error IS NOT INITIAL.
            CLEAR lt_segments.
          ENDIF.
        ENDIF.
        CREATE DATA lr_all TYPE HANDLE lo_pkg_type.
        ASSIGN lr_all->* TO <lt_all>.

        LOOP AT lt_segments INTO ls_segment.
          IF iv_maxrows > 0 AND lv_total >= iv_maxrows.
            EXIT.
          ENDIF.
          lt_keys = ls_segment-keys.
          lv_base = and_cond( iv_a = lv_filter iv_b = ls_segment-cond ).
          CLEAR: lt_order, lv_keyset, lv_offset.
          LOOP AT lt_keys ASSIGNING <ls_field>.
            APPEND |{ <ls_field>-name } ASCENDING| TO lt_order.
          ENDLOOP.
          lv_order = concat_lines_of( table = lt_order sep = `, ` ).

          " No keys to page on: read once into memory; no database cursor is
          " ever held across a remote call, which commits and closes open
          " cursors.
          IF lt_keys IS INITIAL.
            CLEAR <lt_all>.
            TRY.
                IF iv_maxrows > 0.
                  lv_up_to = iv_maxrows - lv_total.
                  SELECT (lv_cols) FROM (lv_from) WHERE (lv_base)
                    INTO CORRESPONDING FIELDS OF TABLE @<lt_all>
                    UP TO @lv_up_to ROWS.
                ELSE.
                  SELECT (lv_cols) FROM (lv_from) WHERE (lv_base)
                    INTO CORRESPONDING FIELDS OF TABLE @<lt_all>.
                ENDIF.
              CATCH cx_root INTO lx_error.
                rs_repl-error = |SELECT failed: { lx_error->get_text( ) }|.
                EXIT.
            ENDTRY.
          ENDIF.

          DO.
            lv_take = lv_batch.
            IF iv_maxrows > 0.
              IF lv_total >= iv_maxrows.
                EXIT.
              ENDIF.
              IF lv_total + lv_take > iv_maxrows.
                lv_take = iv_maxrows - lv_total.
              ENDIF.
            ENDIF.

            CLEAR <lt_pkg>.
            IF lt_keys IS NOT INITIAL.
              lv_where = and_cond( iv_a = lv_base iv_b = lv_keyset ).
              TRY.
                  SELECT (lv_cols) FROM (lv_from) WHERE (lv_where)
                    ORDER BY (lv_order)
                    INTO CORRESPONDING FIELDS OF TABLE @<lt_pkg>
                    UP TO @lv_take ROWS.
                CATCH cx_root INTO lx_error.
                  rs_repl-error = |SELECT failed: { lx_error->get_text( ) }|.
                  EXIT.
              ENDTRY.
            ELSE.
              APPEND LINES OF <lt_all> FROM lv_offset + 1 TO lv_offset + lv_take TO <lt_pkg>.
              lv_offset = lv_offset + lines( <lt_pkg> ).
            ENDIF.

            lv_got = lines( <lt_pkg> ).
            IF lv_got = 0.
              EXIT.
            ENDIF.

            " A full page may end inside a run of rows with equal paging keys
            " (keys that are not unique): the next page starts after that key,
            " so the whole run is read here, within the row cap.
            IF lt_keys IS NOT INITIAL AND lv_got = lv_take.
              READ TABLE <lt_pkg> ASSIGNING <ls_last> INDEX lv_got.
              lv_in_page = 1.
              WHILE lv_in_page < lv_got.
                lv_index = lv_got - lv_in_page.
                READ TABLE <lt_pkg> ASSIGNING <ls_before> INDEX lv_index.
                IF same_keys( it_keys = lt_keys is_a = <ls_before> is_b = <ls_last> ) = abap_false.
                  EXIT.
                ENDIF.
                lv_in_page = lv_in_page + 1.
              ENDWHILE.
              lv_same = and_cond( iv_a = lv_base iv_b = key_equals( it_keys = lt_keys is_row = <ls_last> ) ).
              TRY.
                  SELECT COUNT(*) FROM (lv_from) WHERE (lv_same) INTO @lv_in_source.
                  IF lv_in_source > lv_in_page.
                    lv_room = nmin( val1 = lv_in_source val2 = 2147483647 ).
                    IF iv_maxrows > 0.
                      lv_room = nmin( val1 = lv_room val2 = iv_maxrows - lv_total - ( lv_got - lv_in_page ) ).
                    ENDIF.
                    lv_up_to = lv_room.
                    CLEAR <lt_group>.
                    SELECT (lv_cols) FROM (lv_from) WHERE (lv_same)
                      ORDER BY (lv_order)
                      INTO CORRESPONDING FIELDS OF TABLE @<lt_group>
                      UP TO @lv_up_to ROWS.
                    lv_index = lv_got - lv_in_page + 1.
                    DELETE <lt_pkg> FROM lv_index.
                    APPEND LINES OF <lt_group> TO <lt_pkg>.
                    lv_got = lines( <lt_pkg> ).
                  ENDIF.
                CATCH cx_root INTO lx_error.
                  rs_repl-error = |SELECT failed: { lx_error->get_text( ) }|.
                  EXIT.
              ENDTRY.
            ENDIF.
            lv_total = lv_total + lv_got.

            IF lv_has_raw = abap_true.
              CLEAR <lt_send>.
              LOOP AT <lt_pkg> ASSIGNING <ls_row>.
                APPEND INITIAL LINE TO <lt_send> ASSIGNING <ls_xrow>.
                MOVE-CORRESPONDING <ls_row> TO <ls_xrow>.
              ENDLOOP.
              lv_xdata = to_bxml( <lt_send> ).
            ELSE.
              lv_xdata = to_bxml( <lt_pkg> ).
            ENDIF.

            IF lv_sent = abap_false.
              " The first package is synchronous, so the target exists before
              " any later package lands.
              ls_ingest = ingest_bxml( iv_target = lv_load_into
                                       iv_mode   = lv_mode
                                       iv_keys   = lv_keys
                                       iv_init   = iv_init
                                       iv_ddl    = lv_ddl
                                       iv_xdata  = lv_xdata ).
              lv_sent = abap_true.
              IF ls_ingest-error IS NOT INITIAL.
                rs_repl-error = ls_ingest-error.
                EXIT.
              ENDIF.
              rs_repl-rows_affected = rs_repl-rows_affected + ls_ingest-rows_affected.
            ELSE.
              lo_pipe->pipe_send( iv_target = lv_load_into
                                  iv_mode   = lv_mode
                                  iv_keys   = lv_keys
                                  iv_xdata  = lv_xdata ).
              IF lo_pipe->mv_err IS NOT INITIAL.
                EXIT.
              ENDIF.
            ENDIF.

            IF ii_progress IS BOUND.
              GET TIME STAMP FIELD lv_now.
              lv_secs = cl_abap_tstmp=>subtract( tstmp1 = lv_now tstmp2 = lv_start ).
              TRY.
                  ii_progress->tick( iv_rows = lv_total iv_total = iv_total iv_seconds = lv_secs ).
                CATCH cx_root ##NO_HANDLER.
              ENDTRY.
            ENDIF.

            IF lt_keys IS INITIAL.
              IF lv_offset >= lines( <lt_all> ).
                EXIT.
              ENDIF.
            ELSE.
              IF lv_got < lv_take.
                EXIT.
              ENDIF.
              READ TABLE <lt_pkg> ASSIGNING <ls_last> INDEX lv_got.
              lv_keyset = keyset_after( it_keys = lt_keys is_row = <ls_last> ).
            ENDIF.
          ENDDO.
          IF rs_repl-error IS NOT INITIAL OR lo_pipe->mv_err IS NOT INITIAL.
            EXIT.
          ENDIF.
        ENDLOOP.

        lo_pipe->pipe_drain( ).
        rs_repl-rows_affected = rs_repl-rows_affected + lo_pipe->mv_rows.
        IF rs_repl-error IS INITIAL.
          rs_repl-error = lo_pipe->mv_err.
        ENDIF.

        IF iv_truncate = abap_true AND iv_build_pk = abap_true
           AND lv_keys IS NOT INITIAL AND rs_repl-error IS INITIAL.
          ls_result = query( |ALTER TABLE { sql_table( lv_load_into ) } ADD PRIMARY KEY ({ quoted_list( lv_keys ) });| ).
          IF ls_result-error IS NOT INITIAL.
            rs_repl-error = |add primary key: { ls_result-error }|.
          ENDIF.
        ENDIF.
        " Every package landed and the key stands: the loaded rows replace the
        " target. Otherwise the target stays and the staging table goes.
        IF lv_staged = abap_true AND rs_repl-error IS INITIAL.
          rs_repl-error = replace_target( iv_target = iv_target iv_staging = lv_load_into ).
        ENDIF.
      CATCH cx_root INTO lx_error.
        rs_repl-error = |load of { iv_tab } into { iv_target } failed: { lx_error->get_text( ) }|.
    ENDTRY.
    IF lv_staged = abap_true.
      IF rs_repl-error IS NOT INITIAL.
        drop_table( lv_load_into ).
      ENDIF.
      unlock_target( iv_target ).
    ENDIF.

    GET TIME STAMP FIELD lv_now.
    rs_repl-seconds = cl_abap_tstmp=>subtract( tstmp1 = lv_now tstmp2 = lv_start ).

    IF iv_record = abap_true.
      IF rs_repl-error IS INITIAL.
        lv_status = `SUCCESS`.
      ELSE.
        lv_status = `ERROR`.
      ENDIF.
      record_run( iv_target   = iv_target
                  iv_source   = iv_tab
                  iv_run_type = `FULL`
                  iv_method   = `FULL`
                  iv_status   = lv_status
                  iv_ms       = rs_repl-seconds * 1000
                  iv_read     = rs_repl-rows_affected
                  iv_ins      = rs_repl-rows_affected
                  iv_error    = rs_repl-error ).
    ENDIF.

    " A delta load of nothing still leaves an empty typed target.
    IF lv_sent = abap_false AND iv_truncate = abap_false AND rs_repl-error IS INITIAL.
      ls_ingest = ingest_bxml( iv_target = iv_target
                               iv_mode   = lv_mode
                               iv_keys   = lv_keys
                               iv_init   = iv_init
                               iv_ddl    = lv_ddl
                               iv_xdata  = lv_empty ).
      IF ls_ingest-error IS NOT INITIAL.
        rs_repl-error = ls_ingest-error.
      ENDIF.
    ENDIF.
  ENDMETHOD.


  METHOD replicate_parallel.
    CONSTANTS lc_worker TYPE c LENGTH 30 VALUE 'Z_QUIB_REV_REPL_WORKER'.
    DATA ls_desc TYPE ty_desc.
    DATA ls_result TYPE ty_query.
    DATA lv_col TYPE string.
    DATA lv_length TYPE i.
    DATA lv_datatype TYPE string.
    DATA lv_from TYPE string.
    DATA lv_where TYPE string.
    DATA lv_select TYPE string.
    DATA lv_min TYPE c LENGTH 40.
    DATA lv_max TYPE c LENGTH 40.
    DATA lv_pmin TYPE p LENGTH 16 DECIMALS 0.
    DATA lv_pmax TYPE p LENGTH 16 DECIMALS 0.
    DATA lv_numeric TYPE abap_bool.
    DATA lt_ranges TYPE tt_range.
    TYPES:
      BEGIN OF ty_job,
        jobname  TYPE c LENGTH 32,
        jobcount TYPE c LENGTH 8,
      END OF ty_job.
    DATA lv_prefix TYPE string.
    DATA lv_jobname TYPE c LENGTH 32.
    DATA lv_jobcount TYPE c LENGTH 8.
    DATA lt_jobs TYPE STANDARD TABLE OF ty_job WITH DEFAULT KEY.
    DATA ls_job TYPE ty_job.
    DATA lv_job_status TYPE c LENGTH 1.
    DATA lt_jobnames TYPE tt_lines.
    DATA lv_job_where TYPE string.
    DATA lv_keys TYPE string.
    DATA lv_started TYPE int8.
    DATA lv_active TYPE i.
    DATA lv_failed TYPE i.
    DATA lv_done TYPE int8.
    DATA lv_rows TYPE int8.
    DATA lv_staging TYPE string.
    DATA lv_tab TYPE string.
    DATA lv_cols TYPE string.
    DATA lv_init TYPE string.
    DATA lv_params TYPE string.
    DATA lv_start TYPE timestampl.
    DATA lv_now TYPE timestampl.
    DATA lv_status TYPE string.
    DATA lv_name TYPE string.
    DATA lx_error TYPE REF TO cx_root.
    FIELD-SYMBOLS <ls_field> TYPE ty_field.
    FIELD-SYMBOLS <ls_range> TYPE ty_range.

    " The workers load into a staging table of this run, which replaces the
    " target only when every job finished.
    lv_staging = staging_for( iv_target ).
    ls_desc = describe_table( iv_tab = iv_tab iv_target = lv_staging iv_columns = iv_columns ).
    IF ls_desc-error IS NOT INITIAL.
      rs_repl-error = ls_desc-error.
      RETURN.
    ENDIF.
    IF ls_desc-keys IS INITIAL.
      rs_repl-error = `parallel load needs a keyed table`.
      RETURN.
    ENDIF.

    lv_col = to_upper( iv_part_col ).
    CONDENSE lv_col NO-GAPS.
    LOOP AT ls_desc-fields ASSIGNING <ls_field>.
      IF to_upper( <ls_field>-name ) = lv_col.
        lv_length = <ls_field>-length.
        lv_datatype = <ls_field>-datatype.
        lv_numeric = abap_true.
        EXIT.
      ENDIF.
    ENDLOOP.
    IF lv_numeric = abap_false.
      rs_repl-error = |partition column { lv_col } not found|.
      RETURN.
    ENDIF.

    " The workers load into one heap; the primary key comes at the end.
    " The coordinator holds the target's lock until the load has ended;
    " the workers, other background jobs, write the staging table only.
    rs_repl-error = begin_full_load( iv_target   = iv_target
                                     iv_staging  = lv_staging
                                     ii_progress = ii_progress ).
    IF rs_repl-error IS NOT INITIAL.
      RETURN.
    ENDIF.
    GET TIME STAMP FIELD lv_start.

    " An exception up to the replace ends the load as an error: the staging
    " table goes and the lock is given back.
    TRY.
        rs_repl-error = create_staging( ls_desc ).
        IF rs_repl-error IS NOT INITIAL.
          unlock_target( iv_target ).
          RETURN.
        ENDIF.

        lv_from = source_from( iv_tab = iv_tab iv_params = iv_params ).
        lv_where = iv_where.
        lv_select = |MIN( { lv_col } ), MAX( { lv_col } )|.
        TRY.
            SELECT SINGLE (lv_select) FROM (lv_from) WHERE (lv_where) INTO (@lv_min, @lv_max).
          CATCH cx_root INTO lx_error.
            rs_repl-error = |min/max failed: { lx_error->get_text( ) }|.
            drop_table( lv_staging ).
            unlock_target( iv_target ).
            RETURN.
        ENDTRY.

        TRY.
            lv_pmin = lv_min.
            lv_pmax = lv_max.
          CATCH cx_root.
            lv_numeric = abap_false.
        ENDTRY.
        IF lv_numeric = abap_false.
          rs_repl-error = |partition column { lv_col } is not numeric-valued |
                       && |(min=[{ condense( lv_min ) }] max=[{ condense( lv_max ) }]); |
                       && `choose a NUMC/integer or digit-valued key column`.
          drop_table( lv_staging ).
          unlock_target( iv_target ).
          RETURN.
        ENDIF.

        lt_ranges = partition_ranges( iv_col      = lv_col
                                      iv_datatype = lv_datatype
                                      iv_length   = lv_length
                                      iv_min      = lv_pmin
                                      iv_max      = lv_pmax
                                      iv_jobs     = iv_jobs ).

        lv_prefix = job_prefix( ).
        lv_tab = iv_tab.
        lv_cols = iv_columns.
        lv_init = iv_init.
        lv_params = iv_params.

        LOOP AT lt_ranges ASSIGNING <ls_range>.
          " A single range covers every value: the filter alone.
          lv_job_where = and_cond( iv_a = iv_where iv_b = <ls_range>-cond ).
          lv_jobname = |{ lv_prefix }_{ sy-tabix }|.
          CLEAR lv_jobcount.
          CALL FUNCTION 'JOB_OPEN'
            EXPORTING
              jobname          = lv_jobname
            IMPORTING
              jobcount         = lv_jobcount
            EXCEPTIONS
              cant_create_job  = 1
              invalid_job_data = 2
              jobname_missing  = 3
              OTHERS           = 4.
          IF sy-subrc <> 0.
            rs_repl-error = `JOB_OPEN failed`.
            EXIT.
          ENDIF.
          " The job's arguments go through a data cluster keyed by the job name:
          " a job parameter holds 255 characters and would cut a longer column
          " list or condition, and the boot SQL may hold credentials, which a
          " job parameter would show. P_ARGS tells the worker to take them.
          EXPORT tab = lv_tab tgt = lv_staging cond = lv_job_where cols = lv_cols
                 init = lv_init parm = lv_params
            TO DATABASE indx(zq) ID lv_jobname.
          " The job runs in another work process, which sees committed rows
          " only.
          COMMIT CONNECTION default.
          APPEND |{ lv_jobname }| TO lt_jobnames.
          SUBMIT (lc_worker)
            WITH p_tab = iv_tab
            WITH p_tgt = lv_staging
            WITH p_where = ``
            WITH p_cols = ``
            WITH p_init = ``
            WITH p_batch = iv_batch
            WITH p_parm = ``
            WITH p_args = 'X'
            VIA JOB lv_jobname NUMBER lv_jobcount
            AND RETURN.
          CALL FUNCTION 'JOB_CLOSE'
            EXPORTING
              jobcount  = lv_jobcount
              jobname   = lv_jobname
              strtimmed = abap_true
            EXCEPTIONS
              OTHERS    = 1.
          " A job that was not released never runs: no more jobs, and the load
          " fails once the started ones have ended.
          IF sy-subrc <> 0.
            rs_repl-error = `JOB_CLOSE failed`.
            EXIT.
          ENDIF.
          lv_started = lv_started + 1.
          ls_job-jobname = lv_jobname.
          ls_job-jobcount = lv_jobcount.
          APPEND ls_job TO lt_jobs.
        ENDLOOP.

        IF ii_progress IS BOUND.
          ii_progress->note( iv_text  = |submitted { lv_started } background job(s) on { lv_col }; waiting...|
                             iv_done  = 0
                             iv_total = lv_started ).
        ENDIF.

        " Only the jobs this load started count, by name and number; once none
        " is active, the ones that did not finish are counted in the same pass:
        " aborted, or in any status but finished.
        DO 3600 TIMES.
          lv_active = 0.
          lv_failed = 0.
          LOOP AT lt_jobs INTO ls_job.
            SELECT SINGLE status FROM tbtco
              WHERE jobname = @ls_job-jobname AND jobcount = @ls_job-jobcount
              INTO @lv_job_status.
            IF sy-subrc = 0 AND lv_job_status CA 'PSYZR'.
              lv_active = lv_active + 1.
            ELSEIF sy-subrc <> 0 OR lv_job_status <> 'F'.
              lv_failed = lv_failed + 1.
            ENDIF.
          ENDLOOP.
          IF lv_active = 0.
            EXIT.
          ENDIF.
          IF ii_progress IS BOUND.
            lv_done = lv_started - lv_active.
            ls_result = query( |SELECT count(*) AS c FROM { sql_table( lv_staging ) }| ).
            lv_rows = count_after_c( ls_result-rows ).
            ii_progress->note( iv_text  = |parallel load: { lv_done }/{ lv_started } jobs done, { lv_rows } rows loaded|
                               iv_done  = lv_done
                               iv_total = lv_started ).
          ENDIF.
          WAIT UP TO 1 SECONDS.
        ENDDO.

        " The arguments no job took are removed now, also those of jobs still
        " waiting, whose staging table goes below.
        LOOP AT lt_jobnames INTO lv_name.
          lv_jobname = lv_name.
          DELETE FROM DATABASE indx(zq) ID lv_jobname.
        ENDLOOP.

        IF lv_active > 0.
          rs_repl-error = |timeout: { lv_active } of { lv_started } worker job(s) still running |
                       && |after the wait window (jobs { lv_prefix }_*); check SM37|.
          drop_table( lv_staging ).
          unlock_target( iv_target ).
          RETURN.
        ENDIF.

        IF rs_repl-error IS INITIAL AND lv_failed > 0.
          rs_repl-error = |{ lv_failed } of { lv_started } worker job(s) aborted|.
        ENDIF.

        " A source whose only key is the client (a view) repeats it: no
        " primary key.
        lv_keys = target_keys( ls_desc ).
        IF rs_repl-error IS INITIAL AND lv_keys IS INITIAL.
          IF ii_progress IS BOUND.
            ii_progress->note( iv_text = |all { lv_started } jobs done; the only key of { iv_tab } is the client |
                                      && |({ ls_desc-keys }): no primary key on the target| ).
          ENDIF.
        ELSEIF rs_repl-error IS INITIAL.
          IF ii_progress IS BOUND.
            ii_progress->note( iv_text = |all { lv_started } jobs done; building primary key ({ lv_keys })...| ).
          ENDIF.
          ls_result = query( |ALTER TABLE { sql_table( lv_staging ) } ADD PRIMARY KEY ({ quoted_list( lv_keys ) });| ).
          IF ls_result-error IS NOT INITIAL.
            rs_repl-error = |add primary key: { ls_result-error }|.
          ENDIF.
        ENDIF.

        ls_result = query( |SELECT count(*) AS c FROM { sql_table( lv_staging ) }| ).
        rs_repl-rows_affected = count_after_c( ls_result-rows ).
        " Every job finished and the key stands: the loaded rows replace the
        " target. Otherwise the target stays and the staging table goes.
        IF rs_repl-error IS INITIAL.
          rs_repl-error = replace_target( iv_target = iv_target iv_staging = lv_staging ).
        ENDIF.
        IF rs_repl-error IS NOT INITIAL.
          drop_table( lv_staging ).
        ENDIF.
      CATCH cx_root INTO lx_error.
        rs_repl-error = |parallel load of { iv_tab } into { iv_target } failed: { lx_error->get_text( ) }|.
        drop_table( lv_staging ).
    ENDTRY.
    unlock_target( iv_target ).
    GET TIME STAMP FIELD lv_now.
    rs_repl-seconds = cl_abap_tstmp=>subtract( tstmp1 = lv_now tstmp2 = lv_start ).

    IF iv_record = abap_true.
      IF rs_repl-error IS INITIAL.
        lv_status = `SUCCESS`.
      ELSE.
        lv_status = `ERROR`.
      ENDIF.
      record_run( iv_target   = iv_target
                  iv_source   = iv_tab
                  iv_run_type = `FULL`
                  iv_method   = `FULL`
                  iv_status   = lv_status
                  iv_ms       = rs_repl-seconds * 1000
                  iv_read     = rs_repl-rows_affected
                  iv_ins      = rs_repl-rows_affected
                  iv_jobs     = iv_jobs
                  iv_error    = rs_repl-error ).
    ENDIF.
  ENDMETHOD.


  METHOD take_job_args.
    DATA lv_jobname TYPE c LENGTH 32.
    DATA lv_jobcount TYPE c LENGTH 8.
    DATA lv_tab TYPE string.
    DATA lv_target TYPE string.
    DATA lv_where TYPE string.
    DATA lv_cols TYPE string.
    DATA lv_init TYPE string.
    DATA lv_params TYPE string.

    CALL FUNCTION 'GET_JOB_RUNTIME_INFO'
      IMPORTING
        jobname         = lv_jobname
        jobcount        = lv_jobcount
      EXCEPTIONS
        no_runtime_info = 1
        OTHERS          = 2.
    IF sy-subrc <> 0 OR lv_jobname IS INITIAL.
      RETURN.
    ENDIF.
    IMPORT tab = lv_tab tgt = lv_target cond = lv_where cols = lv_cols
           init = lv_init parm = lv_params
      FROM DATABASE indx(zq) ID lv_jobname.
    IF sy-subrc <> 0.
      RETURN.
    ENDIF.
    DELETE FROM DATABASE indx(zq) ID lv_jobname.
    rs_args-found = abap_true.
    rs_args-tab = lv_tab.
    rs_args-target = lv_target.
    rs_args-where = lv_where.
    rs_args-cols = lv_cols.
    rs_args-init = lv_init.
    rs_args-params = lv_params.
  ENDMETHOD.


  METHOD staging_for.
    DATA lv_ts TYPE timestampl.
    DATA lv_token TYPE string.

    " A token no other load of the target uses: the time to the
    " microsecond and the count of full loads in this work process.
    GET TIME STAMP FIELD lv_ts.
    gv_loads = gv_loads + 1.
    lv_token = |{ lv_ts }|.
    REPLACE ALL OCCURRENCES OF `.` IN lv_token WITH ``.
    CONDENSE lv_token NO-GAPS.
    " Appended to the last part of the name: the same schema.
    rv_staging = |{ iv_target }__load_{ lv_token }_{ gv_loads }|.
  ENDMETHOD.


  METHOD create_staging.
    DATA lv_ddl TYPE string.

    " Never IF NOT EXISTS: a table of that name belongs to another load.
    lv_ddl = is_desc-ddl_nopk.
    REPLACE FIRST OCCURRENCE OF `CREATE TABLE IF NOT EXISTS ` IN lv_ddl WITH `CREATE TABLE `.
    rv_error = query( lv_ddl )-error.
  ENDMETHOD.


  METHOD replace_target.
    DATA lt_parts TYPE tt_lines.
    DATA lv_name TYPE string.
    DATA ls_result TYPE ty_query.

    lv_name = iv_target.
    SPLIT lv_name AT `.` INTO TABLE lt_parts.
    READ TABLE lt_parts INTO lv_name INDEX lines( lt_parts ).
    " One script on one connection: a statement that fails ends it, and
    " its transaction is rolled back with the connection.
    ls_result = query( |BEGIN TRANSACTION; DROP TABLE IF EXISTS { sql_table( iv_target ) }; |
                    && |ALTER TABLE { sql_table( iv_staging ) } RENAME TO { sql_ident( lv_name ) }; COMMIT;| ).
    IF ls_result-error IS NOT INITIAL.
      rv_error = |replace { iv_target } with the loaded rows: { ls_result-error }|.
    ENDIF.
  ENDMETHOD.


  METHOD drop_table.
    " Also on the way out of a failed load, before its lock is given back:
    " a table left behind is dropped by the next full load of the target.
    TRY.
        query( |DROP TABLE IF EXISTS { sql_table( iv_table ) }| ).
      CATCH cx_root ##NO_HANDLER.
    ENDTRY.
  ENDMETHOD.


  METHOD lock_target.
    DATA lv_key TYPE c LENGTH 250.
    DATA lv_name TYPE string.
    DATA lv_holder TYPE string.

    CLEAR: ev_busy, ev_error.
    " One table, one argument, however the target is written.
    lock_key( EXPORTING iv_target = iv_target
              IMPORTING ev_key    = lv_name
                        ev_error  = ev_error ).
    IF ev_error IS NOT INITIAL.
      RETURN.
    ENDIF.
    lv_key = lv_name.
    CALL FUNCTION 'ENQUEUE_E_TABLE'
      EXPORTING
        mode_rstable   = 'E'
        tabname        = c_lock_table
        varkey         = lv_key
        _scope         = '1'
      EXCEPTIONS
        foreign_lock   = 1
        system_failure = 2
        OTHERS         = 3.
    CASE sy-subrc.
      WHEN 0.
        RETURN.
      WHEN 1.
        ev_busy = abap_true.
        lv_holder = condense( sy-msgv1 ).
        IF lv_holder IS INITIAL.
          lv_holder = `another user`.
        ENDIF.
        ev_error = |target { iv_target } is locked by { lv_holder }: another run is working on it|.
      WHEN OTHERS.
        ev_error = |lock of target { iv_target } failed (ENQUEUE_E_TABLE subrc={ sy-subrc })|.
    ENDCASE.
  ENDMETHOD.


  METHOD unlock_target.
    DATA lv_key TYPE c LENGTH 250.
    DATA lv_name TYPE string.
    DATA lv_error TYPE string.

    " A take of the lock found its key, which stays known for the session.
    lock_key( EXPORTING iv_target = iv_target
              IMPORTING ev_key    = lv_name
                        ev_error  = lv_error ).
    IF lv_error IS NOT INITIAL.
      RETURN.
    ENDIF.
    lv_key = lv_name.
    CALL FUNCTION 'DEQUEUE_E_TABLE'
      EXPORTING
        mode_rstable = 'E'
        tabname      = c_lock_table
        varkey       = lv_key
        _scope       = '1'.
  ENDMETHOD.


  METHOD begin_full_load.
    DATA lv_busy TYPE abap_bool.
    DATA lt_names TYPE tt_lines.
    DATA lx_error TYPE REF TO cx_root.

    lock_target( EXPORTING iv_target = iv_target
                 IMPORTING ev_busy   = lv_busy
                           ev_error  = rv_error ).
    IF rv_error IS NOT INITIAL.
      rv_error = |{ rv_error }; the full load did not start|.
      RETURN.
    ENDIF.
    TRY.
        lt_names = drop_leftovers( iv_target = iv_target iv_staging = iv_staging ).
      CATCH cx_root INTO lx_error.
        unlock_target( iv_target ).
        rv_error = |full load of { iv_target } failed: { lx_error->get_text( ) }|.
        RETURN.
    ENDTRY.
    IF lt_names IS NOT INITIAL AND ii_progress IS BOUND.
      TRY.
          ii_progress->note( |dropped { lines( lt_names ) } staging table(s) of earlier loads of { iv_target } | &&
                             |that did not end: { concat_lines_of( table = lt_names sep = `, ` ) }| ).
        CATCH cx_root ##NO_HANDLER.
      ENDTRY.
    ENDIF.
  ENDMETHOD.


  METHOD lock_key.
    DATA lt_parts TYPE tt_lines.
    DATA lv_part TYPE string.
    DATA lv_last TYPE i.
    DATA lv_count TYPE i.
    DATA lv_database TYPE string.
    DATA ls_result TYPE ty_query.

    CLEAR: ev_key, ev_error.
    lv_part = iv_target.
    SPLIT lv_part AT `.` INTO TABLE lt_parts.
    LOOP AT lt_parts INTO lv_part.
      lv_last = strlen( lv_part ) - 1.
      IF lv_last > 0 AND substring( val = lv_part len = 1 ) = `"`
         AND substring( val = lv_part off = lv_last len = 1 ) = `"`.
        lv_part = substring( val = lv_part off = 1 len = lv_last - 1 ).
        REPLACE ALL OCCURRENCES OF `""` IN lv_part WITH `"`.
      ENDIF.
      lv_part = to_upper( lv_part ).
      MODIFY lt_parts FROM lv_part.
    ENDLOOP.

    lv_count = lines( lt_parts ).
    IF lv_count = 2 OR lv_count = 3.
      IF gv_database IS INITIAL.
        ls_result = query( `SELECT current_database() AS db` ).
        IF ls_result-error IS INITIAL.
          FIND REGEX `"db":"((?:[^"\\]|\\.)*)"` IN ls_result-rows SUBMATCHES lv_database.
          IF sy-subrc <> 0.
            ls_result-error = |no database in the answer { ls_result-rows }|.
          ENDIF.
        ENDIF.
        IF ls_result-error IS NOT INITIAL.
          ev_error = |lock of target { iv_target } failed: the server's current database, which names | &&
                     |the table, could not be read: { ls_result-error }|.
          RETURN.
        ENDIF.
        gv_database = to_upper( json_unescape( lv_database ) ).
      ENDIF.
      READ TABLE lt_parts INTO lv_part INDEX 1.
      IF lv_part = gv_database.
        DELETE lt_parts INDEX 1.
      ENDIF.
      lv_count = lines( lt_parts ).
      IF lv_count > 1.
        READ TABLE lt_parts INTO lv_part INDEX lv_count - 1.
        IF lv_part = `MAIN`.
          DELETE lt_parts INDEX lv_count - 1.
        ENDIF.
      ENDIF.
    ENDIF.
    ev_key = concat_lines_of( table = lt_parts sep = `.` ).
  ENDMETHOD.


  METHOD drop_leftovers.
    DATA lt_parts TYPE tt_lines.
    DATA lv_name TYPE string.
    DATA lv_qualifier TYPE string.
    DATA lv_prefix TYPE string.
    DATA lv_own TYPE string.
    DATA lv_where TYPE string.
    DATA lv_token TYPE string.
    DATA lv_time TYPE string.
    DATA lv_drop TYPE string.
    DATA ls_result TYPE ty_query.
    DATA lv_table TYPE string.
    DATA lv_offset TYPE i.
    DATA lv_match_offset TYPE i.
    DATA lv_match_length TYPE i.

    " The staging tables live beside the target: the same database and
    " schema, the target's own name followed by "__load_".
    lv_name = iv_target.
    SPLIT lv_name AT `.` INTO TABLE lt_parts.
    READ TABLE lt_parts INTO lv_name INDEX lines( lt_parts ).
    CASE lines( lt_parts ).
      WHEN 1.
        lv_where = `database_name = current_database() AND schema_name = current_schema()`.
      WHEN 2.
        lv_qualifier = lt_parts[ 1 ].
        lv_where = |(lower(schema_name) = lower({ sql_literal( lv_qualifier ) }) OR | &&
                   |(lower(database_name) = lower({ sql_literal( lv_qualifier ) }) AND schema_name = 'main'))|.
      WHEN 3.
        lv_qualifier = |{ lt_parts[ 1 ] }.{ lt_parts[ 2 ] }|.
        lv_where = |lower(database_name) = lower({ sql_literal( lt_parts[ 1 ] ) }) AND | &&
                   |lower(schema_name) = lower({ sql_literal( lt_parts[ 2 ] ) })|.
      WHEN OTHERS.
        RETURN.
    ENDCASE.
    lv_prefix = |{ lv_name }__load_|.
    lv_own = iv_staging.
    SPLIT lv_own AT `.` INTO TABLE lt_parts.
    READ TABLE lt_parts INTO lv_own INDEX lines( lt_parts ).
    IF strlen( lv_own ) <= strlen( lv_prefix ).
      RETURN.
    ENDIF.
    lv_own = token_time( substring( val = lv_own off = strlen( lv_prefix ) ) ).
    IF lv_own IS INITIAL.
      RETURN.
    ENDIF.

    ls_result = query( |SELECT table_name FROM duckdb_tables() WHERE { lv_where } | &&
                       |AND starts_with(lower(table_name), lower({ sql_literal( lv_prefix ) })) ORDER BY table_name| ).
    IF ls_result-error IS NOT INITIAL.
      RETURN.
    ENDIF.
    DO.
      FIND REGEX `"table_name":"((?:[^"\\]|\\.)*)"` IN SECTION OFFSET lv_offset OF ls_result-rows
        SUBMATCHES lv_table MATCH OFFSET lv_match_offset MATCH LENGTH lv_match_length.
      IF sy-subrc <> 0.
        EXIT.
      ENDIF.
      lv_offset = lv_match_offset + lv_match_length.
      lv_table = json_unescape( lv_table ).
      IF strlen( lv_table ) <= strlen( lv_prefix ).
        CONTINUE.
      ENDIF.
      lv_token = substring( val = lv_table off = strlen( lv_prefix ) ).
      lv_time = token_time( lv_token ).
      " Time stamps of one width compare as texts.
      IF lv_time IS INITIAL OR lv_time >= lv_own.
        CONTINUE.
      ENDIF.
      IF lv_qualifier IS INITIAL.
        lv_drop = |{ lv_drop }DROP TABLE IF EXISTS { sql_ident( lv_table ) }; |.
      ELSE.
        lv_drop = |{ lv_drop }DROP TABLE IF EXISTS { sql_table( lv_qualifier ) }.{ sql_ident( lv_table ) }; |.
      ENDIF.
      APPEND lv_table TO rt_names.
    ENDDO.
    IF lv_drop IS NOT INITIAL AND query( lv_drop )-error IS NOT INITIAL.
      CLEAR rt_names.
    ENDIF.
  ENDMETHOD.


  METHOD token_time.
    DATA lv_time TYPE string.
    DATA lv_count TYPE string.

    SPLIT iv_token AT `_` INTO lv_time lv_count.
    IF strlen( lv_time ) = 21 AND lv_time CO '0123456789'
       AND lv_count IS NOT INITIAL AND lv_count CO '0123456789'.
      rv_time = lv_time.
    ENDIF.
  ENDMETHOD.


  METHOD partition_ranges.
    " Thresholds t1 < t2 < ... split the column's whole domain: the first
    " range is open below, the last open above, each other one is
    " t(i-1) <= value < t(i). Every row lands in exactly one range, also
    " values not padded to the full length, values outside min..max and
    " initial or null values.
    DATA lv_span TYPE p LENGTH 16 DECIMALS 0.
    DATA lv_step TYPE p LENGTH 16 DECIMALS 0.
    DATA lv_low TYPE p LENGTH 16 DECIMALS 0.
    DATA lv_next TYPE p LENGTH 16 DECIMALS 0.
    DATA lv_count TYPE i.
    DATA lv_index TYPE i.
    DATA lv_quoted TYPE abap_bool.
    DATA lv_prev TYPE string.
    DATA lv_high TYPE string.
    DATA ls_range TYPE ty_range.

    IF iv_jobs <= 0.
      RETURN.
    ENDIF.
    CASE to_upper( iv_datatype ).
      WHEN 'INT1' OR 'INT2' OR 'INT4' OR 'INT8' OR 'DEC' OR 'CURR' OR 'QUAN' OR 'FLTP'.
        lv_quoted = abap_false.
      WHEN OTHERS.
        lv_quoted = abap_true.
    ENDCASE.

    lv_span = iv_max - iv_min + 1.
    lv_step = lv_span / iv_jobs.
    IF lv_step < 1.
      lv_step = 1.
    ENDIF.
    DO iv_jobs TIMES.
      lv_low = iv_min + ( sy-index - 1 ) * lv_step.
      IF lv_low > iv_max.
        EXIT.
      ENDIF.
      lv_count = sy-index.
    ENDDO.

    DO lv_count TIMES.
      lv_index = sy-index.
      CLEAR ls_range.
      ls_range-low = lv_prev.
      IF lv_index < lv_count.
        lv_next = iv_min + lv_index * lv_step.
        lv_high = bound_text( iv_value = lv_next iv_length = iv_length iv_quoted = lv_quoted ).
        ls_range-high = lv_high.
      ENDIF.
      IF ls_range-low IS INITIAL AND ls_range-high IS INITIAL.
        ls_range-cond = ``.
      ELSEIF ls_range-low IS INITIAL.
        ls_range-cond = |( { iv_col } IS NULL OR { iv_col } < { ls_range-high } )|.
      ELSEIF ls_range-high IS INITIAL.
        ls_range-cond = |{ iv_col } >= { ls_range-low }|.
      ELSE.
        ls_range-cond = |{ iv_col } >= { ls_range-low } AND { iv_col } < { ls_range-high }|.
      ENDIF.
      APPEND ls_range TO rt_ranges.
      lv_prev = ls_range-high.
    ENDDO.
  ENDMETHOD.


  METHOD bound_text.
    DATA lv_digits TYPE string.

    lv_digits = |{ iv_value }|.
    IF iv_quoted = abap_false.
      rv_text = lv_digits.
      RETURN.
    ENDIF.
    IF iv_value >= 0 AND strlen( lv_digits ) < iv_length.
      lv_digits = repeat( val = `0` occ = iv_length - strlen( lv_digits ) ) && lv_digits.
    ENDIF.
    rv_text = |'{ lv_digits }'|.
  ENDMETHOD.


  METHOD pick_partition_col.
    DATA lv_best_key TYPE i.
    DATA lv_best_other TYPE i.
    DATA lv_key TYPE string.
    DATA lv_other TYPE string.
    DATA lv_ok TYPE abap_bool.
    FIELD-SYMBOLS <ls_field> TYPE ty_field.

    LOOP AT it_fields ASSIGNING <ls_field>.
      IF <ls_field>-datatype = 'CLNT' OR <ls_field>-length < 1 OR <ls_field>-length > 30.
        CONTINUE.
      ENDIF.
      CASE <ls_field>-datatype.
        WHEN 'NUMC' OR 'CHAR' OR 'DATS' OR 'TIMS' OR 'INT1' OR 'INT2' OR 'INT4' OR 'INT8'.
          lv_ok = abap_true.
        WHEN 'DEC'.
          lv_ok = xsdbool( <ls_field>-decimals = 0 ).
        WHEN OTHERS.
          lv_ok = abap_false.
      ENDCASE.
      IF lv_ok = abap_false.
        CONTINUE.
      ENDIF.
      " The widest wins; a tie goes to the later field.
      IF <ls_field>-is_key = abap_true.
        IF <ls_field>-length >= lv_best_key.
          lv_best_key = <ls_field>-length.
          lv_key = <ls_field>-name.
        ENDIF.
      ELSEIF <ls_field>-length >= lv_best_other.
        lv_best_other = <ls_field>-length.
        lv_other = <ls_field>-name.
      ENDIF.
    ENDLOOP.
    IF lv_key IS NOT INITIAL.
      rv_col = lv_key.
    ELSE.
      rv_col = lv_other.
    ENDIF.
  ENDMETHOD.


  METHOD native_duckdb_type.
    CASE iv_type_kind.
      WHEN cl_abap_typedescr=>typekind_int OR cl_abap_typedescr=>typekind_int1
        OR cl_abap_typedescr=>typekind_int2.
        rv_type = `INTEGER`.
      WHEN cl_abap_typedescr=>typekind_int8.
        rv_type = `BIGINT`.
      WHEN cl_abap_typedescr=>typekind_float OR cl_abap_typedescr=>typekind_decfloat34.
        rv_type = `DOUBLE`.
      WHEN cl_abap_typedescr=>typekind_date.
        rv_type = `DATE`.
      WHEN cl_abap_typedescr=>typekind_time.
        rv_type = `TIME`.
      WHEN cl_abap_typedescr=>typekind_hex OR cl_abap_typedescr=>typekind_xstring.
        rv_type = `BLOB`.
      WHEN cl_abap_typedescr=>typekind_packed.
        rv_type = |DECIMAL(38,{ iv_decimals })|.
      WHEN OTHERS.
        rv_type = `VARCHAR`.
    ENDCASE.
  ENDMETHOD.


  METHOD recommend_jobs.
    DATA lv_rows TYPE int8.
    DATA lv_target TYPE int8.
    DATA lv_jobs TYPE int8.

    lv_rows = iv_rows.
    IF lv_rows < iv_min.
      rv_jobs = 1.
      RETURN.
    ENDIF.
    lv_target = iv_target.
    IF lv_target <= 0.
      lv_target = 250000.
    ENDIF.
    lv_jobs = ( lv_rows + lv_target - 1 ) DIV lv_target.
    IF lv_jobs < 2.
      lv_jobs = 2.
    ENDIF.
    IF lv_jobs > iv_cap.
      lv_jobs = iv_cap.
    ENDIF.
    rv_jobs = lv_jobs.
  ENDMETHOD.


  METHOD max_batch_jobs.
    DATA lv_name TYPE c LENGTH 60 VALUE 'rdisp/wp_no_btc'.
    DATA lv_value TYPE c LENGTH 60.
    DATA lv_jobs TYPE i.

    rv_jobs = iv_default.
    TRY.
        CALL 'C_SAPGPARAM' ID 'NAME'  FIELD lv_name
                           ID 'VALUE' FIELD lv_value.
        IF sy-subrc = 0 AND lv_value IS NOT INITIAL AND lv_value CO ' 0123456789'.
          lv_jobs = lv_value.
          IF lv_jobs > 0.
            rv_jobs = lv_jobs.
          ENDIF.
        ENDIF.
      CATCH cx_root ##NO_HANDLER.
    ENDTRY.
  ENDMETHOD.


  METHOD record_run.
    DATA lv_ms TYPE int8.
    DATA lv_read TYPE int8.
    DATA lv_ins TYPE int8.
    DATA lv_upd TYPE int8.
    DATA lv_del TYPE int8.
    DATA lv_error TYPE string.
    DATA lv_sql TYPE string.

    lv_ms = iv_ms.
    lv_read = iv_read.
    lv_ins = iv_ins.
    lv_upd = iv_upd.
    lv_del = iv_del.
    IF iv_error IS INITIAL.
      lv_error = `NULL`.
    ELSE.
      lv_error = sql_literal( iv_error ).
    ENDIF.
    lv_sql = `INSERT INTO _quib_rev_run_stats `
          && `(target,source,run_type,method,status,duration_ms,`
          && `rows_read,rows_ins,rows_upd,rows_del,wm_from,wm_to,jobs,error_text) `
          && |VALUES ({ sql_literal( iv_target ) },{ sql_literal( iv_source ) },|
          && |{ sql_literal( iv_run_type ) },{ sql_literal( iv_method ) },{ sql_literal( iv_status ) },|
          && |{ lv_ms },{ lv_read },{ lv_ins },{ lv_upd },{ lv_del },|
          && |{ sql_literal( iv_wm_from ) },{ sql_literal( iv_wm_to ) },{ iv_jobs },{ lv_error })|.
    query( lv_sql ).
  ENDMETHOD.


  METHOD source_from.
    DATA lv_tab TYPE string.

    lv_tab = iv_tab.
    IF iv_params IS INITIAL.
      rv_from = lv_tab.
    ELSE.
      " The blanks matter: SFLIGHT(p = 1) would be read as one long name.
      rv_from = |{ lv_tab }( { iv_params } )|.
    ENDIF.
  ENDMETHOD.


  METHOD publish.
    DATA lv_kind TYPE string.
    DATA lv_mode TYPE string.
    DATA lv_options TYPE string.

    lv_kind = to_upper( iv_kind ).
    lv_mode = to_upper( iv_mode ).
    CASE lv_kind.
      WHEN 'PARQUET'.
        lv_options = `FORMAT parquet`.
        IF iv_partition_by IS NOT INITIAL.
          lv_options = |{ lv_options }, PARTITION_BY ({ quoted_list( iv_partition_by ) }), OVERWRITE_OR_IGNORE 1|.
        ENDIF.
        rs_result = query( |COPY (SELECT * FROM { sql_table( iv_source ) }) TO { sql_literal( iv_dest ) } ({ lv_options });| ).
      WHEN 'TABLE'.
        IF lv_mode = 'APPEND'.
          rs_result = query( |INSERT INTO { sql_table( iv_dest ) } SELECT * FROM { sql_table( iv_source ) };| ).
        ELSE.
          rs_result = query( |DROP TABLE IF EXISTS { sql_table( iv_dest ) }; |
                          && |CREATE TABLE { sql_table( iv_dest ) } AS SELECT * FROM { sql_table( iv_source ) };| ).
        ENDIF.
      WHEN OTHERS.
        rs_result-error = |unsupported target kind '{ iv_kind }' (expected PARQUET or TABLE)|.
    ENDCASE.
  ENDMETHOD.


  METHOD replicate_native.
    DATA lv_busy TYPE abap_bool.
    DATA lx_error TYPE REF TO cx_root.

    " The load drops the target and creates it anew: one writer per target.
    lock_target( EXPORTING iv_target = iv_target
                 IMPORTING ev_busy   = lv_busy
                           ev_error  = rs_repl-error ).
    IF rs_repl-error IS NOT INITIAL.
      rs_repl-error = |{ rs_repl-error }; the full load did not start|.
      RETURN.
    ENDIF.
    TRY.
        rs_repl = native_load( iv_from      = iv_from
                               iv_target    = iv_target
                               iv_init      = iv_init
                               iv_where     = iv_where
                               iv_maxrows   = iv_maxrows
                               iv_batch     = iv_batch
                               ii_progress  = ii_progress ).
      CATCH cx_root INTO lx_error.
        rs_repl-error = |native load into { iv_target } failed: { lx_error->get_text( ) }|.
    ENDTRY.
    unlock_target( iv_target ).
  ENDMETHOD.


  METHOD native_load.
    DATA lv_sql TYPE string.
    DATA lo_statement TYPE REF TO cl_sql_statement.
    DATA lo_result TYPE REF TO cl_sql_result_set.
    DATA lt_metadata TYPE adbc_rs_metadata_descr_tab.
    DATA lr_struct TYPE REF TO data.
    DATA lo_struct TYPE REF TO cl_abap_structdescr.
    DATA lt_source_comp TYPE cl_abap_structdescr=>component_table.
    DATA lt_comp TYPE cl_abap_structdescr=>component_table.
    DATA ls_comp LIKE LINE OF lt_comp.
    DATA lt_cols TYPE tt_lines.
    DATA lv_name TYPE string.
    DATA lv_duckdb TYPE string.
    DATA lo_table_type TYPE REF TO cl_abap_tabledescr.
    DATA lr_all TYPE REF TO data.
    DATA lr_package TYPE REF TO data.
    DATA lr_slice TYPE REF TO data.
    DATA lv_batch TYPE i.
    DATA lv_held TYPE i.
    DATA lv_offset TYPE i.
    DATA lv_first TYPE abap_bool VALUE abap_true.
    DATA lv_init TYPE string.
    DATA lv_start TYPE timestampl.
    DATA lv_now TYPE timestampl.
    DATA lv_secs TYPE p LENGTH 8 DECIMALS 0.
    DATA ls_result TYPE ty_query.
    DATA ls_ingest TYPE ty_repl.
    DATA lx_error TYPE REF TO cx_root.
    FIELD-SYMBOLS <ls_source> LIKE LINE OF lt_source_comp.
    FIELD-SYMBOLS <lt_all> TYPE STANDARD TABLE.
    FIELD-SYMBOLS <lt_package> TYPE STANDARD TABLE.
    FIELD-SYMBOLS <lt_slice> TYPE STANDARD TABLE.

    lv_sql = |SELECT * FROM { iv_from }|.
    IF iv_where IS NOT INITIAL.
      lv_sql = |{ lv_sql } WHERE { iv_where }|.
    ENDIF.
    GET TIME STAMP FIELD lv_start.

    TRY.
        CREATE OBJECT lo_statement.
        lo_result = lo_statement->execute_query( lv_sql ).
        lt_metadata = lo_result->get_metadata( ).
        lr_struct = lo_result->get_struct_ref( lt_metadata ).
        lo_result->close( ).
      CATCH cx_root INTO lx_error.
        rs_repl-error = |native query failed: { lx_error->get_text( ) }|.
        RETURN.
    ENDTRY.

    lo_struct ?= cl_abap_typedescr=>describe_by_data_ref( lr_struct ).
    lt_source_comp = lo_struct->get_components( ).
    LOOP AT lt_source_comp ASSIGNING <ls_source>.
      lv_name = to_upper( <ls_source>-name ).
      CONDENSE lv_name.
      CLEAR ls_comp.
      ls_comp-name = lv_name.
      CASE <ls_source>-type->type_kind.
        WHEN cl_abap_typedescr=>typekind_int OR cl_abap_typedescr=>typekind_int1
          OR cl_abap_typedescr=>typekind_int2.
          ls_comp-type = cl_abap_elemdescr=>get_i( ).
        WHEN cl_abap_typedescr=>typekind_int8.
          ls_comp-type = cl_abap_elemdescr=>get_int8( ).
        WHEN cl_abap_typedescr=>typekind_float OR cl_abap_typedescr=>typekind_decfloat34.
          ls_comp-type = cl_abap_elemdescr=>get_f( ).
        WHEN cl_abap_typedescr=>typekind_date.
          ls_comp-type = cl_abap_elemdescr=>get_d( ).
        WHEN cl_abap_typedescr=>typekind_time.
          ls_comp-type = cl_abap_elemdescr=>get_t( ).
        WHEN cl_abap_typedescr=>typekind_hex OR cl_abap_typedescr=>typekind_xstring.
          ls_comp-type = cl_abap_elemdescr=>get_xstring( ).
        WHEN cl_abap_typedescr=>typekind_packed.
          ls_comp-type = cl_abap_elemdescr=>get_p( p_length = 16 p_decimals = <ls_source>-type->decimals ).
        WHEN OTHERS.
          ls_comp-type = cl_abap_elemdescr=>get_string( ).
      ENDCASE.
      lv_duckdb = native_duckdb_type( iv_type_kind = <ls_source>-type->type_kind
                                      iv_decimals  = <ls_source>-type->decimals ).
      APPEND ls_comp TO lt_comp.
      APPEND |{ sql_ident( lv_name ) } { lv_duckdb }| TO lt_cols.
    ENDLOOP.
    IF lt_comp IS INITIAL.
      rs_repl-error = `native source has no columns`.
      RETURN.
    ENDIF.

    ls_result = query( |DROP TABLE IF EXISTS { sql_table( iv_target ) }; |
                    && |CREATE TABLE IF NOT EXISTS { sql_table( iv_target ) } ({ concat_lines_of( table = lt_cols sep = `, ` ) });| ).
    IF ls_result-error IS NOT INITIAL.
      rs_repl-error = ls_result-error.
      RETURN.
    ENDIF.

    " Every row is read before the first ingest: each ingest call commits
    " and would invalidate an open cursor.
    lo_table_type = cl_abap_tabledescr=>create( cl_abap_structdescr=>create( lt_comp ) ).
    CREATE DATA lr_all TYPE HANDLE lo_table_type.
    ASSIGN lr_all->* TO <lt_all>.
    CREATE DATA lr_package TYPE HANDLE lo_table_type.
    ASSIGN lr_package->* TO <lt_package>.
    TRY.
        lo_result = lo_statement->execute_query( lv_sql ).
        lo_result->set_param_table( lr_package ).
        DO.
          CLEAR <lt_package>.
          IF lo_result->next_package( ) <= 0.
            EXIT.
          ENDIF.
          APPEND LINES OF <lt_package> TO <lt_all>.
          IF iv_maxrows > 0 AND lines( <lt_all> ) >= iv_maxrows.
            EXIT.
          ENDIF.
        ENDDO.
        lo_result->close( ).
      CATCH cx_root INTO lx_error.
        rs_repl-error = |native fetch failed: { lx_error->get_text( ) }|.
        RETURN.
    ENDTRY.

    lv_batch = iv_batch.
    IF lv_batch <= 0.
      lv_batch = 50000.
    ENDIF.
    lv_held = lines( <lt_all> ).
    CREATE DATA lr_slice TYPE HANDLE lo_table_type.
    ASSIGN lr_slice->* TO <lt_slice>.
    WHILE lv_offset < lv_held.
      CLEAR <lt_slice>.
      APPEND LINES OF <lt_all> FROM lv_offset + 1 TO lv_offset + lv_batch TO <lt_slice>.
      lv_offset = lv_offset + lines( <lt_slice> ).
      IF lv_first = abap_true.
        lv_init = iv_init.
      ELSE.
        lv_init = ``.
      ENDIF.
      ls_ingest = ingest_bxml( iv_target = iv_target
                               iv_mode   = `INSERT`
                               iv_keys   = ``
                               iv_init   = lv_init
                               iv_ddl    = ``
                               iv_xdata  = to_bxml( <lt_slice> ) ).
      lv_first = abap_false.
      IF ls_ingest-error IS NOT INITIAL.
        rs_repl-error = ls_ingest-error.
        EXIT.
      ENDIF.
      rs_repl-rows_affected = rs_repl-rows_affected + ls_ingest-rows_affected.
      IF ii_progress IS BOUND.
        GET TIME STAMP FIELD lv_now.
        lv_secs = cl_abap_tstmp=>subtract( tstmp1 = lv_now tstmp2 = lv_start ).
        TRY.
            ii_progress->tick( iv_rows = CONV #( lv_offset ) iv_total = CONV #( lv_held ) iv_seconds = lv_secs ).
          CATCH cx_root ##NO_HANDLER.
        ENDTRY.
      ENDIF.
    ENDWHILE.

    GET TIME STAMP FIELD lv_now.
    rs_repl-seconds = cl_abap_tstmp=>subtract( tstmp1 = lv_now tstmp2 = lv_start ).
  ENDMETHOD.


  METHOD result_to_alv.
    DATA lv_rows TYPE string.
    DATA lv_abap TYPE string.
    DATA lv_json_name TYPE string.
    DATA lt_columns TYPE tt_column.
    DATA ls_column TYPE ty_column.
    FIELD-SYMBOLS <lt_data> TYPE STANDARD TABLE.

    rr_data = build_table( is_query-columns ).
    IF rr_data IS NOT BOUND OR is_query-rows IS INITIAL.
      RETURN.
    ENDIF.
    ASSIGN rr_data->* TO <lt_data>.

    " Row members are named as DuckDB names the columns; members whose name
    " is no ABAP component name are renamed to the component's name.
    lv_rows = is_query-rows.
    lt_columns = parse_columns( is_query-columns ).
    LOOP AT lt_columns INTO ls_column.
      lv_abap = abap_name( ls_column-name ).
      IF lv_abap <> ls_column-name.
        lv_json_name = ls_column-name.
        REPLACE ALL OCCURRENCES OF `\` IN lv_json_name WITH `\\`.
        REPLACE ALL OCCURRENCES OF `"` IN lv_json_name WITH `\"`.
        REPLACE ALL OCCURRENCES OF |"{ lv_json_name }":| IN lv_rows WITH |"{ lv_abap }":|.
      ENDIF.
    ENDLOOP.

    /ui2/cl_json=>deserialize( EXPORTING json = lv_rows
                               CHANGING  data = <lt_data> ).
  ENDMETHOD.


  METHOD query_stream.
    DATA lv_handle TYPE string.
    DATA lv_error TYPE string.
    DATA lv_message TYPE c LENGTH 255.
    DATA lv_page TYPE string.
    DATA lv_xdata TYPE xstring.
    DATA lv_fetched TYPE string.
    DATA lv_done TYPE string.
    DATA lv_subrc TYPE i.
    DATA lr_page TYPE REF TO data.
    DATA lo_reader TYPE REF TO if_sxml_reader.
    DATA lx_error TYPE REF TO cx_root.
    FIELD-SYMBOLS <lt_all> TYPE STANDARD TABLE.
    FIELD-SYMBOLS <lt_page> TYPE STANDARD TABLE.

    CALL FUNCTION 'Z_DUCKDB_OPEN'
      DESTINATION c_dest
      EXPORTING
        iv_sql                = iv_sql
      IMPORTING
        ev_handle             = lv_handle
        ev_columns            = rs_stream-columns
        ev_error              = lv_error
      EXCEPTIONS
        system_failure        = 1 MESSAGE lv_message
        communication_failure = 2 MESSAGE lv_message
        OTHERS                = 3.
    IF sy-subrc <> 0.
      rs_stream-error = |OPEN { rfc_error( iv_subrc = sy-subrc iv_message = lv_message ) }|.
      RETURN.
    ENDIF.
    IF lv_error IS NOT INITIAL.
      rs_stream-error = lv_error.
      RETURN.
    ENDIF.

    rs_stream-data = build_table( rs_stream-columns ).
    IF rs_stream-data IS BOUND.
      ASSIGN rs_stream-data->* TO <lt_all>.
    ENDIF.
    lv_page = |{ iv_page }|.

    DO.
      CLEAR: lv_xdata, lv_fetched, lv_done, lv_error.
      CALL FUNCTION 'Z_DUCKDB_FETCH'
        DESTINATION c_dest
        EXPORTING
          iv_handle             = lv_handle
          iv_page_rows          = lv_page
        IMPORTING
          ev_xdata              = lv_xdata
          ev_fetched            = lv_fetched
          ev_done               = lv_done
          ev_error              = lv_error
        EXCEPTIONS
          system_failure        = 1 MESSAGE lv_message
          communication_failure = 2 MESSAGE lv_message
          OTHERS                = 3.
      lv_subrc = sy-subrc.
      IF lv_subrc <> 0.
        rs_stream-error = |FETCH { rfc_error( iv_subrc = lv_subrc iv_message = lv_message ) }|.
        EXIT.
      ENDIF.
      IF lv_error IS NOT INITIAL.
        rs_stream-error = lv_error.
        EXIT.
      ENDIF.
      IF xstrlen( lv_xdata ) > 0 AND <lt_all> IS ASSIGNED.
        CREATE DATA lr_page LIKE <lt_all>.
        ASSIGN lr_page->* TO <lt_page>.
        TRY.
            lo_reader = cl_sxml_string_reader=>create( lv_xdata ).
            CALL TRANSFORMATION id SOURCE XML lo_reader RESULT data = <lt_page>.
          CATCH cx_root INTO lx_error.
            rs_stream-error = lx_error->get_text( ).
            EXIT.
        ENDTRY.
        APPEND LINES OF <lt_page> TO <lt_all>.
        rs_stream-row_count = lines( <lt_all> ).
      ENDIF.
      IF iv_maxrows > 0 AND rs_stream-row_count >= iv_maxrows.
        IF lv_done <> 'X'.
          rs_stream-truncated = abap_true.
        ENDIF.
        EXIT.
      ENDIF.
      IF lv_done = 'X'.
        EXIT.
      ENDIF.
    ENDDO.

    " Always close: the server keeps the rest of a capped result until then.
    CALL FUNCTION 'Z_DUCKDB_CLOSE'
      DESTINATION c_dest
      EXPORTING
        iv_handle             = lv_handle
      IMPORTING
        ev_error              = lv_error
      EXCEPTIONS
        system_failure        = 1 MESSAGE lv_message
        communication_failure = 2 MESSAGE lv_message
        OTHERS                = 3.
  ENDMETHOD.


  METHOD sql_literal.
    rv_sql = iv_text.
    REPLACE ALL OCCURRENCES OF `'` IN rv_sql WITH `''`.
    rv_sql = |'{ rv_sql }'|.
  ENDMETHOD.


  METHOD sql_ident.
    rv_sql = iv_name.
    REPLACE ALL OCCURRENCES OF `"` IN rv_sql WITH `""`.
    rv_sql = |"{ rv_sql }"|.
  ENDMETHOD.


  METHOD sql_table.
    DATA lt_parts TYPE tt_lines.
    DATA lv_name TYPE string.
    DATA lv_part TYPE string.

    lv_name = iv_name.
    SPLIT lv_name AT `.` INTO TABLE lt_parts.
    LOOP AT lt_parts INTO lv_part.
      IF sy-tabix > 1.
        rv_sql = rv_sql && `.`.
      ENDIF.
      rv_sql = rv_sql && sql_ident( lv_part ).
    ENDLOOP.
    IF lt_parts IS INITIAL.
      rv_sql = sql_ident( `` ).
    ENDIF.
  ENDMETHOD.


  METHOD quoted_list.
    DATA lt_parts TYPE tt_lines.
    DATA lt_quoted TYPE tt_lines.
    DATA lv_list TYPE string.
    DATA lv_part TYPE string.

    lv_list = iv_list.
    SPLIT lv_list AT `,` INTO TABLE lt_parts.
    LOOP AT lt_parts INTO lv_part.
      CONDENSE lv_part.
      IF lv_part IS NOT INITIAL.
        APPEND sql_ident( lv_part ) TO lt_quoted.
      ENDIF.
    ENDLOOP.
    rv_sql = concat_lines_of( table = lt_quoted sep = `,` ).
  ENDMETHOD.


  METHOD on_end.
    DATA lv_rows TYPE string.
    DATA lv_error TYPE string.
    DATA lv_message TYPE c LENGTH 255.
    DATA lv_subrc TYPE i.

    RECEIVE RESULTS FROM FUNCTION 'Z_DUCKDB_INGEST'
      IMPORTING
        ev_rows_affected      = lv_rows
        ev_error              = lv_error
      EXCEPTIONS
        system_failure        = 1 MESSAGE lv_message
        communication_failure = 2 MESSAGE lv_message
        OTHERS                = 3.
    lv_subrc = sy-subrc.
    IF lv_subrc <> 0.
      IF mv_err IS INITIAL.
        mv_err = |ingest { rfc_error( iv_subrc = lv_subrc iv_message = lv_message ) }|.
      ENDIF.
    ELSEIF lv_error IS NOT INITIAL.
      IF mv_err IS INITIAL.
        mv_err = lv_error.
      ENDIF.
    ELSE.
      mv_rows = mv_rows + digits_to_int8( lv_rows ).
    ENDIF.
    mv_pending = mv_pending - 1.
  ENDMETHOD.


  METHOD split_cols.
    DATA lv_text TYPE string.
    DATA lt_parts TYPE tt_lines.
    DATA lv_part TYPE string.

    lv_text = to_upper( iv_text ).
    REPLACE ALL OCCURRENCES OF `,` IN lv_text WITH ` `.
    SPLIT lv_text AT ` ` INTO TABLE lt_parts.
    LOOP AT lt_parts INTO lv_part.
      IF lv_part IS INITIAL.
        CONTINUE.
      ENDIF.
      READ TABLE rt_cols TRANSPORTING NO FIELDS WITH KEY table_line = lv_part.
      IF sy-subrc <> 0.
        APPEND lv_part TO rt_cols.
      ENDIF.
    ENDLOOP.
  ENDMETHOD.


  METHOD key_literal.
    " ABAP SQL takes only whole numbers as numeric literals: values with
    " decimal places go as character literals, which it converts.
    CASE to_upper( iv_datatype ).
      WHEN 'INT1' OR 'INT2' OR 'INT4' OR 'INT8'.
        rv_lit = |{ iv_value }|.
        CONDENSE rv_lit NO-GAPS.
      WHEN 'DEC' OR 'CURR' OR 'QUAN' OR 'FLTP'.
        rv_lit = |{ iv_value }|.
        CONDENSE rv_lit NO-GAPS.
        rv_lit = |'{ rv_lit }'|.
      WHEN OTHERS.
        rv_lit = |{ iv_value }|.
        REPLACE ALL OCCURRENCES OF `'` IN rv_lit WITH `''`.
        rv_lit = |'{ rv_lit }'|.
    ENDCASE.
  ENDMETHOD.


  METHOD keyset_after.
    DATA lt_terms TYPE tt_lines.
    DATA lv_equal TYPE string.
    DATA lv_literal TYPE string.
    FIELD-SYMBOLS <ls_key> TYPE ty_field.
    FIELD-SYMBOLS <lv_value> TYPE any.

    " Term i: k1 = v1 AND ... AND k(i-1) = v(i-1) AND ki > vi.
    LOOP AT it_keys ASSIGNING <ls_key>.
      ASSIGN COMPONENT <ls_key>-name OF STRUCTURE is_row TO <lv_value>.
      IF sy-subrc <> 0.
        CONTINUE.
      ENDIF.
      lv_literal = key_literal( iv_value = <lv_value> iv_datatype = <ls_key>-datatype ).
      APPEND |( { lv_equal }{ <ls_key>-name } > { lv_literal } )| TO lt_terms.
      lv_equal = |{ lv_equal }{ <ls_key>-name } = { lv_literal } AND |.
    ENDLOOP.
    rv_cond = concat_lines_of( table = lt_terms sep = ` OR ` ).
  ENDMETHOD.


  METHOD null_segments.
    DATA lt_terms TYPE tt_lines.
    DATA lv_where TYPE string.
    DATA lv_nulls TYPE string.
    DATA lv_count TYPE int8.
    DATA lx_error TYPE REF TO cx_root.
    DATA ls_segment TYPE ty_segment.
    FIELD-SYMBOLS <ls_key> TYPE ty_field.

    CLEAR: et_segments, ev_error.
    ls_segment-keys = it_keys.
    LOOP AT it_keys ASSIGNING <ls_key>.
      APPEND |{ <ls_key>-name } IS NULL| TO lt_terms.
      lv_nulls = lv_nulls && `-`.
    ENDLOOP.
    lv_where = and_cond( iv_a = iv_filter iv_b = concat_lines_of( table = lt_terms sep = ` OR ` ) ).
    TRY.
        SELECT COUNT(*) FROM (iv_from) WHERE (lv_where) INTO @lv_count.
      CATCH cx_root INTO lx_error.
        ev_error = |SELECT failed: { lx_error->get_text( ) }|.
        RETURN.
    ENDTRY.
    " No NULL in any paging key (every table): one part, paged as ever.
    IF lv_count = 0.
      APPEND ls_segment TO et_segments.
      RETURN.
    ENDIF.
    ls_segment-cond = null_cond( it_keys = it_keys iv_nulls = lv_nulls iv_count = lines( it_keys ) ).
    APPEND ls_segment TO et_segments.
    add_null_segments( EXPORTING iv_from     = iv_from
                                 iv_filter   = iv_filter
                                 it_keys     = it_keys
                                 iv_nulls    = lv_nulls
                                 iv_last     = 0
                       CHANGING  ct_segments = et_segments
                                 cv_error    = ev_error ).
  ENDMETHOD.


  METHOD add_null_segments.
    DATA lv_nulls TYPE string.
    DATA lv_where TYPE string.
    DATA lv_count TYPE int8.
    DATA lv_index TYPE i.
    DATA lv_offset TYPE i.
    DATA lx_error TYPE REF TO cx_root.
    DATA ls_segment TYPE ty_segment.
    FIELD-SYMBOLS <ls_key> TYPE ty_field.

    " Key j NULL as the last NULL key: the keys before it as iv_nulls says
    " or holding values, the keys after it open. Each such set of rows is
    " counted, so a combination that does not occur costs one count.
    lv_index = iv_last + 1.
    WHILE lv_index <= lines( it_keys ) AND cv_error IS INITIAL.
      lv_offset = lv_index - 1.
      lv_nulls = iv_nulls.
      lv_nulls = substring( val = lv_nulls len = lv_offset ) && `N`
              && substring( val = lv_nulls off = lv_index ).
      lv_where = and_cond( iv_a = iv_filter
                           iv_b = null_cond( it_keys = it_keys iv_nulls = lv_nulls iv_count = lv_index ) ).
      TRY.
          SELECT COUNT(*) FROM (iv_from) WHERE (lv_where) INTO @lv_count.
        CATCH cx_root INTO lx_error.
          cv_error = |SELECT failed: { lx_error->get_text( ) }|.
          RETURN.
      ENDTRY.
      IF lv_count > 0.
        CLEAR ls_segment.
        ls_segment-cond = null_cond( it_keys = it_keys iv_nulls = lv_nulls iv_count = lines( it_keys ) ).
        LOOP AT it_keys ASSIGNING <ls_key>.
          lv_offset = sy-tabix - 1.
          IF lv_nulls+lv_offset(1) = `-`.
            APPEND <ls_key> TO ls_segment-keys.
          ENDIF.
        ENDLOOP.
        APPEND ls_segment TO ct_segments.
        add_null_segments( EXPORTING iv_from     = iv_from
                                     iv_filter   = iv_filter
                                     it_keys     = it_keys
                                     iv_nulls    = lv_nulls
                                     iv_last     = lv_index
                           CHANGING  ct_segments = ct_segments
                                     cv_error    = cv_error ).
      ENDIF.
      lv_index = lv_index + 1.
    ENDWHILE.
  ENDMETHOD.


  METHOD and_cond.
    IF iv_a IS NOT INITIAL AND iv_b IS NOT INITIAL.
      rv_cond = |( { iv_a } ) AND ( { iv_b } )|.
    ELSE.
      rv_cond = iv_a && iv_b.
    ENDIF.
  ENDMETHOD.


  METHOD null_cond.
    DATA lt_terms TYPE tt_lines.
    DATA lv_offset TYPE i.
    FIELD-SYMBOLS <ls_key> TYPE ty_field.

    LOOP AT it_keys ASSIGNING <ls_key> TO iv_count.
      lv_offset = sy-tabix - 1.
      IF iv_nulls+lv_offset(1) = `N`.
        APPEND |{ <ls_key>-name } IS NULL| TO lt_terms.
      ELSE.
        APPEND |{ <ls_key>-name } IS NOT NULL| TO lt_terms.
      ENDIF.
    ENDLOOP.
    rv_cond = concat_lines_of( table = lt_terms sep = ` AND ` ).
  ENDMETHOD.


  METHOD key_equals.
    DATA lt_terms TYPE tt_lines.
    FIELD-SYMBOLS <ls_key> TYPE ty_field.
    FIELD-SYMBOLS <lv_value> TYPE any.

    LOOP AT it_keys ASSIGNING <ls_key>.
      ASSIGN COMPONENT <ls_key>-name OF STRUCTURE is_row TO <lv_value>.
      IF sy-subrc = 0.
        APPEND |{ <ls_key>-name } = { key_literal( iv_value = <lv_value> iv_datatype = <ls_key>-datatype ) }| TO lt_terms.
      ENDIF.
    ENDLOOP.
    rv_cond = concat_lines_of( table = lt_terms sep = ` AND ` ).
  ENDMETHOD.


  METHOD same_keys.
    FIELD-SYMBOLS <ls_key> TYPE ty_field.
    FIELD-SYMBOLS <lv_a> TYPE any.
    FIELD-SYMBOLS <lv_b> TYPE any.

    rv_same = abap_true.
    LOOP AT it_keys ASSIGNING <ls_key>.
      ASSIGN COMPONENT <ls_key>-name OF STRUCTURE is_a TO <lv_a>.
      ASSIGN COMPONENT <ls_key>-name OF STRUCTURE is_b TO <lv_b>.
      IF <lv_a> IS NOT ASSIGNED OR <lv_b> IS NOT ASSIGNED OR <lv_a> <> <lv_b>.
        rv_same = abap_false.
        RETURN.
      ENDIF.
      UNASSIGN: <lv_a>, <lv_b>.
    ENDLOOP.
  ENDMETHOD.


  METHOD target_keys.
    FIELD-SYMBOLS <ls_field> TYPE ty_field.

    LOOP AT is_desc-fields ASSIGNING <ls_field> WHERE is_key = abap_true AND datatype <> 'CLNT'.
      rv_keys = is_desc-keys.
      RETURN.
    ENDLOOP.
  ENDMETHOD.


  METHOD job_prefix.
    DATA lv_time TYPE t.
    DATA lv_base TYPE string.
    DATA lv_first TYPE tbtco-jobname.
    DATA lv_taken TYPE i.
    DATA lv_letter TYPE i.

    " Loads started within the same second are told apart by a letter, so
    " no two loads share job names (nor the data clusters named after them).
    GET TIME FIELD lv_time.
    lv_base = |QUIBR{ lv_time }|.
    DO 27 TIMES.
      IF sy-index = 1.
        rv_prefix = lv_base.
      ELSE.
        lv_letter = sy-index - 2.
        rv_prefix = lv_base && sy-abcde+lv_letter(1).
      ENDIF.
      lv_first = |{ rv_prefix }_1|.
      SELECT COUNT(*) FROM tbtco WHERE jobname = @lv_first INTO @lv_taken.
      IF lv_taken = 0.
        RETURN.
      ENDIF.
    ENDDO.
  ENDMETHOD.


  METHOD compress_payload.
    DATA lv_deflated TYPE xstring.
    DATA lv_framed TYPE xstring.

    rv_data = iv_data.
    IF gv_gzip = abap_false OR xstrlen( iv_data ) < gv_gzip_min.
      RETURN.
    ENDIF.
    TRY.
        cl_abap_gzip=>compress_binary( EXPORTING raw_in   = iv_data
                                       IMPORTING gzip_out = lv_deflated ).
        CONCATENATE c_payload_magic lv_deflated INTO lv_framed IN BYTE MODE.
        IF xstrlen( lv_framed ) < xstrlen( iv_data ).
          rv_data = lv_framed.
        ENDIF.
      CATCH cx_root ##NO_HANDLER.
        " Compression never fails a load.
    ENDTRY.
  ENDMETHOD.


  METHOD ingest_bxml.
    DATA lv_send TYPE xstring.
    DATA lv_compressed TYPE abap_bool.
    DATA lv_rows TYPE string.
    DATA lv_error TYPE string.
    DATA lv_message TYPE c LENGTH 255.

    lv_send = compress_payload( iv_xdata ).
    IF xstrlen( lv_send ) <> xstrlen( iv_xdata ).
      lv_compressed = abap_true.
    ENDIF.
    DO 2 TIMES.
      CLEAR: lv_rows, lv_error, lv_message.
      CALL FUNCTION 'Z_DUCKDB_INGEST'
        DESTINATION c_dest
        EXPORTING
          iv_target             = iv_target
          iv_mode               = iv_mode
          iv_keys               = iv_keys
          iv_init_sql           = iv_init
          iv_ddl                = iv_ddl
          iv_xdata              = lv_send
        IMPORTING
          ev_rows_affected      = lv_rows
          ev_error              = lv_error
        EXCEPTIONS
          system_failure        = 1 MESSAGE lv_message
          communication_failure = 2 MESSAGE lv_message
          OTHERS                = 3.
      IF sy-subrc <> 0.
        rs_repl-error = rfc_error( iv_subrc = sy-subrc iv_message = lv_message ).
        RETURN.
      ENDIF.
      " A server that cannot read the compressed envelope: plain from now on.
      IF lv_compressed = abap_true
         AND ( lv_error CS 'payload inflate failed' OR lv_error CS 'missing BXML magic' ).
        gv_gzip = abap_false.
        lv_compressed = abap_false.
        lv_send = iv_xdata.
        CONTINUE.
      ENDIF.
      rs_repl-error = lv_error.
      rs_repl-rows_affected = digits_to_int8( lv_rows ).
      RETURN.
    ENDDO.
  ENDMETHOD.


  METHOD build_table.
    DATA lt_columns TYPE tt_column.
    DATA ls_column TYPE ty_column.
    DATA lt_comp TYPE cl_abap_structdescr=>component_table.
    DATA ls_comp LIKE LINE OF lt_comp.
    DATA ls_ddic TYPE zcl_quib_rev_typemap=>ty_ddic.
    DATA lv_bytes TYPE i.
    DATA lv_decimals TYPE i.
    DATA lo_table TYPE REF TO cl_abap_tabledescr.
    DATA lt_used TYPE SORTED TABLE OF string WITH UNIQUE KEY table_line.
    DATA lv_base TYPE string.
    DATA lv_suffix TYPE string.
    DATA lv_seen TYPE i.

    lt_columns = parse_columns( iv_columns ).
    LOOP AT lt_columns INTO ls_column.
      CLEAR ls_comp.
      " Unique as the cursor modules make them: the n-th use of a name gets
      " "_" and n, cut to stay within 30 characters.
      ls_comp-name = abap_name( ls_column-name ).
      lv_base = ls_comp-name.
      lv_seen = 1.
      READ TABLE lt_used TRANSPORTING NO FIELDS WITH TABLE KEY table_line = ls_comp-name.
      WHILE sy-subrc = 0.
        lv_seen = lv_seen + 1.
        lv_suffix = |_{ lv_seen }|.
        ls_comp-name = substring( val = lv_base len = nmin( val1 = strlen( lv_base ) val2 = 30 - strlen( lv_suffix ) ) )
                    && lv_suffix.
        READ TABLE lt_used TRANSPORTING NO FIELDS WITH TABLE KEY table_line = ls_comp-name.
      ENDWHILE.
      INSERT ls_comp-name INTO TABLE lt_used.
      ls_ddic = zcl_quib_rev_typemap=>duckdb_to_ddic( ls_column-type ).
      CASE ls_ddic-datatype.
        WHEN 'INT4'.
          ls_comp-type = cl_abap_elemdescr=>get_i( ).
        WHEN 'INT8'.
          ls_comp-type = cl_abap_elemdescr=>get_int8( ).
        WHEN 'DATS'.
          ls_comp-type = cl_abap_elemdescr=>get_d( ).
        WHEN 'TIMS'.
          ls_comp-type = cl_abap_elemdescr=>get_t( ).
        WHEN 'DEC'.
          IF ls_ddic-length = 0.
            lv_bytes = 8.
          ELSE.
            lv_bytes = ( ls_ddic-length + 2 ) / 2.
          ENDIF.
          " ABAP packed numbers hold at most 16 bytes with 14 decimals.
          IF lv_bytes > 16.
            lv_bytes = 16.
          ENDIF.
          lv_decimals = ls_ddic-decimals.
          IF lv_decimals > 14.
            lv_decimals = 14.
          ENDIF.
          ls_comp-type = cl_abap_elemdescr=>get_p( p_length = lv_bytes p_decimals = lv_decimals ).
        WHEN 'FLTP'.
          ls_comp-type = cl_abap_elemdescr=>get_f( ).
        WHEN OTHERS.
          ls_comp-type = cl_abap_elemdescr=>get_string( ).
      ENDCASE.
      APPEND ls_comp TO lt_comp.
    ENDLOOP.
    IF lt_comp IS INITIAL.
      RETURN.
    ENDIF.
    TRY.
        lo_table = cl_abap_tabledescr=>create( cl_abap_structdescr=>create( lt_comp ) ).
        CREATE DATA rr_data TYPE HANDLE lo_table.
      CATCH cx_root.
        CLEAR rr_data.
    ENDTRY.
  ENDMETHOD.


  METHOD rfc_error.
    rv_text = |RFC subrc={ iv_subrc } { iv_message }|.
  ENDMETHOD.


  METHOD count_after_c.
    DATA lv_digits TYPE string.

    FIND FIRST OCCURRENCE OF REGEX `"c":(\d+)` IN iv_rows SUBMATCHES lv_digits.
    IF sy-subrc = 0.
      rv_count = digits_to_int8( lv_digits ).
    ENDIF.
  ENDMETHOD.


  METHOD digits_to_int.
    DATA lv_big TYPE int8.

    lv_big = digits_to_int8( iv_text ).
    IF lv_big > 2147483647.
      lv_big = 2147483647.
    ENDIF.
    rv_int = lv_big.
  ENDMETHOD.


  METHOD digits_to_int8.
    DATA lv_text TYPE string.

    lv_text = iv_text.
    CONDENSE lv_text NO-GAPS.
    IF lv_text IS INITIAL OR lv_text CN '0123456789' OR strlen( lv_text ) > 18.
      RETURN.
    ENDIF.
    rv_int = lv_text.
  ENDMETHOD.


  METHOD abap_name.
    " As the cursor function modules name columns: upper case, every
    " character outside A-Z, 0-9 and "_" becomes "_", no "_" at either end,
    " "COL" for nothing, "C" before a leading digit, at most 30 characters.
    rv_name = to_upper( iv_name ).
    REPLACE ALL OCCURRENCES OF REGEX `[^A-Z0-9_]` IN rv_name WITH `_`.
    REPLACE FIRST OCCURRENCE OF REGEX `^_+` IN rv_name WITH ``.
    REPLACE FIRST OCCURRENCE OF REGEX `_+$` IN rv_name WITH ``.
    IF rv_name IS INITIAL.
      rv_name = `COL`.
    ENDIF.
    IF rv_name(1) CA '0123456789'.
      rv_name = `C` && rv_name.
    ENDIF.
    IF strlen( rv_name ) > 30.
      rv_name = rv_name(30).
    ENDIF.
  ENDMETHOD.


  METHOD parse_columns.
    DATA lv_offset TYPE i.
    DATA lv_match_offset TYPE i.
    DATA lv_match_length TYPE i.
    DATA ls_column TYPE ty_column.

    DO.
      FIND REGEX c_column_regex IN SECTION OFFSET lv_offset OF iv_columns
        SUBMATCHES ls_column-name ls_column-type
        MATCH OFFSET lv_match_offset MATCH LENGTH lv_match_length.
      IF sy-subrc <> 0.
        EXIT.
      ENDIF.
      ls_column-name = json_unescape( ls_column-name ).
      ls_column-type = json_unescape( ls_column-type ).
      APPEND ls_column TO rt_cols.
      lv_offset = lv_match_offset + lv_match_length.
    ENDDO.
  ENDMETHOD.


  METHOD json_unescape.
    rv_text = iv_text.
    REPLACE ALL OCCURRENCES OF `\"` IN rv_text WITH `"`.
    REPLACE ALL OCCURRENCES OF `\\` IN rv_text WITH `\`.
  ENDMETHOD.


  METHOD to_bxml.
    DATA lo_writer TYPE REF TO cl_sxml_string_writer.

    lo_writer = cl_sxml_string_writer=>create( type = if_sxml=>co_xt_binary ).
    CALL TRANSFORMATION id SOURCE data = it_rows RESULT XML lo_writer.
    rv_xdata = lo_writer->get_output( ).
  ENDMETHOD.


  METHOD pipe_send.
    DATA lv_task TYPE c LENGTH 32.
    DATA lv_xdata TYPE xstring.
    DATA lv_message TYPE c LENGTH 255.
    DATA ls_ingest TYPE ty_repl.

    " Once a package has failed the load fails: nothing more is sent.
    IF mv_err IS NOT INITIAL.
      RETURN.
    ENDIF.
    IF mv_pending >= mv_depth.
      WAIT FOR ASYNCHRONOUS TASKS UNTIL mv_pending < mv_depth UP TO c_wait_secs SECONDS.
      " Timed out: this package is not sent, and the load fails.
      IF mv_pending >= mv_depth.
        IF mv_err IS INITIAL.
          mv_err = |ingest: { mv_pending } package(s) still in flight after { c_wait_secs } seconds|.
        ENDIF.
        RETURN.
      ENDIF.
      " The wait ended a package that failed.
      IF mv_err IS NOT INITIAL.
        RETURN.
      ENDIF.
    ENDIF.
    mv_seq = mv_seq + 1.
    lv_task = |QREV{ mv_seq }|.
    lv_xdata = compress_payload( iv_xdata ).
    CALL FUNCTION 'Z_DUCKDB_INGEST'
      STARTING NEW TASK lv_task
      DESTINATION c_dest
      CALLING on_end ON END OF TASK
      EXPORTING
        iv_target             = iv_target
        iv_mode               = iv_mode
        iv_keys               = iv_keys
        iv_init_sql           = ``
        iv_ddl                = ``
        iv_xdata              = lv_xdata
      EXCEPTIONS
        communication_failure = 1 MESSAGE lv_message
        system_failure        = 2 MESSAGE lv_message
        resource_failure      = 3
        OTHERS                = 4.
    IF sy-subrc = 0.
      mv_pending = mv_pending + 1.
      RETURN.
    ENDIF.
    " No asynchronous resources: send this package synchronously.
    ls_ingest = ingest_bxml( iv_target = iv_target
                             iv_mode   = iv_mode
                             iv_keys   = iv_keys
                             iv_init   = ``
                             iv_ddl    = ``
                             iv_xdata  = iv_xdata ).
    IF ls_ingest-error IS NOT INITIAL.
      IF mv_err IS INITIAL.
        mv_err = ls_ingest-error.
      ENDIF.
    ELSE.
      mv_rows = mv_rows + ls_ingest-rows_affected.
    ENDIF.
  ENDMETHOD.


  METHOD pipe_drain.
    IF mv_pending > 0.
      WAIT FOR ASYNCHRONOUS TASKS UNTIL mv_pending <= 0 UP TO c_wait_secs SECONDS.
      " Timed out: what those packages bring is unknown, so the load fails.
      IF mv_pending > 0 AND mv_err IS INITIAL.
        mv_err = |ingest: { mv_pending } package(s) still in flight after { c_wait_secs } seconds; |
              && `the target may be incomplete`.
      ENDIF.
    ENDIF.
  ENDMETHOD.

ENDCLASS.
