"! The exception of the ADBC classes, with its text.
CLASS cx_sql_exception DEFINITION PUBLIC INHERITING FROM cx_root CREATE PUBLIC.
ENDCLASS.



CLASS cx_sql_exception IMPLEMENTATION.
ENDCLASS.
