* Unit tests of the CDC executor's pure parts: the plan read from EV_PLAN,
* the staging condition, the prune statement and the number conversion,
* with positions beyond 32 bits.

CLASS ltc_plan DEFINITION DEFERRED.
CLASS zcl_quib_rev_cdc DEFINITION LOCAL FRIENDS ltc_plan.

CLASS ltc_plan DEFINITION FINAL FOR TESTING RISK LEVEL HARMLESS DURATION SHORT.
  PRIVATE SECTION.
    TYPES:
      BEGIN OF ty_number,
        text  TYPE string,
        value TYPE int8,
      END OF ty_number.
    TYPES ty_numbers TYPE STANDARD TABLE OF ty_number WITH EMPTY KEY.

    METHODS plan_members_by_name FOR TESTING.
    METHODS empty_or_unreadable_plan FOR TESTING.
    METHODS staging_condition FOR TESTING.
    METHODS prune_every_placeholder FOR TESTING.
    METHODS numbers_from_exports FOR TESTING.
ENDCLASS.

CLASS ltc_plan IMPLEMENTATION.

  METHOD plan_members_by_name.
    DATA lv_json TYPE string.
    DATA ls_plan TYPE zcl_quib_rev_cdc=>ty_plan.
    DATA lt_exp TYPE zcl_quib_rev_delta=>tt_text.

    " EV_PLAN of a delete-only plan for the source ABC with the key K.
    lv_json = `{"log_table":"ZCDC_ABC_LOG","seq_name":"ZCDC_ABC_SEQ","op_col":"_OP","seq_col":"_SEQ",` &&
              `"position":9007199254740993,"key_cols":["K"],` &&
              `"provision_ddl":["CREATE SEQUENCE \"ZCDC_ABC_SEQ\" START WITH 1 INCREMENT BY 1",` &&
              `"CREATE COLUMN TABLE \"ZCDC_ABC_LOG\" (\"K\" NVARCHAR(255),\"_OP\" NVARCHAR(1),\"_SEQ\" BIGINT,\"_TS\" TIMESTAMP)",` &&
              `"CREATE TRIGGER \"ZCDC_ABC_D\" AFTER DELETE ON \"ABC\" REFERENCING OLD ROW AS oldr FOR EACH ROW BEGIN ` &&
              `INSERT INTO \"ZCDC_ABC_LOG\" (\"K\",\"_OP\",\"_SEQ\",\"_TS\") VALUES ` &&
              `(:oldr.\"K\",'D',\"ZCDC_ABC_SEQ\".NEXTVAL,CURRENT_TIMESTAMP); END"],` &&
              `"teardown_ddl":["DROP TRIGGER \"ZCDC_ABC_D\"","DROP TABLE \"ZCDC_ABC_LOG\"","DROP SEQUENCE \"ZCDC_ABC_SEQ\""],` &&
              `"read_sql":"SELECT \"K\",\"_OP\",\"_SEQ\" FROM \"ZCDC_ABC_LOG\" WHERE \"_SEQ\" > 5000000001 ORDER BY \"_SEQ\"",` &&
              `"read_from":"(SELECT \"K\",\"_OP\",CAST(\"_SEQ\" AS INTEGER) AS \"_SEQ\" FROM \"ZCDC_ABC_LOG\") AS LOGREAD",` &&
              `"prune_sql":"DELETE FROM \"ZCDC_ABC_LOG\" WHERE \"_SEQ\" <= %CONF%"}`.

    ls_plan = zcl_quib_rev_cdc=>parse_plan( lv_json ).

    cl_abap_unit_assert=>assert_equals( act = ls_plan-log_table exp = `ZCDC_ABC_LOG` ).
    cl_abap_unit_assert=>assert_equals( act = ls_plan-seq_name exp = `ZCDC_ABC_SEQ` ).
    cl_abap_unit_assert=>assert_equals( act = ls_plan-op_col exp = `_OP` ).
    cl_abap_unit_assert=>assert_equals( act = ls_plan-seq_col exp = `_SEQ` ).
    cl_abap_unit_assert=>assert_equals( act = ls_plan-position exp = 9007199254740993 ).
    lt_exp = VALUE #( ( `K` ) ).
    cl_abap_unit_assert=>assert_equals( act = ls_plan-key_cols exp = lt_exp ).
    cl_abap_unit_assert=>assert_equals( act = lines( ls_plan-provision_ddl ) exp = 3 ).
    cl_abap_unit_assert=>assert_char_cp( act = ls_plan-provision_ddl[ 3 ]
                                         exp = `CREATE TRIGGER "ZCDC_ABC_D" AFTER DELETE ON "ABC" *(:oldr."K",'D',*` ).
    lt_exp = VALUE #( ( `DROP TRIGGER "ZCDC_ABC_D"` ) ( `DROP TABLE "ZCDC_ABC_LOG"` ) ( `DROP SEQUENCE "ZCDC_ABC_SEQ"` ) ).
    cl_abap_unit_assert=>assert_equals( act = ls_plan-teardown_ddl exp = lt_exp ).
    cl_abap_unit_assert=>assert_equals(
      act = ls_plan-read_sql
      exp = `SELECT "K","_OP","_SEQ" FROM "ZCDC_ABC_LOG" WHERE "_SEQ" > 5000000001 ORDER BY "_SEQ"` ).
    cl_abap_unit_assert=>assert_equals(
      act = ls_plan-read_from
      exp = `(SELECT "K","_OP",CAST("_SEQ" AS INTEGER) AS "_SEQ" FROM "ZCDC_ABC_LOG") AS LOGREAD` ).
    cl_abap_unit_assert=>assert_equals( act = ls_plan-prune_sql
                                        exp = `DELETE FROM "ZCDC_ABC_LOG" WHERE "_SEQ" <= %CONF%` ).
  ENDMETHOD.


  METHOD empty_or_unreadable_plan.
    " SEED answers an empty plan; nothing to run from it.
    cl_abap_unit_assert=>assert_initial( zcl_quib_rev_cdc=>parse_plan( `` ) ).
    cl_abap_unit_assert=>assert_initial( zcl_quib_rev_cdc=>parse_plan( `{"provision_ddl":["DROP TABLE x"` ) ).
  ENDMETHOD.


  METHOD staging_condition.
    cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_cdc=>stage_condition( iv_seq_col = `_SEQ` iv_position = 0 )
                                        exp = `"_SEQ" > 0` ).
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_cdc=>stage_condition( iv_seq_col = `S"Q` iv_position = 9007199254740993 )
      exp = `"S""Q" > 9007199254740993` ).
  ENDMETHOD.


  METHOD prune_every_placeholder.
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_cdc=>prune_statement( iv_sql       = `DELETE FROM "L" WHERE "_SEQ" <= %CONF% AND %CONF% > 0`
                                               iv_confirmed = 4294967297 )
      exp = `DELETE FROM "L" WHERE "_SEQ" <= 4294967297 AND 4294967297 > 0` ).
  ENDMETHOD.


  METHOD numbers_from_exports.
    DATA lt_cases TYPE ty_numbers.
    DATA ls_case TYPE ty_number.

    lt_cases = VALUE #(
      ( text = `0`            value = 0 )
      ( text = ` 17 `         value = 17 )
      ( text = `-3`           value = -3 )
      ( text = `5000000000`   value = 5000000000 )
      ( text = `9007199254740993` value = 9007199254740993 )
      ( text = ``             value = 0 )
      ( text = `12x`          value = 0 )
      ( text = `1.5`          value = 0 ) ).
    LOOP AT lt_cases INTO ls_case.
      cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_cdc=>to_int8( ls_case-text )
                                          exp = ls_case-value
                                          msg = |text [{ ls_case-text }]| ).
    ENDLOOP.
  ENDMETHOD.

ENDCLASS.

