"! A value that cannot be converted to the target type (test stub).
CLASS cx_sy_conversion_error DEFINITION PUBLIC INHERITING FROM cx_root ABSTRACT CREATE PUBLIC.
ENDCLASS.



CLASS cx_sy_conversion_error IMPLEMENTATION.
ENDCLASS.
