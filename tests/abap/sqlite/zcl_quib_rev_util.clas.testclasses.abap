*"* The client library's loads run for real: Open SQL from the SQLite test
*"* tables of tests/abap/ddic, every call through gwsim to a real server.
*"* Each load is checked row by row against its source
*"* (zcl_quib_rev_compare).

"! Progress callbacks, kept for the assertions.
CLASS ltcl_progress DEFINITION FOR TESTING FINAL.
  PUBLIC SECTION.
    INTERFACES zif_quib_rev_progress.
    DATA mt_notes TYPE STANDARD TABLE OF string WITH DEFAULT KEY.
    DATA mv_ticks TYPE i.
    DATA mv_last_rows TYPE int8.
ENDCLASS.

CLASS ltcl_progress IMPLEMENTATION.

  METHOD zif_quib_rev_progress~tick.
    mv_ticks = mv_ticks + 1.
    mv_last_rows = iv_rows.
  ENDMETHOD.

  METHOD zif_quib_rev_progress~note.
    APPEND iv_text TO mt_notes.
  ENDMETHOD.

ENDCLASS.


CLASS ltcl_serial DEFINITION FOR TESTING RISK LEVEL DANGEROUS DURATION MEDIUM FINAL.
  PRIVATE SECTION.
    TYPES tt_item TYPE STANDARD TABLE OF zqr_item WITH DEFAULT KEY.
    DATA mt_saved TYPE tt_item.

    METHODS teardown.
    METHODS several_packages FOR TESTING.
    METHODS row_cap FOR TESTING.
    METHODS client_only_key FOR TESTING.
    METHODS filter_and_columns FOR TESTING.
    METHODS delta_upsert FOR TESTING.
    METHODS compressed FOR TESTING.
    METHODS awkward_keys FOR TESTING.
    METHODS empty_delta FOR TESTING.
    METHODS package_error FOR TESTING.
ENDCLASS.

CLASS ltcl_serial IMPLEMENTATION.

  METHOD teardown.
    zcl_quib_rev_util=>gv_gzip = abap_false.
    zcl_quib_rev_util=>gv_gzip_min = 262144.
    " The rows delta_upsert changed, as they were.
    IF mt_saved IS NOT INITIAL.
      DELETE FROM zqr_item WHERE docnr > '0000001000'.
      MODIFY zqr_item FROM TABLE mt_saved.
      CLEAR mt_saved.
    ENDIF.
  ENDMETHOD.


  METHOD several_packages.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA lv_async TYPE i.
    DATA lv_in_flight TYPE i.

    " 5,000 rows in packages of 700: the first synchronous, seven through
    " the asynchronous pipeline; package ends fall inside documents.
    WRITE '@KERNEL const before = globalThis.asyncRfc.callbacks;'.
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZQR_ITEM' iv_target = 'zqr_item' iv_batch = 700 ).
    WRITE '@KERNEL lv_async.set(globalThis.asyncRfc.callbacks - before);'.
    WRITE '@KERNEL lv_in_flight.set(globalThis.asyncRfc.maxInFlight);'.
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_repl-rows_affected exp = 5000 ).
    cl_abap_unit_assert=>assert_equals( act = lv_async exp = 7 msg = `packages through the asynchronous pipeline` ).
    cl_abap_unit_assert=>assert_true( act = xsdbool( lv_in_flight <= 2 ) msg = `at most two ingests in flight` ).
    zcl_quib_rev_compare=>assert_same( iv_source = 'ZQR_ITEM' iv_target = 'zqr_item' ).
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_compare=>duckdb_count( `SELECT count(*) AS c FROM duckdb_constraints() `
                                             && `WHERE table_name = 'zqr_item' AND constraint_type = 'PRIMARY KEY'` )
      exp = 1 ).
  ENDMETHOD.


  METHOD row_cap.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.

    " Packages of 500, 500 and 234: the first 1,234 rows in key order.
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZQR_ITEM' iv_target = 'zqr_item_cap' iv_batch = 500
                                            iv_maxrows = 1234 ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_repl-rows_affected exp = 1234 ).
    zcl_quib_rev_compare=>assert_same(
      iv_source = 'ZQR_ITEM' iv_target = 'zqr_item_cap'
      iv_where  = `docnr < '0000000247' OR ( docnr = '0000000247' AND posnr <= 4 )` ).
  ENDMETHOD.


  METHOD client_only_key.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA lo_progress TYPE REF TO ltcl_progress.
    DATA lv_notes TYPE string.

    " Only the client is key: read whole, sent in slices of 500, and no
    " primary key, which the repeated client would break.
    CREATE OBJECT lo_progress.
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZQR_CLIENTKEY' iv_target = 'zqr_clientkey' iv_batch = 500
                                            ii_progress = lo_progress ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_repl-rows_affected exp = 1200 ).
    cl_abap_unit_assert=>assert_equals( act = lo_progress->mv_ticks exp = 3 ).
    zcl_quib_rev_compare=>assert_same( iv_source = 'ZQR_CLIENTKEY' iv_target = 'zqr_clientkey' ).
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_compare=>duckdb_count( `SELECT count(*) AS c FROM duckdb_constraints() `
                                             && `WHERE table_name = 'zqr_clientkey' AND constraint_type = 'PRIMARY KEY'` )
      exp = 0 ).
    lv_notes = concat_lines_of( table = lo_progress->mt_notes sep = `|` ).
    cl_abap_unit_assert=>assert_char_cp( act = lv_notes exp = `*client*primary key*` ).
  ENDMETHOD.


  METHOD filter_and_columns.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.

    " A selection without the keys keeps them; the filter applies at the
    " source, on every page.
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZQR_ITEM' iv_target = 'zqr_item_flt' iv_batch = 300
                                            iv_where = `QTY > 0 AND NAME <> 'plain'` iv_columns = `name, qty` ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    zcl_quib_rev_compare=>assert_same( iv_source  = 'ZQR_ITEM' iv_target = 'zqr_item_flt'
                                       iv_where   = `qty > 0 AND name <> 'plain'`
                                       iv_columns = `mandt, docnr, posnr, name, qty` ).
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_compare=>duckdb_count( `SELECT count(*) AS c FROM duckdb_columns() WHERE table_name = 'zqr_item_flt'` )
      exp = 5 ).
  ENDMETHOD.


  METHOD delta_upsert.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA lt_new TYPE tt_item.
    FIELD-SYMBOLS <ls_row> TYPE zqr_item.

    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZQR_ITEM' iv_target = 'zqr_item_delta' iv_batch = 2000 ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).

    " The source changes: documents above 900 get new quantities, and 20
    " documents arrive.
    SELECT * FROM zqr_item WHERE docnr > '0000000900' INTO TABLE @mt_saved.
    UPDATE zqr_item SET qty = -1, name = 'changed' WHERE docnr > '0000000900'.
    SELECT * FROM zqr_item WHERE docnr <= '0000000020' INTO TABLE @lt_new.
    LOOP AT lt_new ASSIGNING <ls_row>.
      <ls_row>-docnr = <ls_row>-docnr + 5000.
    ENDLOOP.
    INSERT zqr_item FROM TABLE lt_new.

    " A merge of the changed range (packages of 333) brings DuckDB level.
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZQR_ITEM' iv_target = 'zqr_item_delta' iv_batch = 333
                                            iv_truncate = abap_false iv_mode = `UPSERT`
                                            iv_where = `DOCNR > '0000000900'` ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_repl-rows_affected exp = 600 ).
    zcl_quib_rev_compare=>assert_same( iv_source = 'ZQR_ITEM' iv_target = 'zqr_item_delta' ).
  ENDMETHOD.


  METHOD compressed.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA lv_packed TYPE i.

    " Packages above 1 KiB go compressed; the server inflates them.
    zcl_quib_rev_util=>gv_gzip = abap_true.
    zcl_quib_rev_util=>gv_gzip_min = 1024.
    WRITE '@KERNEL const dest = abap.context.RFCDestinations["QUIB_REV"]; const call = dest.call.bind(dest); let packed = 0;'.
    WRITE '@KERNEL dest.call = (name, p) => { if (p.exporting?.iv_xdata?.get().startsWith("5155425A")) packed++; return call(name, p); };'.
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZQR_ITEM' iv_target = 'zqr_item_gz' iv_batch = 1000 ).
    WRITE '@KERNEL delete dest.call; lv_packed.set(packed);'.
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = lv_packed exp = 5 msg = `compressed packages` ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>gv_gzip exp = abap_true ).
    zcl_quib_rev_compare=>assert_same( iv_source = 'ZQR_ITEM' iv_target = 'zqr_item_gz' ).
  ENDMETHOD.


  METHOD awkward_keys.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.

    " 126 rows in packages of 5: every page starts after a key tuple with
    " quotes, blanks, an empty text, negative numbers or decimal places.
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZQR_ODDKEY' iv_target = 'zqr_oddkey' iv_batch = 5 ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_repl-rows_affected exp = 126 ).
    zcl_quib_rev_compare=>assert_same( iv_source = 'ZQR_ODDKEY' iv_target = 'zqr_oddkey' ).
  ENDMETHOD.


  METHOD empty_delta.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.

    " A delta load of nothing still leaves the typed target with its key.
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZQR_ITEM' iv_target = 'zqr_item_none' iv_truncate = abap_false
                                            iv_where = `QTY = 12345` ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_repl-rows_affected exp = 0 ).
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_compare=>duckdb_count( `SELECT count(*) AS c FROM duckdb_constraints() `
                                             && `WHERE table_name = 'zqr_item_none' AND constraint_type = 'PRIMARY KEY'` )
      exp = 1 ).
    zcl_quib_rev_compare=>assert_same( iv_source = 'ZQR_ITEM' iv_target = 'zqr_item_none' iv_where = `qty = 12345` ).
  ENDMETHOD.


  METHOD package_error.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.

    " INSERT into a keyed target that holds one row of the third package
    " already: that asynchronous ingest fails on the server, and the load
    " reports it.
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZQR_ITEM' iv_target = 'zqr_item_err'
                                            iv_where = `DOCNR = '0000000996' AND POSNR = 1` ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZQR_ITEM' iv_target = 'zqr_item_err' iv_batch = 10
                                            iv_truncate = abap_false iv_mode = `INSERT`
                                            iv_where = `DOCNR > '0000000990' AND DOCNR <= '0000001000'` ).
    cl_abap_unit_assert=>assert_char_cp( act = ls_repl-error exp = `*onstraint*` ).
  ENDMETHOD.

ENDCLASS.


CLASS ltcl_paging DEFINITION FOR TESTING RISK LEVEL DANGEROUS DURATION MEDIUM FINAL.
  PRIVATE SECTION.
    METHODS override_key_repeats FOR TESTING.
    METHODS declared_key_repeats FOR TESTING.
    METHODS override_key_not_selected FOR TESTING.
ENDCLASS.

CLASS ltcl_paging IMPLEMENTATION.

  METHOD override_key_repeats.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.

    " Paged on DOC alone (as p_skey allows): 30 documents of 100 lines in
    " packages of 250, so documents straddle the package ends.
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZQR_LINES' iv_target = 'zqr_lines' iv_batch = 250
                                            iv_key_cols = `DOC` ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_repl-rows_affected exp = 3000 ).
    zcl_quib_rev_compare=>assert_same( iv_source = 'ZQR_LINES' iv_target = 'zqr_lines' ).
  ENDMETHOD.


  METHOD declared_key_repeats.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.

    " A view whose declared key (DOC) repeats, paged on that key; a document
    " of 100 lines does not fit a package of 60 at all.
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZQR_DOCVIEW' iv_target = 'zqr_docview' iv_batch = 60
                                            iv_build_pk = abap_false ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_repl-rows_affected exp = 3000 ).
    zcl_quib_rev_compare=>assert_same( iv_source = 'ZQR_DOCVIEW' iv_target = 'zqr_docview' ).
  ENDMETHOD.


  METHOD override_key_not_selected.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.

    " A paging key that is not among the loaded columns cannot continue
    " after the last row read: the load refuses it before reading.
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZQR_LINES' iv_target = 'zqr_lines_nokey' iv_batch = 250
                                            iv_columns = `text` iv_key_cols = `VAL` iv_maxrows = 1000 ).
    cl_abap_unit_assert=>assert_char_cp( act = ls_repl-error exp = `*VAL*` ).
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_compare=>duckdb_count( `SELECT count(*) AS c FROM duckdb_tables() WHERE table_name = 'zqr_lines_nokey'` )
      exp = 0 ).
  ENDMETHOD.

ENDCLASS.


CLASS ltcl_null_keys DEFINITION FOR TESTING RISK LEVEL DANGEROUS DURATION MEDIUM FINAL.
  PRIVATE SECTION.
    METHODS serial_loads FOR TESTING.
    METHODS row_cap_inside_nulls FOR TESTING.
    METHODS parallel_load FOR TESTING.
    METHODS has_primary_key
      IMPORTING
        iv_target        TYPE string
      RETURNING
        VALUE(rv_has) TYPE abap_bool.
ENDCLASS.

CLASS ltcl_null_keys IMPLEMENTATION.

  METHOD has_primary_key.
    rv_has = xsdbool( zcl_quib_rev_compare=>duckdb_count(
      |SELECT count(*) AS c FROM duckdb_constraints() WHERE table_name = '{ iv_target }' |
   && `AND constraint_type = 'PRIMARY KEY'` ) = 1 ).
  ENDMETHOD.


  METHOD serial_loads.
    TYPES: BEGIN OF ty_case,
             target       TYPE string,
             batch        TYPE i,
             key_cols     TYPE string,
             where        TYPE string,
             sqlite_where TYPE string,
             rows         TYPE i,
           END OF ty_case.
    DATA lt_cases TYPE STANDARD TABLE OF ty_case WITH DEFAULT KEY.
    DATA ls_case TYPE ty_case.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.

    " ZQR_JOINVIEW plays a view over outer joins: its keys HEAD, ITEM and
    " SUB are NULL in every combination. Paged on the declared keys, on two
    " of them (which repeat), and on a decimal column that repeats and is
    " NULL, with a filter; small packages, so every part of the source
    " takes several pages.
    lt_cases = VALUE #(
      ( target = `zqr_join_keys` batch = 7 rows = 240 )
      ( target = `zqr_join_two` batch = 5 key_cols = `HEAD, ITEM` rows = 240 )
      ( target = `zqr_join_amt` batch = 9 key_cols = `AMOUNT` where = `HEAD <> 'H03'`
        sqlite_where = `head <> 'H03'` rows = 192 ) ).
    LOOP AT lt_cases INTO ls_case.
      ls_repl = zcl_quib_rev_util=>replicate( iv_tab      = 'ZQR_JOINVIEW'
                                              iv_target   = ls_case-target
                                              iv_batch    = ls_case-batch
                                              iv_key_cols = ls_case-key_cols
                                              iv_where    = ls_case-where ).
      cl_abap_unit_assert=>assert_initial( act = ls_repl-error msg = ls_case-target ).
      cl_abap_unit_assert=>assert_equals( act = ls_repl-rows_affected exp = ls_case-rows msg = ls_case-target ).
      zcl_quib_rev_compare=>assert_same( iv_source = 'ZQR_JOINVIEW' iv_target = ls_case-target
                                         iv_where  = ls_case-sqlite_where iv_msg = ls_case-target ).
      " NULLs arrive as initial values, and the key stays unique.
      cl_abap_unit_assert=>assert_true( act = has_primary_key( ls_case-target ) msg = ls_case-target ).
    ENDLOOP.
  ENDMETHOD.


  METHOD row_cap_inside_nulls.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA lv_texts TYPE string.

    " 230 of 240 rows: the cap falls among the rows with NULL keys, which
    " come after the others. Exactly 230 rows, each a row of the source
    " and none twice.
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZQR_JOINVIEW' iv_target = 'zqr_join_cap' iv_batch = 50
                                            iv_maxrows = 230 ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_repl-rows_affected exp = 230 ).
    FIND FIRST OCCURRENCE OF REGEX `"l":"([^"]*)"`
      IN zcl_quib_rev_compare=>duckdb( `SELECT string_agg(chr(39) || "TEXT" || chr(39), ',') AS l FROM zqr_join_cap` )
      SUBMATCHES lv_texts.
    cl_abap_unit_assert=>assert_equals( act = sy-subrc exp = 0 msg = `texts of zqr_join_cap` ).
    zcl_quib_rev_compare=>assert_same( iv_source = 'ZQR_JOINVIEW' iv_target = 'zqr_join_cap'
                                       iv_where  = |text IN ({ lv_texts })| ).
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_compare=>duckdb_count( `SELECT count(*) AS c FROM zqr_join_cap` ) exp = 230 ).
  ENDMETHOD.


  METHOD parallel_load.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.

    " Two jobs over SUB: the first range holds the rows whose SUB is NULL;
    " each worker pages its range on keys that may be NULL.
    ls_repl = zcl_quib_rev_util=>replicate_parallel( iv_tab = 'ZQR_JOINVIEW' iv_target = 'zqr_join_par' iv_part_col = `SUB`
                                                     iv_jobs = 2 iv_batch = 11 ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_repl-rows_affected exp = 240 ).
    zcl_quib_rev_compare=>assert_same( iv_source = 'ZQR_JOINVIEW' iv_target = 'zqr_join_par' ).
    cl_abap_unit_assert=>assert_true( has_primary_key( `zqr_join_par` ) ).
  ENDMETHOD.

ENDCLASS.


CLASS ltcl_parallel DEFINITION FOR TESTING RISK LEVEL DANGEROUS DURATION MEDIUM FINAL.
  PRIVATE SECTION.
    METHODS parallel_load FOR TESTING.
    METHODS filter_leaves_one_value FOR TESTING.
    METHODS two_loads_in_one_second FOR TESTING.
    METHODS job_states FOR TESTING.
    METHODS job_close_fails FOR TESTING.
    METHODS jobs_of
      IMPORTING
        iv_status       TYPE csequence
      RETURNING
        VALUE(rv_count) TYPE i.
ENDCLASS.

CLASS ltcl_parallel IMPLEMENTATION.

  METHOD jobs_of.
    SELECT COUNT(*) FROM tbtco WHERE jobname LIKE 'QUIBR%' AND status = @iv_status INTO @rv_count.
  ENDMETHOD.


  METHOD parallel_load.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA lv_before TYPE i.
    DATA lv_left TYPE i.

    " Three background jobs over DOCNR; the boot SQL reaches each worker
    " out of sight (data cluster) and runs with its first package.
    zcl_quib_rev_compare=>duckdb( `CREATE OR REPLACE TABLE zqr_boot_seen (x INTEGER)` ).
    lv_before = jobs_of( 'F' ).
    ls_repl = zcl_quib_rev_util=>replicate_parallel( iv_tab = 'ZQR_ITEM' iv_target = 'zqr_item_par' iv_part_col = `docnr`
                                                     iv_jobs = 3 iv_batch = 400
                                                     iv_init = `INSERT INTO zqr_boot_seen VALUES (1)` ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_repl-rows_affected exp = 5000 ).
    cl_abap_unit_assert=>assert_equals( act = jobs_of( 'F' ) - lv_before exp = 3 msg = `finished jobs` ).
    zcl_quib_rev_compare=>assert_same( iv_source = 'ZQR_ITEM' iv_target = 'zqr_item_par' ).
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_compare=>duckdb_count( `SELECT count(*) AS c FROM zqr_boot_seen` ) exp = 3 ).
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_compare=>duckdb_count( `SELECT count(*) AS c FROM duckdb_constraints() `
                                             && `WHERE table_name = 'zqr_item_par' AND constraint_type = 'PRIMARY KEY'` )
      exp = 1 ).
    SELECT COUNT(*) FROM indx WHERE relid = 'ZQ' INTO @lv_left.
    cl_abap_unit_assert=>assert_equals( act = lv_left exp = 0 msg = `boot SQL left behind` ).
  ENDMETHOD.


  METHOD filter_leaves_one_value.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.

    " Four jobs asked for, one partition value left by the filter.
    ls_repl = zcl_quib_rev_util=>replicate_parallel( iv_tab = 'ZQR_ITEM' iv_target = 'zqr_item_one' iv_part_col = `DOCNR`
                                                     iv_jobs = 4 iv_where = `DOCNR = '0000000007'` ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_repl-rows_affected exp = 5 ).
    zcl_quib_rev_compare=>assert_same( iv_source = 'ZQR_ITEM' iv_target = 'zqr_item_one' iv_where = `docnr = '0000000007'` ).
  ENDMETHOD.


  METHOD two_loads_in_one_second.
    TYPES: BEGIN OF ty_name,
             jobname TYPE tbtco-jobname,
           END OF ty_name.
    DATA ls_first TYPE zcl_quib_rev_util=>ty_repl.
    DATA ls_second TYPE zcl_quib_rev_util=>ty_repl.
    DATA lt_names TYPE STANDARD TABLE OF ty_name WITH DEFAULT KEY.
    DATA lv_jobs TYPE i.
    DATA lv_left TYPE i.
    DATA lv_last TYPE tbtco-jobcount.

    SELECT MAX( jobcount ) FROM tbtco INTO @lv_last.
    " Both loads start at 12:00:00. The first one's workers all abort (its
    " boot SQL fails); the second one must see only its own jobs.
    WRITE '@KERNEL globalThis.clock.freeze("120000");'.
    ls_first = zcl_quib_rev_util=>replicate_parallel( iv_tab = 'ZQR_ITEM' iv_target = 'zqr_item_sec1' iv_part_col = `DOCNR`
                                                      iv_jobs = 2 iv_init = `SELECT * FROM no_such_table` ).
    ls_second = zcl_quib_rev_util=>replicate_parallel( iv_tab = 'ZQR_ITEM' iv_target = 'zqr_item_sec2' iv_part_col = `DOCNR`
                                                       iv_jobs = 2 iv_init = `SELECT 1` ).
    cl_abap_unit_assert=>assert_equals( act = ls_first-error exp = `2 of 2 worker job(s) aborted` ).
    cl_abap_unit_assert=>assert_initial( ls_second-error ).
    zcl_quib_rev_compare=>assert_same( iv_source = 'ZQR_ITEM' iv_target = 'zqr_item_sec2' ).

    SELECT jobname FROM tbtco WHERE jobcount > @lv_last INTO TABLE @lt_names.
    lv_jobs = lines( lt_names ).
    SORT lt_names BY jobname.
    DELETE ADJACENT DUPLICATES FROM lt_names COMPARING jobname.
    cl_abap_unit_assert=>assert_equals( act = lines( lt_names ) exp = lv_jobs msg = `job names repeat` ).
    cl_abap_unit_assert=>assert_equals( act = lv_jobs exp = 4 ).
    SELECT COUNT(*) FROM indx WHERE relid = 'ZQ' INTO @lv_left.
    cl_abap_unit_assert=>assert_equals( act = lv_left exp = 0 msg = `boot SQL left behind` ).
  ENDMETHOD.


  METHOD job_states.
    TYPES: BEGIN OF ty_case,
             target TYPE string,
             stages TYPE string,
             job    TYPE i,
             fate   TYPE string,
             error  TYPE string,
           END OF ty_case.
    DATA lt_cases TYPE STANDARD TABLE OF ty_case WITH DEFAULT KEY.
    DATA ls_case TYPE ty_case.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA lv_stages TYPE string.
    DATA lv_job TYPE string.
    DATA lv_fate TYPE string.

    " Three jobs, polled while they are released (S), ready (Y), being
    " started (Z) and active (R), for several looks each in the first case.
    " A job that ends in a state other than finished (F) fails the load:
    " cancelled (A), state unknown (X), or its TBTCO row gone.
    lt_cases = VALUE #(
      ( target = `zqr_item_slow` stages = `Y,Y,Z,Z,Z,R,R` )
      ( target = `zqr_item_jx` job = 2 fate = `X` error = `1 of 3 worker job(s) aborted` )
      ( target = `zqr_item_jgone` job = 3 fate = `` error = `1 of 3 worker job(s) aborted` )
      ( target = `zqr_item_ja` job = 1 fate = `A` error = `1 of 3 worker job(s) aborted` ) ).
    LOOP AT lt_cases INTO ls_case.
      lv_stages = ls_case-stages.
      lv_job = |_{ ls_case-job }|.
      lv_fate = ls_case-fate.
      WRITE '@KERNEL if (lv_stages.get() !== "") globalThis.jobs.stages = lv_stages.get().split(",");'.
      WRITE '@KERNEL const fate = lv_fate.get(); const job = lv_job.get();'.
      WRITE '@KERNEL if (job !== "_0") globalThis.jobs.fate = (name) => (name.endsWith(job) ? fate : null);'.
      ls_repl = zcl_quib_rev_util=>replicate_parallel( iv_tab = 'ZQR_ITEM' iv_target = ls_case-target iv_part_col = `DOCNR`
                                                       iv_jobs = 3 ).
      WRITE '@KERNEL globalThis.jobs.reset();'.
      cl_abap_unit_assert=>assert_equals( act = ls_repl-error exp = ls_case-error msg = ls_case-target ).
      IF ls_case-error IS INITIAL.
        cl_abap_unit_assert=>assert_equals( act = ls_repl-rows_affected exp = 5000 msg = ls_case-target ).
        zcl_quib_rev_compare=>assert_same( iv_source = 'ZQR_ITEM' iv_target = ls_case-target ).
      ELSE.
        cl_abap_unit_assert=>assert_equals(
          act = zcl_quib_rev_compare=>duckdb_count( |SELECT count(*) AS c FROM duckdb_constraints() |
                                                 && |WHERE table_name = '{ ls_case-target }' AND constraint_type = 'PRIMARY KEY'| )
          exp = 0 msg = ls_case-target ).
      ENDIF.
    ENDLOOP.
  ENDMETHOD.


  METHOD job_close_fails.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA lv_finished TYPE i.
    DATA lv_scheduled TYPE i.
    DATA lv_left TYPE i.

    " The second job cannot be released: it never runs, so the load fails
    " without waiting for it (a wait would last until the time-out, here
    " without sleeping), and the jobs started before it still end.
    lv_finished = jobs_of( 'F' ).
    lv_scheduled = jobs_of( 'P' ).
    WRITE '@KERNEL globalThis.jobs.closeFails = (name) => (name.endsWith("_2") ? "CANT_START_IMMEDIATE" : null);'.
    WRITE '@KERNEL globalThis.jobs.waitScale = 0;'.
    ls_repl = zcl_quib_rev_util=>replicate_parallel( iv_tab = 'ZQR_ITEM' iv_target = 'zqr_item_noclose' iv_part_col = `DOCNR`
                                                     iv_jobs = 3 iv_init = `SELECT 1` ).
    cl_abap_unit_assert=>assert_equals( act = ls_repl-error exp = `JOB_CLOSE failed` ).
    cl_abap_unit_assert=>assert_equals( act = jobs_of( 'F' ) - lv_finished exp = 1 msg = `finished jobs` ).
    cl_abap_unit_assert=>assert_equals( act = jobs_of( 'P' ) - lv_scheduled exp = 1 msg = `jobs left scheduled` ).
    SELECT COUNT(*) FROM indx WHERE relid = 'ZQ' INTO @lv_left.
    cl_abap_unit_assert=>assert_equals( act = lv_left exp = 0 msg = `boot SQL left behind` ).
  ENDMETHOD.

ENDCLASS.


CLASS ltcl_failures DEFINITION FOR TESTING RISK LEVEL DANGEROUS DURATION SHORT FINAL.
  PRIVATE SECTION.
    METHODS ingest_still_in_flight FOR TESTING.
    METHODS counts_beyond_int4 FOR TESTING.
    METHODS no_free_task_resources FOR TESTING.
    METHODS failed_ingest_tasks FOR TESTING.
ENDCLASS.

CLASS ltcl_failures IMPLEMENTATION.

  METHOD ingest_still_in_flight.
    TYPES: BEGIN OF ty_case,
             batch     TYPE i,
             ingests   TYPE i,
           END OF ty_case.
    DATA lt_cases TYPE STANDARD TABLE OF ty_case WITH DEFAULT KEY.
    DATA ls_case TYPE ty_case.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA lv_ingests TYPE i.
    DATA lv_in_flight TYPE i.

    " A server that takes the first package and never answers the later
    " ones; the waits for them time out (scaled down). Packages of 2,000:
    " two in flight when the load drains the pipeline. Packages of 1,000:
    " the fourth package waits for a free slot in vain and is not sent.
    " Either way the load fails instead of reporting the first package as
    " the whole.
    lt_cases = VALUE #( ( batch = 2000 ingests = 3 ) ( batch = 1000 ingests = 3 ) ).
    LOOP AT lt_cases INTO ls_case.
      WRITE '@KERNEL globalThis.asyncRfc.reset(); globalThis.asyncRfc.timeScale = 0;'.
      WRITE '@KERNEL const saved = abap.context.RFCDestinations["QUIB_REV"]; let ingests = 0;'.
      WRITE '@KERNEL abap.context.RFCDestinations["QUIB_REV"] = {workDir: saved.workDir, call: async (name, p) => {'.
      WRITE '@KERNEL   if (name !== "Z_DUCKDB_INGEST") return;'.
      WRITE '@KERNEL   if (++ingests > 1) await new Promise(() => {});'.
      WRITE '@KERNEL   p.importing.ev_rows_affected.set(String(p.exporting.iv_xdata.get().length)); }};'.
      ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZQR_ITEM' iv_target = 'zqr_item_hung' iv_batch = ls_case-batch ).
      WRITE '@KERNEL abap.context.RFCDestinations["QUIB_REV"] = saved;'.
      WRITE '@KERNEL lv_ingests.set(ingests); lv_in_flight.set(globalThis.asyncRfc.maxInFlight);'.
      cl_abap_unit_assert=>assert_char_cp( act = ls_repl-error exp = `*still in flight*` msg = |batch { ls_case-batch }| ).
      cl_abap_unit_assert=>assert_equals( act = lv_ingests exp = ls_case-ingests msg = |batch { ls_case-batch }| ).
      cl_abap_unit_assert=>assert_equals( act = lv_in_flight exp = 2 msg = |batch { ls_case-batch }| ).
    ENDLOOP.
  ENDMETHOD.


  METHOD counts_beyond_int4.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA lv_expected TYPE int8 VALUE 6000000000.

    " A server that confirms 3,000,000,000 rows per package (two packages):
    " the load's count is an 8-byte number.
    WRITE '@KERNEL const saved = abap.context.RFCDestinations["QUIB_REV"];'.
    WRITE '@KERNEL abap.context.RFCDestinations["QUIB_REV"] = {workDir: saved.workDir, call: async (name, p) => {'.
    WRITE '@KERNEL   if (name === "Z_DUCKDB_INGEST") p.importing.ev_rows_affected.set("3000000000"); }};'.
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZQR_ITEM' iv_target = 'zqr_item_big' iv_batch = 2500 ).
    WRITE '@KERNEL abap.context.RFCDestinations["QUIB_REV"] = saved;'.
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_repl-rows_affected exp = lv_expected ).
  ENDMETHOD.


  METHOD no_free_task_resources.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA lv_async TYPE i.
    DATA lv_refused TYPE i.

    " Packages of 700: the first goes synchronously, seven would go as
    " tasks; the system refuses every second task (RESOURCE_FAILURE at the
    " CALL), and those packages are sent synchronously instead.
    WRITE '@KERNEL globalThis.asyncRfc.refuse = (n) => n % 2 === 0;'.
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZQR_ITEM' iv_target = 'zqr_item_nores' iv_batch = 700 ).
    WRITE '@KERNEL lv_async.set(globalThis.asyncRfc.callbacks); lv_refused.set(globalThis.asyncRfc.refused);'.
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = lv_refused exp = 3 msg = `tasks refused` ).
    cl_abap_unit_assert=>assert_equals( act = lv_async exp = 4 msg = `packages through the asynchronous pipeline` ).
    cl_abap_unit_assert=>assert_equals( act = ls_repl-rows_affected exp = 5000 ).
    zcl_quib_rev_compare=>assert_same( iv_source = 'ZQR_ITEM' iv_target = 'zqr_item_nores' ).
  ENDMETHOD.


  METHOD failed_ingest_tasks.
    TYPES: BEGIN OF ty_case,
             failure TYPE string,
             error   TYPE string,
           END OF ty_case.
    DATA lt_cases TYPE STANDARD TABLE OF ty_case WITH DEFAULT KEY.
    DATA ls_case TYPE ty_case.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA lv_failure TYPE string.

    " The second package's task fails; RECEIVE RESULTS reports it with the
    " number its own EXCEPTIONS clause gives (SYSTEM_FAILURE 1,
    " COMMUNICATION_FAILURE 2, any other 3) and the failure's text.
    lt_cases = VALUE #( ( failure = `SYSTEM_FAILURE` error = `ingest RFC subrc=1 package refused` )
                        ( failure = `COMMUNICATION_FAILURE` error = `ingest RFC subrc=2 package refused` )
                        ( failure = `NO_SUCH_TABLE` error = `ingest RFC subrc=3 ` ) ).
    LOOP AT lt_cases INTO ls_case.
      lv_failure = ls_case-failure.
      WRITE '@KERNEL const dest = abap.context.RFCDestinations["QUIB_REV"]; const call = dest.call.bind(dest);'.
      WRITE '@KERNEL let ingests = 0; const failure = lv_failure.get();'.
      WRITE '@KERNEL dest.call = async (name, p) => { if (name === "Z_DUCKDB_INGEST" && ++ingests === 2) {'.
      WRITE '@KERNEL   const e = new Error("package refused"); e.classic = failure; throw e; }'.
      WRITE '@KERNEL   return call(name, p); };'.
      ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZQR_ITEM' iv_target = 'zqr_item_taskfail' iv_batch = 2000 ).
      WRITE '@KERNEL delete dest.call;'.
      cl_abap_unit_assert=>assert_equals( act = ls_repl-error exp = ls_case-error msg = ls_case-failure ).
    ENDLOOP.
  ENDMETHOD.

ENDCLASS.


CLASS ltcl_clients DEFINITION FOR TESTING RISK LEVEL DANGEROUS DURATION SHORT FINAL.
  PRIVATE SECTION.
    METHODS teardown.
    METHODS loads_read_the_logon_client FOR TESTING.
    METHODS writes_go_to_the_logon_client FOR TESTING.
ENDCLASS.

CLASS ltcl_clients IMPLEMENTATION.

  METHOD teardown.
    DELETE FROM zqr_dlt.
  ENDMETHOD.


  METHOD loads_read_the_logon_client.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA lv_all TYPE i.
    DATA lv_other TYPE i.

    " ZQR_LINES holds 3,000 lines of client 123 and 100 of client 200, half
    " of them with keys of client 123. A load in client 123 reads its own
    " 3,000, serially and in parallel jobs.
    SELECT COUNT(*) FROM zqr_lines CLIENT SPECIFIED INTO @lv_all.
    SELECT COUNT(*) FROM zqr_lines CLIENT SPECIFIED WHERE mandt = '200' INTO @lv_other.
    cl_abap_unit_assert=>assert_equals( act = lv_all exp = 3100 msg = `lines of both clients` ).
    cl_abap_unit_assert=>assert_equals( act = lv_other exp = 100 msg = `lines of client 200` ).

    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZQR_LINES' iv_target = 'zqr_lines_own' iv_batch = 700 ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_repl-rows_affected exp = 3000 ).
    zcl_quib_rev_compare=>assert_same( iv_source = 'ZQR_LINES' iv_target = 'zqr_lines_own' ).

    ls_repl = zcl_quib_rev_util=>replicate_parallel( iv_tab = 'ZQR_LINES' iv_target = 'zqr_lines_own_par'
                                                     iv_part_col = `LINE` iv_jobs = 2 iv_batch = 400 ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_repl-rows_affected exp = 3000 ).
    zcl_quib_rev_compare=>assert_same( iv_source = 'ZQR_LINES' iv_target = 'zqr_lines_own_par' ).
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_compare=>duckdb_count( `SELECT count(*) AS c FROM zqr_lines_own_par WHERE mandt <> '123'` )
      exp = 0 ).
  ENDMETHOD.


  METHOD writes_go_to_the_logon_client.
    DATA ls_row TYPE zqr_dlt.
    DATA lt_other TYPE STANDARD TABLE OF zqr_dlt WITH DEFAULT KEY.
    DATA lt_before TYPE STANDARD TABLE OF zqr_dlt WITH DEFAULT KEY.
    DATA lv_own TYPE i.
    DATA lv_val TYPE i.

    " ZQR_DLT holds rows 000001 and 000099 of client 200. Whatever client
    " a work area names, Open SQL writes the logon client, and a WHERE
    " reaches only its rows.
    SELECT * FROM zqr_dlt CLIENT SPECIFIED WHERE mandt = '200' ORDER BY PRIMARY KEY INTO TABLE @lt_before.
    cl_abap_unit_assert=>assert_equals( act = lines( lt_before ) exp = 2 msg = `rows of client 200` ).

    ls_row-mandt = '200'.
    ls_row-id = '000001'.
    ls_row-name = 'own'.
    INSERT zqr_dlt FROM @ls_row.
    cl_abap_unit_assert=>assert_equals( act = sy-subrc exp = 0 msg = `INSERT of a key client 200 holds` ).
    ls_row-id = '000099'.
    MODIFY zqr_dlt FROM @ls_row.
    ls_row-val = 5.
    MODIFY zqr_dlt FROM @ls_row.
    SELECT SINGLE val FROM zqr_dlt WHERE id = '000099' INTO @lv_val.
    cl_abap_unit_assert=>assert_equals( act = lv_val exp = 5 msg = `MODIFY of a row client 123 holds` ).
    UPDATE zqr_dlt SET val = 7 WHERE id = '000001'.
    cl_abap_unit_assert=>assert_equals( act = sy-dbcnt exp = 1 msg = `UPDATE` ).
    ls_row-val = 9.
    UPDATE zqr_dlt FROM @ls_row.
    cl_abap_unit_assert=>assert_equals( act = sy-dbcnt exp = 1 msg = `UPDATE FROM` ).
    SELECT COUNT(*) FROM zqr_dlt CLIENT SPECIFIED WHERE mandt = '123' INTO @lv_own.
    cl_abap_unit_assert=>assert_equals( act = lv_own exp = 2 msg = `rows written into client 123` ).
    DELETE FROM zqr_dlt WHERE id = '000001'.
    cl_abap_unit_assert=>assert_equals( act = sy-dbcnt exp = 1 msg = `DELETE` ).
    DELETE FROM zqr_dlt.
    cl_abap_unit_assert=>assert_equals( act = sy-dbcnt exp = 1 msg = `DELETE of every row` ).

    SELECT * FROM zqr_dlt CLIENT SPECIFIED WHERE mandt = '200' ORDER BY PRIMARY KEY INTO TABLE @lt_other.
    cl_abap_unit_assert=>assert_equals( act = lt_other exp = lt_before msg = `client 200 untouched` ).
  ENDMETHOD.

ENDCLASS.


"! A full load replaces its target only when it landed: a reload that fails
"! half way leaves the replica as it was, with its key, and no staging
"! table; a reload that lands replaces it.
CLASS ltcl_replace DEFINITION FOR TESTING RISK LEVEL DANGEROUS DURATION MEDIUM FINAL.
  PRIVATE SECTION.
    METHODS serial_reload FOR TESTING.
    METHODS parallel_reload FOR TESTING.
    METHODS long_job_arguments FOR TESTING.

    "! The target equals ZQR_ITEM, has its primary key, and no staging
    "! table of it is left.
    METHODS assert_replica
      IMPORTING
        iv_target TYPE string
        iv_msg    TYPE string.
ENDCLASS.

CLASS ltcl_replace IMPLEMENTATION.

  METHOD assert_replica.
    zcl_quib_rev_compare=>assert_same( iv_source = 'ZQR_ITEM' iv_target = iv_target iv_msg = iv_msg ).
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_compare=>duckdb_count( |SELECT count(*) AS c FROM duckdb_constraints() | &&
                                                |WHERE table_name = '{ iv_target }' AND constraint_type = 'PRIMARY KEY'| )
      exp = 1 msg = |{ iv_msg }: primary key| ).
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_compare=>duckdb_count( |SELECT count(*) AS c FROM duckdb_tables() | &&
                                                |WHERE starts_with(table_name, '{ iv_target }__load')| )
      exp = 0 msg = |{ iv_msg }: staging tables left| ).
  ENDMETHOD.


  METHOD serial_reload.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA lv_ingests TYPE i.
    DATA lv_swap TYPE string VALUE `BEGIN TRANSACTION; DROP TABLE IF EXISTS "zqr_item_keep"`.

    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZQR_ITEM' iv_target = 'zqr_item_keep' ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).

    " The 4th of 10 packages fails on the server once the 3rd has landed:
    " the load fails, and no package goes out once that is known (the 5th
    " was on its way before).
    WRITE '@KERNEL const dest = abap.context.RFCDestinations["QUIB_REV"]; const call = dest.call.bind(dest);'.
    WRITE '@KERNEL let ingests = 0; const sent = [];'.
    WRITE '@KERNEL dest.call = async (name, p) => { if (name !== "Z_DUCKDB_INGEST") return call(name, p);'.
    WRITE '@KERNEL   const n = ++ingests; if (n !== 4) { const r = call(name, p); sent.push(r); return r; }'.
    WRITE '@KERNEL   await Promise.allSettled(sent);'.
    WRITE '@KERNEL   throw Object.assign(new Error("package refused"), {classic: "SYSTEM_FAILURE"}); };'.
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZQR_ITEM' iv_target = 'zqr_item_keep' iv_batch = 500 ).
    WRITE '@KERNEL delete dest.call; lv_ingests.set(ingests);'.
    cl_abap_unit_assert=>assert_char_cp( act = ls_repl-error exp = `ingest RFC subrc=*` ).
    cl_abap_unit_assert=>assert_equals( act = lv_ingests exp = 5 msg = `packages sent` ).
    assert_replica( iv_target = `zqr_item_keep` iv_msg = `failed package` ).

    " Every package lands, but putting the loaded rows in place fails after
    " the old table was dropped: the transaction takes the drop back.
    WRITE '@KERNEL dest.call = async (name, p) => { const v = p.exporting?.iv_sql;'.
    WRITE '@KERNEL   const sql = v ? String((v.getPointer ? v.getPointer() : v).get()) : "";'.
    WRITE '@KERNEL   if (name === "Z_DUCKDB_QUERY" && sql.startsWith(lv_swap.get()))'.
    WRITE '@KERNEL     p = {...p, exporting: {...p.exporting, iv_sql: new abap.types.String().set('.
    WRITE '@KERNEL       sql.replace(/ALTER TABLE "[^"]*"/, `ALTER TABLE "zqr_no_such_staging"`))}};'.
    WRITE '@KERNEL   return call(name, p); };'.
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZQR_ITEM' iv_target = 'zqr_item_keep' iv_batch = 2000 ).
    WRITE '@KERNEL delete dest.call;'.
    cl_abap_unit_assert=>assert_char_cp( act = ls_repl-error exp = `replace zqr_item_keep with the loaded rows: *zqr_no_such_staging*` ).
    assert_replica( iv_target = `zqr_item_keep` iv_msg = `failed replace` ).

    " A reload that lands replaces the replica, changed rows and all.
    zcl_quib_rev_compare=>duckdb( `DELETE FROM zqr_item_keep WHERE posnr = 1; UPDATE zqr_item_keep SET name = 'stale'` ).
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZQR_ITEM' iv_target = 'zqr_item_keep' iv_batch = 700 ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_repl-rows_affected exp = 5000 ).
    assert_replica( iv_target = `zqr_item_keep` iv_msg = `reload` ).
  ENDMETHOD.


  METHOD parallel_reload.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA lv_left TYPE i.

    ls_repl = zcl_quib_rev_util=>replicate_parallel( iv_tab = 'ZQR_ITEM' iv_target = 'zqr_item_pkeep' iv_part_col = `DOCNR`
                                                     iv_jobs = 3 iv_batch = 700 ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).

    " Job 2 of 3 fails on its packages: the job aborts, the others load
    " their ranges, and the replica stays as it was.
    WRITE '@KERNEL const dest = abap.context.RFCDestinations["QUIB_REV"]; const call = dest.call.bind(dest);'.
    WRITE '@KERNEL dest.call = async (name, p) => {'.
    WRITE '@KERNEL   if (name === "Z_DUCKDB_INGEST" && /_2$/.test(globalThis.jobs.running?.name ?? ""))'.
    WRITE '@KERNEL     throw Object.assign(new Error("package refused"), {classic: "SYSTEM_FAILURE"});'.
    WRITE '@KERNEL   return call(name, p); };'.
    ls_repl = zcl_quib_rev_util=>replicate_parallel( iv_tab = 'ZQR_ITEM' iv_target = 'zqr_item_pkeep' iv_part_col = `DOCNR`
                                                     iv_jobs = 3 iv_batch = 700 ).
    WRITE '@KERNEL delete dest.call;'.
    cl_abap_unit_assert=>assert_equals( act = ls_repl-error exp = `1 of 3 worker job(s) aborted` ).
    assert_replica( iv_target = `zqr_item_pkeep` iv_msg = `failed job` ).
    SELECT COUNT(*) FROM indx WHERE relid = 'ZQ' INTO @lv_left.
    cl_abap_unit_assert=>assert_equals( act = lv_left exp = 0 msg = `job arguments left behind` ).

    " A reload whose jobs all finish replaces the replica.
    zcl_quib_rev_compare=>duckdb( `DELETE FROM zqr_item_pkeep WHERE posnr = 1; UPDATE zqr_item_pkeep SET name = 'stale'` ).
    ls_repl = zcl_quib_rev_util=>replicate_parallel( iv_tab = 'ZQR_ITEM' iv_target = 'zqr_item_pkeep' iv_part_col = `DOCNR`
                                                     iv_jobs = 3 iv_batch = 700 ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_repl-rows_affected exp = 5000 ).
    assert_replica( iv_target = `zqr_item_pkeep` iv_msg = `reload` ).
  ENDMETHOD.


  METHOD long_job_arguments.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA lt_names TYPE STANDARD TABLE OF string WITH EMPTY KEY.
    DATA lt_conds TYPE STANDARD TABLE OF string WITH EMPTY KEY.
    DATA lv_columns TYPE string.
    DATA lv_where TYPE string.
    DATA lv_left TYPE i.

    " A column list of 411 characters and a filter of 600 reach each job
    " whole: a job parameter of 255 would cut the last columns off (or the
    " filter).
    APPEND `MANDT` TO lt_names.
    APPEND `ID` TO lt_names.
    DO 20 TIMES.
      APPEND |ATTRIBUTE_VALUE_{ sy-index WIDTH = 2 ALIGN = RIGHT PAD = '0' }| TO lt_names.
      APPEND |ATTRIBUTE_VALUE_{ sy-index WIDTH = 2 ALIGN = RIGHT PAD = '0' } <> 'none'| TO lt_conds.
    ENDDO.
    APPEND `ID > '000100'` TO lt_conds.
    lv_columns = concat_lines_of( table = lt_names sep = `, ` ).
    lv_where = concat_lines_of( table = lt_conds sep = ` AND ` ).
    cl_abap_unit_assert=>assert_true( xsdbool( strlen( lv_columns ) > 258 AND strlen( lv_where ) > 258 ) ).

    ls_repl = zcl_quib_rev_util=>replicate_parallel( iv_tab = 'ZQR_WIDE' iv_target = 'zqr_wide_par' iv_part_col = `ID`
                                                     iv_jobs = 3 iv_batch = 150 iv_columns = lv_columns
                                                     iv_where = lv_where ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_repl-rows_affected exp = 500 ).
    zcl_quib_rev_compare=>assert_same( iv_source = 'ZQR_WIDE' iv_target = 'zqr_wide_par' iv_where = `id > '000100'` ).
    SELECT COUNT(*) FROM indx WHERE relid = 'ZQ' INTO @lv_left.
    cl_abap_unit_assert=>assert_equals( act = lv_left exp = 0 msg = `job arguments left behind` ).
  ENDMETHOD.

ENDCLASS.


"! Full loads as one writer of their target: the staging tables a load
"! that did not end left behind go with the next full load, and a parallel
"! load's workers load the columns the coordinator chose, which reach them
"! through the data cluster only.
CLASS ltcl_full_load_start DEFINITION FOR TESTING RISK LEVEL DANGEROUS DURATION MEDIUM FINAL.
  PRIVATE SECTION.
    METHODS leftover_staging_tables FOR TESTING.
    METHODS workers_load_chosen_columns FOR TESTING.

    METHODS tables_like
      IMPORTING
        iv_prefix       TYPE string
      RETURNING
        VALUE(rv_names) TYPE string.
ENDCLASS.

CLASS ltcl_full_load_start IMPLEMENTATION.

  METHOD tables_like.
    DATA ls_result TYPE zcl_quib_rev_util=>ty_query.

    ls_result = zcl_quib_rev_util=>query( |SELECT string_agg(table_name, ' ' ORDER BY table_name) AS names | &&
                                          |FROM duckdb_tables() WHERE starts_with(table_name, '{ iv_prefix }')| ).
    cl_abap_unit_assert=>assert_initial( ls_result-error ).
    FIND REGEX `"names":"([^"]*)"` IN ls_result-rows SUBMATCHES rv_names.
  ENDMETHOD.


  METHOD leftover_staging_tables.
    TYPES:
      BEGIN OF ty_case,
        parallel TYPE abap_bool,
        target   TYPE string,
      END OF ty_case.
    DATA lt_cases TYPE STANDARD TABLE OF ty_case WITH EMPTY KEY.
    DATA ls_case TYPE ty_case.
    DATA lo_progress TYPE REF TO ltcl_progress.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA lv_old TYPE string.

    " A work process ended mid-load and left its staging table. The next
    " full load of the target drops it and names it; a table of a later
    " token (another load's, not to be touched) and tables that merely
    " share the prefix stay.
    lt_cases = VALUE #( ( target = `zqr_item_left` ) ( parallel = abap_true target = `zqr_item_pleft` ) ).
    LOOP AT lt_cases INTO ls_case.
      lv_old = |{ ls_case-target }__load_202001010000000000000_3|.
      zcl_quib_rev_compare=>duckdb( |CREATE OR REPLACE TABLE { lv_old } (x INTEGER); | &&
                                    |CREATE OR REPLACE TABLE { ls_case-target }__load_999912312359590000000_1 (x INTEGER); | &&
                                    |CREATE OR REPLACE TABLE { ls_case-target }__load_copy (x INTEGER); | &&
                                    |CREATE OR REPLACE TABLE { ls_case-target }__load_20200101000000000000_1 (x INTEGER)| ).
      CREATE OBJECT lo_progress.
      IF ls_case-parallel = abap_true.
        ls_repl = zcl_quib_rev_util=>replicate_parallel( iv_tab = 'ZQR_ITEM' iv_target = ls_case-target iv_part_col = `DOCNR`
                                                         iv_jobs = 2 ii_progress = lo_progress ).
      ELSE.
        ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZQR_ITEM' iv_target = ls_case-target ii_progress = lo_progress ).
      ENDIF.
      cl_abap_unit_assert=>assert_initial( act = ls_repl-error msg = ls_case-target ).
      zcl_quib_rev_compare=>assert_same( iv_source = 'ZQR_ITEM' iv_target = ls_case-target ).
      cl_abap_unit_assert=>assert_equals(
        act = tables_like( |{ ls_case-target }__load_| )
        exp = |{ ls_case-target }__load_20200101000000000000_1 { ls_case-target }__load_999912312359590000000_1 | &&
              |{ ls_case-target }__load_copy| ).
      READ TABLE lo_progress->mt_notes WITH KEY table_line = |dropped 1 staging table(s) of earlier loads of { ls_case-target } | &&
                                                             |that did not end: { lv_old }| TRANSPORTING NO FIELDS.
      cl_abap_unit_assert=>assert_equals( act = sy-subrc exp = 0 msg = |{ ls_case-target }: note| ).
    ENDLOOP.
  ENDMETHOD.


  METHOD workers_load_chosen_columns.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA lv_columns TYPE string VALUE `id, attribute_value_17, attribute_value_03`.

    " Three of the twenty-two columns (the client added as a key); the job
    " parameter for the columns stays empty.
    ls_repl = zcl_quib_rev_util=>replicate_parallel( iv_tab = 'ZQR_WIDE' iv_target = 'zqr_wide_some' iv_part_col = `ID`
                                                     iv_jobs = 3 iv_batch = 150 iv_columns = lv_columns ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_compare=>duckdb_count( `SELECT count(*) AS c FROM duckdb_columns() WHERE table_name = 'zqr_wide_some'` )
      exp = 4 ).
    zcl_quib_rev_compare=>assert_same( iv_source = 'ZQR_WIDE' iv_target = 'zqr_wide_some' iv_columns = `MANDT, ID, ATTRIBUTE_VALUE_03, ATTRIBUTE_VALUE_17` ).
  ENDMETHOD.

ENDCLASS.


* The target's lock: one argument per DuckDB table, whoever writes it and
* however the target is written, and the native load under it.
CLASS ltcl_target_lock DEFINITION DEFERRED.
CLASS zcl_quib_rev_util DEFINITION LOCAL FRIENDS ltcl_target_lock.

CLASS ltcl_target_lock DEFINITION FOR TESTING RISK LEVEL DANGEROUS DURATION SHORT FINAL.
  PRIVATE SECTION.
    METHODS teardown.

    METHODS one_key_per_table FOR TESTING.
    METHODS database_not_known FOR TESTING.
    METHODS native_load_holds_the_lock FOR TESTING.

    "! The server's current database, as DuckDB names it.
    METHODS database
      RETURNING
        VALUE(rv_name) TYPE string.

    "! The locks held: "TABNAME/VARKEY=owner*count", sorted.
    METHODS holders
      RETURNING
        VALUE(rv_holders) TYPE string.

    "! The periodic job (another work process, user BATCHUSER) takes the
    "! lock of a target.
    METHODS job_locks
      IMPORTING
        iv_target TYPE string.
ENDCLASS.

CLASS ltcl_target_lock IMPLEMENTATION.

  METHOD teardown.
    WRITE '@KERNEL globalThis.sapNativeSql = undefined;'.
  ENDMETHOD.


  METHOD database.
    FIND REGEX `"db":"([^"]*)"` IN zcl_quib_rev_compare=>duckdb( `SELECT current_database() AS db` )
      SUBMATCHES rv_name.
    cl_abap_unit_assert=>assert_not_initial( rv_name ).
  ENDMETHOD.


  METHOD holders.
    WRITE '@KERNEL rv_holders.set(globalThis.enqueue.holders());'.
  ENDMETHOD.


  METHOD job_locks.
    DATA lv_error TYPE string.

    WRITE '@KERNEL const error = new abap.types.String();'.
    WRITE '@KERNEL await globalThis.enqueue.as("job QUIB_REV_DELTA", "BATCHUSER", () =>'.
    WRITE '@KERNEL   abap.Classes["ZCL_QUIB_REV_UTIL"].lock_target({iv_target: iv_target, ev_error: error}));'.
    WRITE '@KERNEL lv_error.set(error.get());'.
    cl_abap_unit_assert=>assert_initial( act = lv_error msg = iv_target ).
  ENDMETHOD.


  METHOD one_key_per_table.
    TYPES:
      BEGIN OF ty_case,
        target TYPE string,
        key    TYPE string,
      END OF ty_case.
    DATA lt_cases TYPE STANDARD TABLE OF ty_case WITH EMPTY KEY.
    DATA ls_case TYPE ty_case.
    DATA lv_db TYPE string.
    DATA lv_busy TYPE abap_bool.
    DATA lv_error TYPE string.

    " As DuckDB resolves the name: quotes, case, the current database and
    " its default schema make no other table. Another database, or another
    " schema, is another table.
    lv_db = database( ).
    lt_cases = VALUE #( ( target = `lk_p5` key = `LK_P5` )
                        ( target = `LK_p5` key = `LK_P5` )
                        ( target = `"lk_p5"` key = `LK_P5` )
                        ( target = `main.lk_p5` key = `LK_P5` )
                        ( target = `"MAIN"."Lk_P5"` key = `LK_P5` )
                        ( target = |{ lv_db }.lk_p5| key = `LK_P5` )
                        ( target = |"{ to_upper( lv_db ) }".main."lk_p5"| key = `LK_P5` )
                        ( target = `lake.lk_p5` key = `LAKE.LK_P5` )
                        ( target = `lake.main.lk_p5` key = `LAKE.LK_P5` )
                        ( target = `lake.stage.lk_p5` key = `LAKE.STAGE.LK_P5` )
                        ( target = `stage.lk_p5` key = `STAGE.LK_P5` )
                        ( target = |{ lv_db }.stage.lk_p5| key = `STAGE.LK_P5` )
                        ( target = `"a""b"` key = `A"B` )
                        ( target = `"x.y"` key = `"X.Y"` ) ).
    LOOP AT lt_cases INTO ls_case.
      zcl_quib_rev_util=>lock_target( EXPORTING iv_target = ls_case-target
                                      IMPORTING ev_busy   = lv_busy
                                                ev_error  = lv_error ).
      cl_abap_unit_assert=>assert_initial( act = lv_error msg = ls_case-target ).
      cl_abap_unit_assert=>assert_equals( act = holders( ) exp = |ZQUIB_REV_TARGET/{ ls_case-key }=DIALOG*1|
                                          msg = ls_case-target ).
      zcl_quib_rev_util=>unlock_target( ls_case-target ).
      cl_abap_unit_assert=>assert_initial( act = holders( ) msg = ls_case-target ).
    ENDLOOP.

    " The job holds the table however it wrote it; a writer here that
    " spells it otherwise is refused, named as it wrote the target.
    job_locks( `main.lk_p5` ).
    zcl_quib_rev_util=>lock_target( EXPORTING iv_target = |{ lv_db }.main.LK_P5|
                                    IMPORTING ev_busy   = lv_busy
                                              ev_error  = lv_error ).
    cl_abap_unit_assert=>assert_true( lv_busy ).
    cl_abap_unit_assert=>assert_equals(
      act = lv_error
      exp = |target { lv_db }.main.LK_P5 is locked by BATCHUSER: another run is working on it| ).
    zcl_quib_rev_util=>lock_target( EXPORTING iv_target = `lake.lk_p5`
                                    IMPORTING ev_busy   = lv_busy
                                              ev_error  = lv_error ).
    cl_abap_unit_assert=>assert_initial( lv_error ).
    zcl_quib_rev_util=>unlock_target( `lake.main.lk_p5` ).
    cl_abap_unit_assert=>assert_equals( act = holders( ) exp = `ZQUIB_REV_TARGET/LK_P5=job QUIB_REV_DELTA*1` ).
  ENDMETHOD.


  METHOD database_not_known.
    DATA lv_busy TYPE abap_bool.
    DATA lv_error TYPE string.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.

    " The server cannot be asked which database is its own: a qualified
    " name takes no lock at all (another key could let two writers in),
    " and says why; a plain name needs no answer.
    CLEAR zcl_quib_rev_util=>gv_database.
    WRITE '@KERNEL const saved = abap.context.RFCDestinations["QUIB_REV"];'.
    WRITE '@KERNEL abap.context.RFCDestinations["QUIB_REV"] = {workDir: saved.workDir, call: async () => {'.
    WRITE '@KERNEL   throw Object.assign(new Error("gone"), {classic: "COMMUNICATION_FAILURE"}); }};'.
    zcl_quib_rev_util=>lock_target( EXPORTING iv_target = `main.lk_q`
                                    IMPORTING ev_busy   = lv_busy
                                              ev_error  = lv_error ).
    cl_abap_unit_assert=>assert_false( lv_busy ).
    cl_abap_unit_assert=>assert_char_cp(
      act = lv_error
      exp = `lock of target main.lk_q failed: the server's current database, which names the table, could not be read: RFC subrc=2*` ).
    ls_repl = zcl_quib_rev_util=>replicate( iv_tab = 'ZQR_ITEM' iv_target = 'main.lk_q' ).
    cl_abap_unit_assert=>assert_char_cp( act = ls_repl-error exp = `lock of target main.lk_q failed: *; the full load did not start` ).
    cl_abap_unit_assert=>assert_initial( holders( ) ).
    zcl_quib_rev_util=>lock_target( EXPORTING iv_target = `lk_q`
                                    IMPORTING ev_busy   = lv_busy
                                              ev_error  = lv_error ).
    cl_abap_unit_assert=>assert_initial( lv_error ).
    cl_abap_unit_assert=>assert_equals( act = holders( ) exp = `ZQUIB_REV_TARGET/LK_Q=DIALOG*1` ).
    zcl_quib_rev_util=>unlock_target( `lk_q` ).

    " Asked once the server answers, and kept.
    WRITE '@KERNEL abap.context.RFCDestinations["QUIB_REV"] = saved;'.
    zcl_quib_rev_util=>lock_target( EXPORTING iv_target = `main.lk_q`
                                    IMPORTING ev_busy   = lv_busy
                                              ev_error  = lv_error ).
    cl_abap_unit_assert=>assert_initial( lv_error ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>gv_database exp = to_upper( database( ) ) ).
    cl_abap_unit_assert=>assert_equals( act = holders( ) exp = `ZQUIB_REV_TARGET/LK_Q=DIALOG*1` ).
    zcl_quib_rev_util=>unlock_target( `lk_q` ).
    cl_abap_unit_assert=>assert_initial( holders( ) ).
  ENDMETHOD.


  METHOD native_load_holds_the_lock.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA lv_asked TYPE i.

    " The SAP database answers the native source with three rows (the
    " ADBC stub hands them out), which replace the target.
    WRITE '@KERNEL globalThis.sapNativeSql = async (kind, sql) => { globalThis.nativeAsked = (globalThis.nativeAsked ?? 0) + 1;'.
    WRITE '@KERNEL   if (kind !== "QUERY" || sql !== "SELECT * FROM \"SAPABAP1\".\"ZCV_SALES\" WHERE YEAR = 2024") throw new Error(sql);'.
    WRITE '@KERNEL   return {columns: [{name: "Region", type: "NVARCHAR"}, {name: "AMOUNT", type: "DECIMAL(15,2)"},'.
    WRITE '@KERNEL     {name: "N", type: "BIGINT"}, {name: "DAY", type: "DATE"}],'.
    WRITE '@KERNEL     rows: [{Region: "north", AMOUNT: "12.50", N: 3, DAY: "20240131"}, {Region: "south", AMOUNT: "7.25", N: 4000000000, DAY: null},'.
    WRITE '@KERNEL       {Region: "O\x27Neil", AMOUNT: "-1.00", N: -1, DAY: "20241231"}]}; };'.
    zcl_quib_rev_compare=>duckdb( `DROP TABLE IF EXISTS lk_native; CREATE TABLE lk_native (x INTEGER); INSERT INTO lk_native VALUES (1)` ).
    ls_repl = zcl_quib_rev_util=>replicate_native( iv_from   = `"SAPABAP1"."ZCV_SALES"`
                                                   iv_target = `main.lk_native`
                                                   iv_where  = `YEAR = 2024` ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_repl-rows_affected exp = 3 ).
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_compare=>duckdb( `SELECT "REGION" AS r, "AMOUNT" AS a, "N" AS n, "DAY" AS d FROM lk_native ORDER BY n` )
      exp = `[{"r":"O'Neil","a":-1.00,"n":-1,"d":"2024-12-31"},{"r":"north","a":12.50,"n":3,"d":"2024-01-31"},` &&
            `{"r":"south","a":7.25,"n":4000000000,"d":null}]` ).
    cl_abap_unit_assert=>assert_initial( holders( ) ).

    " The job holds the target: the native load neither asks the SAP
    " database nor drops the target.
    job_locks( `lk_native` ).
    WRITE '@KERNEL globalThis.nativeAsked = 0;'.
    ls_repl = zcl_quib_rev_util=>replicate_native( iv_from = `"SAPABAP1"."ZCV_SALES"` iv_target = `main.lk_native`
                                                   iv_where  = `YEAR = 2024` ).
    WRITE '@KERNEL lv_asked.set(globalThis.nativeAsked);'.
    cl_abap_unit_assert=>assert_equals(
      act = ls_repl-error
      exp = `target main.lk_native is locked by BATCHUSER: another run is working on it; the full load did not start` ).
    cl_abap_unit_assert=>assert_equals( act = lv_asked exp = 0 ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_compare=>duckdb_count( `SELECT count(*) AS c FROM lk_native` ) exp = 3 ).
    cl_abap_unit_assert=>assert_equals( act = holders( ) exp = `ZQUIB_REV_TARGET/LK_NATIVE=job QUIB_REV_DELTA*1` ).
  ENDMETHOD.

ENDCLASS.
