* Unit tests of the CDC executor's pure parts: the plan read from EV_PLAN,
* the staging condition, the prune statement and the number conversion,
* with positions beyond 32 bits.

CLASS ltc_plan DEFINITION DEFERRED.
CLASS ltc_bridge DEFINITION DEFERRED.
CLASS zcl_quib_rev_cdc DEFINITION LOCAL FRIENDS ltc_plan ltc_bridge.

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
              `"read_from":"(SELECT \"K\",\"_OP\",CAST(\"_SEQ\" AS BIGINT) AS \"_SEQ\" FROM \"ZCDC_ABC_LOG\") AS LOGREAD",` &&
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
      exp = `(SELECT "K","_OP",CAST("_SEQ" AS BIGINT) AS "_SEQ" FROM "ZCDC_ABC_LOG") AS LOGREAD` ).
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


* Bridge test: the executor's sequence PROVISION, SEED, CYCLE, staging of
* the log rows into <target>__cdclog, APPLY and the prune with %CONF%, run
* through the executor's own plan and apply calls against the real CDC
* handlers. The transpiled runtime has no native SQL, so DuckDB stands in
* for the SAP database: the log table is a DuckDB table of the planned
* name, staged with the plan's read source and the executor's condition
* exactly as the native load selects it, and pruned with the executor's
* prune statement.
CLASS ltc_bridge DEFINITION FINAL FOR TESTING RISK LEVEL DANGEROUS DURATION MEDIUM.
  PRIVATE SECTION.
    CONSTANTS c_target TYPE string VALUE `cdc_flights`.

    METHODS executor_sequence FOR TESTING.
    METHODS plan_members_match_the_type FOR TESTING.

    METHODS plan
      IMPORTING
        iv_action      TYPE string
        iv_source      TYPE string OPTIONAL
        iv_keys        TYPE string OPTIONAL
      RETURNING
        VALUE(rs_plan) TYPE zcl_quib_rev_cdc=>ty_plan.

    "! The native load of one cycle: SELECT * FROM <read_from> WHERE
    "! <condition> into the staging table.
    METHODS stage
      IMPORTING
        is_plan TYPE zcl_quib_rev_cdc=>ty_plan.

    METHODS sql
      IMPORTING
        iv_sql TYPE string.

    METHODS count
      IMPORTING
        iv_sql          TYPE string
      RETURNING
        VALUE(rv_count) TYPE i.
ENDCLASS.

CLASS ltc_bridge IMPLEMENTATION.

  METHOD plan.
    DATA lv_error TYPE string.

    zcl_quib_rev_cdc=>plan( EXPORTING iv_target = c_target
                                      iv_action = iv_action
                                      iv_source = iv_source
                                      iv_keys   = iv_keys
                            IMPORTING es_plan   = rs_plan
                                      ev_error  = lv_error ).
    cl_abap_unit_assert=>assert_initial( act = lv_error msg = iv_action ).
  ENDMETHOD.


  METHOD stage.
    sql( |CREATE TABLE { c_target }__cdclog AS SELECT * FROM { is_plan-read_from } | &&
         |WHERE { zcl_quib_rev_cdc=>stage_condition( iv_seq_col = is_plan-seq_col iv_position = is_plan-position ) }| ).
  ENDMETHOD.


  METHOD sql.
    cl_abap_unit_assert=>assert_initial( act = zcl_quib_rev_util=>query( iv_sql )-error msg = iv_sql ).
  ENDMETHOD.


  METHOD count.
    rv_count = zcl_quib_rev_delta=>scalar( iv_sql ).
  ENDMETHOD.


  METHOD executor_sequence.
    DATA ls_plan TYPE zcl_quib_rev_cdc=>ty_plan.
    DATA ls_result TYPE zcl_quib_rev_cdc=>ty_result.
    DATA lt_keys TYPE zcl_quib_rev_delta=>tt_text.
    DATA lv_prune TYPE string.

    sql( |CREATE TABLE { c_target } (k VARCHAR PRIMARY KEY, v INTEGER); | &&
         |INSERT INTO { c_target } VALUES ('1',10),('2',20),('3',30)| ).

    " PROVISION: the statements to run natively, registration at position 0.
    ls_plan = plan( iv_action = `PROVISION` iv_source = `ZFLIGHTS` iv_keys = `K` ).
    cl_abap_unit_assert=>assert_equals( act = ls_plan-log_table exp = `ZCDC_ZFLIGHTS_LOG` ).
    cl_abap_unit_assert=>assert_equals( act = ls_plan-position exp = 0 ).
    lt_keys = VALUE #( ( `K` ) ).
    cl_abap_unit_assert=>assert_equals( act = ls_plan-key_cols exp = lt_keys ).
    cl_abap_unit_assert=>assert_equals( act = lines( ls_plan-provision_ddl ) exp = 3 ).
    cl_abap_unit_assert=>assert_equals( act = ls_plan-teardown_ddl[ 3 ] exp = `DROP SEQUENCE "ZCDC_ZFLIGHTS_SEQ"` ).
    cl_abap_unit_assert=>assert_equals(
      act = count( |SELECT count(*) AS c FROM _quib_rev_cdc WHERE target='{ c_target }' AND status='PROVISIONED'| )
      exp = 1 ).

    " The triggers are live (here: the log table exists); SEED.
    sql( `CREATE TABLE "ZCDC_ZFLIGHTS_LOG" ("K" VARCHAR, "_OP" VARCHAR, "_SEQ" BIGINT, "_TS" TIMESTAMP)` ).
    ls_plan = plan( `SEED` ).
    cl_abap_unit_assert=>assert_initial( ls_plan ).
    cl_abap_unit_assert=>assert_equals(
      act = count( |SELECT count(*) AS c FROM _quib_rev_cdc WHERE target='{ c_target }' AND status IN ('SEEDED','ACTIVE')| )
      exp = 1 ).

    " Three deletes at the source, one of a key the target never had.
    sql( `INSERT INTO "ZCDC_ZFLIGHTS_LOG" VALUES ('2','D',1,now()),('3','D',2,now()),('9','D',3,now())` ).
    ls_plan = plan( `CYCLE` ).
    cl_abap_unit_assert=>assert_equals( act = ls_plan-position exp = 0 ).
    stage( ls_plan ).
    ls_result = zcl_quib_rev_cdc=>apply( iv_target  = c_target
                                         iv_staging = |{ c_target }__cdclog|
                                         iv_keys    = concat_lines_of( table = ls_plan-key_cols sep = `,` ) ).
    cl_abap_unit_assert=>assert_initial( ls_result-error ).
    cl_abap_unit_assert=>assert_true( ls_result-applied ).
    cl_abap_unit_assert=>assert_equals( act = ls_result-del exp = 2 ).
    cl_abap_unit_assert=>assert_equals( act = ls_result-ins exp = 0 ).
    cl_abap_unit_assert=>assert_equals( act = ls_result-prune exp = 3 ).
    cl_abap_unit_assert=>assert_equals( act = count( |SELECT count(*) AS c FROM { c_target }| ) exp = 1 ).

    " Prune up to the confirmed position; a later change stays in the log.
    sql( `INSERT INTO "ZCDC_ZFLIGHTS_LOG" VALUES ('1','D',4,now())` ).
    lv_prune = zcl_quib_rev_cdc=>prune_statement( iv_sql = ls_plan-prune_sql iv_confirmed = ls_result-prune ).
    cl_abap_unit_assert=>assert_equals( act = lv_prune exp = `DELETE FROM "ZCDC_ZFLIGHTS_LOG" WHERE "_SEQ" <= 3` ).
    sql( lv_prune ).
    cl_abap_unit_assert=>assert_equals( act = count( `SELECT count(*) AS c FROM "ZCDC_ZFLIGHTS_LOG"` ) exp = 1 ).

    " Next cycle starts after the applied position.
    ls_plan = plan( `CYCLE` ).
    cl_abap_unit_assert=>assert_equals( act = ls_plan-position exp = 3 ).
    stage( ls_plan ).
    ls_result = zcl_quib_rev_cdc=>apply( iv_target = c_target iv_staging = |{ c_target }__cdclog| iv_keys = `K` ).
    cl_abap_unit_assert=>assert_equals( act = ls_result-del exp = 1 ).
    cl_abap_unit_assert=>assert_equals( act = ls_result-prune exp = 4 ).
    sql( zcl_quib_rev_cdc=>prune_statement( iv_sql = ls_plan-prune_sql iv_confirmed = ls_result-prune ) ).

    " Nothing new: nothing applied, so the executor prunes nothing.
    ls_plan = plan( `CYCLE` ).
    cl_abap_unit_assert=>assert_equals( act = ls_plan-position exp = 4 ).
    stage( ls_plan ).
    ls_result = zcl_quib_rev_cdc=>apply( iv_target = c_target iv_staging = |{ c_target }__cdclog| iv_keys = `K` ).
    cl_abap_unit_assert=>assert_initial( ls_result-error ).
    cl_abap_unit_assert=>assert_false( ls_result-applied ).
    cl_abap_unit_assert=>assert_equals( act = ls_result-prune exp = 4 ).

    " DISABLE hands out the teardown; the heartbeat no longer picks it up.
    ls_plan = plan( `DISABLE` ).
    cl_abap_unit_assert=>assert_equals( act = ls_plan-teardown_ddl[ 1 ] exp = `DROP TRIGGER "ZCDC_ZFLIGHTS_D"` ).
    cl_abap_unit_assert=>assert_equals(
      act = count( |SELECT count(*) AS c FROM _quib_rev_cdc WHERE target='{ c_target }' AND status IN ('SEEDED','ACTIVE')| )
      exp = 0 ).

    " Provisioning again starts over at position 0 from the registration.
    ls_plan = plan( iv_action = `PROVISION` iv_source = `ZFLIGHTS` iv_keys = `K` ).
    cl_abap_unit_assert=>assert_equals( act = ls_plan-position exp = 0 ).
  ENDMETHOD.


  METHOD plan_members_match_the_type.
    DATA lv_target TYPE string VALUE `cdc_members`.
    DATA lv_source TYPE string VALUE `/AB/CD-1`.
    DATA lv_keys TYPE string VALUE `K1, K2`.
    DATA lv_mode TYPE string VALUE `DELETE_ONLY`.
    DATA lv_action TYPE string VALUE `PROVISION`.
    DATA lv_raw TYPE string.
    DATA lv_error TYPE string.
    DATA ls_plan TYPE zcl_quib_rev_cdc=>ty_plan.
    DATA lt_rows TYPE zcl_quib_rev_delta=>tt_json_rows.
    DATA lt_object TYPE zcl_quib_rev_delta=>tt_json_object.
    DATA ls_member TYPE zcl_quib_rev_delta=>ty_json_member.
    DATA lv_name TYPE string.
    DATA lv_position TYPE int8.
    FIELD-SYMBOLS <lg_component> TYPE any.

    " The raw answer of the function module ...
    CALL FUNCTION 'Z_DUCKDB_CDC_PLAN'
      DESTINATION 'QUIB_REV'
      EXPORTING
        iv_target = lv_target
        iv_source = lv_source
        iv_keys   = lv_keys
        iv_mode   = lv_mode
        iv_action = lv_action
      IMPORTING
        ev_plan   = lv_raw
        ev_error  = lv_error
      EXCEPTIONS
        OTHERS    = 1.
    cl_abap_unit_assert=>assert_equals( act = sy-subrc exp = 0 ).
    cl_abap_unit_assert=>assert_initial( lv_error ).

    " ... against the executor's plan of the same registration.
    zcl_quib_rev_cdc=>plan( EXPORTING iv_target = lv_target
                                      iv_action = `CYCLE`
                            IMPORTING es_plan   = ls_plan
                                      ev_error  = lv_error ).
    cl_abap_unit_assert=>assert_initial( lv_error ).

    lt_rows = zcl_quib_rev_delta=>json_rows( lv_raw ).
    cl_abap_unit_assert=>assert_equals( act = lines( lt_rows ) exp = 1 ).
    READ TABLE lt_rows INTO lt_object INDEX 1.
    cl_abap_unit_assert=>assert_equals( act = lines( lt_object ) exp = 11 ).
    LOOP AT lt_object INTO ls_member.
      lv_name = to_upper( ls_member-name ).
      ASSIGN COMPONENT lv_name OF STRUCTURE ls_plan TO <lg_component>.
      cl_abap_unit_assert=>assert_equals( act = sy-subrc exp = 0 msg = |member { ls_member-name }| ).
      CASE lv_name.
        WHEN `KEY_COLS` OR `PROVISION_DDL` OR `TEARDOWN_DDL`.
          cl_abap_unit_assert=>assert_equals( act = <lg_component> exp = ls_member-items msg = ls_member-name ).
          cl_abap_unit_assert=>assert_not_initial( act = ls_member-items msg = ls_member-name ).
        WHEN `POSITION`.
          lv_position = ls_member-value.
          cl_abap_unit_assert=>assert_equals( act = <lg_component> exp = lv_position msg = ls_member-name ).
        WHEN OTHERS.
          cl_abap_unit_assert=>assert_equals( act = <lg_component> exp = ls_member-value msg = ls_member-name ).
          cl_abap_unit_assert=>assert_not_initial( act = ls_member-value msg = ls_member-name ).
      ENDCASE.
    ENDLOOP.
    cl_abap_unit_assert=>assert_equals( act = ls_plan-log_table exp = `ZCDC__AB_CD_1_LOG` ).
  ENDMETHOD.

ENDCLASS.
