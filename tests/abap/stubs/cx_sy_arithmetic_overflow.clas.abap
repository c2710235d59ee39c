"! The result of a calculation does not fit its field (test stub): raised
"! by tests/abap/integer.mjs for a field of type i.
CLASS cx_sy_arithmetic_overflow DEFINITION PUBLIC INHERITING FROM cx_sy_arithmetic_error CREATE PUBLIC.
ENDCLASS.



CLASS cx_sy_arithmetic_overflow IMPLEMENTATION.
ENDCLASS.
