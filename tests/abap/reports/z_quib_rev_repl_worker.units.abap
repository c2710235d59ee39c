* Unit tests of the parallel-load worker's helpers: the condition it loads
* with and the lines of its job log.

CLASS ltc_worker DEFINITION FINAL FOR TESTING RISK LEVEL HARMLESS DURATION SHORT.
  PRIVATE SECTION.
    METHODS condition_from_the_field FOR TESTING.
    METHODS full_field_is_refused FOR TESTING.
    METHODS job_log_lines FOR TESTING.
ENDCLASS.

CLASS ltc_worker IMPLEMENTATION.

  METHOD condition_from_the_field.
    TYPES:
      BEGIN OF ty_case,
        field TYPE c LENGTH 255,
        where TYPE string,
      END OF ty_case.
    DATA lt_cases TYPE STANDARD TABLE OF ty_case WITH EMPTY KEY.
    DATA ls_case TYPE ty_case.
    DATA lv_where TYPE string.
    DATA lv_error TYPE string.

    lt_cases = VALUE #(
      ( field = `` where = `` )
      ( field = `   ` where = `` )
      ( field = `VBELN >= '0000000001' AND VBELN < '0000250001'` where = `VBELN >= '0000000001' AND VBELN < '0000250001'` )
      ( field = `  ( name = 'a  b' ) AND ( id < '5' )` where = `( name = 'a  b' ) AND ( id < '5' )` ) ).
    LOOP AT lt_cases INTO ls_case.
      lcl_worker=>condition( EXPORTING iv_where = ls_case-field
                             IMPORTING ev_where = lv_where
                                       ev_error = lv_error ).
      cl_abap_unit_assert=>assert_equals( act = lv_where exp = ls_case-where msg = ls_case-where ).
      cl_abap_unit_assert=>assert_equals( act = lv_error exp = `` msg = ls_case-where ).
    ENDLOOP.
  ENDMETHOD.


  METHOD full_field_is_refused.
    DATA lv_field TYPE c LENGTH 255.
    DATA lv_where TYPE string.
    DATA lv_error TYPE string.

    DATA lv_long TYPE string.

    " 253 characters still fit ...
    lv_field = |{ repeat( val = `a` occ = 242 ) } = 'b'  AND|.
    lcl_worker=>condition( EXPORTING iv_where = lv_field
                           IMPORTING ev_where = lv_where
                                     ev_error = lv_error ).
    cl_abap_unit_assert=>assert_equals( act = strlen( lv_where ) exp = 253 ).
    cl_abap_unit_assert=>assert_equals( act = lv_error exp = `` ).

    " ... a longer condition arrives cut, at a blank or inside a word.
    lv_long = |( { repeat( val = `x = 'y' OR ` occ = 30 ) }x = 'y' ) AND ( id >= '1' AND id < '9' )|.
    DO 2 TIMES.
      lv_field = lv_long.
      lcl_worker=>condition( EXPORTING iv_where = lv_field
                             IMPORTING ev_where = lv_where
                                       ev_error = lv_error ).
      cl_abap_unit_assert=>assert_equals( act = lv_where exp = `` ).
      cl_abap_unit_assert=>assert_equals(
        act = lv_error
        exp = `the range condition fills all 255 characters of p_where and may have been cut` ).
      lv_long = |x{ lv_long }|.
    ENDDO.
  ENDMETHOD.


  METHOD job_log_lines.
    DATA lv_seconds TYPE p LENGTH 8 DECIMALS 0.

    cl_abap_unit_assert=>assert_equals(
      act = lcl_worker=>start_line( iv_tab = 'VBAK' iv_target = 'vbak' iv_batch = 50000 iv_where = `id < '5'` )
      exp = `replicate VBAK -> vbak, package 50000 rows, filter [id < '5']` ).
    " Within the first second there is no rate yet.
    cl_abap_unit_assert=>assert_equals( act = lcl_worker=>tick_line( iv_rows = 50000 iv_seconds = lv_seconds )
                                        exp = `loaded 50000 rows @ 0 rows/s, 0s` ).
    lv_seconds = 4.
    cl_abap_unit_assert=>assert_equals( act = lcl_worker=>tick_line( iv_rows = 150000 iv_seconds = lv_seconds )
                                        exp = `loaded 150000 rows @ 37500 rows/s, 4s` ).
  ENDMETHOD.

ENDCLASS.
