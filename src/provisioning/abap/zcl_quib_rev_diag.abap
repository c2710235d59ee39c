"! Round-trip probe: calls STFC_CONNECTION through the destination QUIB_REV.
"! A running quib-rev server answers with a text holding PONG; a failure
"! prints the exception's message instead. Five output lines, after a first
"! line with the version of the ABAP sources this class was deployed with.
CLASS zcl_quib_rev_diag DEFINITION
  PUBLIC
  FINAL
  CREATE PUBLIC.

  PUBLIC SECTION.
    INTERFACES if_oo_adt_classrun.
    "! Version of the set of ABAP sources deployed together with this class.
    "! The server fills it in when it is built and compares it with its own.
    CONSTANTS co_sources_version TYPE string VALUE '@ABAP_SOURCES_VERSION@'.
ENDCLASS.



CLASS zcl_quib_rev_diag IMPLEMENTATION.

  METHOD if_oo_adt_classrun~main.
    DATA lv_request TYPE c LENGTH 255.
    DATA lv_echo TYPE c LENGTH 255.
    DATA lv_response TYPE c LENGTH 255.
    DATA lv_message TYPE c LENGTH 255.
    DATA lv_subrc TYPE i.
    DATA lv_msgid TYPE string.
    DATA lv_msgno TYPE string.
    DATA lv_msgv1 TYPE string.
    DATA lv_msgv2 TYPE string.

    out->write( |version={ co_sources_version }| ).

    lv_request = 'hi'.
    CALL FUNCTION 'STFC_CONNECTION'
      DESTINATION 'QUIB_REV'
      EXPORTING
        requtext              = lv_request
      IMPORTING
        echotext              = lv_echo
        resptext              = lv_response
      EXCEPTIONS
        system_failure        = 1 MESSAGE lv_message
        communication_failure = 2 MESSAGE lv_message
        OTHERS                = 3.
    lv_subrc = sy-subrc.
    lv_msgid = sy-msgid.
    lv_msgno = sy-msgno.
    lv_msgv1 = sy-msgv1.
    lv_msgv2 = sy-msgv2.

    out->write( |subrc={ lv_subrc }| ).
    out->write( |msg=[{ lv_message }]| ).
    out->write( |msgid={ lv_msgid } msgno={ lv_msgno }| ).
    out->write( |v1=[{ lv_msgv1 }] v2=[{ lv_msgv2 }]| ).
    out->write( |echo=[{ lv_echo }] resp=[{ lv_response }]| ).
  ENDMETHOD.

ENDCLASS.
