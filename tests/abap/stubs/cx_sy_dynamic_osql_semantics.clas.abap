"! A dynamic Open SQL statement that names what the database lacks (test
"! stub).
CLASS cx_sy_dynamic_osql_semantics DEFINITION PUBLIC INHERITING FROM cx_sy_dynamic_osql_error CREATE PUBLIC.
ENDCLASS.



CLASS cx_sy_dynamic_osql_semantics IMPLEMENTATION.
ENDCLASS.
