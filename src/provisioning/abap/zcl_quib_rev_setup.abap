"! Creates the RFC destination QUIB_REV as a registered server program, so
"! ABAP calls through it reach the quib-rev server registered at the gateway.
"! Run from ADT as a console application; prints one result line that setup
"! checks: "setup subrc=<rc> opts=[<destination options>]".
CLASS zcl_quib_rev_setup DEFINITION
  PUBLIC
  FINAL
  CREATE PUBLIC.

  PUBLIC SECTION.
    INTERFACES if_oo_adt_classrun.
ENDCLASS.



CLASS zcl_quib_rev_setup IMPLEMENTATION.

  METHOD if_oo_adt_classrun~main.
    DATA lv_options TYPE string.
    DATA lv_subrc TYPE i.

    " Start from scratch so a second run leaves exactly one destination.
    CALL FUNCTION 'RFC_MODIFY_TCPIP_DESTINATION'
      EXPORTING
        destination = 'QUIB_REV'
        action      = 'D'
      EXCEPTIONS
        OTHERS      = 1.

    " Registered server program: the gateway hands calls to whichever
    " server registered under this program ID.
    CALL FUNCTION 'RFC_MODIFY_TCPIP_DESTINATION'
      EXPORTING
        destination = 'QUIB_REV'
        action      = 'I'
        program = 'QUIB_REV'
        gwservice = 'sapgw00'
        method      = 'R'
      EXCEPTIONS
        OTHERS      = 9.

    " RFCDES is written in an update task; the classrun's closing rollback
    " would discard it without this commit.
    COMMIT WORK AND WAIT.

    SELECT SINGLE rfcoptions FROM rfcdes
      WHERE rfcdest = 'QUIB_REV'
      INTO @lv_options.
    lv_subrc = sy-subrc.

    out->write( |setup subrc={ lv_subrc } opts=[{ lv_options }]| ).
  ENDMETHOD.

ENDCLASS.
