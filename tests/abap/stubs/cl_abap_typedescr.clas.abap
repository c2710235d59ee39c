"! Run-time type description, as far as the sources use it. The kernel
"! shims of tests/abap/runner.mjs turn a description into data
"! (CREATE DATA ... TYPE HANDLE). describe_by_name knows the fields of
"! dictionary tables ("TAB-FIELD", tests/abap/dictionary.mjs);
"! describe_by_data_ref describes the data of a reference: a flat
"! structure (its components by name, upper case) or an elementary field.
"! Other dictionary types are not described under Node.
CLASS cl_abap_typedescr DEFINITION PUBLIC CREATE PUBLIC.
  PUBLIC SECTION.
    CONSTANTS typekind_int TYPE c LENGTH 1 VALUE 'I'.
    CONSTANTS typekind_int1 TYPE c LENGTH 1 VALUE 'b'.
    CONSTANTS typekind_int2 TYPE c LENGTH 1 VALUE 's'.
    CONSTANTS typekind_int8 TYPE c LENGTH 1 VALUE '8'.
    CONSTANTS typekind_float TYPE c LENGTH 1 VALUE 'F'.
    CONSTANTS typekind_decfloat34 TYPE c LENGTH 1 VALUE 'e'.
    CONSTANTS typekind_packed TYPE c LENGTH 1 VALUE 'P'.
    CONSTANTS typekind_date TYPE c LENGTH 1 VALUE 'D'.
    CONSTANTS typekind_time TYPE c LENGTH 1 VALUE 'T'.
    CONSTANTS typekind_char TYPE c LENGTH 1 VALUE 'C'.
    CONSTANTS typekind_num TYPE c LENGTH 1 VALUE 'N'.
    CONSTANTS typekind_string TYPE c LENGTH 1 VALUE 'g'.
    CONSTANTS typekind_xstring TYPE c LENGTH 1 VALUE 'y'.
    CONSTANTS typekind_hex TYPE c LENGTH 1 VALUE 'X'.
    CONSTANTS typekind_struct1 TYPE c LENGTH 1 VALUE 'u'.
    CONSTANTS typekind_table TYPE c LENGTH 1 VALUE 'h'.
    DATA type_kind TYPE c LENGTH 1.
    DATA length TYPE i.
    DATA decimals TYPE i.
    CLASS-METHODS describe_by_name
      IMPORTING
        p_name             TYPE any
      RETURNING
        VALUE(p_descr_ref) TYPE REF TO cl_abap_typedescr
      EXCEPTIONS
        type_not_found.
    CLASS-METHODS describe_by_data_ref
      IMPORTING
        p_data_ref         TYPE REF TO data
      RETURNING
        VALUE(p_descr_ref) TYPE REF TO cl_abap_typedescr
      EXCEPTIONS
        reference_is_initial.
ENDCLASS.



CLASS cl_abap_typedescr IMPLEMENTATION.

  METHOD describe_by_name.
    DATA lv_name TYPE string.
    DATA lv_kind TYPE c LENGTH 1.
    DATA lv_length TYPE i.
    DATA lv_decimals TYPE i.
    DATA lo_elem TYPE REF TO cl_abap_elemdescr.

    lv_name = p_name.
    WRITE '@KERNEL const d = abap.Classes["KERNEL_DESCRIBE_BY_NAME"]?.describeField(lv_name.get());'.
    WRITE '@KERNEL if (d) { lv_kind.set(d.kind); lv_length.set(d.length); lv_decimals.set(d.decimals); }'.
    IF lv_kind IS INITIAL.
      RAISE type_not_found.
    ENDIF.
    CREATE OBJECT lo_elem.
    lo_elem->type_kind = lv_kind.
    lo_elem->length = lv_length.
    lo_elem->decimals = lv_decimals.
    p_descr_ref = lo_elem.
  ENDMETHOD.

  METHOD describe_by_data_ref.
    DATA lv_count TYPE i.
    DATA lv_struct TYPE abap_bool.
    DATA lv_name TYPE string.
    DATA lv_kind TYPE c LENGTH 1.
    DATA lv_length TYPE i.
    DATA lv_decimals TYPE i.
    DATA lo_elem TYPE REF TO cl_abap_elemdescr.
    DATA lt_comp TYPE cl_abap_structdescr=>component_table.
    DATA ls_comp LIKE LINE OF lt_comp.

    IF p_data_ref IS NOT BOUND.
      RAISE reference_is_initial.
    ENDIF.
    WRITE '@KERNEL const data = p_data_ref.getPointer();'.
    WRITE '@KERNEL const t = abap.types;'.
    WRITE '@KERNEL const kindOf = (f) => {'.
    WRITE '@KERNEL   if (f instanceof t.String) return ["g", 0, 0]; if (f instanceof t.Integer8) return ["8", 8, 0];'.
    WRITE '@KERNEL   if (f instanceof t.Integer) return ["I", 4, 0]; if (f instanceof t.Float) return ["F", 8, 0];'.
    WRITE '@KERNEL   if (f instanceof t.Packed) return ["P", f.getLength(), f.getDecimals()];'.
    WRITE '@KERNEL   if (f instanceof t.Date) return ["D", 8, 0]; if (f instanceof t.Time) return ["T", 6, 0];'.
    WRITE '@KERNEL   if (f instanceof t.XString) return ["y", 0, 0]; if (f instanceof t.Hex) return ["X", f.getLength(), 0];'.
    WRITE '@KERNEL   if (f instanceof t.Numc) return ["N", f.getLength(), 0];'.
    WRITE '@KERNEL   if (f instanceof t.Character) return ["C", f.getLength(), 0];'.
    WRITE '@KERNEL   throw new Error("describe_by_data_ref: no description of " + f?.constructor?.name); };'.
    WRITE '@KERNEL const parts = data instanceof t.Structure ? Object.entries(data.get()) : [["", data]];'.
    WRITE '@KERNEL lv_struct.set(data instanceof t.Structure ? "X" : ""); lv_count.set(parts.length);'.
    DO lv_count TIMES.
      WRITE '@KERNEL const [name, field] = parts[abap.builtin.sy.get().index.get() - 1]; const k = kindOf(field);'.
      WRITE '@KERNEL lv_name.set(name.toUpperCase()); lv_kind.set(k[0]); lv_length.set(k[1]); lv_decimals.set(k[2]);'.
      CREATE OBJECT lo_elem.
      lo_elem->type_kind = lv_kind.
      lo_elem->length = lv_length.
      lo_elem->decimals = lv_decimals.
      IF lv_struct = abap_false.
        p_descr_ref = lo_elem.
        RETURN.
      ENDIF.
      CLEAR ls_comp.
      ls_comp-name = lv_name.
      ls_comp-type = lo_elem.
      APPEND ls_comp TO lt_comp.
    ENDDO.
    p_descr_ref = cl_abap_structdescr=>create( lt_comp ).
  ENDMETHOD.

ENDCLASS.
