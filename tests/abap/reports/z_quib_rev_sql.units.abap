* Unit tests of the SQL console's helpers: the statement count that keeps
* "Generate" from running more than one query, the escaping and layout of
* the generated snippet, and the example list.

CLASS ltc_script DEFINITION FINAL FOR TESTING RISK LEVEL HARMLESS DURATION SHORT.
  PRIVATE SECTION.
    TYPES:
      BEGIN OF ty_case,
        sql   TYPE string,
        count TYPE i,
        probe TYPE abap_bool,
      END OF ty_case.
    TYPES ty_cases TYPE STANDARD TABLE OF ty_case WITH EMPTY KEY.

    METHODS split_outside_quotes_comments FOR TESTING.
    METHODS only_queries_are_probed FOR TESTING.
ENDCLASS.

CLASS ltc_script IMPLEMENTATION.

  METHOD split_outside_quotes_comments.
    DATA lt_cases TYPE ty_cases.
    DATA ls_case TYPE ty_case.

    lt_cases = VALUE #(
      ( sql = `SELECT 1` count = 1 probe = abap_true )
      ( sql = `SELECT 1;` count = 1 probe = abap_true )
      ( sql = |SELECT 1;\n-- done\n| count = 1 probe = abap_true )
      ( sql = `;;SELECT 1;;` count = 1 probe = abap_false )
      ( sql = `SELECT 1; DROP TABLE t` count = 2 probe = abap_false )
      ( sql = |SELECT 1\n;\nDELETE FROM t| count = 2 probe = abap_false )
      ( sql = `SELECT ';' AS semi` count = 1 probe = abap_true )
      ( sql = `SELECT 'it''s; fine'` count = 1 probe = abap_true )
      ( sql = `SELECT "a;b" FROM t` count = 1 probe = abap_true )
      ( sql = `SELECT "a"";b" FROM t` count = 1 probe = abap_true )
      ( sql = `SELECT 1 -- ; DROP TABLE t` count = 1 probe = abap_true )
      ( sql = |SELECT 1 -- comment\n; DROP TABLE t| count = 2 probe = abap_false )
      ( sql = `SELECT 1 /* ; */ ; /* ; */` count = 1 probe = abap_true )
      " Block comments nest: the quote is inside the comment.
      ( sql = `SELECT 1 /* /* */ ' */ ; SELECT 2; -- '` count = 2 probe = abap_false )
      ( sql = `SELECT 1 /* /* */ ; DROP TABLE t; */` count = 1 probe = abap_true )
      ( sql = `SELECT 1 /* ; DROP TABLE t` count = -1 probe = abap_false )
      ( sql = `SELECT 'open ; DROP TABLE t` count = -1 probe = abap_false )
      " A plain string ends at the quote after the backslash ...
      ( sql = `SELECT 'a\'; DROP TABLE t; --'` count = 2 probe = abap_false )
      " ... an E-string does not.
      ( sql = `SELECT E'\''; DROP TABLE t; --'` count = 2 probe = abap_false )
      ( sql = `SELECT E'a\'; b' AS x` count = 1 probe = abap_true )
      ( sql = `SELECT name'; DROP TABLE t; --'` count = 1 probe = abap_true )
      ( sql = `SELECT $$;$$ AS x` count = 1 probe = abap_true )
      ( sql = `SELECT $q$ ' ; $q$ AS x` count = 1 probe = abap_true )
      ( sql = `SELECT $$'$$; DROP TABLE t; SELECT ''` count = 3 probe = abap_false )
      ( sql = `SELECT $1; DROP TABLE t` count = 2 probe = abap_false )
      " A dollar sign inside a name starts no quote.
      ( sql = `SELECT 1 AS ab$$q$ ; DROP TABLE t; SELECT 1 AS cd$q$` count = 3 probe = abap_false )
      ( sql = `SELECT 1 AS é$$; DROP TABLE t; SELECT 1 AS é$$` count = 3 probe = abap_false )
      ( sql = `SELECT 1 AS xe'; DROP TABLE t; SELECT '\'` count = -1 probe = abap_false )
      ( sql = `WITH x AS (SELECT 1) SELECT * FROM x; DELETE FROM t` count = 2 probe = abap_false ) ).

    LOOP AT lt_cases INTO ls_case.
      cl_abap_unit_assert=>assert_equals( act = lcl_script=>statement_count( ls_case-sql )
                                          exp = ls_case-count
                                          msg = ls_case-sql ).
      cl_abap_unit_assert=>assert_equals( act = lcl_script=>may_probe( ls_case-sql )
                                          exp = ls_case-probe
                                          msg = ls_case-sql ).
    ENDLOOP.
  ENDMETHOD.


  METHOD only_queries_are_probed.
    DATA lt_cases TYPE ty_cases.
    DATA ls_case TYPE ty_case.

    lt_cases = VALUE #(
      ( sql = `select 42` probe = abap_true )
      ( sql = |  \n\tWITH t AS (SELECT 1) FROM t| probe = abap_true )
      ( sql = `FROM range(3)` probe = abap_true )
      ( sql = `DESCRIBE SELECT 1` probe = abap_true )
      ( sql = `SHOW TABLES` probe = abap_true )
      ( sql = `PRAGMA version` probe = abap_true )
      ( sql = `VALUES (1), (2)` probe = abap_true )
      ( sql = `TABLE t` probe = abap_true )
      ( sql = `INSERT INTO t VALUES (1)` probe = abap_false )
      ( sql = `CREATE TABLE t AS SELECT 1` probe = abap_false )
      ( sql = `DELETE FROM t` probe = abap_false )
      ( sql = |-- a comment first\nSELECT 1| probe = abap_false )
      ( sql = `` probe = abap_false ) ).

    LOOP AT lt_cases INTO ls_case.
      cl_abap_unit_assert=>assert_equals( act = lcl_script=>may_probe( ls_case-sql )
                                          exp = ls_case-probe
                                          msg = ls_case-sql ).
    ENDLOOP.
  ENDMETHOD.

ENDCLASS.


CLASS ltc_snippet DEFINITION FINAL FOR TESTING RISK LEVEL HARMLESS DURATION SHORT.
  PRIVATE SECTION.
    METHODS escapes_template_characters FOR TESTING.
    METHODS lines_become_template_pieces FOR TESTING.
    METHODS typed_columns_are_assigned FOR TESTING.
    METHODS unknown_columns_get_comments FOR TESTING.
    METHODS column_json_is_read FOR TESTING.

    "! Line n (from 1) of the lines, or a marker when there is none.
    METHODS line
      IMPORTING
        it_lines       TYPE ty_lines
        iv_index       TYPE i
      RETURNING
        VALUE(rv_line) TYPE string.
ENDCLASS.

CLASS ltc_snippet IMPLEMENTATION.

  METHOD line.
    READ TABLE it_lines INDEX iv_index INTO rv_line.
    IF sy-subrc <> 0.
      rv_line = `<no line>`.
    ENDIF.
  ENDMETHOD.


  METHOD escapes_template_characters.
    TYPES:
      BEGIN OF ty_case,
        in  TYPE string,
        out TYPE string,
      END OF ty_case.
    DATA lt_cases TYPE STANDARD TABLE OF ty_case WITH EMPTY KEY.
    DATA ls_case TYPE ty_case.

    lt_cases = VALUE #(
      ( in = `SELECT 1` out = `SELECT 1` )
      ( in = `SELECT 'a|b' AS x` out = `SELECT 'a\|b' AS x` )
      ( in = `SELECT {'k': 1} AS s` out = `SELECT \{'k': 1\} AS s` )
      ( in = `SELECT '\n' AS raw` out = `SELECT '\\n' AS raw` )
      ( in = `\|{}` out = `\\\|\{\}` ) ).
    LOOP AT lt_cases INTO ls_case.
      cl_abap_unit_assert=>assert_equals( act = lcl_snippet=>escape( ls_case-in )
                                          exp = ls_case-out
                                          msg = ls_case-in ).
    ENDLOOP.
  ENDMETHOD.


  METHOD lines_become_template_pieces.
    DATA lt_lines TYPE ty_lines.
    DATA lt_none TYPE ty_columns.

    lt_lines = lcl_snippet=>build(
      it_script  = VALUE #( ( `-- count the pipes` ) ( `` ) ( `SELECT 'a|b' AS x,` ) ( `  {'k': 1} AS s` ) )
      it_columns = lt_none ).

    cl_abap_unit_assert=>assert_equals(
      act = line( it_lines = lt_lines iv_index = 1 )
      exp = `* quib-rev: run a DuckDB query and read its typed result.` ).
    cl_abap_unit_assert=>assert_equals(
      act = line( it_lines = lt_lines iv_index = 2 )
      exp = `* Generated by Z_QUIB_REV_SQL. Needs the quib-rev RFC server + destination QUIB_REV.` ).
    cl_abap_unit_assert=>assert_equals( act = line( it_lines = lt_lines iv_index = 3 ) exp = `` ).
    cl_abap_unit_assert=>assert_equals( act = line( it_lines = lt_lines iv_index = 4 ) exp = `  DATA(lv_sql) =` ).
    " The empty line is left out; every piece but the last ends in a line
    " feed, so the leading line comment cannot swallow the query.
    cl_abap_unit_assert=>assert_equals( act = line( it_lines = lt_lines iv_index = 5 )
                                        exp = `    |-- count the pipes\n| &&` ).
    cl_abap_unit_assert=>assert_equals( act = line( it_lines = lt_lines iv_index = 6 )
                                        exp = `    |SELECT 'a\|b' AS x,\n| &&` ).
    cl_abap_unit_assert=>assert_equals( act = line( it_lines = lt_lines iv_index = 7 )
                                        exp = `    |  \{'k': 1\} AS s|.` ).
    cl_abap_unit_assert=>assert_equals( act = line( it_lines = lt_lines iv_index = 8 ) exp = `` ).
    cl_abap_unit_assert=>assert_equals(
      act = line( it_lines = lt_lines iv_index = 9 )
      exp = `  DATA(ls_result) = zcl_quib_rev_util=>query_stream( iv_sql = lv_sql ).` ).

    " No lines at all: a placeholder query.
    lt_lines = lcl_snippet=>build( it_script = VALUE #( ( `` ) ) it_columns = lt_none ).
    cl_abap_unit_assert=>assert_equals( act = line( it_lines = lt_lines iv_index = 5 )
                                        exp = `    |SELECT 1 AS x|.` ).
  ENDMETHOD.


  METHOD typed_columns_are_assigned.
    DATA lt_lines TYPE ty_lines.
    DATA lv_text TYPE string.

    lt_lines = lcl_snippet=>build(
      it_script  = VALUE #( ( `SELECT 42 AS answer, 'hello duckdb' AS msg` ) )
      it_columns = VALUE #( ( name = `ANSWER` type = `INTEGER` ) ( name = `MSG` type = `VARCHAR` )
                            ( name = `C` type = `DATE` ) ( name = `LONGEST_NAME` type = `DOUBLE` )
                            ( name = `FIFTH` type = `BIGINT` ) ) ).
    lv_text = concat_lines_of( table = lt_lines sep = |\n| ).

    cl_abap_unit_assert=>assert_true( act = boolc( lv_text CS
      |      ASSIGN COMPONENT 'ANSWER'       OF STRUCTURE <ls_row> TO FIELD-SYMBOL(<answer>). " INTEGER\n| &&
      |      ASSIGN COMPONENT 'MSG'          OF STRUCTURE <ls_row> TO FIELD-SYMBOL(<msg>). " VARCHAR\n| &&
      |      ASSIGN COMPONENT 'C'            OF STRUCTURE <ls_row> TO FIELD-SYMBOL(<c>). " DATE\n| &&
      |      ASSIGN COMPONENT 'LONGEST_NAME' OF STRUCTURE <ls_row> TO FIELD-SYMBOL(<longest_name>). " DOUBLE\n| &&
      |      ASSIGN COMPONENT 'FIFTH'        OF STRUCTURE <ls_row> TO FIELD-SYMBOL(<fifth>). " BIGINT\n| &&
      |*     WRITE: / <answer>, <msg>, <c>, <longest_name>.\n| &&
      |    ENDLOOP.\n| &&
      |  ENDIF.| ) msg = lv_text ).
    cl_abap_unit_assert=>assert_equals( act = line( it_lines = lt_lines iv_index = lines( lt_lines ) )
                                        exp = `  ENDIF.` ).
  ENDMETHOD.


  METHOD unknown_columns_get_comments.
    DATA lt_lines TYPE ty_lines.
    DATA lt_none TYPE ty_columns.
    DATA lv_text TYPE string.

    lt_lines = lcl_snippet=>build( it_script = VALUE #( ( `INSERT INTO t VALUES (1)` ) ) it_columns = lt_none ).
    lv_text = concat_lines_of( table = lt_lines sep = |\n| ).
    cl_abap_unit_assert=>assert_true( act = boolc( lv_text CS
      |    LOOP AT <lt_rows> ASSIGNING FIELD-SYMBOL(<ls_row>).\n      " | ) msg = lv_text ).
    cl_abap_unit_assert=>assert_false( act = boolc( lv_text CS |\n      ASSIGN COMPONENT| ) msg = lv_text ).
    cl_abap_unit_assert=>assert_false( act = boolc( lv_text CS `WRITE:` ) msg = lv_text ).
  ENDMETHOD.


  METHOD column_json_is_read.
    DATA lt_cols TYPE ty_columns.
    DATA ls_col TYPE ty_column.

    lt_cols = lcl_snippet=>columns_of(
      `[{"name":"ANSWER","type":"INTEGER"},{"name":"S","type":"STRUCT(\"a,b\" INTEGER)"},` &&
      `{"name":"D","type":"DECIMAL(18,3)"}]` ).
    cl_abap_unit_assert=>assert_equals( act = lines( lt_cols ) exp = 3 ).
    READ TABLE lt_cols INDEX 2 INTO ls_col.
    cl_abap_unit_assert=>assert_equals( act = ls_col-name exp = `S` ).
    cl_abap_unit_assert=>assert_equals( act = ls_col-type exp = `STRUCT("a,b" INTEGER)` ).
    READ TABLE lt_cols INDEX 3 INTO ls_col.
    cl_abap_unit_assert=>assert_equals( act = ls_col-type exp = `DECIMAL(18,3)` ).

    cl_abap_unit_assert=>assert_equals( act = lines( lcl_snippet=>columns_of( `[]` ) ) exp = 0 ).
  ENDMETHOD.

ENDCLASS.


CLASS ltc_examples DEFINITION FINAL FOR TESTING RISK LEVEL HARMLESS DURATION SHORT.
  PRIVATE SECTION.
    METHODS each_example_has_a_query FOR TESTING.
ENDCLASS.

CLASS ltc_examples IMPLEMENTATION.

  METHOD each_example_has_a_query.
    DATA ls_example TYPE ty_example.
    DATA lt_lines TYPE ty_lines.

    cl_abap_unit_assert=>assert_equals( act = lines( lcl_examples=>list( ) ) exp = 7 ).
    LOOP AT lcl_examples=>list( ) INTO ls_example.
      lt_lines = lcl_examples=>script( ls_example-key ).
      IF ls_example-key = '00'.
        cl_abap_unit_assert=>assert_equals( act = lines( lt_lines ) exp = 0 ).
      ELSE.
        " Each says what it needs in its leading comment lines.
        cl_abap_unit_assert=>assert_true( act = boolc( lines( lt_lines ) > 2 ) msg = ls_example-text ).
        cl_abap_unit_assert=>assert_equals( act = substring( val = lt_lines[ 1 ] len = 3 )
                                            exp = `-- `
                                            msg = ls_example-text ).
      ENDIF.
    ENDLOOP.
  ENDMETHOD.

ENDCLASS.


* Against the real server: DuckDB splits the scripts as the statement
* count does, the synthetic example runs, and the column list that
* "Generate" probes is read as the server writes it.
CLASS ltc_server DEFINITION FINAL FOR TESTING RISK LEVEL DANGEROUS DURATION SHORT.
  PRIVATE SECTION.
    METHODS duckdb_splits_as_counted FOR TESTING.
    METHODS synthetic_example_runs FOR TESTING.
    METHODS probed_columns_make_snippet FOR TESTING.

    METHODS query
      IMPORTING
        iv_sql   TYPE string
      EXPORTING
        ev_rows  TYPE string
        ev_count TYPE string
        ev_cols  TYPE string.
ENDCLASS.

CLASS ltc_server IMPLEMENTATION.

  METHOD query.
    DATA lv_error TYPE string.

    CALL FUNCTION 'Z_DUCKDB_QUERY'
      DESTINATION 'QUIB_REV'
      EXPORTING
        iv_sql                = iv_sql
      IMPORTING
        ev_columns            = ev_cols
        ev_rows               = ev_rows
        ev_row_count          = ev_count
        ev_error              = lv_error
      EXCEPTIONS
        system_failure        = 1
        communication_failure = 2
        OTHERS                = 3.
    cl_abap_unit_assert=>assert_equals( act = sy-subrc exp = 0 msg = iv_sql ).
    cl_abap_unit_assert=>assert_equals( act = lv_error exp = `` msg = iv_sql ).
  ENDMETHOD.


  METHOD duckdb_splits_as_counted.
    " Every script starts with a statement giving a = 1; every later
    " statement gives a = 2, so the result shows whether DuckDB saw more
    " than one statement.
    DATA lt_scripts TYPE ty_lines.
    DATA lv_sql TYPE string.
    DATA lv_rows TYPE string.
    DATA lv_count TYPE string.
    DATA lv_cols TYPE string.
    DATA lv_expected TYPE string.

    lt_scripts = VALUE #(
      ( `SELECT 1 AS a; SELECT 2 AS a` )
      ( `SELECT 1 AS a, ';' AS q` )
      ( `SELECT 1 AS a, 'it''s; fine' AS q` )
      ( `SELECT 1 AS a, 'x\' AS q; SELECT 2 AS a; --'` )
      ( `SELECT 1 AS a, E'\'' AS q; SELECT 2 AS a; --'` )
      ( `SELECT 1 AS a, "q;" FROM (SELECT 0 AS "q;")` )
      ( |SELECT 1 AS a -- ; SELECT 2 AS a\n| )
      ( |SELECT 1 AS a -- comment\n; SELECT 2 AS a| )
      ( `SELECT 1 AS a /* /* */ ; SELECT 2 AS a; */` )
      ( `SELECT 1 AS a /* /* */ ' */ ; SELECT 2 AS a; -- '` )
      ( `SELECT 1 AS a, $$;$$ AS q` )
      ( `SELECT 1 AS a, $q$ ' ; $q$ AS q` )
      ( `SELECT 1 AS a, $$'$$ AS q; SELECT 2 AS a; SELECT 2 AS a --'` )
      ( `SELECT 1 AS a, 1 AS x$$; SELECT 2 AS a; SELECT 2 AS a, 1 AS x$$` ) ).

    LOOP AT lt_scripts INTO lv_sql.
      query( EXPORTING iv_sql   = lv_sql
             IMPORTING ev_rows  = lv_rows
                       ev_count = lv_count
                       ev_cols  = lv_cols ).
      lv_expected = COND #( WHEN lcl_script=>statement_count( lv_sql ) = 1 THEN `"a":1` ELSE `"a":2` ).
      cl_abap_unit_assert=>assert_true( act = boolc( lv_rows CS lv_expected )
                                        msg = |{ lv_sql } gave { lv_rows }| ).
    ENDLOOP.
  ENDMETHOD.


  METHOD synthetic_example_runs.
    DATA lv_rows TYPE string.
    DATA lv_count TYPE string.
    DATA lv_cols TYPE string.

    query( EXPORTING iv_sql   = concat_lines_of( table = lcl_examples=>script( '01' ) sep = |\n| )
           IMPORTING ev_rows  = lv_rows
                     ev_count = lv_count
                     ev_cols  = lv_cols ).
    cl_abap_unit_assert=>assert_equals( act = lv_count exp = `12` ).
    cl_abap_unit_assert=>assert_equals(
      act = lv_cols
      exp = `[{"name":"month","type":"DATE"},{"name":"avg_temp","type":"DOUBLE"},` &&
            `{"name":"min_temp","type":"DOUBLE"},{"name":"max_temp","type":"DOUBLE"}]` ).
    cl_abap_unit_assert=>assert_true( act = boolc( lv_rows CS `"month":"2024-12-01"` ) msg = lv_rows ).
  ENDMETHOD.


  METHOD probed_columns_make_snippet.
    DATA lv_sql TYPE string.
    DATA lv_handle TYPE string.
    DATA lv_columns TYPE string.
    DATA lv_error TYPE string.
    DATA lt_lines TYPE ty_lines.
    DATA lv_text TYPE string.

    lv_sql = `SELECT 42 AS answer, 'hello duckdb' AS msg`.
    cl_abap_unit_assert=>assert_true( lcl_script=>may_probe( lv_sql ) ).
    CALL FUNCTION 'Z_DUCKDB_OPEN'
      DESTINATION 'QUIB_REV'
      EXPORTING
        iv_sql                = lv_sql
      IMPORTING
        ev_handle             = lv_handle
        ev_columns            = lv_columns
        ev_error              = lv_error
      EXCEPTIONS
        system_failure        = 1
        communication_failure = 2
        OTHERS                = 3.
    cl_abap_unit_assert=>assert_equals( act = sy-subrc exp = 0 ).
    cl_abap_unit_assert=>assert_equals( act = lv_error exp = `` ).
    CALL FUNCTION 'Z_DUCKDB_CLOSE'
      DESTINATION 'QUIB_REV'
      EXPORTING
        iv_handle             = lv_handle
      IMPORTING
        ev_error              = lv_error
      EXCEPTIONS
        system_failure        = 1
        communication_failure = 2
        OTHERS                = 3.

    lt_lines = lcl_snippet=>build( it_script  = VALUE #( ( lv_sql ) )
                                   it_columns = lcl_snippet=>columns_of( lv_columns ) ).
    lv_text = concat_lines_of( table = lt_lines sep = |\n| ).
    cl_abap_unit_assert=>assert_true( act = boolc( lv_text CS
      |      ASSIGN COMPONENT 'ANSWER' OF STRUCTURE <ls_row> TO FIELD-SYMBOL(<answer>). " INTEGER\n| &&
      |      ASSIGN COMPONENT 'MSG'    OF STRUCTURE <ls_row> TO FIELD-SYMBOL(<msg>). " VARCHAR\n| ) msg = lv_text ).
  ENDMETHOD.

ENDCLASS.
