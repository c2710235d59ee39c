"! A dynamic Open SQL statement the database refused (test stub): the
"! SQLite driver and the strictness checks of tests/abap/database.mjs raise
"! its subclasses with the database's message.
CLASS cx_sy_dynamic_osql_error DEFINITION PUBLIC INHERITING FROM cx_root ABSTRACT CREATE PUBLIC.
  PUBLIC SECTION.
    DATA sqlmsg TYPE string.
    METHODS constructor
      IMPORTING
        sqlmsg TYPE string OPTIONAL.
ENDCLASS.



CLASS cx_sy_dynamic_osql_error IMPLEMENTATION.

  METHOD constructor.
    super->constructor( text = sqlmsg ).
    me->sqlmsg = sqlmsg.
  ENDMETHOD.

ENDCLASS.
