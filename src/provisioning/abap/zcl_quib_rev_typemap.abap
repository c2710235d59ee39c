"! Maps ABAP Dictionary data types to DuckDB SQL types and back. Used when a
"! DuckDB target table is created from a DDIC structure and when a DuckDB
"! result is turned back into a typed ABAP table. Never fails: anything it
"! does not know becomes text.
CLASS zcl_quib_rev_typemap DEFINITION
  PUBLIC
  FINAL
  CREATE PUBLIC.

  PUBLIC SECTION.
    TYPES:
      BEGIN OF ty_ddic,
        datatype TYPE c LENGTH 10,
        length   TYPE i,
        decimals TYPE i,
      END OF ty_ddic.

    "! DDIC data type (CHAR, DEC, DATS, INT4, ...) to a DuckDB type.
    CLASS-METHODS ddic_to_duckdb
      IMPORTING
        iv_datatype    TYPE csequence
        iv_length      TYPE i DEFAULT 0
        iv_decimals    TYPE i DEFAULT 0
      RETURNING
        VALUE(rv_type) TYPE string.

    "! DuckDB type text (e.g. DECIMAL(18,3)) to a DDIC data type.
    CLASS-METHODS duckdb_to_ddic
      IMPORTING
        iv_type        TYPE csequence
      RETURNING
        VALUE(rs_ddic) TYPE ty_ddic.

  PRIVATE SECTION.
    "! A number text of digits only, else the fallback.
    CLASS-METHODS to_int
      IMPORTING
        iv_text       TYPE string
        iv_fallback   TYPE i
      RETURNING
        VALUE(rv_int) TYPE i.
ENDCLASS.



CLASS zcl_quib_rev_typemap IMPLEMENTATION.

  METHOD ddic_to_duckdb.
    DATA lv_datatype TYPE string.
    DATA lv_precision TYPE i.

    lv_datatype = to_upper( iv_datatype ).
    CONDENSE lv_datatype NO-GAPS.

    CASE lv_datatype.
      WHEN 'INT1' OR 'INT2' OR 'INT4'.
        rv_type = `INTEGER`.
      WHEN 'INT8'.
        rv_type = `BIGINT`.
      WHEN 'DEC' OR 'CURR' OR 'QUAN'.
        lv_precision = iv_length.
        IF lv_precision <= 0.
          lv_precision = 38.
        ENDIF.
        rv_type = |DECIMAL({ lv_precision },{ iv_decimals })|.
      WHEN 'FLTP' OR 'DF16_DEC' OR 'DF34_DEC' OR 'D16R' OR 'D34R' OR 'DF16_RAW' OR 'DF34_RAW'.
        rv_type = `DOUBLE`.
      WHEN 'DATS'.
        rv_type = `DATE`.
      WHEN 'TIMS'.
        rv_type = `TIME`.
      WHEN 'RAW' OR 'LRAW' OR 'RSTR'.
        rv_type = `BLOB`.
      WHEN OTHERS.
        " CHAR, CLNT, LANG, CUKY, UNIT, NUMC, STRG, SSTR and the rest
        rv_type = `VARCHAR`.
    ENDCASE.
  ENDMETHOD.


  METHOD duckdb_to_ddic.
    DATA lv_upper TYPE string.
    DATA lv_base TYPE string.
    DATA lv_args TYPE string.
    DATA lv_precision TYPE string.
    DATA lv_scale TYPE string.

    lv_upper = to_upper( iv_type ).
    SPLIT lv_upper AT '(' INTO lv_base lv_args.
    CONDENSE lv_base.

    CASE lv_base.
      WHEN 'TINYINT'.
        rs_ddic-datatype = 'INT1'.
        rs_ddic-length = 3.
      WHEN 'SMALLINT'.
        rs_ddic-datatype = 'INT2'.
        rs_ddic-length = 5.
      WHEN 'INTEGER'.
        rs_ddic-datatype = 'INT4'.
        rs_ddic-length = 10.
      WHEN 'BIGINT' OR 'HUGEINT'.
        rs_ddic-datatype = 'INT8'.
        rs_ddic-length = 19.
      WHEN 'DOUBLE' OR 'FLOAT' OR 'REAL'.
        rs_ddic-datatype = 'FLTP'.
        rs_ddic-length = 16.
        rs_ddic-decimals = 16.
      WHEN 'DECIMAL' OR 'NUMERIC'.
        REPLACE ALL OCCURRENCES OF ')' IN lv_args WITH ``.
        SPLIT lv_args AT ',' INTO lv_precision lv_scale.
        rs_ddic-datatype = 'DEC'.
        rs_ddic-length = to_int( iv_text = lv_precision iv_fallback = 38 ).
        rs_ddic-decimals = to_int( iv_text = lv_scale iv_fallback = 0 ).
      WHEN 'DATE'.
        rs_ddic-datatype = 'DATS'.
        rs_ddic-length = 8.
      WHEN 'TIME'.
        rs_ddic-datatype = 'TIMS'.
        rs_ddic-length = 6.
      WHEN 'BLOB' OR 'BYTEA'.
        rs_ddic-datatype = 'RAW'.
        rs_ddic-length = 256.
      WHEN OTHERS.
        " VARCHAR, TEXT, BOOLEAN, TIMESTAMP, lists, structs and the rest
        rs_ddic-datatype = 'CHAR'.
        rs_ddic-length = 255.
    ENDCASE.
  ENDMETHOD.


  METHOD to_int.
    DATA lv_text TYPE string.

    lv_text = iv_text.
    CONDENSE lv_text NO-GAPS.
    IF lv_text IS INITIAL OR lv_text CN '0123456789' OR strlen( lv_text ) > 9.
      rv_int = iv_fallback.
    ELSE.
      rv_int = lv_text.
    ENDIF.
  ENDMETHOD.

ENDCLASS.
