*"* Tests of ZCL_QUIB_REV_UTIL. RISK LEVEL HARMLESS: pure logic, run under
*"* Node. RISK LEVEL DANGEROUS: against a real server through the RFC
*"* destination QUIB_REV (see tests/abap/README.md).

CLASS ltcl_text DEFINITION FOR TESTING RISK LEVEL HARMLESS DURATION SHORT FINAL.
  PRIVATE SECTION.
    METHODS split_cols FOR TESTING.
    METHODS key_literal FOR TESTING.
    METHODS keyset_after FOR TESTING.
    METHODS source_from FOR TESTING.
    METHODS sql_quoting FOR TESTING.
    METHODS format_fields FOR TESTING.
    METHODS abap_names FOR TESTING.
    METHODS numbers_from_the_server FOR TESTING.
    METHODS typed_table_from_columns FOR TESTING.
ENDCLASS.

CLASS ltcl_parallel DEFINITION FOR TESTING RISK LEVEL HARMLESS DURATION SHORT FINAL.
  PRIVATE SECTION.
    TYPES tt_values TYPE STANDARD TABLE OF string WITH DEFAULT KEY.
    METHODS recommend_jobs FOR TESTING.
    METHODS native_column_types FOR TESTING.
    METHODS pick_partition_col FOR TESTING.
    METHODS ranges_of_numc_column FOR TESTING.
    METHODS more_jobs_than_values FOR TESTING.
    METHODS every_value_in_one_range FOR TESTING.
    METHODS ranges_of_integer_column FOR TESTING.
    "! How many of the ranges hold the value, compared as the database
    "! compares a character column.
    METHODS holders
      IMPORTING
        it_ranges       TYPE zcl_quib_rev_util=>tt_range
        iv_value        TYPE string
      RETURNING
        VALUE(rv_count) TYPE i.
ENDCLASS.

CLASS ltcl_describe DEFINITION FOR TESTING RISK LEVEL HARMLESS DURATION SHORT FINAL.
  PRIVATE SECTION.
    DATA mt_dfies TYPE ddfields.
    METHODS setup.
    METHODS add
      IMPORTING
        iv_name     TYPE csequence
        iv_type     TYPE csequence
        iv_length   TYPE i
        iv_decimals TYPE i DEFAULT 0
        iv_key      TYPE abap_bool DEFAULT abap_false
        iv_label    TYPE csequence DEFAULT ''.
    METHODS all_columns FOR TESTING.
    METHODS selection_keeps_keys FOR TESTING.
    METHODS unknown_column FOR TESTING.
ENDCLASS.

CLASS ltcl_payload DEFINITION FOR TESTING RISK LEVEL HARMLESS DURATION SHORT FINAL.
  PRIVATE SECTION.
    METHODS teardown.
    METHODS compression FOR TESTING.
    METHODS resend_plain FOR TESTING.
ENDCLASS.

CLASS ltcl_bridge DEFINITION FOR TESTING RISK LEVEL DANGEROUS DURATION MEDIUM FINAL.
  PRIVATE SECTION.
    "! Z_DUCKDB_QUERY called directly, not through the class under test;
    "! a server error fails the test.
    METHODS raw
      IMPORTING
        iv_sql         TYPE string
      RETURNING
        VALUE(rv_rows) TYPE string.
    METHODS count
      IMPORTING
        iv_sql          TYPE string
      RETURNING
        VALUE(rv_count) TYPE i.
    METHODS query FOR TESTING.
    METHODS query_without_server FOR TESTING.
    METHODS record_run FOR TESTING.
    METHODS publish_table FOR TESTING.
    METHODS publish_parquet FOR TESTING.
    METHODS ddl_of_description FOR TESTING.
    METHODS keyset_pages FOR TESTING.
    METHODS query_stream_error FOR TESTING.
    METHODS query_stream_typed FOR TESTING.
    METHODS query_stream_capped FOR TESTING.
    METHODS ingest_package FOR TESTING.
    METHODS ingest_compressed FOR TESTING.
    METHODS ingest_nothing_with_ddl FOR TESTING.
    "! The function module the bridge called last.
    METHODS last_call
      RETURNING
        VALUE(rv_name) TYPE string.
ENDCLASS.

CLASS zcl_quib_rev_util DEFINITION LOCAL FRIENDS ltcl_text ltcl_parallel ltcl_describe ltcl_payload ltcl_bridge.


CLASS ltcl_text IMPLEMENTATION.

  METHOD split_cols.
    TYPES: BEGIN OF ty_case,
             input TYPE string,
             exp   TYPE string,
           END OF ty_case.
    DATA lt_cases TYPE STANDARD TABLE OF ty_case WITH DEFAULT KEY.
    DATA ls_case TYPE ty_case.
    DATA lv_act TYPE string.

    lt_cases = VALUE #( ( input = `` exp = `` )
                        ( input = `matnr` exp = `MATNR` )
                        ( input = `matnr, werks,MATNR  lgort,,` exp = `MATNR|WERKS|LGORT` )
                        ( input = ` /abc/docnr ,  bukrs` exp = `/ABC/DOCNR|BUKRS` ) ).
    LOOP AT lt_cases INTO ls_case.
      lv_act = concat_lines_of( table = zcl_quib_rev_util=>split_cols( ls_case-input ) sep = `|` ).
      cl_abap_unit_assert=>assert_equals( act = lv_act exp = ls_case-exp msg = ls_case-input ).
    ENDLOOP.
  ENDMETHOD.

  METHOD key_literal.
    DATA lv_int TYPE i VALUE -42.
    DATA lv_dec TYPE p LENGTH 8 DECIMALS 2 VALUE '-1.5'.
    DATA lv_char TYPE c LENGTH 10 VALUE `O'Neil`.
    DATA lv_numc TYPE n LENGTH 4 VALUE '0042'.

    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>key_literal( iv_value = lv_int iv_datatype = 'INT4' )
                                        exp = `-42` ).
    " ABAP SQL takes numeric literals as whole numbers only.
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>key_literal( iv_value = lv_dec iv_datatype = 'DEC' )
                                        exp = `'-1.50'` ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>key_literal( iv_value = lv_char iv_datatype = 'CHAR' )
                                        exp = `'O''Neil'` ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>key_literal( iv_value = lv_numc iv_datatype = 'NUMC' )
                                        exp = `'0042'` ).
  ENDMETHOD.

  METHOD keyset_after.
    TYPES: BEGIN OF ty_row,
             mandt TYPE c LENGTH 3,
             bukrs TYPE c LENGTH 4,
             belnr TYPE c LENGTH 10,
             gjahr TYPE n LENGTH 4,
             text  TYPE string,
           END OF ty_row.
    DATA ls_row TYPE ty_row.
    DATA lt_keys TYPE zcl_quib_rev_util=>tt_field.

    ls_row = VALUE #( mandt = '100' bukrs = 'A''1' belnr = '0000000042' gjahr = '2024' text = `x` ).
    lt_keys = VALUE #( ( name = `BUKRS` datatype = 'CHAR' )
                       ( name = `BELNR` datatype = 'CHAR' )
                       ( name = `GJAHR` datatype = 'NUMC' ) ).
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_util=>keyset_after( it_keys = lt_keys is_row = ls_row )
      exp = `( BUKRS > 'A''1' ) OR ( BUKRS = 'A''1' AND BELNR > '0000000042' ) OR `
         && `( BUKRS = 'A''1' AND BELNR = '0000000042' AND GJAHR > '2024' )` ).

    " A key the row does not carry is left out.
    lt_keys = VALUE #( ( name = `BUKRS` datatype = 'CHAR' )
                       ( name = `NOPE` datatype = 'INT4' )
                       ( name = `GJAHR` datatype = 'NUMC' ) ).
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_util=>keyset_after( it_keys = lt_keys is_row = ls_row )
      exp = `( BUKRS > 'A''1' ) OR ( BUKRS = 'A''1' AND GJAHR > '2024' )` ).
  ENDMETHOD.

  METHOD source_from.
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>source_from( iv_tab = 'SFLIGHT' iv_params = `p_carrid = 'LH'` )
                                        exp = `SFLIGHT( p_carrid = 'LH' )` ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>source_from( iv_tab = 'MARA' )
                                        exp = `MARA` ).
  ENDMETHOD.

  METHOD sql_quoting.
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>sql_literal( `it's` ) exp = `'it''s'` ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>sql_literal( `` ) exp = `''` ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>sql_ident( `/ABC/F"X` ) exp = `"/ABC/F""X"` ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>sql_table( `lake.sales.orders` )
                                        exp = `"lake"."sales"."orders"` ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>sql_table( `mara` ) exp = `"mara"` ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>quoted_list( ` a, /B/C ,,d` )
                                        exp = `"a","/B/C","d"` ).
  ENDMETHOD.

  METHOD format_fields.
    DATA lt_fields TYPE zcl_quib_rev_util=>tt_field.
    DATA lt_lines TYPE zcl_quib_rev_util=>tt_lines.

    lt_fields = VALUE #( ( name = `ID` datatype = 'INT4' duckdb_type = `INTEGER` )
                         ( name = `A_VERY_LONG_FIELD_NAME_OF_30C` datatype = 'CHAR' duckdb_type = `VARCHAR` )
                         ( name = `X` datatype = 'DEC' duckdb_type = `DECIMAL(13,2) WITH A VERY LONG TAIL BEYOND FORTY` ) ).
    lt_lines = zcl_quib_rev_util=>format_fields( lt_fields ).
    cl_abap_unit_assert=>assert_equals(
      act = lt_lines
      exp = VALUE zcl_quib_rev_util=>tt_lines(
        ( `ID                       INT4     INTEGER` )
        ( `A_VERY_LONG_FIELD_NAME_O CHAR     VARCHAR` )
        ( `X                        DEC      DECIMAL(13,2) WITH A VERY LONG TAIL BEYO` ) ) ).
  ENDMETHOD.

  METHOD abap_names.
    TYPES: BEGIN OF ty_case,
             input TYPE string,
             exp   TYPE string,
           END OF ty_case.
    DATA lt_cases TYPE STANDARD TABLE OF ty_case WITH DEFAULT KEY.
    DATA ls_case TYPE ty_case.

    lt_cases = VALUE #( ( input = `order-date` exp = `ORDER_DATE` )
                        ( input = `_x_` exp = `X` )
                        ( input = `` exp = `COL` )
                        ( input = `1st` exp = `C1ST` )
                        ( input = `count_star()` exp = `COUNT_STAR` )
                        ( input = `abcdefghijabcdefghijabcdefghijabcdefghij` exp = `ABCDEFGHIJABCDEFGHIJABCDEFGHIJ` ) ).
    LOOP AT lt_cases INTO ls_case.
      cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>abap_name( ls_case-input )
                                          exp = ls_case-exp
                                          msg = ls_case-input ).
    ENDLOOP.
  ENDMETHOD.

  METHOD numbers_from_the_server.
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>digits_to_int( `120000` ) exp = 120000 ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>digits_to_int( `-5` ) exp = 0 ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>digits_to_int( `12a` ) exp = 0 ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>digits_to_int( `` ) exp = 0 ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>count_after_c( `[{"c":4711}]` ) exp = 4711 ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>count_after_c( `[{"c":null}]` ) exp = 0 ).
  ENDMETHOD.

  METHOD typed_table_from_columns.
    TYPES: BEGIN OF ty_case,
             name     TYPE string,
             kind     TYPE c LENGTH 1,
             length   TYPE i,
             decimals TYPE i,
           END OF ty_case.
    DATA lt_cases TYPE STANDARD TABLE OF ty_case WITH DEFAULT KEY.
    DATA ls_case TYPE ty_case.
    DATA lr_data TYPE REF TO data.
    DATA lv_kind TYPE c LENGTH 1.
    DATA lv_length TYPE i.
    DATA lv_third TYPE string.
    FIELD-SYMBOLS <lt_data> TYPE STANDARD TABLE.
    FIELD-SYMBOLS <ls_line> TYPE any.
    FIELD-SYMBOLS <lv_field> TYPE any.

    lr_data = zcl_quib_rev_util=>build_table(
      `[{"name":"id","type":"INTEGER"},{"name":"n\"x","type":"BIGINT"},{"name":"d","type":"DATE"},`
   && `{"name":"t","type":"TIME"},{"name":"amt","type":"DECIMAL(15,2)"},{"name":"sum","type":"DECIMAL(38,20)"},`
   && `{"name":"f","type":"DOUBLE"},{"name":"s","type":"SMALLINT"},{"name":"v","type":"VARCHAR"}]` ).
    cl_abap_unit_assert=>assert_bound( lr_data ).
    ASSIGN lr_data->* TO <lt_data>.
    APPEND INITIAL LINE TO <lt_data> ASSIGNING <ls_line>.
    " DECIMAL(p,s) as packed of (p + 2) / 2 bytes, the division rounding as
    " ABAP rounds (15 digits: 9 bytes); beyond ABAP's 16 bytes and
    " 14 decimals it is cut to those. Names as the cursor modules make them.
    lt_cases = VALUE #( ( name = `ID` kind = 'I' length = 4 )
                        ( name = `N_X` kind = '8' length = 8 )
                        ( name = `D` kind = 'D' length = 8 )
                        ( name = `T` kind = 'T' length = 6 )
                        ( name = `AMT` kind = 'P' length = 9 decimals = 2 )
                        ( name = `SUM` kind = 'P' length = 16 decimals = 14 )
                        ( name = `F` kind = 'F' length = 8 )
                        ( name = `S` kind = 'g' length = 8 )
                        ( name = `V` kind = 'g' length = 8 ) ).
    LOOP AT lt_cases INTO ls_case.
      ASSIGN COMPONENT ls_case-name OF STRUCTURE <ls_line> TO <lv_field>.
      cl_abap_unit_assert=>assert_equals( act = sy-subrc exp = 0 msg = ls_case-name ).
      DESCRIBE FIELD <lv_field> TYPE lv_kind LENGTH lv_length IN BYTE MODE.
      cl_abap_unit_assert=>assert_equals( act = lv_kind exp = ls_case-kind msg = ls_case-name ).
      IF ls_case-kind = 'P'.
        cl_abap_unit_assert=>assert_equals( act = lv_length exp = ls_case-length msg = ls_case-name ).
        " The decimals show in what a third keeps.
        <lv_field> = 1 / 3.
        lv_third = `0.` && repeat( val = `3` occ = ls_case-decimals ).
        cl_abap_unit_assert=>assert_true( act = xsdbool( <lv_field> = lv_third ) msg = ls_case-name ).
      ENDIF.
    ENDLOOP.

    cl_abap_unit_assert=>assert_not_bound( zcl_quib_rev_util=>build_table( `[]` ) ).

    " Names that meet after the mapping stay apart.
    lr_data = zcl_quib_rev_util=>build_table(
      `[{"name":"id","type":"INTEGER"},{"name":"ID","type":"INTEGER"},{"name":"i d","type":"INTEGER"},`
   && `{"name":"abcdefghijabcdefghijabcdefghij","type":"INTEGER"},{"name":"abcdefghijabcdefghijabcdefghijX","type":"INTEGER"}]` ).
    cl_abap_unit_assert=>assert_bound( lr_data ).
    ASSIGN lr_data->* TO <lt_data>.
    APPEND INITIAL LINE TO <lt_data> ASSIGNING <ls_line>.
    LOOP AT VALUE zcl_quib_rev_util=>tt_lines( ( `ID` ) ( `ID_2` ) ( `I_D` ) ( `ABCDEFGHIJABCDEFGHIJABCDEFGHIJ` )
                                ( `ABCDEFGHIJABCDEFGHIJABCDEFGH_2` ) ) INTO lv_third.
      ASSIGN COMPONENT lv_third OF STRUCTURE <ls_line> TO <lv_field>.
      cl_abap_unit_assert=>assert_equals( act = sy-subrc exp = 0 msg = lv_third ).
    ENDLOOP.
  ENDMETHOD.

ENDCLASS.


CLASS ltcl_parallel IMPLEMENTATION.

  METHOD recommend_jobs.
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>recommend_jobs( 99999 ) exp = 1 ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>recommend_jobs( 100000 ) exp = 2 ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>recommend_jobs( 1249999 ) exp = 5 ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>recommend_jobs( 1250001 ) exp = 6 ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>recommend_jobs( 10000000 ) exp = 8 ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>recommend_jobs( iv_rows = 10000000 iv_cap = 3 ) exp = 3 ).
  ENDMETHOD.

  METHOD native_column_types.
    " 8-byte integers (change-capture sequences) must stay numbers.
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_util=>native_duckdb_type( iv_type_kind = cl_abap_typedescr=>typekind_int8 iv_decimals = 0 )
      exp = `BIGINT` ).
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_util=>native_duckdb_type( iv_type_kind = cl_abap_typedescr=>typekind_int iv_decimals = 0 )
      exp = `INTEGER` ).
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_util=>native_duckdb_type( iv_type_kind = cl_abap_typedescr=>typekind_packed iv_decimals = 3 )
      exp = `DECIMAL(38,3)` ).
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_util=>native_duckdb_type( iv_type_kind = cl_abap_typedescr=>typekind_char iv_decimals = 0 )
      exp = `VARCHAR` ).
  ENDMETHOD.

  METHOD pick_partition_col.
    DATA lt_fields TYPE zcl_quib_rev_util=>tt_field.

    " Client, a 4-digit year and a 10-character document number as key.
    lt_fields = VALUE #( ( name = `MANDT` datatype = 'CLNT' length = 3 is_key = abap_true )
                         ( name = `GJAHR` datatype = 'NUMC' length = 4 is_key = abap_true )
                         ( name = `BELNR` datatype = 'CHAR' length = 10 is_key = abap_true )
                         ( name = `ZUONR` datatype = 'CHAR' length = 18 ) ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>pick_partition_col( lt_fields ) exp = `BELNR` ).

    " Keys of equal width: the later one.
    lt_fields = VALUE #( ( name = `VBELN` datatype = 'CHAR' length = 10 is_key = abap_true )
                         ( name = `DOCNR` datatype = 'NUMC' length = 10 is_key = abap_true )
                         ( name = `ZUONR` datatype = 'CHAR' length = 18 ) ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>pick_partition_col( lt_fields ) exp = `DOCNR` ).

    " No suitable key: the widest suitable other field, a tie to the later.
    lt_fields = VALUE #( ( name = `MANDT` datatype = 'CLNT' length = 3 is_key = abap_true )
                         ( name = `GUID` datatype = 'RAW' length = 16 is_key = abap_true )
                         ( name = `AMOUNT` datatype = 'DEC' length = 15 decimals = 2 )
                         ( name = `COUNTER` datatype = 'INT4' length = 10 )
                         ( name = `ERDAT` datatype = 'DATS' length = 8 )
                         ( name = `LONGTEXT` datatype = 'CHAR' length = 40 )
                         ( name = `REF` datatype = 'NUMC' length = 10 ) ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>pick_partition_col( lt_fields ) exp = `REF` ).

    lt_fields = VALUE #( ( name = `MANDT` datatype = 'CLNT' length = 3 is_key = abap_true )
                         ( name = `GUID` datatype = 'RAW' length = 16 is_key = abap_true )
                         ( name = `PRICE` datatype = 'FLTP' length = 16 ) ).
    cl_abap_unit_assert=>assert_initial( zcl_quib_rev_util=>pick_partition_col( lt_fields ) ).
  ENDMETHOD.

  METHOD ranges_of_numc_column.
    DATA lt_ranges TYPE zcl_quib_rev_util=>tt_range.
    DATA lv_min TYPE p LENGTH 16 DECIMALS 0 VALUE 1.
    DATA lv_max TYPE p LENGTH 16 DECIMALS 0 VALUE 1000000.

    lt_ranges = zcl_quib_rev_util=>partition_ranges( iv_col = `DOCNR` iv_datatype = 'NUMC' iv_length = 10
                                                    iv_min = lv_min iv_max = lv_max iv_jobs = 4 ).
    cl_abap_unit_assert=>assert_equals(
      act = lt_ranges
      exp = VALUE zcl_quib_rev_util=>tt_range(
        ( low = `` high = `'0000250001'` cond = `( DOCNR IS NULL OR DOCNR < '0000250001' )` )
        ( low = `'0000250001'` high = `'0000500001'` cond = `DOCNR >= '0000250001' AND DOCNR < '0000500001'` )
        ( low = `'0000500001'` high = `'0000750001'` cond = `DOCNR >= '0000500001' AND DOCNR < '0000750001'` )
        ( low = `'0000750001'` high = `` cond = `DOCNR >= '0000750001'` ) ) ).
  ENDMETHOD.

  METHOD more_jobs_than_values.
    DATA lv_min TYPE p LENGTH 16 DECIMALS 0 VALUE 1.
    DATA lv_max TYPE p LENGTH 16 DECIMALS 0 VALUE 2.
    DATA lv_same TYPE p LENGTH 16 DECIMALS 0 VALUE 7.
    DATA lt_ranges TYPE zcl_quib_rev_util=>tt_range.

    lt_ranges = zcl_quib_rev_util=>partition_ranges( iv_col = `N` iv_datatype = 'NUMC' iv_length = 3
                                                    iv_min = lv_min iv_max = lv_max iv_jobs = 4 ).
    cl_abap_unit_assert=>assert_equals( act = lines( lt_ranges ) exp = 2 ).

    " One value: one job over everything, no condition at all.
    lt_ranges = zcl_quib_rev_util=>partition_ranges( iv_col = `N` iv_datatype = 'NUMC' iv_length = 3
                                                    iv_min = lv_same iv_max = lv_same iv_jobs = 4 ).
    cl_abap_unit_assert=>assert_equals( act = lt_ranges
                                        exp = VALUE zcl_quib_rev_util=>tt_range( ( low = `` high = `` cond = `` ) ) ).
  ENDMETHOD.

  METHOD every_value_in_one_range.
    DATA lv_min TYPE p LENGTH 16 DECIMALS 0 VALUE 1.
    DATA lv_max TYPE p LENGTH 16 DECIMALS 0 VALUE 1000000.
    DATA lt_ranges TYPE zcl_quib_rev_util=>tt_range.
    DATA lt_values TYPE tt_values.
    DATA lv_value TYPE string.
    DATA lv_jobs TYPE i.

    " Padded values, values not padded to the length, values beyond min
    " and max, the initial value and letters.
    lt_values = VALUE #( ( `0000000001` ) ( `0000250000` ) ( `0000250001` ) ( `0000999999` )
                         ( `0001000000` ) ( `1` ) ( `5` ) ( `250001` ) ( `99` ) ( `` ) ( `0000000000` )
                         ( `9999999999` ) ( `ABC` ) ( ` 42` ) ).
    DO 6 TIMES.
      lv_jobs = sy-index.
      lt_ranges = zcl_quib_rev_util=>partition_ranges( iv_col = `C` iv_datatype = 'CHAR' iv_length = 10
                                                      iv_min = lv_min iv_max = lv_max iv_jobs = lv_jobs ).
      cl_abap_unit_assert=>assert_equals( act = lines( lt_ranges ) exp = lv_jobs ).
      LOOP AT lt_values INTO lv_value.
        cl_abap_unit_assert=>assert_equals( act = holders( it_ranges = lt_ranges iv_value = lv_value )
                                            exp = 1
                                            msg = |{ lv_jobs } jobs, value [{ lv_value }]| ).
      ENDLOOP.
    ENDDO.
  ENDMETHOD.

  METHOD ranges_of_integer_column.
    DATA lv_min TYPE p LENGTH 16 DECIMALS 0 VALUE -10.
    DATA lv_max TYPE p LENGTH 16 DECIMALS 0 VALUE 9.
    DATA lt_ranges TYPE zcl_quib_rev_util=>tt_range.

    lt_ranges = zcl_quib_rev_util=>partition_ranges( iv_col = `CNT` iv_datatype = 'INT4' iv_length = 10
                                                    iv_min = lv_min iv_max = lv_max iv_jobs = 2 ).
    cl_abap_unit_assert=>assert_equals(
      act = lt_ranges
      exp = VALUE zcl_quib_rev_util=>tt_range(
        ( low = `` high = `0` cond = `( CNT IS NULL OR CNT < 0 )` )
        ( low = `0` high = `` cond = `CNT >= 0` ) ) ).
  ENDMETHOD.

  METHOD holders.
    DATA ls_range TYPE zcl_quib_rev_util=>ty_range.
    DATA lv_low TYPE string.
    DATA lv_high TYPE string.
    DATA lv_in TYPE abap_bool.

    LOOP AT it_ranges INTO ls_range.
      lv_low = ls_range-low.
      lv_high = ls_range-high.
      REPLACE ALL OCCURRENCES OF `'` IN lv_low WITH ``.
      REPLACE ALL OCCURRENCES OF `'` IN lv_high WITH ``.
      lv_in = abap_true.
      IF ls_range-low IS NOT INITIAL AND iv_value < lv_low.
        lv_in = abap_false.
      ENDIF.
      IF ls_range-high IS NOT INITIAL AND iv_value >= lv_high.
        lv_in = abap_false.
      ENDIF.
      IF lv_in = abap_true.
        rv_count = rv_count + 1.
      ENDIF.
    ENDLOOP.
  ENDMETHOD.

ENDCLASS.


CLASS ltcl_describe IMPLEMENTATION.

  METHOD setup.
    CLEAR mt_dfies.
    add( iv_name = 'MANDT' iv_type = 'CLNT' iv_length = 3 iv_key = abap_true iv_label = 'Client' ).
    add( iv_name = '/ABC/DOCNR' iv_type = 'CHAR' iv_length = 10 iv_key = abap_true ).
    add( iv_name = '.INCLUDE' iv_type = 'STRU' iv_length = 0 ).
    add( iv_name = 'AMOUNT' iv_type = 'CURR' iv_length = 13 iv_decimals = 2 iv_label = 'Amount' ).
    add( iv_name = 'TREE' iv_type = 'NODE' iv_length = 0 ).
    add( iv_name = 'NOTYPE' iv_type = '' iv_length = 0 ).
    add( iv_name = 'ERDAT' iv_type = 'DATS' iv_length = 8 ).
  ENDMETHOD.

  METHOD add.
    DATA ls_dfies LIKE LINE OF mt_dfies.

    ls_dfies-fieldname = iv_name.
    ls_dfies-datatype = iv_type.
    ls_dfies-leng = iv_length.
    ls_dfies-decimals = iv_decimals.
    ls_dfies-keyflag = iv_key.
    ls_dfies-scrtext_m = iv_label.
    ls_dfies-reptext = |heading { iv_name }|.
    APPEND ls_dfies TO mt_dfies.
  ENDMETHOD.

  METHOD all_columns.
    DATA ls_desc TYPE zcl_quib_rev_util=>ty_desc.
    DATA ls_field TYPE zcl_quib_rev_util=>ty_field.

    ls_desc = zcl_quib_rev_util=>describe_fields( it_dfies = mt_dfies iv_tab = 'ZTAB' iv_target = 'main.ztab'
                                                 iv_columns = '' ).
    cl_abap_unit_assert=>assert_initial( ls_desc-error ).
    cl_abap_unit_assert=>assert_equals( act = lines( ls_desc-fields ) exp = 4 ).
    cl_abap_unit_assert=>assert_equals( act = ls_desc-keys exp = `MANDT,/ABC/DOCNR` ).
    cl_abap_unit_assert=>assert_equals( act = ls_desc-col_list exp = `MANDT, /ABC/DOCNR, AMOUNT, ERDAT` ).
    cl_abap_unit_assert=>assert_initial( ls_desc-added_keys ).
    cl_abap_unit_assert=>assert_equals(
      act = ls_desc-ddl
      exp = `CREATE TABLE IF NOT EXISTS "main"."ztab" ("MANDT" VARCHAR, "/ABC/DOCNR" VARCHAR, `
         && `"AMOUNT" DECIMAL(13,2), "ERDAT" DATE, PRIMARY KEY ("MANDT","/ABC/DOCNR"));` ).
    cl_abap_unit_assert=>assert_equals(
      act = ls_desc-ddl_nopk
      exp = `CREATE TABLE IF NOT EXISTS "main"."ztab" ("MANDT" VARCHAR, "/ABC/DOCNR" VARCHAR, `
         && `"AMOUNT" DECIMAL(13,2), "ERDAT" DATE);` ).
    " The label: medium text, else field text, else heading.
    READ TABLE ls_desc-fields INTO ls_field INDEX 2.
    cl_abap_unit_assert=>assert_equals( act = ls_field-text exp = `heading /ABC/DOCNR` ).
    cl_abap_unit_assert=>assert_equals( act = ls_field-is_key exp = abap_true ).
    READ TABLE ls_desc-fields INTO ls_field INDEX 3.
    cl_abap_unit_assert=>assert_equals( act = ls_field-text exp = `Amount` ).
    cl_abap_unit_assert=>assert_equals( act = ls_field-length exp = 13 ).
    cl_abap_unit_assert=>assert_equals( act = ls_field-decimals exp = 2 ).
  ENDMETHOD.

  METHOD selection_keeps_keys.
    DATA ls_desc TYPE zcl_quib_rev_util=>ty_desc.

    ls_desc = zcl_quib_rev_util=>describe_fields( it_dfies = mt_dfies iv_tab = 'ZTAB' iv_target = 'ztab'
                                                 iv_columns = 'erdat' ).
    cl_abap_unit_assert=>assert_initial( ls_desc-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_desc-added_keys exp = `MANDT,/ABC/DOCNR` ).
    cl_abap_unit_assert=>assert_equals( act = ls_desc-col_list exp = `MANDT, /ABC/DOCNR, ERDAT` ).
    cl_abap_unit_assert=>assert_equals(
      act = ls_desc-ddl
      exp = `CREATE TABLE IF NOT EXISTS "ztab" ("MANDT" VARCHAR, "/ABC/DOCNR" VARCHAR, "ERDAT" DATE, `
         && `PRIMARY KEY ("MANDT","/ABC/DOCNR"));` ).
  ENDMETHOD.

  METHOD unknown_column.
    DATA ls_desc TYPE zcl_quib_rev_util=>ty_desc.

    ls_desc = zcl_quib_rev_util=>describe_fields( it_dfies = mt_dfies iv_tab = 'ZTAB' iv_target = 'ztab'
                                                 iv_columns = 'erdat, nosuch' ).
    cl_abap_unit_assert=>assert_equals( act = ls_desc-error exp = `unknown column "NOSUCH" in table ZTAB` ).
  ENDMETHOD.

ENDCLASS.


CLASS ltcl_payload IMPLEMENTATION.

  METHOD teardown.
    zcl_quib_rev_util=>gv_gzip = abap_false.
    zcl_quib_rev_util=>gv_gzip_min = 262144.
  ENDMETHOD.

  METHOD compression.
    DATA lv_chunk TYPE xstring VALUE '0102030405060708'.
    DATA lv_plain TYPE xstring.
    DATA lv_sent TYPE xstring.
    DATA lv_magic TYPE x LENGTH 4.
    DATA lv_body TYPE xstring.
    DATA lv_back TYPE xstring.
    DATA lv_random TYPE xstring VALUE '8F3A01D2'.

    DO 5000 TIMES.
      CONCATENATE lv_plain lv_chunk INTO lv_plain IN BYTE MODE.
    ENDDO.

    " Off by default.
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>compress_payload( lv_plain ) exp = lv_plain ).

    " On: packages below the minimum stay plain.
    zcl_quib_rev_util=>gv_gzip = abap_true.
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>compress_payload( lv_plain ) exp = lv_plain ).

    " At or above it: QUBZ and a raw deflate stream of the package.
    zcl_quib_rev_util=>gv_gzip_min = xstrlen( lv_plain ).
    lv_sent = zcl_quib_rev_util=>compress_payload( lv_plain ).
    lv_magic = lv_sent.
    cl_abap_unit_assert=>assert_equals( act = lv_magic exp = zcl_quib_rev_util=>c_payload_magic ).
    cl_abap_unit_assert=>assert_true( xsdbool( xstrlen( lv_sent ) < xstrlen( lv_plain ) ) ).
    lv_body = lv_sent.
    SHIFT lv_body LEFT BY 4 PLACES IN BYTE MODE.
    cl_abap_gzip=>decompress_binary( EXPORTING gzip_in = lv_body IMPORTING raw_out = lv_back ).
    cl_abap_unit_assert=>assert_equals( act = lv_back exp = lv_plain ).

    " Nothing is gained on incompressible bytes: sent as they are.
    zcl_quib_rev_util=>gv_gzip_min = 1.
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>compress_payload( lv_random ) exp = lv_random ).
  ENDMETHOD.

  METHOD resend_plain.
    DATA lv_plain TYPE xstring VALUE '42584D4C'.
    DATA lv_zeros TYPE xstring VALUE '00000000000000000000000000000000'.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA lv_calls TYPE i.
    DATA lv_first TYPE string.
    DATA lv_second TYPE string.

    DO 100 TIMES.
      CONCATENATE lv_plain lv_zeros INTO lv_plain IN BYTE MODE.
    ENDDO.
    zcl_quib_rev_util=>gv_gzip = abap_true.
    zcl_quib_rev_util=>gv_gzip_min = 16.
    " A server that cannot read the compressed envelope.
    WRITE '@KERNEL const saved = abap.context.RFCDestinations["QUIB_REV"];'.
    WRITE '@KERNEL const sent = [];'.
    WRITE '@KERNEL abap.context.RFCDestinations["QUIB_REV"] = {call: async (name, p) => {'.
    WRITE '@KERNEL   const x = p.exporting.iv_xdata.get(); sent.push(x.slice(0, 8));'.
    WRITE '@KERNEL   const packed = x.startsWith("5155425A");'.
    WRITE '@KERNEL   p.importing.ev_error.set(packed ? "sXML: missing BXML magic off=4/90" : "");'.
    WRITE '@KERNEL   p.importing.ev_rows_affected.set(packed ? "0" : "3"); }};'.
    ls_repl = zcl_quib_rev_util=>ingest_bxml( iv_target = `t` iv_mode = `INSERT` iv_keys = `` iv_init = ``
                                             iv_ddl = `` iv_xdata = lv_plain ).
    WRITE '@KERNEL abap.context.RFCDestinations["QUIB_REV"] = saved;'.
    WRITE '@KERNEL lv_calls.set(sent.length); lv_first.set(sent[0] || ""); lv_second.set(sent[1] || "");'.
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_repl-rows_affected exp = 3 ).
    cl_abap_unit_assert=>assert_equals( act = lv_calls exp = 2 ).
    cl_abap_unit_assert=>assert_equals( act = lv_first exp = `5155425A` ).
    cl_abap_unit_assert=>assert_equals( act = lv_second exp = `42584D4C` ).
    cl_abap_unit_assert=>assert_false( zcl_quib_rev_util=>gv_gzip ).
  ENDMETHOD.

ENDCLASS.


CLASS ltcl_bridge IMPLEMENTATION.

  METHOD raw.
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

  METHOD count.
    DATA lv_digits TYPE string.

    FIND FIRST OCCURRENCE OF REGEX `"c":(\d+)` IN raw( iv_sql ) SUBMATCHES lv_digits.
    cl_abap_unit_assert=>assert_equals( act = sy-subrc exp = 0 msg = iv_sql ).
    rv_count = lv_digits.
  ENDMETHOD.

  METHOD query.
    DATA ls_result TYPE zcl_quib_rev_util=>ty_query.

    ls_result = zcl_quib_rev_util=>query( `CREATE OR REPLACE TABLE q1 AS SELECT 41 AS n; SELECT n + 1 AS c, 'it''s' AS t FROM q1` ).
    cl_abap_unit_assert=>assert_initial( ls_result-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_result-row_count exp = 1 ).
    cl_abap_unit_assert=>assert_equals( act = ls_result-columns
                                        exp = `[{"name":"c","type":"INTEGER"},{"name":"t","type":"VARCHAR"}]` ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_util=>count_after_c( ls_result-rows ) exp = 42 ).
    cl_abap_unit_assert=>assert_char_cp( act = ls_result-rows exp = `*"t":"it's"*` ).

    ls_result = zcl_quib_rev_util=>query( `SELECT * FROM no_such_table` ).
    cl_abap_unit_assert=>assert_char_cp( act = ls_result-error exp = `DuckDB *no_such_table*` ).
    cl_abap_unit_assert=>assert_equals( act = ls_result-row_count exp = 0 ).
  ENDMETHOD.

  METHOD query_without_server.
    DATA ls_result TYPE zcl_quib_rev_util=>ty_query.

    " A destination that cannot be reached: the remote call fails.
    WRITE '@KERNEL const saved = abap.context.RFCDestinations["QUIB_REV"];'.
    WRITE '@KERNEL abap.context.RFCDestinations["QUIB_REV"] = {call: async () => {'.
    WRITE '@KERNEL   const e = new Error("partner not reached"); e.classic = "COMMUNICATION_FAILURE"; throw e; }};'.
    ls_result = zcl_quib_rev_util=>query( `SELECT 1` ).
    WRITE '@KERNEL abap.context.RFCDestinations["QUIB_REV"] = saved;'.
    cl_abap_unit_assert=>assert_char_cp( act = ls_result-error exp = `RFC subrc=2 *` ).
  ENDMETHOD.

  METHOD record_run.
    zcl_quib_rev_util=>record_run( iv_target   = `bridge_rr`
                                   iv_source   = `Z'SRC`
                                   iv_run_type = `DELTA`
                                   iv_method   = `WATERMARK`
                                   iv_status   = `ERROR`
                                   iv_ms       = 1500
                                   iv_read     = 7
                                   iv_ins      = 3
                                   iv_upd      = 2
                                   iv_del      = 1
                                   iv_wm_from  = `2024'01`
                                   iv_wm_to    = `2024-02`
                                   iv_jobs     = 4
                                   iv_error    = `it's broken` ).
    zcl_quib_rev_util=>record_run( iv_target   = `bridge_rr`
                                   iv_run_type = `FULL`
                                   iv_method   = `FULL`
                                   iv_status   = `SUCCESS` ).
    cl_abap_unit_assert=>assert_equals(
      act = count( `SELECT count(*) AS c FROM _quib_rev_run_stats WHERE target = 'bridge_rr' AND source = 'Z''SRC' `
                && `AND run_type = 'DELTA' AND method = 'WATERMARK' AND status = 'ERROR' AND duration_ms = 1500 `
                && `AND rows_read = 7 AND rows_ins = 3 AND rows_upd = 2 AND rows_del = 1 AND wm_from = '2024''01' `
                && `AND wm_to = '2024-02' AND jobs = 4 AND error_text = 'it''s broken'` )
      exp = 1 ).
    cl_abap_unit_assert=>assert_equals(
      act = count( `SELECT count(*) AS c FROM _quib_rev_run_stats WHERE target = 'bridge_rr' AND status = 'SUCCESS' `
                && `AND error_text IS NULL AND run_id IS NOT NULL AND ts IS NOT NULL` )
      exp = 1 ).
  ENDMETHOD.

  METHOD publish_table.
    DATA ls_result TYPE zcl_quib_rev_util=>ty_query.

    raw( `CREATE OR REPLACE TABLE pub_src AS SELECT i AS id, i % 2 AS g FROM range(3) t(i)` ).
    ls_result = zcl_quib_rev_util=>publish( iv_source = `pub_src` iv_kind = `table` iv_dest = `Pub Copy` ).
    cl_abap_unit_assert=>assert_initial( ls_result-error ).
    cl_abap_unit_assert=>assert_equals( act = count( `SELECT count(*) AS c FROM "Pub Copy"` ) exp = 3 ).
    " FULL replaces, APPEND adds.
    zcl_quib_rev_util=>publish( iv_source = `pub_src` iv_kind = `TABLE` iv_dest = `Pub Copy` ).
    cl_abap_unit_assert=>assert_equals( act = count( `SELECT count(*) AS c FROM "Pub Copy"` ) exp = 3 ).
    ls_result = zcl_quib_rev_util=>publish( iv_source = `pub_src` iv_kind = `TABLE` iv_dest = `Pub Copy` iv_mode = `append` ).
    cl_abap_unit_assert=>assert_initial( ls_result-error ).
    cl_abap_unit_assert=>assert_equals( act = count( `SELECT count(*) AS c FROM "Pub Copy"` ) exp = 6 ).

    ls_result = zcl_quib_rev_util=>publish( iv_source = `pub_src` iv_kind = `S3` iv_dest = `x` ).
    cl_abap_unit_assert=>assert_equals( act = ls_result-error
                                        exp = `unsupported target kind 'S3' (expected PARQUET or TABLE)` ).
  ENDMETHOD.

  METHOD publish_parquet.
    DATA ls_result TYPE zcl_quib_rev_util=>ty_query.

    raw( `CREATE OR REPLACE TABLE pq_src AS SELECT i AS id, i % 2 AS g FROM range(5) t(i)` ).
    " One file; the path holds a single quote.
    ls_result = zcl_quib_rev_util=>publish( iv_source = `pq_src` iv_kind = `parquet` iv_dest = `pub'one.parquet` ).
    cl_abap_unit_assert=>assert_initial( ls_result-error ).
    cl_abap_unit_assert=>assert_equals( act = count( `SELECT count(*) AS c FROM read_parquet('pub''one.parquet')` ) exp = 5 ).
    " A partitioned dataset, written again over itself.
    ls_result = zcl_quib_rev_util=>publish( iv_source = `pq_src` iv_kind = `PARQUET` iv_dest = `pub'set` iv_partition_by = `g` ).
    cl_abap_unit_assert=>assert_initial( ls_result-error ).
    ls_result = zcl_quib_rev_util=>publish( iv_source = `pq_src` iv_kind = `PARQUET` iv_dest = `pub'set` iv_partition_by = `g` ).
    cl_abap_unit_assert=>assert_initial( ls_result-error ).
    cl_abap_unit_assert=>assert_equals( act = count( `SELECT count(*) AS c FROM read_parquet('pub''set/g=1/*.parquet')` ) exp = 2 ).
    cl_abap_unit_assert=>assert_equals( act = count( `SELECT count(*) AS c FROM read_parquet('pub''set/g=0/*.parquet')` ) exp = 3 ).
  ENDMETHOD.

  METHOD ddl_of_description.
    DATA lt_dfies TYPE ddfields.
    DATA ls_dfies LIKE LINE OF lt_dfies.
    DATA ls_desc TYPE zcl_quib_rev_util=>ty_desc.
    DATA ls_result TYPE zcl_quib_rev_util=>ty_query.

    ls_dfies-fieldname = 'MANDT'. ls_dfies-datatype = 'CLNT'. ls_dfies-leng = 3. ls_dfies-keyflag = abap_true.
    APPEND ls_dfies TO lt_dfies.
    ls_dfies-fieldname = '/ABC/DOCNR'. ls_dfies-datatype = 'CHAR'. ls_dfies-leng = 10.
    APPEND ls_dfies TO lt_dfies.
    CLEAR ls_dfies.
    ls_dfies-fieldname = 'AMOUNT'. ls_dfies-datatype = 'CURR'. ls_dfies-leng = 13. ls_dfies-decimals = 2.
    APPEND ls_dfies TO lt_dfies.
    ls_dfies-fieldname = 'ORDER'. ls_dfies-datatype = 'DATS'. ls_dfies-leng = 8. ls_dfies-decimals = 0.
    APPEND ls_dfies TO lt_dfies.

    ls_desc = zcl_quib_rev_util=>describe_fields( it_dfies = lt_dfies iv_tab = 'ZTAB' iv_target = 'Ddl_T' iv_columns = '' ).
    ls_result = zcl_quib_rev_util=>query( |DROP TABLE IF EXISTS "Ddl_T"; { ls_desc-ddl }| ).
    cl_abap_unit_assert=>assert_initial( ls_result-error ).
    raw( `INSERT INTO ddl_t VALUES ('100', 'A/1', 12.5, DATE '2024-01-31')` ).
    cl_abap_unit_assert=>assert_equals(
      act = count( `SELECT count(*) AS c FROM ddl_t WHERE "/abc/docnr" = 'A/1' AND "order" = DATE '2024-01-31' `
                && `AND typeof(amount) = 'DECIMAL(13,2)'` )
      exp = 1 ).
    " The primary key holds.
    ls_result = zcl_quib_rev_util=>query( `INSERT INTO ddl_t VALUES ('100', 'A/1', 1, NULL)` ).
    cl_abap_unit_assert=>assert_not_initial( ls_result-error ).

    " The heap form takes duplicates; the key is added later.
    ls_result = zcl_quib_rev_util=>query( |DROP TABLE IF EXISTS "Ddl_T"; { ls_desc-ddl_nopk }| ).
    cl_abap_unit_assert=>assert_initial( ls_result-error ).
    raw( `INSERT INTO ddl_t VALUES ('100', 'A/1', 1, NULL), ('100', 'A/1', 2, NULL)` ).
    cl_abap_unit_assert=>assert_equals( act = count( `SELECT count(*) AS c FROM ddl_t` ) exp = 2 ).
  ENDMETHOD.

  METHOD keyset_pages.
    TYPES: BEGIN OF ty_row,
             bukrs TYPE c LENGTH 4,
             belnr TYPE c LENGTH 10,
           END OF ty_row.
    DATA lt_keys TYPE zcl_quib_rev_util=>tt_field.
    DATA ls_last TYPE ty_row.
    DATA lv_keyset TYPE string.
    DATA lv_where TYPE string.
    DATA lv_rows TYPE string.
    DATA lv_size TYPE i.
    TYPES tt_sizes TYPE STANDARD TABLE OF i WITH DEFAULT KEY.
    DATA lt_sizes TYPE tt_sizes.

    " 120,000 rows in key order 1000/0000000000 .. 1002/0000039999.
    raw( `CREATE OR REPLACE TABLE kp AS SELECT CAST(1000 + i // 40000 AS VARCHAR) AS bukrs, `
      && `lpad(CAST(i % 40000 AS VARCHAR), 10, '0') AS belnr FROM range(120000) t(i)` ).
    lt_keys = VALUE #( ( name = `BUKRS` datatype = 'CHAR' ) ( name = `BELNR` datatype = 'CHAR' ) ).
    " Paged as replicate pages: 50,000 rows after the last key tuple read.
    DO 5 TIMES.
      IF lv_keyset IS INITIAL.
        lv_where = `true`.
      ELSE.
        lv_where = lv_keyset.
      ENDIF.
      lv_size = count( |SELECT count(*) AS c FROM (SELECT 1 FROM kp WHERE { lv_where } LIMIT 50000)| ).
      IF lv_size = 0.
        EXIT.
      ENDIF.
      APPEND lv_size TO lt_sizes.
      IF lv_size < 50000.
        EXIT.
      ENDIF.
      lv_rows = raw( |SELECT bukrs, belnr FROM kp WHERE { lv_where } ORDER BY bukrs, belnr LIMIT 1 OFFSET 49999| ).
      FIND FIRST OCCURRENCE OF REGEX `"bukrs":"([^"]*)","belnr":"([^"]*)"` IN lv_rows
        SUBMATCHES ls_last-bukrs ls_last-belnr.
      lv_keyset = zcl_quib_rev_util=>keyset_after( it_keys = lt_keys is_row = ls_last ).
    ENDDO.
    cl_abap_unit_assert=>assert_equals( act = lt_sizes
                                        exp = VALUE tt_sizes( ( 50000 ) ( 50000 ) ( 20000 ) ) ).
    " The third page starts right after the 100,000th row, 1002/0000019999.
    cl_abap_unit_assert=>assert_equals( act = ls_last-bukrs exp = '1002' ).
    cl_abap_unit_assert=>assert_equals( act = ls_last-belnr exp = '0000019999' ).
  ENDMETHOD.

  METHOD query_stream_error.
    DATA ls_stream TYPE zcl_quib_rev_util=>ty_stream.

    ls_stream = zcl_quib_rev_util=>query_stream( `SELECT * FROM no_such_table` ).
    cl_abap_unit_assert=>assert_char_cp( act = ls_stream-error exp = `*no_such_table*` ).
    cl_abap_unit_assert=>assert_not_bound( ls_stream-data ).
  ENDMETHOD.

  METHOD query_stream_typed.
    TYPES: BEGIN OF ty_row,
             id   TYPE i,
             big  TYPE int8,
             txt  TYPE string,
             day  TYPE d,
             amt  TYPE p LENGTH 6 DECIMALS 2,
             at   TYPE t,
             none TYPE string,
           END OF ty_row.
    DATA ls_stream TYPE zcl_quib_rev_util=>ty_stream.
    DATA ls_row TYPE ty_row.
    FIELD-SYMBOLS <lt_data> TYPE STANDARD TABLE.
    FIELD-SYMBOLS <ls_data> TYPE any.

    " 2,500 rows: more than one data chunk, fetched in pages of 1,000.
    ls_stream = zcl_quib_rev_util=>query_stream(
      iv_sql  = `SELECT i::INTEGER AS id, i * 10000000000 AS big, 'r' || i || ' ä' AS txt, `
             && `DATE '2024-01-01' + i::INTEGER AS day, CAST(i / 4 AS DECIMAL(10,2)) AS amt, `
             && `TIME '12:34:56' AS "at", NULL::VARCHAR AS "none" FROM range(2500) t(i) ORDER BY i`
      iv_page = 1000 ).
    cl_abap_unit_assert=>assert_initial( ls_stream-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_stream-row_count exp = 2500 ).
    cl_abap_unit_assert=>assert_false( ls_stream-truncated ).
    cl_abap_unit_assert=>assert_char_cp( act = ls_stream-columns exp = `[{"name":"ID","type":"INTEGER"}*` ).
    ASSIGN ls_stream-data->* TO <lt_data>.
    cl_abap_unit_assert=>assert_equals( act = lines( <lt_data> ) exp = 2500 ).
    READ TABLE <lt_data> ASSIGNING <ls_data> INDEX 2500.
    MOVE-CORRESPONDING <ls_data> TO ls_row.
    cl_abap_unit_assert=>assert_equals( act = ls_row
                                        exp = VALUE ty_row( id = 2499 big = 24990000000000 txt = `r2499 ä`
                                                            day = '20301104' amt = '624.75' at = '123456' ) ).
    cl_abap_unit_assert=>assert_equals( act = last_call( ) exp = `Z_DUCKDB_CLOSE` ).
  ENDMETHOD.

  METHOD query_stream_capped.
    DATA ls_stream TYPE zcl_quib_rev_util=>ty_stream.

    " Pages of one row: the cap is reached before the server reports the end.
    ls_stream = zcl_quib_rev_util=>query_stream( iv_sql     = `SELECT i FROM range(10) t(i)`
                                                 iv_maxrows = 1
                                                 iv_page    = 1 ).
    cl_abap_unit_assert=>assert_initial( ls_stream-error ).
    cl_abap_unit_assert=>assert_true( act = xsdbool( ls_stream-row_count >= 1 ) msg = `rows` ).
    cl_abap_unit_assert=>assert_true( act = ls_stream-truncated msg = `truncated` ).
    cl_abap_unit_assert=>assert_equals( act = last_call( ) exp = `Z_DUCKDB_CLOSE` ).

    " A cap the result does not reach: complete, not truncated.
    ls_stream = zcl_quib_rev_util=>query_stream( iv_sql     = `SELECT i FROM range(10) t(i)`
                                                 iv_maxrows = 100 ).
    cl_abap_unit_assert=>assert_equals( act = ls_stream-row_count exp = 10 ).
    cl_abap_unit_assert=>assert_false( ls_stream-truncated ).
  ENDMETHOD.

  METHOD last_call.
    WRITE '@KERNEL const calls = abap.context.RFCDestinations["QUIB_REV"].history;'.
    WRITE '@KERNEL rv_name.set(calls[calls.length - 1] || "");'.
  ENDMETHOD.

  METHOD ingest_package.
    TYPES: BEGIN OF ty_row,
             mandt TYPE string,
             id    TYPE i,
             name  TYPE string,
             day   TYPE d,
             amt   TYPE p LENGTH 8 DECIMALS 2,
             guid  TYPE xstring,
           END OF ty_row.
    TYPES tt_row TYPE STANDARD TABLE OF ty_row WITH DEFAULT KEY.
    DATA lt_rows TYPE tt_row.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA lv_ddl TYPE string.

    lv_ddl = `CREATE TABLE IF NOT EXISTS "ing_t" ("MANDT" VARCHAR, "ID" INTEGER, "NAME" VARCHAR, "DAY" DATE, `
          && `"AMT" DECIMAL(15,2), "GUID" BLOB, PRIMARY KEY ("MANDT","ID"));`.
    lt_rows = VALUE #( ( mandt = `100` id = 1 name = `O'Neil ä` day = '20240229' amt = '-12.5' guid = '0A0B0000' )
                       ( mandt = `100` id = 2 name = `` day = '00000000' amt = 0 ) ).
    ls_repl = zcl_quib_rev_util=>ingest_bxml( iv_target = `ing_t` iv_mode = `UPSERT` iv_keys = `MANDT,ID`
                                             iv_init = `CREATE OR REPLACE TABLE ing_boot AS SELECT 1 AS x` iv_ddl = lv_ddl
                                             iv_xdata = zcl_quib_rev_util=>to_bxml( lt_rows ) ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_repl-rows_affected exp = 2 ).
    cl_abap_unit_assert=>assert_equals(
      act = count( `SELECT count(*) AS c FROM ing_t WHERE id = 1 AND name = 'O''Neil ä' AND day = DATE '2024-02-29' `
                && `AND amt = -12.50 AND guid = '\x0A\x0B\x00\x00'::BLOB` )
      exp = 1 ).
    cl_abap_unit_assert=>assert_equals( act = count( `SELECT count(*) AS c FROM ing_boot` ) exp = 1 ).
    cl_abap_unit_assert=>assert_equals(
      act = count( `SELECT count(*) AS c FROM ing_t WHERE id = 2 AND name = '' AND day IS NULL AND amt = 0` )
      exp = 1 ).

    " The same keys again: updated in place.
    lt_rows = VALUE #( ( mandt = `100` id = 1 name = `changed` day = '20240101' amt = 1 ) ).
    ls_repl = zcl_quib_rev_util=>ingest_bxml( iv_target = `ing_t` iv_mode = `UPSERT` iv_keys = `MANDT,ID`
                                             iv_init = `` iv_ddl = `` iv_xdata = zcl_quib_rev_util=>to_bxml( lt_rows ) ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = count( `SELECT count(*) AS c FROM ing_t` ) exp = 2 ).
    cl_abap_unit_assert=>assert_equals( act = count( `SELECT count(*) AS c FROM ing_t WHERE name = 'changed'` ) exp = 1 ).

    " A server error comes back as it is.
    ls_repl = zcl_quib_rev_util=>ingest_bxml( iv_target = `no_such_target` iv_mode = `INSERT` iv_keys = ``
                                             iv_init = `` iv_ddl = `` iv_xdata = zcl_quib_rev_util=>to_bxml( lt_rows ) ).
    cl_abap_unit_assert=>assert_char_cp( act = ls_repl-error exp = `*no_such_target*` ).
  ENDMETHOD.

  METHOD ingest_compressed.
    TYPES: BEGIN OF ty_row,
             id   TYPE i,
             name TYPE string,
           END OF ty_row.
    TYPES tt_row TYPE STANDARD TABLE OF ty_row WITH DEFAULT KEY.
    DATA lt_rows TYPE tt_row.
    DATA ls_row TYPE ty_row.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.

    DO 3000 TIMES.
      ls_row-id = sy-index.
      ls_row-name = `a repeated name that deflates well`.
      APPEND ls_row TO lt_rows.
    ENDDO.
    zcl_quib_rev_util=>gv_gzip = abap_true.
    zcl_quib_rev_util=>gv_gzip_min = 1024.
    ls_repl = zcl_quib_rev_util=>ingest_bxml( iv_target = `ing_z` iv_mode = `INSERT` iv_keys = `` iv_init = ``
                                             iv_ddl = `CREATE OR REPLACE TABLE ing_z (id INTEGER, name VARCHAR);`
                                             iv_xdata = zcl_quib_rev_util=>to_bxml( lt_rows ) ).
    " The server reads the envelope: no resend, compression stays on.
    cl_abap_unit_assert=>assert_true( zcl_quib_rev_util=>gv_gzip ).
    zcl_quib_rev_util=>gv_gzip = abap_false.
    zcl_quib_rev_util=>gv_gzip_min = 262144.
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_repl-rows_affected exp = 3000 ).
    cl_abap_unit_assert=>assert_equals( act = count( `SELECT count(DISTINCT id) AS c FROM ing_z` ) exp = 3000 ).
  ENDMETHOD.

  METHOD ingest_nothing_with_ddl.
    DATA ls_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA lv_empty TYPE xstring.
    DATA ls_result TYPE zcl_quib_rev_util=>ty_query.

    " A delta load of no rows still leaves the typed target with its key.
    ls_repl = zcl_quib_rev_util=>ingest_bxml(
      iv_target = `ing_e` iv_mode = `UPSERT` iv_keys = `K` iv_init = ``
      iv_ddl    = `CREATE TABLE IF NOT EXISTS "ing_e" ("K" VARCHAR, "V" INTEGER, PRIMARY KEY ("K"));`
      iv_xdata  = lv_empty ).
    cl_abap_unit_assert=>assert_initial( ls_repl-error ).
    cl_abap_unit_assert=>assert_equals( act = ls_repl-rows_affected exp = 0 ).
    cl_abap_unit_assert=>assert_equals( act = count( `SELECT count(*) AS c FROM ing_e` ) exp = 0 ).
    raw( `INSERT INTO ing_e VALUES ('a', 1)` ).
    ls_result = zcl_quib_rev_util=>query( `INSERT INTO ing_e VALUES ('a', 2)` ).
    cl_abap_unit_assert=>assert_not_initial( ls_result-error ).
  ENDMETHOD.

ENDCLASS.
