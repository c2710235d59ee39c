"! A dynamic Open SQL text that ABAP SQL does not accept (test stub).
CLASS cx_sy_dynamic_osql_syntax DEFINITION PUBLIC INHERITING FROM cx_sy_dynamic_osql_error CREATE PUBLIC.
ENDCLASS.



CLASS cx_sy_dynamic_osql_syntax IMPLEMENTATION.
ENDCLASS.
