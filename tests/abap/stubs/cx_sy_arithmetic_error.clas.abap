"! An arithmetic error of the kernel (test stub).
CLASS cx_sy_arithmetic_error DEFINITION PUBLIC INHERITING FROM cx_root ABSTRACT CREATE PUBLIC.
ENDCLASS.



CLASS cx_sy_arithmetic_error IMPLEMENTATION.
ENDCLASS.
