* Unit tests of the replication report's texts: the type histogram, the
* filter conditions, the progress line, the verification and its count
* query, the extra JSON of a delta registration, and the CDS-only fields.

CLASS ltc_text DEFINITION FINAL FOR TESTING RISK LEVEL HARMLESS DURATION SHORT.
  PRIVATE SECTION.
    METHODS histogram_most_frequent_first FOR TESTING.
    METHODS filter_lines_are_conditions FOR TESTING.
    METHODS progress_lines FOR TESTING.
    METHODS verification FOR TESTING.
    METHODS count_queries_are_quoted FOR TESTING.
    METHODS delta_extra_json FOR TESTING.
    METHODS safety_from_the_screen FOR TESTING.
    METHODS cds_fields_only_for_cds FOR TESTING.
ENDCLASS.

CLASS ltc_text IMPLEMENTATION.

  METHOD histogram_most_frequent_first.
    DATA lt_fields TYPE zcl_quib_rev_util=>tt_field.

    lt_fields = VALUE #( ( name = `MANDT` duckdb_type = `VARCHAR` )
                         ( name = `ERDAT` duckdb_type = `DATE` )
                         ( name = `NETWR` duckdb_type = `DECIMAL(15,2)` )
                         ( name = `VBELN` duckdb_type = `VARCHAR` )
                         ( name = `AEDAT` duckdb_type = `DATE` )
                         ( name = `ERNAM` duckdb_type = `VARCHAR` ) ).
    cl_abap_unit_assert=>assert_equals( act = lcl_text=>type_histogram( lt_fields )
                                        exp = `VARCHAR:3, DATE:2, DECIMAL(15,2):1` ).
    " Equal counts keep the order in which the types first appear.
    lt_fields = VALUE #( ( duckdb_type = `TIME` ) ( duckdb_type = `BLOB` ) ( duckdb_type = `INTEGER` ) ).
    cl_abap_unit_assert=>assert_equals( act = lcl_text=>type_histogram( lt_fields )
                                        exp = `TIME:1, BLOB:1, INTEGER:1` ).
  ENDMETHOD.


  METHOD filter_lines_are_conditions.
    DATA lt_cond TYPE lcl_text=>ty_conditions.

    lt_cond = lcl_text=>conditions( |erdat >= '20240101'\r\nAND auart = 'TA'\n\n| ).
    cl_abap_unit_assert=>assert_equals( act = lt_cond
                                        exp = VALUE lcl_text=>ty_conditions( ( `erdat >= '20240101'` )
                                                                             ( `AND auart = 'TA'` ) ) ).
    cl_abap_unit_assert=>assert_initial( lcl_text=>conditions( `` ) ).
  ENDMETHOD.


  METHOD progress_lines.
    DATA lv_seconds TYPE p LENGTH 8 DECIMALS 0.
    DATA lv_rows TYPE int8 VALUE 3000000000.
    DATA lv_total TYPE int8 VALUE 6000000000.

    lv_seconds = 10.
    " 30 million rows times 100 does not fit into 4 bytes.
    cl_abap_unit_assert=>assert_equals(
      act = lcl_text=>tick_line( iv_label = `VBAP -> vbap` iv_rows = 30000000 iv_total = 40000000 iv_seconds = lv_seconds )
      exp = `VBAP -> vbap: 30000000 / 40000000 rows (75%) @ 3000000 rows/s, 10s` ).
    " Row counts beyond 4 bytes.
    cl_abap_unit_assert=>assert_equals(
      act = lcl_text=>tick_line( iv_label = `ACDOCA -> acdoca` iv_rows = lv_rows iv_total = lv_total iv_seconds = lv_seconds )
      exp = `ACDOCA -> acdoca: 3000000000 / 6000000000 rows (50%) @ 300000000 rows/s, 10s` ).
    CLEAR lv_seconds.
    cl_abap_unit_assert=>assert_equals(
      act = lcl_text=>tick_line( iv_label = `T -> t` iv_rows = 500 iv_total = 0 iv_seconds = lv_seconds )
      exp = `T -> t: 500 rows @ 0 rows/s, 0s` ).
  ENDMETHOD.


  METHOD verification.
    cl_abap_unit_assert=>assert_equals( act = lcl_text=>count_of( `[{"c":120000}]` ) exp = 120000 ).
    cl_abap_unit_assert=>assert_equals( act = lcl_text=>count_of( `[{"c": 7}]` ) exp = 7 ).
    cl_abap_unit_assert=>assert_equals( act = lcl_text=>count_of( `[]` ) exp = -1 ).

    cl_abap_unit_assert=>assert_equals( act = lcl_text=>verify_line( iv_expected = 100 iv_rows = `[{"c":100}]` )
                                        exp = `OK (SAP 100 = target 100)` ).
    " A target that kept rows of an earlier load does not match.
    cl_abap_unit_assert=>assert_equals( act = lcl_text=>verify_line( iv_expected = 100 iv_rows = `[{"c":1000}]` )
                                        exp = `MISMATCH (SAP 100, target [{"c":1000}])` ).
    cl_abap_unit_assert=>assert_equals( act = lcl_text=>verify_line( iv_expected = 0 iv_rows = `[]` )
                                        exp = `MISMATCH (SAP 0, target [])` ).
  ENDMETHOD.


  METHOD count_queries_are_quoted.
    cl_abap_unit_assert=>assert_equals(
      act = lcl_text=>count_sql( iv_kind = 'D' iv_table = `sales "q"` iv_dest = `` iv_partitioned = abap_false )
      exp = `SELECT count(*) AS c FROM "sales ""q"""` ).
    cl_abap_unit_assert=>assert_equals(
      act = lcl_text=>count_sql( iv_kind = 'T' iv_table = `vbak` iv_dest = `lake.main.vbak` iv_partitioned = abap_false )
      exp = `SELECT count(*) AS c FROM "lake"."main"."vbak"` ).
    cl_abap_unit_assert=>assert_equals(
      act = lcl_text=>count_sql( iv_kind = 'P' iv_table = `vbak` iv_dest = `/data/o'brien.parquet` iv_partitioned = abap_false )
      exp = `SELECT count(*) AS c FROM read_parquet('/data/o''brien.parquet')` ).
    cl_abap_unit_assert=>assert_equals(
      act = lcl_text=>count_sql( iv_kind = 'P' iv_table = `vbak` iv_dest = `/data/vbak` iv_partitioned = abap_true )
      exp = `SELECT count(*) AS c FROM read_parquet('/data/vbak/**/*.parquet')` ).
  ENDMETHOD.


  METHOD safety_from_the_screen.
    " The field's default is the registration's; 0 is no overlap at all.
    cl_abap_unit_assert=>assert_equals( act = lcl_text=>safety_secs( 120 ) exp = 120 ).
    cl_abap_unit_assert=>assert_equals( act = lcl_text=>safety_secs( 30 ) exp = 30 ).
    cl_abap_unit_assert=>assert_equals( act = lcl_text=>safety_secs( 0 ) exp = -1 ).
    cl_abap_unit_assert=>assert_equals( act = lcl_text=>safety_secs( -5 ) exp = -1 ).
  ENDMETHOD.


  METHOD delta_extra_json.
    cl_abap_unit_assert=>assert_equals(
      act = lcl_text=>delta_extra( iv_method = 'CHANGEDOC' iv_changedoc = `{"objectclas":"MATERIAL"}` iv_jobs = 4 )
      exp = `{"objectclas":"MATERIAL"}` ).
    cl_abap_unit_assert=>assert_equals(
      act = lcl_text=>delta_extra( iv_method = 'SNAPSHOT' iv_changedoc = `` iv_jobs = 4 )
      exp = `{"jobs":4}` ).
    cl_abap_unit_assert=>assert_equals(
      act = lcl_text=>delta_extra( iv_method = 'SNAPSHOT' iv_changedoc = `` iv_jobs = 1 ) exp = `` ).
    cl_abap_unit_assert=>assert_equals(
      act = lcl_text=>delta_extra( iv_method = 'WATERMARK' iv_changedoc = `x` iv_jobs = 4 ) exp = `` ).
  ENDMETHOD.


  METHOD cds_fields_only_for_cds.
    DATA lv_params TYPE string.
    DATA lv_keys TYPE string.

    " Values left in the hidden fields after switching to a table: ignored.
    lcl_text=>cds_options( EXPORTING iv_is_cds   = abap_false
                                     iv_params   = `p_carrid = 'LH'`
                                     iv_key_cols = `carrid`
                           IMPORTING ev_params   = lv_params
                                     ev_key_cols = lv_keys ).
    cl_abap_unit_assert=>assert_initial( lv_params ).
    cl_abap_unit_assert=>assert_initial( lv_keys ).
    lcl_text=>cds_options( EXPORTING iv_is_cds   = abap_true
                                     iv_params   = ` p_carrid = 'LH' `
                                     iv_key_cols = ` carrid, connid `
                           IMPORTING ev_params   = lv_params
                                     ev_key_cols = lv_keys ).
    cl_abap_unit_assert=>assert_equals( act = lv_params exp = `p_carrid = 'LH'` ).
    cl_abap_unit_assert=>assert_equals( act = lv_keys exp = `carrid, connid` ).
  ENDMETHOD.

ENDCLASS.
