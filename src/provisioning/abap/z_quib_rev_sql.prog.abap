*&---------------------------------------------------------------------*
*& Z_QUIB_REV_SQL: a DuckDB SQL console inside the SAP GUI.
*&
*& An editor pane takes a script of statements; "Execute DuckDB SQL" runs it
*& on the quib-rev server and streams the last result into a grid;
*& "Generate ABAP snippet" writes paste-ready ABAP that runs the same query
*& through ZCL_QUIB_REV_UTIL; "Examples" loads ready-made queries.
*&---------------------------------------------------------------------*
REPORT z_quib_rev_sql LINE-SIZE 120.

TABLES sscrfields.

TYPES ty_demo_key TYPE c LENGTH 2.

SELECTION-SCREEN BEGIN OF LINE.
SELECTION-SCREEN PUSHBUTTON 1(20) b_exec USER-COMMAND exec.
SELECTION-SCREEN PUSHBUTTON 23(23) b_gen USER-COMMAND gen.
SELECTION-SCREEN COMMENT 48(8) l_demo FOR FIELD p_demo.
" The list box also keeps the selection screen alive: a selection screen
" without an input field is skipped.
PARAMETERS p_demo TYPE ty_demo_key AS LISTBOX VISIBLE LENGTH 60 DEFAULT '00' USER-COMMAND demo.
SELECTION-SCREEN END OF LINE.

* ---- pure helpers: begin ----
TYPES ty_lines TYPE STANDARD TABLE OF string WITH EMPTY KEY.
TYPES:
  BEGIN OF ty_column,
    name TYPE string,
    type TYPE string,
  END OF ty_column.
TYPES ty_columns TYPE STANDARD TABLE OF ty_column WITH EMPTY KEY.
TYPES:
  BEGIN OF ty_example,
    key  TYPE c LENGTH 2,
    text TYPE string,
  END OF ty_example.
TYPES ty_examples TYPE STANDARD TABLE OF ty_example WITH EMPTY KEY.

"! Reads a SQL script the way DuckDB splits it into statements: quoted
"! texts ('...', E'...' with backslash escapes, $tag$...$tag$), quoted
"! names ("...") and comments (-- to the end of the line, nested /* */)
"! hide their semicolons.
CLASS lcl_script DEFINITION FINAL.
  PUBLIC SECTION.
    "! Number of statements with content; -1 when a quote or a block
    "! comment is still open at the end of the script.
    CLASS-METHODS statement_count
      IMPORTING
        iv_sql          TYPE string
      RETURNING
        VALUE(rv_count) TYPE i.

    "! Whether the script, upper-cased and without leading blanks, begins
    "! with a keyword of a query (SELECT, WITH, FROM, DESCRIBE, SHOW, PRAGMA,
    "! VALUES, TABLE).
    CLASS-METHODS starts_as_query
      IMPORTING
        iv_sql             TYPE string
      RETURNING
        VALUE(rv_is_query) TYPE abap_bool.

    "! Whether "Generate" may run the script to learn its columns: exactly
    "! one statement, and that one a query.
    CLASS-METHODS may_probe
      IMPORTING
        iv_sql           TYPE string
      RETURNING
        VALUE(rv_probe) TYPE abap_bool.

  PRIVATE SECTION.
    "! Blank, tab, line feed or carriage return.
    CLASS-METHODS is_blank
      IMPORTING
        iv_char         TYPE string
      RETURNING
        VALUE(rv_blank) TYPE abap_bool.

    "! A character that continues a name, after which neither E'...' nor
    "! a dollar quote can start: letters, digits, "_", "$" and everything
    "! beyond ASCII.
    CLASS-METHODS is_ident_char
      IMPORTING
        iv_char         TYPE string
      RETURNING
        VALUE(rv_ident) TYPE abap_bool.

    "! A character of a dollar-quote tag: ASCII letters, digits and "_".
    CLASS-METHODS is_word_char
      IMPORTING
        iv_char        TYPE string
      RETURNING
        VALUE(rv_word) TYPE abap_bool.

    "! The tag of a dollar quote ($$ or $name$) starting at iv_pos, else
    "! the empty text.
    CLASS-METHODS dollar_tag
      IMPORTING
        iv_sql        TYPE string
        iv_pos        TYPE i
      RETURNING
        VALUE(rv_tag) TYPE string.
ENDCLASS.

CLASS lcl_script IMPLEMENTATION.

  METHOD statement_count.
    " States: C code, S '...', E E'...' (backslash escapes), I "...",
    " L line comment, B block comment, D dollar quote.
    DATA lv_state TYPE c LENGTH 1 VALUE 'C'.
    DATA lv_len TYPE i.
    DATA lv_pos TYPE i.
    DATA lv_char TYPE string.
    DATA lv_next TYPE string.
    DATA lv_prev TYPE string.
    DATA lv_before TYPE string.
    DATA lv_tag TYPE string.
    DATA lv_tag_len TYPE i.
    DATA lv_content TYPE abap_bool.
    DATA lv_depth TYPE i.

    lv_len = strlen( iv_sql ).
    WHILE lv_pos < lv_len.
      lv_char = substring( val = iv_sql off = lv_pos len = 1 ).
      IF lv_pos + 1 < lv_len.
        lv_next = substring( val = iv_sql off = lv_pos + 1 len = 1 ).
      ELSE.
        CLEAR lv_next.
      ENDIF.

      CASE lv_state.
        WHEN 'C'.
          IF lv_char = `'`.
            lv_content = abap_true.
            lv_state = 'S'.
            " E'...' takes backslash escapes; the E must start a word.
            IF lv_pos > 0.
              lv_prev = substring( val = iv_sql off = lv_pos - 1 len = 1 ).
              IF lv_prev = `E` OR lv_prev = `e`.
                IF lv_pos > 1.
                  lv_before = substring( val = iv_sql off = lv_pos - 2 len = 1 ).
                ELSE.
                  CLEAR lv_before.
                ENDIF.
                IF is_ident_char( lv_before ) = abap_false.
                  lv_state = 'E'.
                ENDIF.
              ENDIF.
            ENDIF.
          ELSEIF lv_char = `"`.
            lv_content = abap_true.
            lv_state = 'I'.
          ELSEIF lv_char = `-` AND lv_next = `-`.
            lv_state = 'L'.
            lv_pos = lv_pos + 1.
          ELSEIF lv_char = `/` AND lv_next = `*`.
            lv_state = 'B'.
            lv_depth = 1.
            lv_pos = lv_pos + 1.
          ELSEIF lv_char = `;`.
            IF lv_content = abap_true.
              rv_count = rv_count + 1.
            ENDIF.
            lv_content = abap_false.
          ELSEIF lv_char = `$`.
            lv_content = abap_true.
            lv_prev = ``.
            IF lv_pos > 0.
              lv_prev = substring( val = iv_sql off = lv_pos - 1 len = 1 ).
            ENDIF.
            IF is_ident_char( lv_prev ) = abap_false.
              lv_tag = dollar_tag( iv_sql = iv_sql iv_pos = lv_pos ).
              IF lv_tag IS NOT INITIAL.
                lv_state = 'D'.
                lv_pos = lv_pos + strlen( lv_tag ) - 1.
              ENDIF.
            ENDIF.
          ELSEIF is_blank( lv_char ) = abap_false.
            lv_content = abap_true.
          ENDIF.

        WHEN 'S' OR 'I'.
          IF ( lv_state = 'S' AND lv_char = `'` ) OR ( lv_state = 'I' AND lv_char = `"` ).
            IF lv_next = lv_char.
              lv_pos = lv_pos + 1.          " doubled quote inside
            ELSE.
              lv_state = 'C'.
            ENDIF.
          ENDIF.

        WHEN 'E'.
          IF lv_char = `\`.
            lv_pos = lv_pos + 1.            " the escaped character
          ELSEIF lv_char = `'`.
            IF lv_next = `'`.
              lv_pos = lv_pos + 1.
            ELSE.
              lv_state = 'C'.
            ENDIF.
          ENDIF.

        WHEN 'L'.
          IF lv_char = |\n| OR lv_char = |\r|.
            lv_state = 'C'.
          ENDIF.

        WHEN 'B'.
          " Block comments nest, as in DuckDB.
          IF lv_char = `*` AND lv_next = `/`.
            lv_depth = lv_depth - 1.
            IF lv_depth = 0.
              lv_state = 'C'.
            ENDIF.
            lv_pos = lv_pos + 1.
          ELSEIF lv_char = `/` AND lv_next = `*`.
            lv_depth = lv_depth + 1.
            lv_pos = lv_pos + 1.
          ENDIF.

        WHEN 'D'.
          lv_tag_len = strlen( lv_tag ).
          IF lv_char = `$` AND lv_pos + lv_tag_len <= lv_len.
            IF substring( val = iv_sql off = lv_pos len = lv_tag_len ) = lv_tag.
              lv_state = 'C'.
              lv_pos = lv_pos + lv_tag_len - 1.
            ENDIF.
          ENDIF.
      ENDCASE.
      lv_pos = lv_pos + 1.
    ENDWHILE.

    IF lv_state <> 'C' AND lv_state <> 'L'.
      rv_count = -1.
      RETURN.
    ENDIF.
    IF lv_content = abap_true.
      rv_count = rv_count + 1.
    ENDIF.
  ENDMETHOD.


  METHOD starts_as_query.
    DATA lv_text TYPE string.
    DATA lv_keyword TYPE string.
    DATA lt_keywords TYPE ty_lines.

    lv_text = to_upper( iv_sql ).
    WHILE lv_text IS NOT INITIAL.
      IF is_blank( substring( val = lv_text len = 1 ) ) = abap_false.
        EXIT.
      ENDIF.
      lv_text = substring( val = lv_text off = 1 ).
    ENDWHILE.

    lt_keywords = VALUE #( ( `SELECT` ) ( `WITH` ) ( `FROM` ) ( `DESCRIBE` ) ( `SHOW` )
                           ( `PRAGMA` ) ( `VALUES` ) ( `TABLE` ) ).
    LOOP AT lt_keywords INTO lv_keyword.
      IF strlen( lv_text ) >= strlen( lv_keyword ).
        IF substring( val = lv_text len = strlen( lv_keyword ) ) = lv_keyword.
          rv_is_query = abap_true.
          RETURN.
        ENDIF.
      ENDIF.
    ENDLOOP.
  ENDMETHOD.


  METHOD may_probe.
    rv_probe = boolc( statement_count( iv_sql ) = 1 AND starts_as_query( iv_sql ) = abap_true ).
  ENDMETHOD.


  METHOD is_blank.
    rv_blank = boolc( iv_char = ` ` OR iv_char = |\t| OR iv_char = |\n| OR iv_char = |\r| ).
  ENDMETHOD.


  METHOD is_ident_char.
    rv_ident = boolc( iv_char IS NOT INITIAL
                      AND is_blank( iv_char ) = abap_false
                      AND iv_char NA ` !"#%&'()*+,-./:;<=>?@[\]^``{|}~` ).
  ENDMETHOD.


  METHOD is_word_char.
    rv_word = boolc( iv_char IS NOT INITIAL
                     AND ( iv_char CA 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_' ) ).
  ENDMETHOD.


  METHOD dollar_tag.
    DATA lv_len TYPE i.
    DATA lv_pos TYPE i.
    DATA lv_char TYPE string.

    lv_len = strlen( iv_sql ).
    lv_pos = iv_pos + 1.
    WHILE lv_pos < lv_len.
      lv_char = substring( val = iv_sql off = lv_pos len = 1 ).
      IF lv_char = `$`.
        rv_tag = substring( val = iv_sql off = iv_pos len = lv_pos - iv_pos + 1 ).
        RETURN.
      ENDIF.
      " A tag is a name: letters, digits and underscores, not led by a
      " digit ($1 is a parameter).
      IF is_word_char( lv_char ) = abap_false
          OR ( lv_pos = iv_pos + 1 AND lv_char CA '0123456789' ).
        RETURN.
      ENDIF.
      lv_pos = lv_pos + 1.
    ENDWHILE.
  ENDMETHOD.

ENDCLASS.

"! The ABAP snippet that "Generate" writes: the script as a string
"! template and a typed read of its result through ZCL_QUIB_REV_UTIL.
CLASS lcl_snippet DEFINITION FINAL.
  PUBLIC SECTION.
    "! A script line as the inside of a string template: backslash,
    "! vertical bar and braces escaped by a backslash.
    CLASS-METHODS escape
      IMPORTING
        iv_line        TYPE string
      RETURNING
        VALUE(rv_line) TYPE string.

    "! Name and DuckDB type of every column of a column JSON array.
    CLASS-METHODS columns_of
      IMPORTING
        iv_json        TYPE string
      RETURNING
        VALUE(rt_cols) TYPE ty_columns.

    "! The snippet for the script lines; without columns it explains how
    "! to read the components instead.
    CLASS-METHODS build
      IMPORTING
        it_script       TYPE ty_lines
        it_columns      TYPE ty_columns
      RETURNING
        VALUE(rt_lines) TYPE ty_lines.

  PRIVATE SECTION.
    "! The JSON string whose opening quote is at cv_pos; cv_pos ends after
    "! its closing quote.
    CLASS-METHODS json_string
      IMPORTING
        iv_json        TYPE string
      CHANGING
        cv_pos         TYPE i
      RETURNING
        VALUE(rv_text) TYPE string.
ENDCLASS.

CLASS lcl_snippet IMPLEMENTATION.

  METHOD escape.
    rv_line = replace( val = iv_line sub = `\` with = `\\` occ = 0 ).
    rv_line = replace( val = rv_line sub = `|` with = `\|` occ = 0 ).
    rv_line = replace( val = rv_line sub = `{` with = `\{` occ = 0 ).
    rv_line = replace( val = rv_line sub = `}` with = `\}` occ = 0 ).
  ENDMETHOD.


  METHOD json_string.
    DATA lv_len TYPE i.
    DATA lv_char TYPE string.
    DATA lv_escaped TYPE string.

    lv_len = strlen( iv_json ).
    cv_pos = cv_pos + 1.
    WHILE cv_pos < lv_len.
      lv_char = substring( val = iv_json off = cv_pos len = 1 ).
      cv_pos = cv_pos + 1.
      IF lv_char = `"`.
        RETURN.
      ELSEIF lv_char = `\` AND cv_pos < lv_len.
        lv_escaped = substring( val = iv_json off = cv_pos len = 1 ).
        cv_pos = cv_pos + 1.
        CASE lv_escaped.
          WHEN `n` OR `r` OR `t` OR `b` OR `f`.
            rv_text = rv_text && ` `.
          WHEN `u`.
            rv_text = rv_text && `?`.
            cv_pos = cv_pos + 4.
          WHEN OTHERS.
            rv_text = rv_text && lv_escaped.
        ENDCASE.
      ELSE.
        rv_text = rv_text && lv_char.
      ENDIF.
    ENDWHILE.
  ENDMETHOD.


  METHOD columns_of.
    DATA lv_len TYPE i.
    DATA lv_pos TYPE i.
    DATA lv_char TYPE string.
    DATA lv_text TYPE string.
    DATA lv_key TYPE string.
    DATA ls_col TYPE ty_column.
    DATA lv_in_object TYPE abap_bool.

    lv_len = strlen( iv_json ).
    WHILE lv_pos < lv_len.
      lv_char = substring( val = iv_json off = lv_pos len = 1 ).
      CASE lv_char.
        WHEN `{`.
          CLEAR ls_col.
          CLEAR lv_key.
          lv_in_object = abap_true.
          lv_pos = lv_pos + 1.
        WHEN `}`.
          IF lv_in_object = abap_true AND ls_col-name IS NOT INITIAL.
            APPEND ls_col TO rt_cols.
          ENDIF.
          lv_in_object = abap_false.
          lv_pos = lv_pos + 1.
        WHEN `"`.
          lv_text = json_string( EXPORTING iv_json = iv_json CHANGING cv_pos = lv_pos ).
          IF lv_key IS INITIAL.
            lv_key = lv_text.
          ELSE.
            CASE lv_key.
              WHEN `name`.
                ls_col-name = lv_text.
              WHEN `type`.
                ls_col-type = lv_text.
            ENDCASE.
            CLEAR lv_key.
          ENDIF.
        WHEN `,`.
          CLEAR lv_key.
          lv_pos = lv_pos + 1.
        WHEN OTHERS.
          lv_pos = lv_pos + 1.
      ENDCASE.
    ENDWHILE.
  ENDMETHOD.


  METHOD build.
    DATA lt_script TYPE ty_lines.
    DATA lv_line TYPE string.
    DATA lv_count TYPE i.
    DATA lv_index TYPE i.
    DATA lv_widest TYPE i.
    DATA ls_col TYPE ty_column.
    DATA lv_quoted TYPE string.
    DATA lv_write TYPE string.
    DATA lv_fs TYPE string.

    LOOP AT it_script INTO lv_line.
      IF lv_line IS NOT INITIAL.
        APPEND lv_line TO lt_script.
      ENDIF.
    ENDLOOP.
    IF lt_script IS INITIAL.
      APPEND `SELECT 1 AS x` TO lt_script.
    ENDIF.

    APPEND `* quib-rev: run a DuckDB query and read its typed result.` TO rt_lines.
    APPEND `* Generated by Z_QUIB_REV_SQL. Needs the quib-rev RFC server + destination QUIB_REV.` TO rt_lines.
    APPEND `` TO rt_lines.

    " Every piece ends in a line feed, so that line comments and
    " multi-line statements reach DuckDB as they were typed.
    APPEND `  DATA(lv_sql) =` TO rt_lines.
    lv_count = lines( lt_script ).
    LOOP AT lt_script INTO lv_line.
      lv_index = sy-tabix.
      IF lv_index < lv_count.
        APPEND |    \|{ escape( lv_line ) }\\n\| &&| TO rt_lines.
      ELSE.
        APPEND |    \|{ escape( lv_line ) }\|.| TO rt_lines.
      ENDIF.
    ENDLOOP.
    APPEND `` TO rt_lines.

    APPEND `  DATA(ls_result) = zcl_quib_rev_util=>query_stream( iv_sql = lv_sql ).` TO rt_lines.
    APPEND `  IF ls_result-error IS NOT INITIAL.` TO rt_lines.
    APPEND `    MESSAGE ls_result-error TYPE 'I'.` TO rt_lines.
    APPEND `  ELSEIF ls_result-data IS BOUND.` TO rt_lines.
    APPEND `    FIELD-SYMBOLS <lt_rows> TYPE STANDARD TABLE.` TO rt_lines.
    APPEND `    ASSIGN ls_result-data->* TO <lt_rows>.` TO rt_lines.
    APPEND `    LOOP AT <lt_rows> ASSIGNING FIELD-SYMBOL(<ls_row>).` TO rt_lines.

    IF it_columns IS INITIAL.
      APPEND `      " The components are the result's columns, named as DuckDB named them (upper case):` TO rt_lines.
      APPEND `      " ASSIGN COMPONENT 'COLUMN' OF STRUCTURE <ls_row> TO FIELD-SYMBOL(<lv_value>).` TO rt_lines.
    ELSE.
      LOOP AT it_columns INTO ls_col.
        IF strlen( ls_col-name ) > lv_widest.
          lv_widest = strlen( ls_col-name ).
        ENDIF.
      ENDLOOP.
      LOOP AT it_columns INTO ls_col.
        lv_index = sy-tabix.
        lv_fs = |<{ to_lower( ls_col-name ) }>|.
        lv_quoted = |'{ ls_col-name }'|.
        lv_quoted = lv_quoted && repeat( val = ` ` occ = lv_widest - strlen( ls_col-name ) ).
        APPEND |      ASSIGN COMPONENT { lv_quoted } OF STRUCTURE <ls_row> TO FIELD-SYMBOL({ lv_fs }). " { ls_col-type }|
          TO rt_lines.
        IF lv_index <= 4.
          IF lv_write IS INITIAL.
            lv_write = lv_fs.
          ELSE.
            lv_write = |{ lv_write }, { lv_fs }|.
          ENDIF.
        ENDIF.
      ENDLOOP.
      APPEND |*     WRITE: / { lv_write }.| TO rt_lines.
    ENDIF.

    APPEND `    ENDLOOP.` TO rt_lines.
    APPEND `  ENDIF.` TO rt_lines.
  ENDMETHOD.

ENDCLASS.

"! The example queries of the "Examples" list.
CLASS lcl_examples DEFINITION FINAL.
  PUBLIC SECTION.
    "! Where example 2 reads the public trip-record files from.
    CONSTANTS c_taxi_base TYPE string VALUE `https://d37ci6vzurychx.cloudfront.net/trip-data`.

    CLASS-METHODS list
      RETURNING
        VALUE(rt_examples) TYPE ty_examples.

    "! The script lines of an example; none for 00 and unknown keys.
    CLASS-METHODS script
      IMPORTING
        iv_key          TYPE csequence
      RETURNING
        VALUE(rt_lines) TYPE ty_lines.
ENDCLASS.

CLASS lcl_examples IMPLEMENTATION.

  METHOD list.
    rt_examples = VALUE #(
      ( key = '00' text = `Load an example query...` )
      ( key = '01' text = `1. DuckDB friendly SQL (synthetic, no network)` )
      ( key = '02' text = `2. NYC taxi - 12 monthly Parquet files, 40M+ rows (HTTPS)` )
      ( key = '03' text = `3. MotherDuck - SUMMARIZE sample taxi` )
      ( key = '04' text = `4. MotherDuck - top Hacker News stories` )
      ( key = '05' text = `5. MotherDuck - list sample_data tables` )
      ( key = '06' text = `6. MotherDuck - push a table to your instance` ) ).
  ENDMETHOD.


  METHOD script.
    DATA lv_month TYPE n LENGTH 2.
    DATA lv_sep TYPE string.

    CASE iv_key.
      WHEN '01'.
        rt_lines = VALUE #(
          ( `-- DuckDB friendly SQL: a year of synthetic daily temperatures, by month.` )
          ( `-- Needs nothing but the quib-rev server (no network, no tables).` )
          ( `SELECT date_trunc('month', day) AS month,` )
          ( `       round(avg(temp), 1) AS avg_temp,` )
          ( `       round(min(temp), 1) AS min_temp,` )
          ( `       round(max(temp), 1) AS max_temp` )
          ( `FROM (` )
          ( `  SELECT day, 10 + 12 * sin(2 * pi() * (dayofyear(day) - 105) / 365.0) AS temp` )
          ( `  FROM range(DATE '2024-01-01', DATE '2025-01-01', INTERVAL 1 DAY) AS days(day)` )
          ( `)` )
          ( `GROUP BY ALL` )
          ( `ORDER BY month` ) ).
      WHEN '02'.
        rt_lines = VALUE #(
          ( `-- NYC taxi trips of 2024: twelve monthly Parquet files read over HTTPS.` )
          ( `-- Needs a server that reaches the internet and can load the httpfs extension` )
          ( `-- (autoloaded, or INSTALL httpfs; LOAD httpfs; in the server's boot SQL).` )
          ( `SELECT count(*) AS trips` )
          ( `FROM read_parquet([` ) ).
        DO 12 TIMES.
          lv_month = sy-index.
          lv_sep = COND #( WHEN sy-index < 12 THEN `,` ELSE `` ).
          APPEND |  '{ c_taxi_base }/yellow_tripdata_2024-{ lv_month }.parquet'{ lv_sep }| TO rt_lines.
        ENDDO.
        APPEND `], union_by_name = true)` TO rt_lines.
      WHEN '03'.
        rt_lines = VALUE #(
          ( `-- Needs a server booted with the MotherDuck extension attached` )
          ( `-- (boot SQL: INSTALL motherduck; LOAD motherduck; ATTACH 'md:';` )
          ( `-- with the token in the server's environment).` )
          ( `SUMMARIZE sample_data.nyc.taxi` ) ).
      WHEN '04'.
        rt_lines = VALUE #(
          ( `-- Needs a server booted with the MotherDuck extension attached (ATTACH 'md:').` )
          ( `SELECT title, score, "by" AS author, url` )
          ( `FROM sample_data.hn.hacker_news` )
          ( `WHERE type = 'story'` )
          ( `ORDER BY score DESC` )
          ( `LIMIT 50` ) ).
      WHEN '05'.
        rt_lines = VALUE #(
          ( `-- Needs a server booted with the MotherDuck extension attached (ATTACH 'md:').` )
          ( `SELECT schema_name, table_name, estimated_size` )
          ( `FROM duckdb_tables()` )
          ( `WHERE database_name = 'sample_data'` )
          ( `ORDER BY ALL` ) ).
      WHEN '06'.
        rt_lines = VALUE #(
          ( `-- Needs a server booted with the MotherDuck extension attached (ATTACH 'md:').` )
          ( `-- Creates the database quib_rev_demo in your MotherDuck instance.` )
          ( `CREATE OR REPLACE TABLE quib_rev_push AS` )
          ( `  SELECT range AS id, 'row ' || range AS label FROM range(1000);` )
          ( `CREATE DATABASE IF NOT EXISTS quib_rev_demo;` )
          ( `CREATE OR REPLACE TABLE quib_rev_demo.main.pushed AS SELECT * FROM quib_rev_push;` )
          ( `SELECT count(*) AS rows_in_motherduck FROM quib_rev_demo.main.pushed` ) ).
    ENDCASE.
  ENDMETHOD.

ENDCLASS.
* ---- pure helpers: end ----

"! The console's state and its panes. The panes are built afresh after
"! every action, because the grid cannot change its columns in place.
CLASS lcl_console DEFINITION FINAL.
  PUBLIC SECTION.
    CLASS-DATA gt_script TYPE ty_lines.

    CLASS-METHODS init.
    CLASS-METHODS show.
    CLASS-METHODS on_command
      IMPORTING
        iv_ucomm TYPE csequence.

  PRIVATE SECTION.
    CLASS-DATA go_dock TYPE REF TO cl_gui_docking_container.
    CLASS-DATA go_editor TYPE REF TO cl_gui_textedit.
    CLASS-DATA go_output TYPE REF TO cl_gui_textedit.
    CLASS-DATA go_alv TYPE REF TO cl_salv_table.
    CLASS-DATA gt_snippet TYPE ty_lines.
    CLASS-DATA gr_data TYPE REF TO data.
    CLASS-DATA gv_count TYPE i.
    CLASS-DATA gv_capped TYPE abap_bool.
    CLASS-DATA gv_error TYPE string.
    CLASS-DATA gv_info TYPE string.

    CLASS-METHODS set_examples.
    CLASS-METHODS clear_result.
    CLASS-METHODS free_panes.
    CLASS-METHODS read_editor
      RETURNING
        VALUE(rv_ok) TYPE abap_bool.
    CLASS-METHODS execute.
    CLASS-METHODS generate.
    CLASS-METHODS show_grid
      IMPORTING
        io_parent    TYPE REF TO cl_gui_container
      RETURNING
        VALUE(rv_ok) TYPE abap_bool.
    CLASS-METHODS show_text
      IMPORTING
        io_parent TYPE REF TO cl_gui_container
        iv_text   TYPE string.
ENDCLASS.

CLASS lcl_console IMPLEMENTATION.

  METHOD init.
    gt_script = VALUE #( ( `SELECT 42 AS answer, 'hello duckdb' AS msg` ) ).
  ENDMETHOD.


  METHOD set_examples.
    TYPES:
      BEGIN OF ty_value,
        key  TYPE c LENGTH 40,
        text TYPE c LENGTH 80,
      END OF ty_value.
    DATA lt_values TYPE STANDARD TABLE OF ty_value WITH EMPTY KEY.
    DATA ls_example TYPE ty_example.

    LOOP AT lcl_examples=>list( ) INTO ls_example.
      APPEND VALUE #( key = ls_example-key text = ls_example-text ) TO lt_values.
    ENDLOOP.
    CALL FUNCTION 'VRM_SET_VALUES'
      EXPORTING
        id              = 'P_DEMO'
        values          = lt_values
      EXCEPTIONS
        id_illegal_name = 1
        OTHERS          = 2.
    IF sy-subrc <> 0.
      RETURN.
    ENDIF.
  ENDMETHOD.


  METHOD show.
    DATA lo_split TYPE REF TO cl_gui_splitter_container.
    DATA lo_top TYPE REF TO cl_gui_container.
    DATA lo_bottom TYPE REF TO cl_gui_container.
    DATA lv_text TYPE string.

    set_examples( ).
    IF go_dock IS BOUND.
      RETURN.
    ENDIF.

    CREATE OBJECT go_dock
      EXPORTING
        repid     = sy-repid
        dynnr     = sy-dynnr
        side      = cl_gui_docking_container=>dock_at_bottom
        ratio     = 88
        caption   = 'DuckDB SQL console'
      EXCEPTIONS
        OTHERS    = 1.
    IF sy-subrc <> 0.
      CLEAR go_dock.
      RETURN.
    ENDIF.

    CREATE OBJECT lo_split
      EXPORTING
        parent  = go_dock
        rows    = 2
        columns = 1
      EXCEPTIONS
        OTHERS  = 1.
    IF sy-subrc <> 0.
      RETURN.
    ENDIF.
    lo_split->set_row_height( EXPORTING id = 1 height = 35 EXCEPTIONS OTHERS = 1 ).
    lo_top = lo_split->get_container( row = 1 column = 1 ).
    lo_bottom = lo_split->get_container( row = 2 column = 1 ).

    CREATE OBJECT go_editor
      EXPORTING
        parent        = lo_top
        wordwrap_mode = cl_gui_textedit=>wordwrap_off
      EXCEPTIONS
        OTHERS        = 1.
    IF sy-subrc = 0.
      go_editor->set_textstream(
        EXPORTING text = concat_lines_of( table = gt_script sep = cl_abap_char_utilities=>newline )
        EXCEPTIONS OTHERS = 1 ).
    ENDIF.

    IF gt_snippet IS NOT INITIAL.
      show_text( io_parent = lo_bottom
                 iv_text   = concat_lines_of( table = gt_snippet sep = cl_abap_char_utilities=>newline ) ).
      RETURN.
    ENDIF.
    IF gr_data IS BOUND.
      IF show_grid( lo_bottom ) = abap_true.
        RETURN.
      ENDIF.
    ENDIF.
    IF gv_error IS NOT INITIAL.
      lv_text = |ERROR: { gv_error }|.
    ELSEIF gv_info IS NOT INITIAL.
      lv_text = gv_info.
    ELSE.
      lv_text = `Enter SQL above; "Execute" runs it, "Generate ABAP snippet" emits paste-ready code.`.
    ENDIF.
    show_text( io_parent = lo_bottom iv_text = lv_text ).
  ENDMETHOD.


  METHOD show_grid.
    DATA lo_columns TYPE REF TO cl_salv_columns_table.
    DATA lt_columns TYPE salv_t_column_ref.
    DATA ls_column TYPE salv_s_column_ref.
    DATA lv_title TYPE string.
    DATA lx_error TYPE REF TO cx_salv_error.
    FIELD-SYMBOLS <lt_table> TYPE STANDARD TABLE.

    ASSIGN gr_data->* TO <lt_table>.
    IF sy-subrc <> 0.
      RETURN.
    ENDIF.
    TRY.
        cl_salv_table=>factory(
          EXPORTING
            r_container  = io_parent
          IMPORTING
            r_salv_table = go_alv
          CHANGING
            t_table      = <lt_table> ).
        lo_columns = go_alv->get_columns( ).
        lo_columns->set_optimize( abap_true ).
        " The columns come from DuckDB and have no dictionary texts.
        lt_columns = lo_columns->get( ).
        LOOP AT lt_columns INTO ls_column.
          ls_column-r_column->set_short_text( CONV scrtext_s( ls_column-columnname ) ).
          ls_column-r_column->set_medium_text( CONV scrtext_m( ls_column-columnname ) ).
          ls_column-r_column->set_long_text( CONV scrtext_l( ls_column-columnname ) ).
        ENDLOOP.
        go_alv->get_functions( )->set_all( abap_true ).
        IF gv_capped = abap_true.
          lv_title = |DuckDB: first { gv_count } rows (more available)|.
        ELSE.
          lv_title = |DuckDB: { gv_count } row(s)|.
        ENDIF.
        go_alv->get_display_settings( )->set_list_header( CONV lvc_title( lv_title ) ).
        go_alv->display( ).
        rv_ok = abap_true.
      CATCH cx_salv_error INTO lx_error.
        gv_error = lx_error->get_text( ).
    ENDTRY.
  ENDMETHOD.


  METHOD show_text.
    CREATE OBJECT go_output
      EXPORTING
        parent        = io_parent
        wordwrap_mode = cl_gui_textedit=>wordwrap_off
      EXCEPTIONS
        OTHERS        = 1.
    IF sy-subrc <> 0.
      RETURN.
    ENDIF.
    go_output->set_textstream( EXPORTING text = iv_text EXCEPTIONS OTHERS = 1 ).
    go_output->set_readonly_mode( EXPORTING readonly_mode = 1 EXCEPTIONS OTHERS = 1 ).
  ENDMETHOD.


  METHOD clear_result.
    CLEAR: gt_snippet, gr_data, gv_count, gv_capped, gv_error, gv_info.
  ENDMETHOD.


  METHOD free_panes.
    IF go_dock IS BOUND.
      go_dock->free( EXCEPTIONS OTHERS = 1 ).
    ENDIF.
    CLEAR: go_dock, go_editor, go_output, go_alv.
  ENDMETHOD.


  METHOD read_editor.
    TYPES ty_edit_line TYPE c LENGTH 255.
    DATA lt_edit TYPE STANDARD TABLE OF ty_edit_line WITH EMPTY KEY.
    DATA lv_edit TYPE ty_edit_line.
    DATA lv_rc TYPE i.

    IF go_editor IS NOT BOUND.
      rv_ok = abap_true.              " nothing shown yet: keep the script
      RETURN.
    ENDIF.
    go_editor->get_text_as_r3table(
      IMPORTING
        table                  = lt_edit
      EXCEPTIONS
        error_dp               = 1
        error_cntl_call_method = 2
        error_dp_create        = 3
        potential_data_loss    = 4
        OTHERS                 = 5 ).
    lv_rc = sy-subrc.
    IF lv_rc = 0.
      cl_gui_cfw=>flush( EXCEPTIONS OTHERS = 1 ).
      lv_rc = sy-subrc.
    ENDIF.
    " A warning that long lines may be cut is no reason to stop.
    IF lv_rc <> 0 AND lv_rc <> 4.
      MESSAGE |Could not read SQL editor (rc={ lv_rc })| TYPE 'I'.
      RETURN.
    ENDIF.
    CLEAR gt_script.
    LOOP AT lt_edit INTO lv_edit.
      APPEND CONV string( lv_edit ) TO gt_script.
    ENDLOOP.
    rv_ok = abap_true.
  ENDMETHOD.


  METHOD on_command.
    CASE iv_ucomm.
      WHEN 'DEMO'.
        IF p_demo IS INITIAL OR p_demo = '00'.
          RETURN.
        ENDIF.
        gt_script = lcl_examples=>script( p_demo ).
        clear_result( ).
        gv_info = `Example loaded. Edit if you like, then press "Execute DuckDB SQL".`.
      WHEN 'EXEC'.
        IF read_editor( ) = abap_false.
          RETURN.
        ENDIF.
        execute( ).
      WHEN 'GEN'.
        IF read_editor( ) = abap_false.
          RETURN.
        ENDIF.
        generate( ).
      WHEN OTHERS.
        RETURN.
    ENDCASE.
    free_panes( ).
  ENDMETHOD.


  METHOD execute.
    DATA ls_stream TYPE zcl_quib_rev_util=>ty_stream.
    DATA lv_sql TYPE string.

    " Line feeds, not blanks: line comments and multi-line statements
    " must survive the join.
    lv_sql = concat_lines_of( table = gt_script sep = cl_abap_char_utilities=>newline ).
    clear_result( ).
    " The server runs the whole script and streams its last result; rows
    " past the display cap stay on the server until the cursor is closed.
    ls_stream = zcl_quib_rev_util=>query_stream( iv_sql = lv_sql iv_maxrows = 100000 ).
    IF ls_stream-error IS NOT INITIAL.
      gv_error = ls_stream-error.
      RETURN.
    ENDIF.
    gr_data = ls_stream-data.
    gv_count = ls_stream-row_count.
    gv_capped = ls_stream-truncated.
    gv_info = |{ gv_count } row(s)|.
    IF gr_data IS NOT BOUND.
      gv_info = |statement ok, no result set ({ gv_info })|.
    ENDIF.
  ENDMETHOD.


  METHOD generate.
    DATA ls_stream TYPE zcl_quib_rev_util=>ty_stream.
    DATA lt_columns TYPE ty_columns.
    DATA lv_sql TYPE string.

    lv_sql = concat_lines_of( table = gt_script sep = cl_abap_char_utilities=>newline ).
    clear_result( ).
    " Only a script of exactly one query is run, capped at one row, to
    " learn its columns; anything else is never executed by Generate.
    IF lcl_script=>may_probe( lv_sql ) = abap_true.
      ls_stream = zcl_quib_rev_util=>query_stream( iv_sql = lv_sql iv_maxrows = 1 ).
      IF ls_stream-error IS INITIAL.
        lt_columns = lcl_snippet=>columns_of( ls_stream-columns ).
      ENDIF.
    ENDIF.
    gt_snippet = lcl_snippet=>build( it_script = gt_script it_columns = lt_columns ).
  ENDMETHOD.

ENDCLASS.

INITIALIZATION.
  b_exec = 'Execute DuckDB SQL'.
  b_gen = 'Generate ABAP snippet'.
  l_demo = 'Examples'.
  lcl_console=>init( ).

AT SELECTION-SCREEN OUTPUT.
  lcl_console=>show( ).

AT SELECTION-SCREEN.
  lcl_console=>on_command( sscrfields-ucomm ).
