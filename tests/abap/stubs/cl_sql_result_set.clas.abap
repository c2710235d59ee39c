"! The ADBC result set, as far as the sources use it. The statement stub
"! hands out none (a query fails there), so every method fails alike.
CLASS cl_sql_result_set DEFINITION PUBLIC CREATE PUBLIC.
  PUBLIC SECTION.
    METHODS get_metadata
      RETURNING
        VALUE(md_tab) TYPE adbc_rs_metadata_descr_tab
      RAISING
        cx_sql_exception.
    METHODS get_struct_ref
      IMPORTING
        md_tab            TYPE adbc_rs_metadata_descr_tab
      RETURNING
        VALUE(struct_ref) TYPE REF TO data
      RAISING
        cx_sql_exception.
    METHODS set_param_table
      IMPORTING
        itab_ref TYPE REF TO data
      RAISING
        cx_sql_exception.
    METHODS next_package
      RETURNING
        VALUE(rows_ret) TYPE i
      RAISING
        cx_sql_exception.
    METHODS close.
ENDCLASS.



CLASS cl_sql_result_set IMPLEMENTATION.

  METHOD get_metadata.
    RAISE EXCEPTION TYPE cx_sql_exception EXPORTING text = `no result sets under Node`.
  ENDMETHOD.

  METHOD get_struct_ref.
    RAISE EXCEPTION TYPE cx_sql_exception EXPORTING text = `no result sets under Node`.
  ENDMETHOD.

  METHOD set_param_table.
    RAISE EXCEPTION TYPE cx_sql_exception EXPORTING text = `no result sets under Node`.
  ENDMETHOD.

  METHOD next_package.
    RAISE EXCEPTION TYPE cx_sql_exception EXPORTING text = `no result sets under Node`.
  ENDMETHOD.

  METHOD close.
    RETURN.
  ENDMETHOD.

ENDCLASS.
