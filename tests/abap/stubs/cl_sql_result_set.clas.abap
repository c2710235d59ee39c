"! The ADBC result set, as far as the sources use it: the rows the SAP
"! database stand-in answered to a query (cl_sql_statement), with their
"! columns. get_struct_ref types a row of them (NVARCHAR and every type not
"! listed as string, BIGINT int8, INTEGER, SMALLINT and TINYINT i, DOUBLE,
"! REAL and FLOAT f, DECIMAL(p,s) packed of 16 bytes, DATE d, TIME t,
"! VARBINARY and BLOB xstring); next_package appends every row to the table
"! set_param_table bound, the columns filling the components of its line by
"! position (or the line itself when it is no structure), and answers the
"! number of rows; its next call answers 0.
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
  PRIVATE SECTION.
    "! The ABAP type of a column of the given database type.
    METHODS column_type
      IMPORTING
        iv_type        TYPE string
      RETURNING
        VALUE(ro_type) TYPE REF TO cl_abap_datadescr.
ENDCLASS.



CLASS cl_sql_result_set IMPLEMENTATION.

  METHOD get_metadata.
    DATA ls_column LIKE LINE OF md_tab.
    DATA lv_count TYPE i.
    DATA lv_name TYPE string.

    WRITE '@KERNEL lv_count.set(this.$table.columns.length);'.
    DO lv_count TIMES.
      WRITE '@KERNEL lv_name.set(String(this.$table.columns[abap.builtin.sy.get().index.get() - 1].name));'.
      CLEAR ls_column.
      ls_column-column_name = lv_name.
      APPEND ls_column TO md_tab.
    ENDDO.
  ENDMETHOD.

  METHOD get_struct_ref.
    DATA lt_comp TYPE cl_abap_structdescr=>component_table.
    DATA ls_comp LIKE LINE OF lt_comp.
    DATA ls_column LIKE LINE OF md_tab.
    DATA lv_index TYPE i.
    DATA lv_type TYPE string.
    DATA lo_struct TYPE REF TO cl_abap_structdescr.

    LOOP AT md_tab INTO ls_column.
      lv_index = sy-tabix.
      WRITE '@KERNEL lv_type.set(String(this.$table.columns[lv_index.get() - 1]?.type ?? "NVARCHAR").toUpperCase());'.
      CLEAR ls_comp.
      ls_comp-name = to_upper( condense( ls_column-column_name ) ).
      ls_comp-type = column_type( lv_type ).
      APPEND ls_comp TO lt_comp.
    ENDLOOP.
    lo_struct = cl_abap_structdescr=>create( lt_comp ).
    CREATE DATA struct_ref TYPE HANDLE lo_struct.
  ENDMETHOD.

  METHOD column_type.
    DATA lv_decimals TYPE i.

    IF iv_type CP 'DECIMAL*'.
      FIND REGEX `,\s*(\d+)` IN iv_type SUBMATCHES lv_decimals.
      ro_type = cl_abap_elemdescr=>get_p( p_length = 16 p_decimals = lv_decimals ).
      RETURN.
    ENDIF.
    CASE iv_type.
      WHEN `BIGINT`.
        ro_type = cl_abap_elemdescr=>get_int8( ).
      WHEN `INTEGER` OR `SMALLINT` OR `TINYINT`.
        ro_type = cl_abap_elemdescr=>get_i( ).
      WHEN `DOUBLE` OR `REAL` OR `FLOAT`.
        ro_type = cl_abap_elemdescr=>get_f( ).
      WHEN `DATE`.
        ro_type = cl_abap_elemdescr=>get_d( ).
      WHEN `TIME`.
        ro_type = cl_abap_elemdescr=>get_t( ).
      WHEN `VARBINARY` OR `BLOB`.
        ro_type = cl_abap_elemdescr=>get_xstring( ).
      WHEN OTHERS.
        ro_type = cl_abap_elemdescr=>get_string( ).
    ENDCASE.
  ENDMETHOD.

  METHOD set_param_table.
    WRITE '@KERNEL this.$target = itab_ref.getPointer();'.
  ENDMETHOD.

  METHOD next_package.
    DATA lv_error TYPE string.

    WRITE '@KERNEL const t = this.$table; const target = this.$target;'.
    WRITE '@KERNEL if (!(target instanceof abap.types.Table)) lv_error.set("no table bound (set_param_table)");'.
    WRITE '@KERNEL else if (!t.done) {'.
    WRITE '@KERNEL   t.done = true;'.
    WRITE '@KERNEL   const put = (field, value) => { if (field === undefined) return;'.
    WRITE '@KERNEL     if (value === null || value === undefined) field.clear();'.
    WRITE '@KERNEL     else if (typeof value === "number" && !(field instanceof abap.types.String)) field.set(value);'.
    WRITE '@KERNEL     else field.set(String(value)); };'.
    WRITE '@KERNEL   for (const row of t.rows) {'.
    WRITE '@KERNEL     const line = target.getRowType().clone();'.
    WRITE '@KERNEL     const values = t.columns.map((c) => row[c.name]);'.
    WRITE '@KERNEL     if (line instanceof abap.types.Structure) Object.values(line.get()).forEach((f, i) => put(f, values[i]));'.
    WRITE '@KERNEL     else put(line, values[0]);'.
    WRITE '@KERNEL     target.append(line); }'.
    WRITE '@KERNEL   rows_ret.set(t.rows.length); }'.
    IF lv_error IS NOT INITIAL.
      RAISE EXCEPTION TYPE cx_sql_exception EXPORTING text = lv_error.
    ENDIF.
  ENDMETHOD.

  METHOD close.
    RETURN.
  ENDMETHOD.

ENDCLASS.
