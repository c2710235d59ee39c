* Unit tests of the delta engine's pure rules: cadence and due, the SQL
* literals and the bounded watermark window, the business key of change
* documents, and the reader of the server's JSON.

CLASS ltc_cadence DEFINITION DEFERRED.
CLASS ltc_literals DEFINITION DEFERRED.
CLASS ltc_json DEFINITION DEFERRED.
CLASS ltc_bridge DEFINITION DEFERRED.
CLASS zcl_quib_rev_delta DEFINITION LOCAL FRIENDS ltc_cadence ltc_literals ltc_json ltc_bridge.

CLASS ltc_cadence DEFINITION FINAL FOR TESTING RISK LEVEL HARMLESS DURATION SHORT.
  PRIVATE SECTION.
    TYPES:
      BEGIN OF ty_minutes,
        cadence TYPE string,
        minutes TYPE i,
        secs    TYPE i,
      END OF ty_minutes.
    TYPES ty_minutes_cases TYPE STANDARD TABLE OF ty_minutes WITH EMPTY KEY.
    TYPES:
      BEGIN OF ty_due,
        cadence   TYPE string,
        status    TYPE string,
        age       TYPE string,
        lease_age TYPE string,
        due       TYPE abap_bool,
      END OF ty_due.
    TYPES ty_due_cases TYPE STANDARD TABLE OF ty_due WITH EMPTY KEY.

    METHODS job_minutes_and_interval FOR TESTING.
    METHODS due_rule FOR TESTING.
ENDCLASS.

CLASS ltc_cadence IMPLEMENTATION.

  METHOD job_minutes_and_interval.
    DATA lt_cases TYPE ty_minutes_cases.
    DATA ls_case TYPE ty_minutes.

    " Sub-minute cadences still need a job every minute; longer micro
    " cadences round to the nearest minute.
    lt_cases = VALUE #(
      ( cadence = `micro:30`  minutes = 1    secs = 30 )
      ( cadence = `micro:60`  minutes = 1    secs = 60 )
      ( cadence = `micro:89`  minutes = 1    secs = 89 )
      ( cadence = `micro:90`  minutes = 2    secs = 90 )
      ( cadence = `micro:300` minutes = 5    secs = 300 )
      ( cadence = `hourly`    minutes = 60   secs = 3600 )
      ( cadence = `nightly`   minutes = 1440 secs = 86400 )
      ( cadence = `manual`    minutes = 0    secs = 86400 )
      ( cadence = `weekly`    minutes = 0    secs = 86400 )
      ( cadence = `micro:x`   minutes = 1    secs = 86400 ) ).
    LOOP AT lt_cases INTO ls_case.
      cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>cadence_minutes( ls_case-cadence )
                                          exp = ls_case-minutes
                                          msg = |minutes of { ls_case-cadence }| ).
      cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>interval_secs( ls_case-cadence )
                                          exp = ls_case-secs
                                          msg = |interval of { ls_case-cadence }| ).
    ENDLOOP.
  ENDMETHOD.


  METHOD due_rule.
    DATA lt_cases TYPE ty_due_cases.
    DATA ls_case TYPE ty_due.

    " Ages as the due query writes them: DuckDB doubles, 9e+18 for never.
    lt_cases = VALUE #(
      ( cadence = `micro:60` status = `IDLE`    age = `9e+18`  lease_age = `9e+18` due = abap_true )
      ( cadence = `micro:60` status = `IDLE`    age = `30.25`  lease_age = `9e+18` due = abap_false )
      ( cadence = `micro:60` status = `IDLE`    age = `59.999` lease_age = `9e+18` due = abap_false )
      ( cadence = `micro:60` status = `IDLE`    age = `60.0`   lease_age = `9e+18` due = abap_true )
      ( cadence = `micro:60` status = `IDLE`    age = `2e-05`  lease_age = `9e+18` due = abap_false )
      ( cadence = `hourly`   status = `IDLE`    age = `3599.5` lease_age = `9e+18` due = abap_false )
      ( cadence = `hourly`   status = `ERROR`   age = `3600.5` lease_age = `9e+18` due = abap_true )
      ( cadence = `nightly`  status = `IDLE`    age = `86399`  lease_age = `9e+18` due = abap_false )
      ( cadence = `weekly`   status = `IDLE`    age = `86400`  lease_age = `9e+18` due = abap_true )
      " A fresh lease makes the target busy, a lease of 600 s or more is stale.
      ( cadence = `micro:60` status = `RUNNING` age = `9e+18`  lease_age = `599.9` due = abap_false )
      ( cadence = `micro:60` status = `RUNNING` age = `9e+18`  lease_age = `600.0` due = abap_true )
      ( cadence = `micro:60` status = `IDLE`    age = `9e+18`  lease_age = `1.5`   due = abap_true )
      ( cadence = `manual`   status = `IDLE`    age = `9e+18`  lease_age = `9e+18` due = abap_false ) ).
    LOOP AT lt_cases INTO ls_case.
      cl_abap_unit_assert=>assert_equals(
        act = zcl_quib_rev_delta=>is_due( iv_cadence   = ls_case-cadence
                                          iv_status    = ls_case-status
                                          iv_age       = ls_case-age
                                          iv_lease_age = ls_case-lease_age )
        exp = ls_case-due
        msg = |{ ls_case-cadence } { ls_case-status } age { ls_case-age } lease { ls_case-lease_age }| ).
    ENDLOOP.
  ENDMETHOD.

ENDCLASS.


CLASS ltc_literals DEFINITION FINAL FOR TESTING RISK LEVEL HARMLESS DURATION SHORT.
  PRIVATE SECTION.
    TYPES:
      BEGIN OF ty_window,
        datatype  TYPE string,
        from      TYPE string,
        to        TYPE string,
        inclusive TYPE abap_bool,
        cond      TYPE string,
      END OF ty_window.
    TYPES ty_window_cases TYPE STANDARD TABLE OF ty_window WITH EMPTY KEY.
    TYPES:
      BEGIN OF ty_shift,
        ts   TYPE string,
        secs TYPE i,
        exp  TYPE string,
      END OF ty_shift.
    TYPES ty_shift_cases TYPE STANDARD TABLE OF ty_shift WITH EMPTY KEY.
    TYPES:
      BEGIN OF ty_counter,
        value    TYPE string,
        datatype TYPE string,
        count    TYPE i,
        exp      TYPE string,
      END OF ty_counter.
    TYPES ty_counter_cases TYPE STANDARD TABLE OF ty_counter WITH EMPTY KEY.

    METHODS watermark_window FOR TESTING.
    METHODS overlap_moves_the_time_back FOR TESTING.
    METHODS overlap_moves_the_counter_back FOR TESTING.
    METHODS bounded_in_lists FOR TESTING.
    METHODS lease_token_is_a_number FOR TESTING.
    METHODS quoted_values FOR TESTING.
    METHODS business_key_skips_client FOR TESTING.
    METHODS only_plain_names FOR TESTING.
    METHODS date_gate_before_any_call FOR TESTING.
ENDCLASS.

CLASS ltc_literals IMPLEMENTATION.

  METHOD watermark_window.
    DATA lt_cases TYPE ty_window_cases.
    DATA ls_case TYPE ty_window.

    " After the stored mark and not after the new one; the first cycle has
    " only the upper bound, a cycle without any mark copies everything.
    " Each value is written for the column's type: integers bare, packed
    " numbers, characters and dates quoted; a day-granular window starts at
    " the stored day again.
    lt_cases = VALUE #(
      ( datatype = `DEC` from = `20261217083603.1234567` to = `20261217090000.0000001`
        cond = `changed_at > '20261217083603.1234567' AND changed_at <= '20261217090000.0000001'` )
      ( datatype = `DEC` from = `` to = `20261217090000.5`
        cond = `changed_at <= '20261217090000.5'` )
      ( datatype = `DEC` from = `` to = `` cond = `` )
      ( datatype = `DEC` from = `1' OR '1'='1` to = `2`
        cond = `changed_at > '1'' OR ''1''=''1' AND changed_at <= '2'` )
      ( datatype = `CHAR` from = `0000000040` to = `0000000042`
        cond = `changed_at > '0000000040' AND changed_at <= '0000000042'` )
      ( datatype = `NUMC` from = `00000007` to = `00000010`
        cond = `changed_at > '00000007' AND changed_at <= '00000010'` )
      ( datatype = `DATS` from = `20240610` to = `20240611` inclusive = abap_true
        cond = `changed_at >= '20240610' AND changed_at <= '20240611'` )
      ( datatype = `INT4` from = `22` to = `-3`
        cond = `changed_at > 22 AND changed_at <= -3` )
      ( datatype = `INT8` from = `1 OR 1=1` to = `9-9`
        cond = `changed_at > '1 OR 1=1' AND changed_at <= '9-9'` ) ).
    LOOP AT lt_cases INTO ls_case.
      cl_abap_unit_assert=>assert_equals(
        act = zcl_quib_rev_delta=>watermark_window( iv_col       = `changed_at`
                                                    iv_datatype  = ls_case-datatype
                                                    iv_from      = ls_case-from
                                                    iv_to        = ls_case-to
                                                    iv_inclusive = ls_case-inclusive )
        exp = ls_case-cond
        msg = |{ ls_case-datatype } window { ls_case-from } .. { ls_case-to }| ).
    ENDLOOP.
  ENDMETHOD.


  METHOD overlap_moves_the_time_back.
    DATA lt_cases TYPE ty_shift_cases.
    DATA ls_case TYPE ty_shift.

    " The fraction stays; midnight, month ends and leap days are crossed;
    " anything that is no time stamp is left as it is.
    lt_cases = VALUE #(
      ( ts = `20261217083603.1234567` secs = 30     exp = `20261217083533.1234567` )
      ( ts = `20240301000010`         secs = 30     exp = `20240229235940` )
      ( ts = `20250101000000.5`       secs = 86400  exp = `20241231000000.5` )
      ( ts = `20250101000000`         secs = 86401  exp = `20241230235959` )
      ( ts = `20261217083603`         secs = 0      exp = `20261217083603` )
      ( ts = `0000000042`             secs = 30     exp = `0000000042` )
      ( ts = `00000000000000`         secs = 30     exp = `00000000000000` )
      ( ts = ``                       secs = 30     exp = `` ) ).
    LOOP AT lt_cases INTO ls_case.
      cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>ts_minus( iv_ts = ls_case-ts iv_secs = ls_case-secs )
                                          exp = ls_case-exp
                                          msg = |{ ls_case-ts } - { ls_case-secs } s| ).
    ENDLOOP.
  ENDMETHOD.


  METHOD overlap_moves_the_counter_back.
    DATA lt_cases TYPE ty_counter_cases.
    DATA ls_case TYPE ty_counter.

    " Digits as text keep their length (they compare as texts); integers
    " may go below zero, a text of digits may not (no lower bound then);
    " a mark that is no number is left as it is.
    lt_cases = VALUE #(
      ( value = `0000000012` datatype = `CHAR` count = 1   exp = `0000000011` )
      ( value = `00000034`   datatype = `NUMC` count = 120 exp = `` )
      ( value = `00001034`   datatype = `NUMC` count = 120 exp = `00000914` )
      ( value = `34`         datatype = `INT4` count = 120 exp = `-86` )
      ( value = `4294967297` datatype = `INT8` count = 2 exp = `4294967295` )
      ( value = `1034.0000000` datatype = `DEC` count = 34 exp = `1000.0000000` )
      ( value = `A0000012`   datatype = `CHAR` count = 5   exp = `A0000012` )
      ( value = `0000000012` datatype = `CHAR` count = 0   exp = `0000000012` )
      ( value = ``           datatype = `CHAR` count = 5   exp = `` ) ).
    LOOP AT lt_cases INTO ls_case.
      cl_abap_unit_assert=>assert_equals(
        act = zcl_quib_rev_delta=>counter_minus( iv_value = ls_case-value iv_datatype = ls_case-datatype
                                                 iv_count = ls_case-count )
        exp = ls_case-exp
        msg = |{ ls_case-datatype } { ls_case-value } - { ls_case-count }| ).
    ENDLOOP.
  ENDMETHOD.


  METHOD bounded_in_lists.
    DATA lt_values TYPE zcl_quib_rev_delta=>tt_text.
    DATA lt_exp TYPE zcl_quib_rev_delta=>tt_text.

    lt_values = VALUE #( ( `1` ) ( `2` ) ( `3` ) ( `4` ) ( `5` ) ).
    lt_exp = VALUE #( ( `ID IN ( '1','2' )` ) ( `ID IN ( '3','4' )` ) ( `ID IN ( '5' )` ) ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>in_lists( iv_name = `ID` it_values = lt_values iv_size = 2 )
                                        exp = lt_exp ).
    lt_exp = VALUE #( ( `ID IN ( '1','2','3','4','5' )` ) ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>in_lists( iv_name = `ID` it_values = lt_values iv_size = 5 )
                                        exp = lt_exp ).
    cl_abap_unit_assert=>assert_initial( zcl_quib_rev_delta=>in_lists( iv_name = `ID` it_values = VALUE #( ) ) ).

    " The default bound: 1,001 values give three lists of 500, 500 and 1.
    DO 1001 TIMES.
      APPEND |{ sy-index }| TO lt_values.
    ENDDO.
    DELETE lt_values FROM 1 TO 5.
    lt_exp = zcl_quib_rev_delta=>in_lists( iv_name = `ID` it_values = lt_values ).
    cl_abap_unit_assert=>assert_equals( act = lines( lt_exp ) exp = 3 ).
    cl_abap_unit_assert=>assert_equals( act = lt_exp[ 3 ] exp = `ID IN ( '1001' )` ).
  ENDMETHOD.


  METHOD lease_token_is_a_number.
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>lease_held( `1797517291206445` )
                                        exp = `status='RUNNING' AND epoch_us(lease_ts)=1797517291206445` ).
    " Anything else matches no row.
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>lease_held( `1 OR 1=1` ) exp = `1=0` ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>lease_held( `` ) exp = `1=0` ).
  ENDMETHOD.


  METHOD quoted_values.
    DATA lt_values TYPE zcl_quib_rev_delta=>tt_text.

    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>literal( `O'Brien's` )
                                        exp = `'O''Brien''s'` ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>literal( `` ) exp = `''` ).

    lt_values = VALUE #( ( `0000000001` ) ( `A'B` ) ( `x') OR ('1` ) ).
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_delta=>in_list( iv_name = `ID` it_values = lt_values )
      exp = `ID IN ( '0000000001','A''B','x'') OR (''1' )` ).
  ENDMETHOD.


  METHOD business_key_skips_client.
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>business_key( `MANDT,MATNR` ) exp = `MATNR` ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>business_key( ` client , id` ) exp = `ID` ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>business_key( `mandant,,werks,lgort` ) exp = `WERKS` ).
    " Only the client: the first key after all.
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>business_key( `MANDT` ) exp = `MANDT` ).
  ENDMETHOD.


  METHOD only_plain_names.
    cl_abap_unit_assert=>assert_true( zcl_quib_rev_delta=>is_name( `CHANGED_AT` ) ).
    cl_abap_unit_assert=>assert_true( zcl_quib_rev_delta=>is_name( `/BIC/ZDATE` ) ).
    cl_abap_unit_assert=>assert_false( zcl_quib_rev_delta=>is_name( `` ) ).
    cl_abap_unit_assert=>assert_false( zcl_quib_rev_delta=>is_name( `changed_at > 0 OR id` ) ).
    cl_abap_unit_assert=>assert_false( zcl_quib_rev_delta=>is_name( `a'b` ) ).
  ENDMETHOD.


  METHOD date_gate_before_any_call.
    DATA ls_state TYPE zcl_quib_rev_delta=>ty_state.

    " Refused before the server is asked, so no destination is needed.
    ls_state-target = `t`.
    ls_state-wm_kind = `date`.
    ls_state-cadence = `micro:60`.
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>register( ls_state )
                                        exp = `granularity gate: wm_kind=DATE cannot use cadence micro:60` ).
  ENDMETHOD.

ENDCLASS.


CLASS ltc_json DEFINITION FINAL FOR TESTING RISK LEVEL HARMLESS DURATION SHORT.
  PRIVATE SECTION.
    METHODS rows_as_the_server_writes_them FOR TESTING.
    METHODS one_object_with_arrays FOR TESTING.
    METHODS unreadable_gives_no_rows FOR TESTING.
ENDCLASS.

CLASS ltc_json IMPLEMENTATION.

  METHOD rows_as_the_server_writes_them.
    DATA lt_rows TYPE zcl_quib_rev_delta=>tt_json_rows.
    DATA lt_object TYPE zcl_quib_rev_delta=>tt_json_object.

    lt_rows = zcl_quib_rev_delta=>json_rows(
      `[{"target":"a\"b\\c","age":9e+18,"n":-12,"ok":true,"e":null,"t":"x\ty\nz"},{"target":"","age":0.5}]` ).
    cl_abap_unit_assert=>assert_equals( act = lines( lt_rows ) exp = 2 ).
    READ TABLE lt_rows INTO lt_object INDEX 1.
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>member( it_object = lt_object iv_name = `target` )
                                        exp = `a"b\c` ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>member( it_object = lt_object iv_name = `age` )
                                        exp = `9e+18` ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>member( it_object = lt_object iv_name = `n` )
                                        exp = `-12` ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>member( it_object = lt_object iv_name = `ok` )
                                        exp = `true` ).
    cl_abap_unit_assert=>assert_initial( zcl_quib_rev_delta=>member( it_object = lt_object iv_name = `e` ) ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>member( it_object = lt_object iv_name = `t` )
                                        exp = |x\ty\nz| ).
    READ TABLE lt_rows INTO lt_object INDEX 2.
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>member( it_object = lt_object iv_name = `age` )
                                        exp = `0.5` ).
    cl_abap_unit_assert=>assert_equals( act = lines( zcl_quib_rev_delta=>json_rows( `[]` ) ) exp = 0 ).
  ENDMETHOD.


  METHOD one_object_with_arrays.
    DATA lt_rows TYPE zcl_quib_rev_delta=>tt_json_rows.
    DATA lt_object TYPE zcl_quib_rev_delta=>tt_json_object.
    DATA ls_member TYPE zcl_quib_rev_delta=>ty_json_member.
    DATA lt_exp TYPE zcl_quib_rev_delta=>tt_text.

    lt_rows = zcl_quib_rev_delta=>json_rows(
      ` { "key_cols" : [ "K1" , "K\"2" ], "empty":[], "objectclas":"MATERIAL" } ` ).
    cl_abap_unit_assert=>assert_equals( act = lines( lt_rows ) exp = 1 ).
    READ TABLE lt_rows INTO lt_object INDEX 1.
    READ TABLE lt_object INTO ls_member WITH KEY name = `key_cols`.
    lt_exp = VALUE #( ( `K1` ) ( `K"2` ) ).
    cl_abap_unit_assert=>assert_equals( act = ls_member-items exp = lt_exp ).
    READ TABLE lt_object INTO ls_member WITH KEY name = `empty`.
    cl_abap_unit_assert=>assert_equals( act = sy-subrc exp = 0 ).
    cl_abap_unit_assert=>assert_initial( ls_member-items ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>objectclas( `{"objectclas":"MATERIAL"}` )
                                        exp = `MATERIAL` ).
  ENDMETHOD.


  METHOD unreadable_gives_no_rows.
    DATA lt_texts TYPE zcl_quib_rev_delta=>tt_text.
    DATA lv_text TYPE string.

    lt_texts = VALUE #( ( `` ) ( `not json` ) ( `[{"a":"b"` ) ( `[{"a":"b"}` ) ( `[{"a":"b}]` ) ( `{"a" "b"}` )
                        ( `[{"a":{"nested":1}}]` ) ( `{"a":1` ) ).
    LOOP AT lt_texts INTO lv_text.
      cl_abap_unit_assert=>assert_initial( act = zcl_quib_rev_delta=>json_rows( lv_text ) msg = lv_text ).
    ENDLOOP.
    " Extra without objectclas, or unreadable: no class.
    cl_abap_unit_assert=>assert_initial( zcl_quib_rev_delta=>objectclas( `{"jobs":4}` ) ).
    cl_abap_unit_assert=>assert_initial( zcl_quib_rev_delta=>objectclas( `MATERIAL` ) ).
  ENDMETHOD.

ENDCLASS.


* Bridge tests: the methods that talk only to DuckDB, against a real
* quib_rev_server and its bookkeeping schema. Each test uses its own
* targets, as all of them share one database.
CLASS ltc_bridge DEFINITION FINAL FOR TESTING RISK LEVEL DANGEROUS DURATION MEDIUM.
  PRIVATE SECTION.
    METHODS register_keeps_status_and_run FOR TESTING.
    METHODS lease_is_reclaimed_after_ttl FOR TESTING.
    METHODS lost_lease_writes_no_state FOR TESTING.
    METHODS commit_and_release FOR TESTING.
    METHODS due_follows_cadence FOR TESTING.
    METHODS run_without_cycle_work FOR TESTING.
    METHODS run_records_a_failed_cycle FOR TESTING.

    METHODS state_of
      IMPORTING
        iv_target       TYPE string
        iv_method       TYPE string DEFAULT `WATERMARK`
        iv_cadence      TYPE string DEFAULT `micro:60`
      RETURNING
        VALUE(rs_state) TYPE zcl_quib_rev_delta=>ty_state.

    "! Registers, then fails the test on a register error.
    METHODS given
      IMPORTING
        is_state TYPE zcl_quib_rev_delta=>ty_state.

    METHODS sql
      IMPORTING
        iv_sql TYPE string.

    METHODS count
      IMPORTING
        iv_where        TYPE string
        iv_table        TYPE string DEFAULT `_quib_rev_delta_state`
      RETURNING
        VALUE(rv_count) TYPE i.
ENDCLASS.

CLASS ltc_bridge IMPLEMENTATION.

  METHOD state_of.
    rs_state-target = iv_target.
    rs_state-method = iv_method.
    rs_state-source_from = `ZDELTA_WM`.
    rs_state-keys = `CLIENT,ID`.
    rs_state-chg_col = `CHANGED_AT`.
    rs_state-wm_kind = `NUMTS`.
    rs_state-safety_secs = 30.
    rs_state-cadence = iv_cadence.
  ENDMETHOD.


  METHOD given.
    cl_abap_unit_assert=>assert_initial( act = zcl_quib_rev_delta=>register( is_state ) msg = is_state-target ).
  ENDMETHOD.


  METHOD sql.
    cl_abap_unit_assert=>assert_initial( act = zcl_quib_rev_util=>query( iv_sql )-error msg = iv_sql ).
  ENDMETHOD.


  METHOD count.
    rv_count = zcl_quib_rev_delta=>scalar( |SELECT count(*) AS c FROM { iv_table } WHERE { iv_where }| ).
  ENDMETHOD.


  METHOD register_keeps_status_and_run.
    DATA ls_first TYPE zcl_quib_rev_delta=>ty_state.
    DATA ls_second TYPE zcl_quib_rev_delta=>ty_state.
    DATA ls_read TYPE zcl_quib_rev_delta=>ty_state.

    ls_first = state_of( `dt_reg` ).
    given( ls_first ).
    ls_read = zcl_quib_rev_delta=>state( `dt_reg` ).
    ls_first-status = `IDLE`.
    cl_abap_unit_assert=>assert_equals( act = ls_read exp = ls_first ).

    " A cycle ran and failed afterwards.
    cl_abap_unit_assert=>assert_true( zcl_quib_rev_delta=>try_lease( `dt_reg` ) ).
    zcl_quib_rev_delta=>commit( iv_target = `dt_reg` iv_wm = `20261217000000.5` iv_rows = 7 ).
    zcl_quib_rev_delta=>release( iv_target = `dt_reg` iv_status = `ERROR` iv_error = `boom` ).

    " Every registered field changes; status, run time and rows stay.
    ls_second-target = `dt_reg`.
    ls_second-method = `CHANGEDOC`.
    ls_second-source_from = `MARA`.
    ls_second-keys = `MANDT,MATNR`.
    ls_second-chg_col = ``.
    ls_second-wm_kind = `DATETIME`.
    ls_second-wm_value = `20260101000000`.
    ls_second-safety_secs = 5.
    ls_second-cadence = `hourly`.
    ls_second-extra = `{"objectclas":"O'MATERIAL"}`.
    given( ls_second ).
    ls_read = zcl_quib_rev_delta=>state( `dt_reg` ).
    ls_second-status = `ERROR`.
    cl_abap_unit_assert=>assert_equals( act = ls_read exp = ls_second ).
    cl_abap_unit_assert=>assert_equals(
      act = count( `target='dt_reg' AND last_run_ts IS NOT NULL AND rows_applied=7 AND last_error='boom'` )
      exp = 1 ).

    " DATE watermarks run nightly, not as micro-batches.
    ls_first = state_of( iv_target = `dt_date` iv_cadence = `nightly` ).
    ls_first-wm_kind = `DATE`.
    given( ls_first ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>state( `dt_date` )-wm_kind exp = `DATE` ).
    ls_first = state_of( iv_target = `dt_date_micro` iv_cadence = `micro:60` ).
    ls_first-wm_kind = `DATE`.
    cl_abap_unit_assert=>assert_not_initial( zcl_quib_rev_delta=>register( ls_first ) ).
    cl_abap_unit_assert=>assert_equals( act = count( `target='dt_date_micro'` ) exp = 0 ).

    cl_abap_unit_assert=>assert_initial( zcl_quib_rev_delta=>state( `dt_never_registered` ) ).
  ENDMETHOD.


  METHOD lease_is_reclaimed_after_ttl.
    given( state_of( `dt_lease` ) ).
    cl_abap_unit_assert=>assert_true( act = zcl_quib_rev_delta=>try_lease( `dt_lease` ) msg = `free lease` ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>state( `dt_lease` )-status exp = `RUNNING` ).
    cl_abap_unit_assert=>assert_false( act = zcl_quib_rev_delta=>try_lease( `dt_lease` ) msg = `fresh lease` ).

    sql( `UPDATE _quib_rev_delta_state SET lease_ts = now() - INTERVAL 599 SECOND WHERE target='dt_lease'` ).
    cl_abap_unit_assert=>assert_false( act = zcl_quib_rev_delta=>try_lease( `dt_lease` ) msg = `599 s old` ).

    sql( `UPDATE _quib_rev_delta_state SET lease_ts = now() - INTERVAL 601 SECOND WHERE target='dt_lease'` ).
    cl_abap_unit_assert=>assert_true( act = zcl_quib_rev_delta=>try_lease( `dt_lease` ) msg = `601 s old` ).
    " Taken over with a new lease time.
    cl_abap_unit_assert=>assert_equals(
      act = count( `target='dt_lease' AND status='RUNNING' AND lease_ts >= now() - INTERVAL 60 SECOND` )
      exp = 1 ).
  ENDMETHOD.


  METHOD lost_lease_writes_no_state.
    DATA lv_a TYPE string.
    DATA lv_b TYPE string.

    " Cycle A holds the lease; it grows stale and cycle B takes it over,
    " then fails. A, finishing later, can neither commit its success over
    " B's failure nor release the target.
    given( state_of( `dt_taken` ) ).
    lv_a = zcl_quib_rev_delta=>take_lease( `dt_taken` ).
    cl_abap_unit_assert=>assert_not_initial( lv_a ).
    cl_abap_unit_assert=>assert_initial( act = zcl_quib_rev_delta=>take_lease( `dt_taken` ) msg = `lease held` ).
    sql( `UPDATE _quib_rev_delta_state SET lease_ts = lease_ts - INTERVAL 601 SECOND WHERE target='dt_taken'` ).
    lv_b = zcl_quib_rev_delta=>take_lease( `dt_taken` ).
    cl_abap_unit_assert=>assert_not_initial( lv_b ).
    cl_abap_unit_assert=>assert_initial( act = zcl_quib_rev_delta=>renew_lease( iv_target = `dt_taken` iv_lease = lv_a )
                                         msg = `A renews a lost lease` ).
    cl_abap_unit_assert=>assert_true(
      zcl_quib_rev_delta=>release( iv_target = `dt_taken` iv_status = `ERROR` iv_error = `B failed` iv_lease = lv_b ) ).

    cl_abap_unit_assert=>assert_false(
      zcl_quib_rev_delta=>commit( iv_target = `dt_taken` iv_wm = `20261217000000` iv_rows = 5 iv_lease = lv_a ) ).
    cl_abap_unit_assert=>assert_false( zcl_quib_rev_delta=>release( iv_target = `dt_taken` iv_lease = lv_a ) ).
    " An empty token is held by nobody.
    cl_abap_unit_assert=>assert_false( zcl_quib_rev_delta=>release( iv_target = `dt_taken` iv_lease = `` ) ).
    cl_abap_unit_assert=>assert_equals(
      act = count( `target='dt_taken' AND status='ERROR' AND last_error='B failed' AND wm_value IS NULL ` &&
                   `AND last_run_ts IS NULL` )
      exp = 1 ).
  ENDMETHOD.


  METHOD commit_and_release.
    given( state_of( `dt_commit` ) ).
    cl_abap_unit_assert=>assert_true( zcl_quib_rev_delta=>try_lease( `dt_commit` ) ).
    zcl_quib_rev_delta=>release( iv_target = `dt_commit` iv_status = `ERROR` iv_error = `it's broken` ).
    cl_abap_unit_assert=>assert_equals( act = count( `target='dt_commit' AND status='ERROR' AND last_error='it''s broken'` )
                                        exp = 1 ).

    zcl_quib_rev_delta=>commit( iv_target = `dt_commit` iv_wm = `20261217083603.1234567` iv_rows = 3 ).
    cl_abap_unit_assert=>assert_equals(
      act = count( `target='dt_commit' AND status='IDLE' AND last_error IS NULL AND rows_applied=3 ` &&
                   `AND wm_value='20261217083603.1234567' AND last_run_ts IS NOT NULL` )
      exp = 1 ).

    " An empty watermark keeps the stored one.
    zcl_quib_rev_delta=>commit( iv_target = `dt_commit` iv_wm = `` iv_rows = 0 ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>state( `dt_commit` )-wm_value
                                        exp = `20261217083603.1234567` ).
    " A watermark with a quote is stored as it is.
    zcl_quib_rev_delta=>commit( iv_target = `dt_commit` iv_wm = `x'y` iv_rows = 0 ).
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_delta=>state( `dt_commit` )-wm_value exp = `x'y` ).

    zcl_quib_rev_delta=>release( iv_target = `dt_commit` ).
    cl_abap_unit_assert=>assert_equals( act = count( `target='dt_commit' AND status='IDLE' AND last_error IS NULL` )
                                        exp = 1 ).
  ENDMETHOD.


  METHOD due_follows_cadence.
    DATA lt_due TYPE zcl_quib_rev_delta=>tt_target.

    given( state_of( `dt_due_never` ) ).
    given( state_of( `dt_due_recent` ) ).
    given( state_of( `dt_due_old` ) ).
    given( state_of( iv_target = `dt_due_manual` iv_cadence = `manual` ) ).
    given( state_of( `dt_due_busy` ) ).
    given( state_of( `dt_due_stale` ) ).
    given( state_of( iv_target = `dt_due_hour` iv_cadence = `hourly` ) ).
    given( state_of( iv_target = `dt_due_hour_old` iv_cadence = `hourly` ) ).
    sql( `UPDATE _quib_rev_delta_state SET last_run_ts = now() - INTERVAL 30 SECOND WHERE target='dt_due_recent'` ).
    sql( `UPDATE _quib_rev_delta_state SET last_run_ts = now() - INTERVAL 61 SECOND WHERE target='dt_due_old'` ).
    sql( `UPDATE _quib_rev_delta_state SET status='RUNNING', lease_ts = now() - INTERVAL 10 SECOND WHERE target='dt_due_busy'` ).
    sql( `UPDATE _quib_rev_delta_state SET status='RUNNING', lease_ts = now() - INTERVAL 601 SECOND WHERE target='dt_due_stale'` ).
    sql( `UPDATE _quib_rev_delta_state SET last_run_ts = now() - INTERVAL 3500 SECOND WHERE target='dt_due_hour'` ).
    sql( `UPDATE _quib_rev_delta_state SET last_run_ts = now() - INTERVAL 3700 SECOND WHERE target='dt_due_hour_old'` ).

    lt_due = zcl_quib_rev_delta=>due( ).
    cl_abap_unit_assert=>assert_true( boolc( line_exists( lt_due[ table_line = `dt_due_never` ] ) ) ).
    cl_abap_unit_assert=>assert_false( boolc( line_exists( lt_due[ table_line = `dt_due_recent` ] ) ) ).
    cl_abap_unit_assert=>assert_true( boolc( line_exists( lt_due[ table_line = `dt_due_old` ] ) ) ).
    cl_abap_unit_assert=>assert_false( boolc( line_exists( lt_due[ table_line = `dt_due_manual` ] ) ) ).
    cl_abap_unit_assert=>assert_false( boolc( line_exists( lt_due[ table_line = `dt_due_busy` ] ) ) ).
    cl_abap_unit_assert=>assert_true( boolc( line_exists( lt_due[ table_line = `dt_due_stale` ] ) ) ).
    cl_abap_unit_assert=>assert_false( boolc( line_exists( lt_due[ table_line = `dt_due_hour` ] ) ) ).
    cl_abap_unit_assert=>assert_true( boolc( line_exists( lt_due[ table_line = `dt_due_hour_old` ] ) ) ).
  ENDMETHOD.


  METHOD run_without_cycle_work.
    DATA ls_run TYPE zcl_quib_rev_delta=>ty_run.

    " Unregistered: an error and nothing written.
    ls_run = zcl_quib_rev_delta=>run( `dt_run_none` ).
    cl_abap_unit_assert=>assert_equals( act = ls_run-error exp = `no delta registration for dt_run_none` ).
    cl_abap_unit_assert=>assert_equals( act = count( iv_table = `_quib_rev_run_stats` iv_where = `target='dt_run_none'` )
                                        exp = 0 ).

    " Another cycle holds the lease: skipped, nothing written.
    given( state_of( `dt_run_busy` ) ).
    cl_abap_unit_assert=>assert_true( zcl_quib_rev_delta=>try_lease( `dt_run_busy` ) ).
    ls_run = zcl_quib_rev_delta=>run( `dt_run_busy` ).
    cl_abap_unit_assert=>assert_true( ls_run-skipped ).
    cl_abap_unit_assert=>assert_initial( ls_run-error ).
    cl_abap_unit_assert=>assert_equals( act = count( iv_table = `_quib_rev_run_stats` iv_where = `target='dt_run_busy'` )
                                        exp = 0 ).
  ENDMETHOD.



  METHOD run_records_a_failed_cycle.
    DATA ls_state TYPE zcl_quib_rev_delta=>ty_state.
    DATA ls_run TYPE zcl_quib_rev_delta=>ty_run.
    DATA lt_due TYPE zcl_quib_rev_delta=>tt_target.

    ls_state = state_of( iv_target = `dt_run_unknown` iv_method = `FOO` ).
    ls_state-wm_value = `20260101000000`.
    given( ls_state ).
    ls_run = zcl_quib_rev_delta=>run( `dt_run_unknown` ).
    cl_abap_unit_assert=>assert_equals( act = ls_run-error exp = `unknown delta method FOO` ).
    cl_abap_unit_assert=>assert_false( ls_run-skipped ).

    " Lease released as ERROR; run time and watermark stay.
    cl_abap_unit_assert=>assert_equals(
      act = count( `target='dt_run_unknown' AND status='ERROR' AND last_error='unknown delta method FOO' ` &&
                   `AND wm_value='20260101000000' AND last_run_ts IS NULL` )
      exp = 1 ).
    " One statistics row of the failed delta cycle.
    cl_abap_unit_assert=>assert_equals(
      act = count( iv_table = `_quib_rev_run_stats`
                   iv_where = `target='dt_run_unknown' AND source='ZDELTA_WM' AND run_type='DELTA' AND method='FOO' ` &&
                              `AND status='ERROR' AND wm_from='20260101000000' AND wm_to='' AND duration_ms >= 0 ` &&
                              `AND error_text='unknown delta method FOO'` )
      exp = 1 ).
    " Due again at the next tick.
    lt_due = zcl_quib_rev_delta=>due( ).
    cl_abap_unit_assert=>assert_true( boolc( line_exists( lt_due[ table_line = `dt_run_unknown` ] ) ) ).
  ENDMETHOD.

ENDCLASS.
