* The round-trip probe run as `object run` runs it, its lines collected:
* doctor reads the version of the deployed sources from the first line.
* Against the bridge server, so the call through the destination QUIB_REV
* is answered for real and the five lines of the call follow.

"! The console of an ADT class run: keeps every line written to it.
CLASS lcl_console DEFINITION FINAL FOR TESTING.
  PUBLIC SECTION.
    INTERFACES if_oo_adt_classrun_out.
    TYPES tt_lines TYPE STANDARD TABLE OF string WITH EMPTY KEY.
    DATA mt_lines TYPE tt_lines READ-ONLY.
ENDCLASS.

CLASS lcl_console IMPLEMENTATION.

  METHOD if_oo_adt_classrun_out~write.
    DATA lv_line TYPE string.

    lv_line = data.
    APPEND lv_line TO mt_lines.
    output = me.
  ENDMETHOD.

ENDCLASS.


CLASS ltc_probe DEFINITION FINAL FOR TESTING RISK LEVEL DANGEROUS DURATION SHORT.
  PRIVATE SECTION.
    METHODS version_line_then_the_call FOR TESTING.
ENDCLASS.

CLASS ltc_probe IMPLEMENTATION.

  METHOD version_line_then_the_call.
    DATA lo_console TYPE REF TO lcl_console.
    DATA lo_probe TYPE REF TO zcl_quib_rev_diag.
    DATA lv_line TYPE string.

    CREATE OBJECT lo_console.
    CREATE OBJECT lo_probe.
    lo_probe->if_oo_adt_classrun~main( lo_console ).

    cl_abap_unit_assert=>assert_equals( act = lines( lo_console->mt_lines ) exp = 6 ).
    " The build put the version of the embedded set in place of its
    " placeholder: sixteen hex digits.
    cl_abap_unit_assert=>assert_true(
      act = boolc( matches( val = zcl_quib_rev_diag=>co_sources_version regex = `[0-9a-f]{16}` ) )
      msg = zcl_quib_rev_diag=>co_sources_version ).
    READ TABLE lo_console->mt_lines INDEX 1 INTO lv_line.
    cl_abap_unit_assert=>assert_equals( act = lv_line
                                        exp = |version={ zcl_quib_rev_diag=>co_sources_version }| ).
    READ TABLE lo_console->mt_lines INDEX 2 INTO lv_line.
    cl_abap_unit_assert=>assert_equals( act = lv_line exp = `subrc=0` ).
  ENDMETHOD.

ENDCLASS.
