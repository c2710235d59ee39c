"! Creates the eight remote-enabled Z_DUCKDB_* function modules in the
"! function group ZQUIB_REV. They have no ABAP body of their own: every call
"! through the destination QUIB_REV is served by the quib-rev server, whose
"! function descriptions these interfaces match parameter for parameter.
"! Per module it prints "<FM> insert subrc=<rc> [<id>/<no>] <message>" and
"! the read-back "<FM> tfdir subrc=<rc> fmode=<mode>"; setup requires
"! "tfdir subrc=0 fmode=R" for each of the eight.
CLASS zcl_quib_rev_mkfm DEFINITION
  PUBLIC
  FINAL
  CREATE PUBLIC.

  PUBLIC SECTION.
    INTERFACES if_oo_adt_classrun.

  PRIVATE SECTION.
    TYPES ty_names TYPE STANDARD TABLE OF string WITH EMPTY KEY.
    TYPES ty_funcname TYPE c LENGTH 30.

    "! Inserts one module. Entries of the lists are a parameter name, or a
    "! name, ":" and an ABAP type; the type defaults to STRING. Imports are
    "! optional, and every parameter is passed by value, as remote-enabled
    "! modules require.
    METHODS make
      IMPORTING
        io_out     TYPE REF TO if_oo_adt_classrun_out
        iv_name    TYPE ty_funcname
        it_imports TYPE ty_names
        it_exports TYPE ty_names
        iv_text    TYPE csequence.

    METHODS split_entry
      IMPORTING
        iv_entry TYPE string
      EXPORTING
        ev_name  TYPE string
        ev_type  TYPE string.
ENDCLASS.



CLASS zcl_quib_rev_mkfm IMPLEMENTATION.

  METHOD if_oo_adt_classrun~main.
    DATA lx_error TYPE REF TO cx_root.

    TRY.
        make( io_out     = out
              iv_name    = 'Z_DUCKDB_QUERY'
              it_imports = VALUE #( ( `IV_SQL` ) )
              it_exports = VALUE #( ( `EV_COLUMNS` ) ( `EV_ROWS` ) ( `EV_ROW_COUNT` ) ( `EV_ERROR` ) )
              iv_text    = 'quib-rev: run DuckDB query' ).

        make( io_out     = out
              iv_name    = 'Z_DUCKDB_INGEST'
              it_imports = VALUE #( ( `IV_TARGET` ) ( `IV_MODE` ) ( `IV_KEYS` ) ( `IV_PARQUET_OUT` )
                                    ( `IV_INIT_SQL` ) ( `IV_DDL` ) ( `IV_DATA` ) ( `IV_XDATA:XSTRING` )
                                    ( `IV_OP_COL` ) )
              it_exports = VALUE #( ( `EV_ROWS_AFFECTED` ) ( `EV_ERROR` ) )
              iv_text    = 'quib-rev: ingest rows into DuckDB' ).

        make( io_out     = out
              iv_name    = 'Z_DUCKDB_SNAPSHOT_MERGE'
              it_imports = VALUE #( ( `IV_TARGET` ) ( `IV_STAGING` ) ( `IV_KEYS` ) )
              it_exports = VALUE #( ( `EV_INS` ) ( `EV_UPD` ) ( `EV_DEL` ) ( `EV_ERROR` ) )
              iv_text    = 'quib-rev: snapshot diff merge' ).

        make( io_out     = out
              iv_name    = 'Z_DUCKDB_CDC_PLAN'
              it_imports = VALUE #( ( `IV_TARGET` ) ( `IV_SOURCE` ) ( `IV_KEYS` ) ( `IV_MODE` )
                                    ( `IV_PLATFORM` ) ( `IV_ACTION` ) )
              it_exports = VALUE #( ( `EV_PLAN` ) ( `EV_ERROR` ) )
              iv_text    = 'quib-rev: CDC plan (DDL/read/prune)' ).

        make( io_out     = out
              iv_name    = 'Z_DUCKDB_CDC_APPLY'
              it_imports = VALUE #( ( `IV_TARGET` ) ( `IV_STAGING` ) ( `IV_KEYS` ) )
              it_exports = VALUE #( ( `EV_INS` ) ( `EV_UPD` ) ( `EV_DEL` ) ( `EV_PRUNE` )
                                    ( `EV_APPLIED` ) ( `EV_ERROR` ) )
              iv_text    = 'quib-rev: CDC apply staged log batch' ).

        make( io_out     = out
              iv_name    = 'Z_DUCKDB_OPEN'
              it_imports = VALUE #( ( `IV_SQL` ) )
              it_exports = VALUE #( ( `EV_HANDLE` ) ( `EV_COLUMNS` ) ( `EV_ERROR` ) )
              iv_text    = 'quib-rev: open streaming cursor' ).

        make( io_out     = out
              iv_name    = 'Z_DUCKDB_FETCH'
              it_imports = VALUE #( ( `IV_HANDLE` ) ( `IV_PAGE_ROWS` ) )
              it_exports = VALUE #( ( `EV_XDATA:XSTRING` ) ( `EV_FETCHED` ) ( `EV_DONE` ) ( `EV_ERROR` ) )
              iv_text    = 'quib-rev: fetch one BXML page' ).

        make( io_out     = out
              iv_name    = 'Z_DUCKDB_CLOSE'
              it_imports = VALUE #( ( `IV_HANDLE` ) )
              it_exports = VALUE #( ( `EV_ERROR` ) )
              iv_text    = 'quib-rev: close streaming cursor' ).

      CATCH cx_root INTO lx_error.
        out->write( |EXCEPTION: { lx_error->get_text( ) }| ).
    ENDTRY.
  ENDMETHOD.


  METHOD make.
    DATA lt_import TYPE STANDARD TABLE OF rsimp WITH DEFAULT KEY.
    DATA lt_export TYPE STANDARD TABLE OF rsexp WITH DEFAULT KEY.
    DATA ls_import TYPE rsimp.
    DATA ls_export TYPE rsexp.
    DATA lv_entry TYPE string.
    DATA lv_name TYPE string.
    DATA lv_type TYPE string.
    DATA lv_subrc TYPE i.
    DATA lv_msgid TYPE string.
    DATA lv_msgno TYPE string.
    DATA lv_message TYPE string.
    DATA ls_tfdir TYPE tfdir.

    LOOP AT it_imports INTO lv_entry.
      split_entry( EXPORTING iv_entry = lv_entry
                   IMPORTING ev_name  = lv_name
                             ev_type  = lv_type ).
      CLEAR ls_import.
      ls_import-parameter = lv_name.
      ls_import-typ       = lv_type.
      ls_import-types     = abap_true.
      ls_import-optional  = abap_true.
      ls_import-reference = abap_false.
      APPEND ls_import TO lt_import.
    ENDLOOP.

    LOOP AT it_exports INTO lv_entry.
      split_entry( EXPORTING iv_entry = lv_entry
                   IMPORTING ev_name  = lv_name
                             ev_type  = lv_type ).
      CLEAR ls_export.
      ls_export-parameter = lv_name.
      ls_export-typ       = lv_type.
      ls_export-types     = abap_true.
      ls_export-reference = abap_false.
      APPEND ls_export TO lt_export.
    ENDLOOP.

    CALL FUNCTION 'RS_FUNCTIONMODULE_INSERT'
      EXPORTING
        funcname                = iv_name
        function_pool           = 'ZQUIB_REV'
        interface_global        = abap_true
        remote_call             = 'R'
        short_text              = iv_text
      TABLES
        import_parameter        = lt_import
        export_parameter        = lt_export
      EXCEPTIONS
        double_task             = 1
        error_message           = 2
        function_already_exists = 3
        invalid_function_pool   = 4
        invalid_name            = 5
        too_many_functions      = 6
        no_modify_permission    = 7
        no_show_permission      = 8
        enqueue_system_failure  = 9
        canceled_in_corr        = 10
        OTHERS                  = 11.
    lv_subrc = sy-subrc.
    lv_msgid = sy-msgid.
    lv_msgno = sy-msgno.
    IF sy-msgid IS NOT INITIAL.
      MESSAGE ID sy-msgid TYPE 'I' NUMBER sy-msgno
        WITH sy-msgv1 sy-msgv2 sy-msgv3 sy-msgv4
        INTO lv_message.
    ENDIF.
    io_out->write( |{ iv_name } insert subrc={ lv_subrc } [{ lv_msgid }/{ lv_msgno }] { lv_message }| ).

    SELECT SINGLE * FROM tfdir
      WHERE funcname = @iv_name
      INTO @ls_tfdir.
    lv_subrc = sy-subrc.
    io_out->write( |{ iv_name } tfdir subrc={ lv_subrc } fmode={ ls_tfdir-fmode }| ).
  ENDMETHOD.


  METHOD split_entry.
    SPLIT iv_entry AT ':' INTO ev_name ev_type.
    IF ev_type IS INITIAL.
      ev_type = `STRING`.
    ENDIF.
  ENDMETHOD.

ENDCLASS.
