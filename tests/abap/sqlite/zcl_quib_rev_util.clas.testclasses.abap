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
    METHODS filter_and_columns FOR TESTING.
    METHODS delta_upsert FOR TESTING.
    METHODS compressed FOR TESTING.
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


CLASS ltcl_parallel DEFINITION FOR TESTING RISK LEVEL DANGEROUS DURATION MEDIUM FINAL.
  PRIVATE SECTION.
    METHODS parallel_load FOR TESTING.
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


ENDCLASS.


