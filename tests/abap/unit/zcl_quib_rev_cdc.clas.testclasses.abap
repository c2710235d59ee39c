* Unit tests of the CDC executor: the plan read from EV_PLAN, the prune
* statement and the number conversion with positions beyond 32 bits, the
* refusal of the full mode for LOB sources and the heartbeat's line of an
* outcome. The steps of a cycle against stand-ins for the SAP side, and the
* executor against the real server, are in ../sqlite (they need Open SQL).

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
    METHODS prune_every_placeholder FOR TESTING.
    METHODS numbers_from_exports FOR TESTING.
    METHODS full_mode_refused_for_lobs FOR TESTING.
    METHODS heartbeat_line_of_each_outcome FOR TESTING.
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
              `"CREATE COLUMN TABLE \"ZCDC_ABC_LOG\" (\"K\" NVARCHAR(5000),\"_OP\" NVARCHAR(1),\"_SEQ\" BIGINT,` &&
              `\"_TS\" TIMESTAMP,\"_CLAIM\" BIGINT)",` &&
              `"CREATE TRIGGER \"ZCDC_ABC_D\" AFTER DELETE ON \"ABC\" REFERENCING OLD ROW AS oldr FOR EACH ROW BEGIN ` &&
              `INSERT INTO \"ZCDC_ABC_LOG\" (\"K\",\"_OP\",\"_SEQ\",\"_TS\") VALUES ` &&
              `(:oldr.\"K\",'D',\"ZCDC_ABC_SEQ\".NEXTVAL,CURRENT_TIMESTAMP); END",` &&
              `"CREATE TRIGGER \"ZCDC_ABC_U\" AFTER UPDATE ON \"ABC\" REFERENCING OLD ROW AS oldr, NEW ROW AS newr ` &&
              `FOR EACH ROW BEGIN IF :oldr.\"K\" <> :newr.\"K\" THEN INSERT INTO \"ZCDC_ABC_LOG\" ` &&
              `(\"K\",\"_OP\",\"_SEQ\",\"_TS\") VALUES (:oldr.\"K\",'D',\"ZCDC_ABC_SEQ\".NEXTVAL,CURRENT_TIMESTAMP); END IF; END"],` &&
              `"teardown_ddl":["DROP TRIGGER \"ZCDC_ABC_D\"","DROP TRIGGER \"ZCDC_ABC_U\"","DROP TABLE \"ZCDC_ABC_LOG\"",` &&
              `"DROP SEQUENCE \"ZCDC_ABC_SEQ\""],` &&
              `"read_sql":"SELECT \"K\",\"_OP\",\"_SEQ\",\"_CLAIM\" FROM \"ZCDC_ABC_LOG\" WHERE \"_CLAIM\" IS NULL OR ` &&
              `\"_CLAIM\" > 9007199254740993 ORDER BY \"_SEQ\"",` &&
              `"read_from":"(SELECT \"K\",\"_OP\",CAST(\"_SEQ\" AS BIGINT) AS \"_SEQ\",CAST(\"_CLAIM\" AS BIGINT) AS \"_CLAIM\" ` &&
              `FROM \"ZCDC_ABC_LOG\" WHERE \"_CLAIM\" > 9007199254740993) AS LOGREAD",` &&
              `"prune_sql":"DELETE FROM \"ZCDC_ABC_LOG\" WHERE \"_CLAIM\" <= %CONF%",` &&
              `"claim_sql":"UPDATE \"ZCDC_ABC_LOG\" SET \"_CLAIM\" = 9007199254740994 WHERE \"_CLAIM\" IS NULL"` &&
              `,"source":"ABC","mode":"DELETE_ONLY"}`.

    ls_plan = zcl_quib_rev_cdc=>parse_plan( lv_json ).

    cl_abap_unit_assert=>assert_equals( act = ls_plan-log_table exp = `ZCDC_ABC_LOG` ).
    cl_abap_unit_assert=>assert_equals( act = ls_plan-seq_name exp = `ZCDC_ABC_SEQ` ).
    cl_abap_unit_assert=>assert_equals( act = ls_plan-op_col exp = `_OP` ).
    cl_abap_unit_assert=>assert_equals( act = ls_plan-seq_col exp = `_SEQ` ).
    cl_abap_unit_assert=>assert_equals( act = ls_plan-position exp = 9007199254740993 ).
    lt_exp = VALUE #( ( `K` ) ).
    cl_abap_unit_assert=>assert_equals( act = ls_plan-key_cols exp = lt_exp ).
    cl_abap_unit_assert=>assert_equals( act = lines( ls_plan-provision_ddl ) exp = 4 ).
    cl_abap_unit_assert=>assert_char_cp( act = ls_plan-provision_ddl[ 3 ]
                                         exp = `CREATE TRIGGER "ZCDC_ABC_D" AFTER DELETE ON "ABC" *(:oldr."K",'D',*` ).
    cl_abap_unit_assert=>assert_char_cp( act = ls_plan-provision_ddl[ 4 ]
                                         exp = `* IF :oldr."K" <> :newr."K" THEN INSERT *(:oldr."K",'D',*; END IF; END` ).
    lt_exp = VALUE #( ( `DROP TRIGGER "ZCDC_ABC_D"` ) ( `DROP TRIGGER "ZCDC_ABC_U"` ) ( `DROP TABLE "ZCDC_ABC_LOG"` )
                      ( `DROP SEQUENCE "ZCDC_ABC_SEQ"` ) ).
    cl_abap_unit_assert=>assert_equals( act = ls_plan-teardown_ddl exp = lt_exp ).
    cl_abap_unit_assert=>assert_equals(
      act = ls_plan-read_sql
      exp = `SELECT "K","_OP","_SEQ","_CLAIM" FROM "ZCDC_ABC_LOG" WHERE "_CLAIM" IS NULL OR "_CLAIM" > 9007199254740993 ORDER BY "_SEQ"` ).
    cl_abap_unit_assert=>assert_equals(
      act = ls_plan-read_from
      exp = `(SELECT "K","_OP",CAST("_SEQ" AS BIGINT) AS "_SEQ",CAST("_CLAIM" AS BIGINT) AS "_CLAIM" ` &&
            `FROM "ZCDC_ABC_LOG" WHERE "_CLAIM" > 9007199254740993) AS LOGREAD` ).
    cl_abap_unit_assert=>assert_equals( act = ls_plan-prune_sql
                                        exp = `DELETE FROM "ZCDC_ABC_LOG" WHERE "_CLAIM" <= %CONF%` ).
    cl_abap_unit_assert=>assert_equals(
      act = ls_plan-claim_sql
      exp = `UPDATE "ZCDC_ABC_LOG" SET "_CLAIM" = 9007199254740994 WHERE "_CLAIM" IS NULL` ).
    cl_abap_unit_assert=>assert_equals( act = ls_plan-source exp = `ABC` ).
    cl_abap_unit_assert=>assert_equals( act = ls_plan-mode exp = `DELETE_ONLY` ).
  ENDMETHOD.


  METHOD empty_or_unreadable_plan.
    " SEED answers an empty plan; nothing to run from it.
    cl_abap_unit_assert=>assert_initial( zcl_quib_rev_cdc=>parse_plan( `` ) ).
    cl_abap_unit_assert=>assert_initial( zcl_quib_rev_cdc=>parse_plan( `{"provision_ddl":["DROP TABLE x"` ) ).
  ENDMETHOD.


  METHOD prune_every_placeholder.
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_cdc=>prune_statement( iv_sql       = `DELETE FROM "L" WHERE "_CLAIM" <= %CONF% AND %CONF% > 0`
                                               iv_confirmed = 4294967297 )
      exp = `DELETE FROM "L" WHERE "_CLAIM" <= 4294967297 AND 4294967297 > 0` ).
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


  METHOD full_mode_refused_for_lobs.
    DATA lt_fields TYPE zcl_quib_rev_cdc=>tt_field.

    " Long CHAR, RAW and short strings fit the log's text columns.
    lt_fields = VALUE #( ( fieldname = `MANDT` datatype = `CLNT` ) ( fieldname = `GUID` datatype = `RAW` )
                         ( fieldname = `TEXT` datatype = `CHAR` ) ( fieldname = `SHORT` datatype = `SSTR` )
                         ( fieldname = `.INCLUDE` datatype = `` ) ).
    cl_abap_unit_assert=>assert_initial( zcl_quib_rev_cdc=>lob_refusal( iv_source = `ZT` it_fields = lt_fields ) ).

    APPEND VALUE #( fieldname = `NOTE` datatype = `STRG` ) TO lt_fields.
    APPEND VALUE #( fieldname = `BLOB` datatype = `RSTR` ) TO lt_fields.
    APPEND VALUE #( fieldname = `OLD_LONG` datatype = `LCHR` ) TO lt_fields.
    APPEND VALUE #( fieldname = `OLD_RAW` datatype = `LRAW` ) TO lt_fields.
    cl_abap_unit_assert=>assert_equals(
      act = zcl_quib_rev_cdc=>lob_refusal( iv_source = `ZT` it_fields = lt_fields )
      exp = `CDC: source ZT has string/LOB columns NOTE (STRG), BLOB (RSTR), OLD_LONG (LCHR), OLD_RAW (LRAW); ` &&
            `FULL_IUD logs every column as text of at most 5000 characters and cannot log them — ` &&
            `provision DELETE_ONLY or use the SNAPSHOT delta method instead` ).
  ENDMETHOD.



  METHOD heartbeat_line_of_each_outcome.
    TYPES:
      BEGIN OF ty_case,
        outcome TYPE zcl_quib_rev_cdc=>ty_outcome,
        text    TYPE string,
      END OF ty_case.
    DATA lt_cases TYPE STANDARD TABLE OF ty_case WITH EMPTY KEY.
    DATA ls_case TYPE ty_case.

    " Applied counts, nothing new, a skipped run's note, an error (also
    " one without target: the registrations could not be read), and the
    " deletes a delete-only batch left out.
    lt_cases = VALUE #(
      ( outcome = VALUE #( target = `mara` result = VALUE #( ins = 1 upd = 2 del = 3 prune = 5000000000 applied = abap_true ) )
        text = `mara: applied ins 1 upd 2 del 3, position 5000000000` )
      ( outcome = VALUE #( target = `mara` result = VALUE #( prune = 7 ) )
        text = `mara: nothing new, position 7` )
      ( outcome = VALUE #( target = `mara` result = VALUE #( note = `CDC: target mara is locked by X; this run skipped` ) )
        text = `mara: skipped: CDC: target mara is locked by X; this run skipped` )
      ( outcome = VALUE #( target = `mara` result = VALUE #( error = `DuckDB execute failed: Conversion Error: x` prune = 7 ) )
        text = `mara: ERROR: DuckDB execute failed: Conversion Error: x` )
      ( outcome = VALUE #( result = VALUE #( error = `CDC: the registrations could not be read: RFC subrc=2` ) )
        text = `ERROR: CDC: the registrations could not be read: RFC subrc=2` )
      ( outcome = VALUE #( target = `vbap` result = VALUE #( del = 4 prune = 9 applied = abap_true reinserted = 2 ) )
        text = `vbap: applied ins 0 upd 0 del 4, position 9; 2 deletes left out (key in the source again)` ) ).
    LOOP AT lt_cases INTO ls_case.
      cl_abap_unit_assert=>assert_equals( act = zcl_quib_rev_cdc=>outcome_text( ls_case-outcome )
                                          exp = ls_case-text ).
    ENDLOOP.
  ENDMETHOD.

ENDCLASS.
