"! A value too large for the target field (test stub): raised by
"! tests/abap/integer.mjs for a field of type i, and by the runtime.
CLASS cx_sy_conversion_overflow DEFINITION PUBLIC INHERITING FROM cx_sy_conversion_error CREATE PUBLIC.
ENDCLASS.



CLASS cx_sy_conversion_overflow IMPLEMENTATION.
ENDCLASS.
