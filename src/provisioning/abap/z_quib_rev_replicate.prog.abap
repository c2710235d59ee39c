*&---------------------------------------------------------------------*
*& Z_QUIB_REV_REPLICATE: replicate an SAP table, view or CDS entity (or a
*& native HANA object) into DuckDB through the quib-rev server.
*&
*& Five tabs: the source, the DuckDB target and its options, an optional
*& parallel load through background jobs, an optional external target
*& (Parquet or a table of an attached catalog), and the registration of
*& the target for incremental delta loads with an optional periodic job.
*& On Execute it loads, reports and verifies. A thin shell over
*& ZCL_QUIB_REV_UTIL, ZCL_QUIB_REV_DELTA and ZCL_QUIB_REV_CDC.
*&---------------------------------------------------------------------*
REPORT z_quib_rev_replicate LINE-SIZE 150.

TABLES sscrfields.

TYPES ty_method TYPE c LENGTH 12.
TYPES ty_wm_kind TYPE c LENGTH 10.
TYPES ty_cadence TYPE c LENGTH 12.

SELECTION-SCREEN BEGIN OF TABBED BLOCK tabs FOR 14 LINES.
SELECTION-SCREEN TAB (24) t_src USER-COMMAND t_src DEFAULT SCREEN 101.
SELECTION-SCREEN TAB (24) t_tgt USER-COMMAND t_tgt DEFAULT SCREEN 102.
SELECTION-SCREEN TAB (24) t_par USER-COMMAND t_par DEFAULT SCREEN 103.
SELECTION-SCREEN TAB (24) t_ext USER-COMMAND t_ext DEFAULT SCREEN 104.
SELECTION-SCREEN TAB (24) t_dlt USER-COMMAND t_dlt DEFAULT SCREEN 105.
SELECTION-SCREEN END OF BLOCK tabs.

* Source
SELECTION-SCREEN BEGIN OF SCREEN 101 AS SUBSCREEN.
SELECTION-SCREEN BEGIN OF LINE.
SELECTION-SCREEN COMMENT 1(31) l_tab FOR FIELD p_tab.
PARAMETERS p_tab TYPE c LENGTH 40.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
SELECTION-SCREEN COMMENT 1(31) l_cols FOR FIELD p_cols.
PARAMETERS p_cols TYPE c LENGTH 255 VISIBLE LENGTH 60 LOWER CASE.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
SELECTION-SCREEN COMMENT 1(31) l_where FOR FIELD p_where.
PARAMETERS p_where TYPE c LENGTH 255 VISIBLE LENGTH 60 LOWER CASE.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
SELECTION-SCREEN COMMENT 1(31) l_cparm FOR FIELD p_cparm MODIF ID cds.
PARAMETERS p_cparm TYPE c LENGTH 255 VISIBLE LENGTH 60 LOWER CASE MODIF ID cds.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
SELECTION-SCREEN COMMENT 1(31) l_skey FOR FIELD p_skey MODIF ID cds.
PARAMETERS p_skey TYPE c LENGTH 120 VISIBLE LENGTH 60 LOWER CASE MODIF ID cds.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
PARAMETERS p_bw AS CHECKBOX USER-COMMAND bw.
SELECTION-SCREEN COMMENT 3(40) l_bw FOR FIELD p_bw.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
SELECTION-SCREEN COMMENT 1(31) l_nfrom FOR FIELD p_nfrom MODIF ID nat.
PARAMETERS p_nfrom TYPE c LENGTH 255 VISIBLE LENGTH 60 LOWER CASE MODIF ID nat.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN END OF SCREEN 101.

* Target & options
SELECTION-SCREEN BEGIN OF SCREEN 102 AS SUBSCREEN.
SELECTION-SCREEN BEGIN OF LINE.
SELECTION-SCREEN COMMENT 1(31) l_target FOR FIELD p_target.
PARAMETERS p_target TYPE c LENGTH 120 VISIBLE LENGTH 60 LOWER CASE.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
SELECTION-SCREEN COMMENT 1(31) l_init FOR FIELD p_init.
PARAMETERS p_init TYPE c LENGTH 255 VISIBLE LENGTH 60 LOWER CASE.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
PARAMETERS p_ups RADIOBUTTON GROUP wmod DEFAULT 'X'.
SELECTION-SCREEN COMMENT 3(40) l_ups FOR FIELD p_ups.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
PARAMETERS p_ins RADIOBUTTON GROUP wmod.
SELECTION-SCREEN COMMENT 3(40) l_ins FOR FIELD p_ins.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
SELECTION-SCREEN COMMENT 1(31) l_maxrow FOR FIELD p_maxrow.
PARAMETERS p_maxrow TYPE i DEFAULT 0.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
SELECTION-SCREEN COMMENT 1(31) l_batch FOR FIELD p_batch.
PARAMETERS p_batch TYPE i DEFAULT 50000.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
PARAMETERS p_trunc AS CHECKBOX DEFAULT 'X'.
SELECTION-SCREEN COMMENT 3(40) l_trunc FOR FIELD p_trunc.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
PARAMETERS p_verify AS CHECKBOX DEFAULT 'X'.
SELECTION-SCREEN COMMENT 3(40) l_verify FOR FIELD p_verify.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
PARAMETERS p_full AS CHECKBOX.
SELECTION-SCREEN COMMENT 3(40) l_full FOR FIELD p_full.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN END OF SCREEN 102.

* Parallel load
SELECTION-SCREEN BEGIN OF SCREEN 103 AS SUBSCREEN.
SELECTION-SCREEN BEGIN OF LINE.
PARAMETERS p_par AS CHECKBOX USER-COMMAND par.
SELECTION-SCREEN COMMENT 3(40) l_par FOR FIELD p_par.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
SELECTION-SCREEN COMMENT 1(31) l_pcol FOR FIELD p_pcol.
PARAMETERS p_pcol TYPE c LENGTH 30 MODIF ID par.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
SELECTION-SCREEN COMMENT 1(31) l_jobs FOR FIELD p_jobs.
PARAMETERS p_jobs TYPE i DEFAULT 0 MODIF ID par.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN END OF SCREEN 103.

* External target
SELECTION-SCREEN BEGIN OF SCREEN 104 AS SUBSCREEN.
SELECTION-SCREEN BEGIN OF LINE.
PARAMETERS p_kdb RADIOBUTTON GROUP kind DEFAULT 'X' USER-COMMAND kind.
SELECTION-SCREEN COMMENT 3(40) l_kdb FOR FIELD p_kdb.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
PARAMETERS p_kpq RADIOBUTTON GROUP kind.
SELECTION-SCREEN COMMENT 3(40) l_kpq FOR FIELD p_kpq.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
PARAMETERS p_ktb RADIOBUTTON GROUP kind.
SELECTION-SCREEN COMMENT 3(40) l_ktb FOR FIELD p_ktb.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
SELECTION-SCREEN COMMENT 1(31) l_dest FOR FIELD p_dest.
PARAMETERS p_dest TYPE c LENGTH 255 VISIBLE LENGTH 60 LOWER CASE MODIF ID dst.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
SELECTION-SCREEN COMMENT 1(31) l_part FOR FIELD p_part.
PARAMETERS p_part TYPE c LENGTH 120 VISIBLE LENGTH 60 LOWER CASE MODIF ID pqt.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN END OF SCREEN 104.

* Delta & schedule
SELECTION-SCREEN BEGIN OF SCREEN 105 AS SUBSCREEN.
SELECTION-SCREEN BEGIN OF LINE.
PARAMETERS p_dlt AS CHECKBOX.
SELECTION-SCREEN COMMENT 3(40) l_dlt FOR FIELD p_dlt.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
SELECTION-SCREEN COMMENT 1(31) l_dmeth FOR FIELD p_dmeth.
PARAMETERS p_dmeth TYPE ty_method AS LISTBOX VISIBLE LENGTH 55 DEFAULT 'SNAPSHOT' USER-COMMAND dmeth.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
SELECTION-SCREEN COMMENT 1(31) l_dwm FOR FIELD p_dwm MODIF ID wm.
PARAMETERS p_dwm TYPE c LENGTH 30 MODIF ID wm.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
SELECTION-SCREEN COMMENT 1(31) l_dwmk FOR FIELD p_dwmk MODIF ID wm.
PARAMETERS p_dwmk TYPE ty_wm_kind AS LISTBOX VISIBLE LENGTH 45 DEFAULT 'NUMTS' MODIF ID wm.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
SELECTION-SCREEN COMMENT 1(31) l_dsafe FOR FIELD p_dsafe MODIF ID wm.
PARAMETERS p_dsafe TYPE i DEFAULT 120 MODIF ID wm.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
SELECTION-SCREEN COMMENT 1(31) l_dxtra FOR FIELD p_dxtra MODIF ID cdx.
PARAMETERS p_dxtra TYPE c LENGTH 60 LOWER CASE MODIF ID cdx.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
SELECTION-SCREEN COMMENT 1(31) l_djobs FOR FIELD p_djobs MODIF ID snp.
PARAMETERS p_djobs TYPE i DEFAULT 1 MODIF ID snp.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
SELECTION-SCREEN COMMENT 1(31) l_dcad FOR FIELD p_dcad.
PARAMETERS p_dcad TYPE ty_cadence AS LISTBOX VISIBLE LENGTH 45 DEFAULT 'nightly' LOWER CASE.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
PARAMETERS p_dsch AS CHECKBOX.
SELECTION-SCREEN COMMENT 3(40) l_dsch FOR FIELD p_dsch.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN BEGIN OF LINE.
PARAMETERS p_cdc AS CHECKBOX.
SELECTION-SCREEN COMMENT 3(50) l_cdc FOR FIELD p_cdc.
SELECTION-SCREEN END OF LINE.
SELECTION-SCREEN END OF SCREEN 105.

* ---- pure helpers: begin ----
"! The texts of the report: header, progress and verification lines.
CLASS lcl_text DEFINITION FINAL.
  PUBLIC SECTION.
    TYPES ty_conditions TYPE STANDARD TABLE OF string WITH EMPTY KEY.

    "! The DuckDB types of the fields, each with ":" and its count, most
    "! frequent first (equal counts in order of first appearance).
    CLASS-METHODS type_histogram
      IMPORTING
        it_fields      TYPE zcl_quib_rev_util=>tt_field
      RETURNING
        VALUE(rv_text) TYPE string.

    "! The filter as Open SQL conditions, one per line of the text.
    CLASS-METHODS conditions
      IMPORTING
        iv_filter      TYPE csequence
      RETURNING
        VALUE(rt_cond) TYPE ty_conditions.

    "! The progress line of one package.
    CLASS-METHODS tick_line
      IMPORTING
        iv_label       TYPE csequence
        iv_rows        TYPE int8
        iv_total       TYPE int8
        iv_seconds     TYPE p
      RETURNING
        VALUE(rv_line) TYPE string.

    "! The number that follows "c": in the rows JSON of a count query;
    "! -1 when there is none.
    CLASS-METHODS count_of
      IMPORTING
        iv_rows         TYPE string
      RETURNING
        VALUE(rv_count) TYPE int8.

    "! OK when the count read back equals the expected count, else
    "! MISMATCH with the rows text the server returned.
    CLASS-METHODS verify_line
      IMPORTING
        iv_expected    TYPE int8
        iv_rows        TYPE string
      RETURNING
        VALUE(rv_line) TYPE string.

    "! The count query of what was loaded: the DuckDB table (kind D), the
    "! attached table (T) or the Parquet output (P; every file below it
    "! when partitioned). Names and paths are quoted as the client
    "! library quotes them.
    CLASS-METHODS count_sql
      IMPORTING
        iv_kind        TYPE csequence
        iv_table       TYPE csequence
        iv_dest        TYPE csequence
        iv_partitioned TYPE abap_bool
      RETURNING
        VALUE(rv_sql)  TYPE string.

    "! The CDS parameters and the paging-key override as the load uses
    "! them: condensed for a CDS source; for any other source, whose screen
    "! hides both fields, empty, so a value left in them has no effect.
    CLASS-METHODS cds_options
      IMPORTING
        iv_is_cds   TYPE abap_bool
        iv_params   TYPE csequence
        iv_key_cols TYPE csequence
      EXPORTING
        ev_params   TYPE string
        ev_key_cols TYPE string.

    "! The overlap of a registration from the screen field: 0 there is no
    "! overlap, which the registration takes as a negative value (0 there
    "! means "not set", the default overlap).
    CLASS-METHODS safety_secs
      IMPORTING
        iv_screen      TYPE i
      RETURNING
        VALUE(rv_secs) TYPE i.

    "! The extra JSON of a delta registration: the change-document object
    "! for CHANGEDOC and INSERT_ONLY, the reload job count for SNAPSHOT.
    CLASS-METHODS delta_extra
      IMPORTING
        iv_method       TYPE csequence
        iv_changedoc    TYPE csequence
        iv_jobs         TYPE i
      RETURNING
        VALUE(rv_extra) TYPE string.
ENDCLASS.

CLASS lcl_text IMPLEMENTATION.

  METHOD type_histogram.
    TYPES:
      BEGIN OF ty_count,
        type  TYPE string,
        count TYPE i,
        first TYPE i,
      END OF ty_count.
    DATA lt_counts TYPE STANDARD TABLE OF ty_count WITH EMPTY KEY.
    DATA ls_field TYPE zcl_quib_rev_util=>ty_field.
    DATA ls_count TYPE ty_count.
    FIELD-SYMBOLS <ls_count> TYPE ty_count.

    LOOP AT it_fields INTO ls_field.
      READ TABLE lt_counts ASSIGNING <ls_count> WITH KEY type = ls_field-duckdb_type.
      IF sy-subrc = 0.
        <ls_count>-count = <ls_count>-count + 1.
      ELSE.
        APPEND VALUE #( type = ls_field-duckdb_type count = 1 first = lines( lt_counts ) + 1 ) TO lt_counts.
      ENDIF.
    ENDLOOP.
    SORT lt_counts BY count DESCENDING first ASCENDING.
    LOOP AT lt_counts INTO ls_count.
      IF rv_text IS NOT INITIAL.
        rv_text = rv_text && `, `.
      ENDIF.
      rv_text = |{ rv_text }{ ls_count-type }:{ ls_count-count }|.
    ENDLOOP.
  ENDMETHOD.


  METHOD cds_options.
    CLEAR: ev_params, ev_key_cols.
    IF iv_is_cds = abap_true.
      ev_params = condense( iv_params ).
      ev_key_cols = condense( iv_key_cols ).
    ENDIF.
  ENDMETHOD.


  METHOD conditions.
    DATA lv_filter TYPE string.
    DATA lv_line TYPE string.
    DATA lt_lines TYPE ty_conditions.

    lv_filter = iv_filter.
    REPLACE ALL OCCURRENCES OF |\r| IN lv_filter WITH ``.
    SPLIT lv_filter AT |\n| INTO TABLE lt_lines.
    LOOP AT lt_lines INTO lv_line.
      IF lv_line IS NOT INITIAL.
        APPEND lv_line TO rt_cond.
      ENDIF.
    ENDLOOP.
  ENDMETHOD.


  METHOD tick_line.
    DATA lv_rate TYPE p LENGTH 16 DECIMALS 0.
    DATA lv_seconds TYPE p LENGTH 16 DECIMALS 0.
    DATA lv_percent TYPE int8.

    lv_seconds = iv_seconds.
    IF lv_seconds > 0.
      lv_rate = iv_rows / lv_seconds.
    ENDIF.
    IF iv_total > 0.
      lv_percent = iv_rows * 100 DIV iv_total.
      rv_line = |{ iv_label }: { iv_rows } / { iv_total } rows ({ lv_percent }%) |
             && |@ { lv_rate } rows/s, { lv_seconds }s|.
    ELSE.
      rv_line = |{ iv_label }: { iv_rows } rows @ { lv_rate } rows/s, { lv_seconds }s|.
    ENDIF.
  ENDMETHOD.


  METHOD count_of.
    DATA lv_rows TYPE string.
    DATA lv_rest TYPE string.
    DATA lv_digits TYPE string.
    DATA lv_char TYPE string.

    rv_count = -1.
    lv_rows = iv_rows.
    CONDENSE lv_rows NO-GAPS.
    FIND `"c":` IN lv_rows MATCH OFFSET DATA(lv_at).
    IF sy-subrc <> 0.
      RETURN.
    ENDIF.
    lv_rest = substring( val = lv_rows off = lv_at + 4 ).
    WHILE lv_rest IS NOT INITIAL.
      lv_char = substring( val = lv_rest len = 1 ).
      IF lv_char CN '0123456789'.
        EXIT.
      ENDIF.
      lv_digits = lv_digits && lv_char.
      lv_rest = substring( val = lv_rest off = 1 ).
    ENDWHILE.
    IF lv_digits IS NOT INITIAL AND strlen( lv_digits ) <= 18.
      rv_count = lv_digits.
    ENDIF.
  ENDMETHOD.


  METHOD verify_line.
    DATA lv_count TYPE int8.

    lv_count = count_of( iv_rows ).
    IF lv_count = iv_expected.
      rv_line = |OK (SAP { iv_expected } = target { lv_count })|.
    ELSE.
      rv_line = |MISMATCH (SAP { iv_expected }, target { iv_rows })|.
    ENDIF.
  ENDMETHOD.


  METHOD count_sql.
    DATA lv_path TYPE string.

    CASE iv_kind.
      WHEN 'P'.
        lv_path = iv_dest.
        IF iv_partitioned = abap_true.
          lv_path = |{ lv_path }/**/*.parquet|.
        ENDIF.
        rv_sql = |SELECT count(*) AS c FROM read_parquet({ zcl_quib_rev_util=>sql_literal( lv_path ) })|.
      WHEN 'T'.
        rv_sql = |SELECT count(*) AS c FROM { zcl_quib_rev_util=>sql_table( iv_dest ) }|.
      WHEN OTHERS.
        rv_sql = |SELECT count(*) AS c FROM { zcl_quib_rev_util=>sql_table( iv_table ) }|.
    ENDCASE.
  ENDMETHOD.


  METHOD safety_secs.
    IF iv_screen > 0.
      rv_secs = iv_screen.
    ELSE.
      rv_secs = -1.
    ENDIF.
  ENDMETHOD.


  METHOD delta_extra.
    CASE iv_method.
      WHEN 'CHANGEDOC' OR 'INSERT_ONLY'.
        rv_extra = iv_changedoc.
      WHEN 'SNAPSHOT'.
        IF iv_jobs > 1.
          rv_extra = |\{"jobs":{ iv_jobs }\}|.
        ENDIF.
    ENDCASE.
  ENDMETHOD.

ENDCLASS.

"! The start of a load the report may register for delta loads, in the
"! one order that loses nothing: the delta's start mark, the capture of
"! deletes, the load, then seeding the capture and registering the target.
"! A change made while the load runs is read by the first cycle, because
"! the mark was taken before the load read anything; a row deleted while
"! the load runs is in the log, because the triggers stood before the load
"! read it (a delete of a row the load never saw changes nothing). Nothing
"! is registered or seeded for a load that did not land. The whole start
"! holds the target's lock, the one its delta and capture cycles take: none
"! of them writes the target between the steps.
CLASS lcl_start DEFINITION FINAL.
  PUBLIC SECTION.
    "! The load as the screen resolved it.
    TYPES:
      BEGIN OF ty_load,
        source   TYPE string,
        target   TYPE string,
        init     TYPE string,
        mode     TYPE string,
        maxrows  TYPE i,
        batch    TYPE i,
        columns  TYPE string,
        filter   TYPE string,
        truncate TYPE abap_bool,
        total    TYPE int8,
        params   TYPE string,
        key_cols TYPE string,
        parallel TYPE abap_bool,
        part_col TYPE string,
        jobs     TYPE i,
      END OF ty_load.
    "! The registration asked for (STATE without its mark, which the start
    "! takes) and whether deletes are captured by triggers as well.
    TYPES:
      BEGIN OF ty_delta,
        register TYPE abap_bool,
        cdc      TYPE abap_bool,
        state    TYPE zcl_quib_rev_delta=>ty_state,
      END OF ty_delta.
    "! What happened: the load; the registration; the capture, seeded (also
    "! for a target a failed load left as it was) or removed again (a failed
    "! load and no target to apply deletes to).
    TYPES:
      BEGIN OF ty_outcome,
        repl           TYPE zcl_quib_rev_util=>ty_repl,
        registered     TYPE abap_bool,
        register_error TYPE string,
        cdc_seeded     TYPE abap_bool,
        cdc_removed    TYPE abap_bool,
        cdc_error      TYPE string,
      END OF ty_outcome.

    CLASS-METHODS run
      IMPORTING
        is_load           TYPE ty_load
        is_delta          TYPE ty_delta
        ii_progress       TYPE REF TO zif_quib_rev_progress OPTIONAL
      RETURNING
        VALUE(rs_outcome) TYPE ty_outcome.

  PRIVATE SECTION.
    "! The steps in their order, under the target's lock.
    CLASS-METHODS steps
      IMPORTING
        is_load           TYPE ty_load
        is_delta          TYPE ty_delta
        ii_progress       TYPE REF TO zif_quib_rev_progress OPTIONAL
      RETURNING
        VALUE(rs_outcome) TYPE ty_outcome.

    CLASS-METHODS load
      IMPORTING
        is_load        TYPE ty_load
        ii_progress    TYPE REF TO zif_quib_rev_progress OPTIONAL
      RETURNING
        VALUE(rs_repl) TYPE zcl_quib_rev_util=>ty_repl.

    CLASS-METHODS target_exists
      IMPORTING
        iv_target        TYPE csequence
      RETURNING
        VALUE(rv_exists) TYPE abap_bool.
ENDCLASS.

CLASS lcl_start IMPLEMENTATION.

  METHOD run.
    DATA lv_busy TYPE abap_bool.
    DATA lx_error TYPE REF TO cx_root.

    " One writer per target: from the mark to the registration no delta or
    " capture cycle of the target runs (the steps below take the same lock
    " again, which its owner may). The lock goes back on every way out.
    zcl_quib_rev_util=>lock_target( EXPORTING iv_target = is_load-target
                                    IMPORTING ev_busy   = lv_busy
                                              ev_error  = rs_outcome-repl-error ).
    IF rs_outcome-repl-error IS NOT INITIAL.
      rs_outcome-repl-error = |{ rs_outcome-repl-error }; the full load did not start|.
      RETURN.
    ENDIF.
    TRY.
        rs_outcome = steps( is_load = is_load is_delta = is_delta ii_progress = ii_progress ).
      CATCH cx_root INTO lx_error.
        rs_outcome-repl-error = |start of { is_load-target } failed: { lx_error->get_text( ) }|.
    ENDTRY.
    zcl_quib_rev_util=>unlock_target( is_load-target ).
  ENDMETHOD.


  METHOD steps.
    DATA ls_state TYPE zcl_quib_rev_delta=>ty_state.
    DATA lv_capturing TYPE abap_bool.

    ls_state = is_delta-state.
    " 1. The mark, before the load reads anything.
    IF is_delta-register = abap_true.
      ls_state-wm_value = zcl_quib_rev_delta=>initial_wm( ls_state ).
    ENDIF.

    " 2. Log and triggers, live before the load reads; not seeded, so no
    " cycle applies the log before the load has landed.
    IF is_delta-register = abap_true AND is_delta-cdc = abap_true.
      rs_outcome-cdc_error = zcl_quib_rev_cdc=>provision( iv_target = ls_state-target
                                                          iv_source = ls_state-source_from
                                                          iv_keys   = ls_state-keys
                                                          iv_mode   = 'DELETE_ONLY'
                                                          iv_seed   = abap_false ).
      lv_capturing = boolc( rs_outcome-cdc_error IS INITIAL ).
    ENDIF.

    " 3. The load (a full load replaces the target only when it landed).
    rs_outcome-repl = load( is_load = is_load ii_progress = ii_progress ).

    " 4. The captured deletes apply from now on: to the loaded target, or
    " to the one a failed load left as it was. Without any target the
    " capture goes again.
    IF lv_capturing = abap_true.
      IF rs_outcome-repl-error IS INITIAL OR target_exists( ls_state-target ) = abap_true.
        rs_outcome-cdc_error = zcl_quib_rev_cdc=>seed( ls_state-target ).
        rs_outcome-cdc_seeded = boolc( rs_outcome-cdc_error IS INITIAL ).
      ELSE.
        rs_outcome-cdc_error = zcl_quib_rev_cdc=>teardown( ls_state-target ).
        rs_outcome-cdc_removed = boolc( rs_outcome-cdc_error IS INITIAL ).
      ENDIF.
    ENDIF.

    " 5. The registration with the mark of step 1; a failed load keeps an
    " earlier registration with its own mark.
    IF is_delta-register = abap_true AND rs_outcome-repl-error IS INITIAL.
      rs_outcome-register_error = zcl_quib_rev_delta=>register( ls_state ).
      rs_outcome-registered = boolc( rs_outcome-register_error IS INITIAL ).
    ENDIF.
  ENDMETHOD.


  METHOD load.
    IF is_load-parallel = abap_true.
      rs_repl = zcl_quib_rev_util=>replicate_parallel( iv_tab      = is_load-source
                                                       iv_target   = is_load-target
                                                       iv_part_col = is_load-part_col
                                                       iv_jobs     = is_load-jobs
                                                       iv_columns  = is_load-columns
                                                       iv_where    = is_load-filter
                                                       iv_init     = is_load-init
                                                       iv_batch    = is_load-batch
                                                       iv_params   = is_load-params
                                                       ii_progress = ii_progress ).
    ELSE.
      rs_repl = zcl_quib_rev_util=>replicate( iv_tab      = is_load-source
                                              iv_target   = is_load-target
                                              iv_init     = is_load-init
                                              iv_mode     = is_load-mode
                                              iv_maxrows  = is_load-maxrows
                                              iv_batch    = is_load-batch
                                              iv_columns  = is_load-columns
                                              iv_where    = is_load-filter
                                              iv_truncate = is_load-truncate
                                              iv_total    = is_load-total
                                              iv_params   = is_load-params
                                              iv_key_cols = is_load-key_cols
                                              ii_progress = ii_progress ).
    ENDIF.
  ENDMETHOD.


  METHOD target_exists.
    rv_exists = boolc( zcl_quib_rev_util=>query(
      |SELECT * FROM { zcl_quib_rev_util=>sql_table( iv_target ) } LIMIT 0| )-error IS INITIAL ).
  ENDMETHOD.

ENDCLASS.
* ---- pure helpers: end ----

"! Progress of a load on the status bar: a progress indicator with the
"! fraction when the total is known.
CLASS lcl_progress DEFINITION FINAL.
  PUBLIC SECTION.
    INTERFACES zif_quib_rev_progress.
    METHODS constructor
      IMPORTING
        iv_label TYPE csequence.
  PRIVATE SECTION.
    DATA mv_label TYPE string.
ENDCLASS.

CLASS lcl_progress IMPLEMENTATION.

  METHOD constructor.
    mv_label = iv_label.
  ENDMETHOD.


  METHOD zif_quib_rev_progress~tick.
    DATA lv_text TYPE string.
    DATA lv_percent TYPE i.

    lv_text = lcl_text=>tick_line( iv_label   = mv_label
                                   iv_rows    = iv_rows
                                   iv_total   = iv_total
                                   iv_seconds = iv_seconds ).
    " The indicator counts in 4 bytes: the fraction goes as a percentage.
    IF iv_total > 0.
      lv_percent = nmin( val1 = iv_rows * 100 DIV iv_total val2 = 100 ).
    ENDIF.
    cl_progress_indicator=>progress_indicate( i_text               = lv_text
                                              i_processed          = lv_percent
                                              i_total              = 100
                                              i_output_immediately = abap_true ).
  ENDMETHOD.


  METHOD zif_quib_rev_progress~note.
    DATA lv_text TYPE string.
    DATA lv_percent TYPE i.

    lv_text = |{ mv_label }: { iv_text }|.
    IF iv_total > 0.
      lv_percent = nmin( val1 = iv_done * 100 DIV iv_total val2 = 100 ).
      cl_progress_indicator=>progress_indicate( i_text               = lv_text
                                                i_processed          = lv_percent
                                                i_total              = 100
                                                i_output_immediately = abap_true ).
    ELSE.
      cl_progress_indicator=>progress_indicate( i_text               = lv_text
                                                i_output_immediately = abap_true ).
    ENDIF.
  ENDMETHOD.

ENDCLASS.

"! The selection screen: labels, list boxes, what is shown when, value
"! helps and field help.
CLASS lcl_screen DEFINITION FINAL.
  PUBLIC SECTION.
    CLASS-METHODS init.
    CLASS-METHODS output.
    CLASS-METHODS check.
    CLASS-METHODS f4_table.
    CLASS-METHODS f4_columns
      IMPORTING
        iv_field TYPE csequence.
    CLASS-METHODS f4_watermark.
    CLASS-METHODS f4_native.
    CLASS-METHODS f1
      IMPORTING
        iv_text TYPE csequence.

  PRIVATE SECTION.
    TYPES:
      BEGIN OF ty_value,
        key  TYPE c LENGTH 40,
        text TYPE c LENGTH 80,
      END OF ty_value.
    TYPES ty_values TYPE STANDARD TABLE OF ty_value WITH EMPTY KEY.
    TYPES:
      BEGIN OF ty_pick,
        name TYPE c LENGTH 30,
        text TYPE c LENGTH 60,
      END OF ty_pick.
    TYPES ty_picks TYPE STANDARD TABLE OF ty_pick WITH EMPTY KEY.

    CLASS-METHODS set_list
      IMPORTING
        iv_id     TYPE csequence
        it_values TYPE ty_values.
    "! The text typed into a field of the current screen, before it reached
    "! the program.
    CLASS-METHODS screen_value
      IMPORTING
        iv_field        TYPE csequence
      RETURNING
        VALUE(rv_value) TYPE string.
    CLASS-METHODS column_picks
      RETURNING
        VALUE(rt_picks) TYPE ty_picks.
ENDCLASS.

CLASS lcl_screen IMPLEMENTATION.

  METHOD init.
    t_src = 'Source'.
    t_tgt = 'Target & options'.
    t_par = 'Parallel load'.
    t_ext = 'External target'.
    t_dlt = 'Delta & schedule'.
    l_tab = 'Source Table / CDS View'.
    l_cols = 'Columns (F4 = pick)'.
    l_where = 'Filter — SQL WHERE'.
    l_cparm = 'CDS parameters'.
    l_skey = 'Order/key cols (CDS)'.
    l_bw = 'BW/native source (ADBC)'.
    l_nfrom = 'Native FROM (calc view)'.
    l_target = 'DuckDB target table'.
    l_init = 'Init SQL (e.g. LOAD)'.
    l_ups = 'UPSERT (dedupe on key)'.
    l_ins = 'INSERT (append)'.
    l_maxrow = 'Max rows (0 = all)'.
    l_batch = 'Package size (rows)'.
    l_trunc = 'Full-load replace'.
    l_verify = 'Verify row counts'.
    l_full = 'Show full column mapping'.
    l_par = 'Parallel background jobs'.
    l_pcol = 'Partition column (auto)'.
    l_jobs = 'Jobs (0 = auto)'.
    l_kdb = 'DuckDB table (in-process)'.
    l_kpq = 'Parquet file / dataset'.
    l_ktb = 'Table in attached catalog'.
    l_dest = 'Destination (path / ref)'.
    l_part = 'Parquet partition by'.
    l_dlt = 'Register as delta target'.
    l_dmeth = 'Method (F1 = explain)'.
    l_dwm = 'Watermark column (F4)'.
    l_dwmk = 'Watermark kind'.
    l_dsafe = 'Safety overlap (secs / numbers)'.
    l_dxtra = 'Change-doc object (JSON)'.
    l_djobs = 'Parallel jobs (reload)'.
    l_dcad = 'Refresh interval'.
    l_dsch = 'Run it automatically (job)'.
    l_cdc = 'Also capture physical deletes (trigger CDC)'.
  ENDMETHOD.


  METHOD set_list.
    CALL FUNCTION 'VRM_SET_VALUES'
      EXPORTING
        id              = iv_id
        values          = it_values
      EXCEPTIONS
        id_illegal_name = 1
        OTHERS          = 2.
    IF sy-subrc <> 0.
      RETURN.
    ENDIF.
  ENDMETHOD.


  METHOD output.
    DATA lv_cds TYPE abap_bool.
    DATA lv_fields TYPE zcl_quib_rev_util=>tt_field.

    set_list( iv_id = 'P_DMETH' it_values = VALUE #(
      ( key = 'SNAPSHOT' text = 'SNAPSHOT - reload + compare; catches deletes' )
      ( key = 'WATERMARK' text = 'WATERMARK - rows where a change column > last seen' )
      ( key = 'CHANGEDOC' text = 'CHANGEDOC - via CDHDR change docs, re-read by key' )
      ( key = 'INSERT_ONLY' text = 'INSERT_ONLY - append-only via CDHDR change numbers' ) ) ).
    set_list( iv_id = 'P_DWMK' it_values = VALUE #(
      ( key = 'NUMTS' text = 'NUMTS - numeric UTC timestamp' )
      ( key = 'DATETIME' text = 'DATETIME - date + time pair' )
      ( key = 'CHANGENR' text = 'CHANGENR - change-document number' )
      ( key = 'INT' text = 'INT - monotonic integer sequence' )
      ( key = 'DATE' text = 'DATE - date only (nightly only)' ) ) ).
    set_list( iv_id = 'P_DCAD' it_values = VALUE #(
      ( key = 'micro:60' text = 'micro:60 - every minute' )
      ( key = 'micro:300' text = 'micro:300 - every 5 minutes' )
      ( key = 'micro:1800' text = 'micro:1800 - every 30 minutes' )
      ( key = 'hourly' text = 'hourly' )
      ( key = 'nightly' text = 'nightly - once a day' )
      ( key = 'manual' text = 'manual - no background job' ) ) ).

    " The partition column is prefilled from the described source.
    IF p_par = abap_true AND p_tab IS NOT INITIAL AND p_pcol IS INITIAL.
      lv_fields = zcl_quib_rev_util=>list_columns( p_tab ).
      p_pcol = zcl_quib_rev_util=>pick_partition_col( lv_fields ).
    ENDIF.

    IF sy-dynnr = '0101'.
      lv_cds = zcl_quib_rev_util=>is_cds( p_tab ).
    ENDIF.

    LOOP AT SCREEN.
      CASE screen-group1.
        WHEN 'CDS'.
          IF lv_cds = abap_false.
            screen-active = 0.
          ENDIF.
        WHEN 'NAT'.
          IF p_bw = abap_false.
            screen-active = 0.
          ENDIF.
        WHEN 'PAR'.
          IF p_par = abap_false.
            screen-input = 0.
          ENDIF.
        WHEN 'DST'.
          IF p_kdb = abap_true.
            screen-input = 0.
          ENDIF.
        WHEN 'PQT'.
          IF p_kpq = abap_false.
            screen-input = 0.
          ENDIF.
        WHEN 'WM'.
          IF p_dmeth <> 'WATERMARK'.
            screen-active = 0.
          ENDIF.
        WHEN 'CDX'.
          IF p_dmeth <> 'CHANGEDOC' AND p_dmeth <> 'INSERT_ONLY'.
            screen-active = 0.
          ENDIF.
        WHEN 'SNP'.
          IF p_dmeth <> 'SNAPSHOT'.
            screen-active = 0.
          ENDIF.
        WHEN OTHERS.
          CONTINUE.
      ENDCASE.
      MODIFY SCREEN.
    ENDLOOP.
  ENDMETHOD.


  METHOD check.
    " Only Execute validates; switching tabs or boxes does not.
    IF sscrfields-ucomm <> 'ONLI'.
      RETURN.
    ENDIF.
    IF p_bw = abap_true AND p_nfrom IS INITIAL.
      MESSAGE 'Enter the Native FROM source for a BW/native load' TYPE 'E'.
    ENDIF.
    IF p_bw = abap_false AND p_tab IS INITIAL.
      MESSAGE 'Enter the source table or CDS view' TYPE 'E'.
    ENDIF.
  ENDMETHOD.


  METHOD screen_value.
    DATA lt_fields TYPE STANDARD TABLE OF dynpread WITH DEFAULT KEY.
    DATA ls_field TYPE dynpread.

    ls_field-fieldname = iv_field.
    APPEND ls_field TO lt_fields.
    CALL FUNCTION 'DYNP_VALUES_READ'
      EXPORTING
        dyname     = sy-repid
        dynumb     = sy-dynnr
      TABLES
        dynpfields = lt_fields
      EXCEPTIONS
        OTHERS     = 1.
    IF sy-subrc <> 0.
      RETURN.
    ENDIF.
    READ TABLE lt_fields INTO ls_field INDEX 1.
    rv_value = ls_field-fieldvalue.
  ENDMETHOD.


  METHOD f4_table.
    DATA lt_tabs TYPE zcl_quib_rev_util=>tt_tab.
    DATA lv_pattern TYPE string.

    lv_pattern = screen_value( 'P_TAB' ).
    lt_tabs = zcl_quib_rev_util=>search_tables( iv_pattern = lv_pattern ).
    CALL FUNCTION 'F4IF_INT_TABLE_VALUE_REQUEST'
      EXPORTING
        retfield        = 'TABNAME'
        dynpprog        = sy-repid
        dynpnr          = sy-dynnr
        dynprofield     = 'P_TAB'
        value_org       = 'S'
      TABLES
        value_tab       = lt_tabs
      EXCEPTIONS
        parameter_error = 1
        no_values_found = 2
        OTHERS          = 3.
    IF sy-subrc <> 0.
      RETURN.
    ENDIF.
  ENDMETHOD.


  METHOD column_picks.
    DATA lv_tab TYPE string.
    DATA ls_field TYPE zcl_quib_rev_util=>ty_field.

    lv_tab = screen_value( 'P_TAB' ).
    IF lv_tab IS INITIAL.
      lv_tab = p_tab.
    ENDIF.
    LOOP AT zcl_quib_rev_util=>list_columns( lv_tab ) INTO ls_field.
      APPEND VALUE #( name = ls_field-name text = ls_field-text ) TO rt_picks.
    ENDLOOP.
  ENDMETHOD.


  METHOD f4_columns.
    DATA lt_picks TYPE ty_picks.
    DATA lt_return TYPE STANDARD TABLE OF ddshretval WITH DEFAULT KEY.
    DATA ls_return TYPE ddshretval.
    DATA lv_list TYPE string.

    lt_picks = column_picks( ).
    CALL FUNCTION 'F4IF_INT_TABLE_VALUE_REQUEST'
      EXPORTING
        retfield        = 'NAME'
        value_org       = 'S'
        multiple_choice = abap_true
      TABLES
        value_tab       = lt_picks
        return_tab      = lt_return
      EXCEPTIONS
        parameter_error = 1
        no_values_found = 2
        OTHERS          = 3.
    IF sy-subrc <> 0 OR lt_return IS INITIAL.
      RETURN.
    ENDIF.
    LOOP AT lt_return INTO ls_return.
      IF lv_list IS NOT INITIAL.
        lv_list = lv_list && `, `.
      ENDIF.
      lv_list = lv_list && ls_return-fieldval.
    ENDLOOP.
    CASE iv_field.
      WHEN 'P_COLS'.
        p_cols = lv_list.
      WHEN 'P_SKEY'.
        p_skey = lv_list.
    ENDCASE.
  ENDMETHOD.


  METHOD f4_watermark.
    DATA lt_picks TYPE ty_picks.

    lt_picks = column_picks( ).
    CALL FUNCTION 'F4IF_INT_TABLE_VALUE_REQUEST'
      EXPORTING
        retfield        = 'NAME'
        dynpprog        = sy-repid
        dynpnr          = sy-dynnr
        dynprofield     = 'P_DWM'
        value_org       = 'S'
      TABLES
        value_tab       = lt_picks
      EXCEPTIONS
        parameter_error = 1
        no_values_found = 2
        OTHERS          = 3.
    IF sy-subrc <> 0.
      RETURN.
    ENDIF.
  ENDMETHOD.


  METHOD f4_native.
    TYPES:
      BEGIN OF ty_object,
        schema_name TYPE c LENGTH 256,
        object_name TYPE c LENGTH 256,
      END OF ty_object.
    TYPES:
      BEGIN OF ty_ref,
        ref TYPE c LENGTH 255,
      END OF ty_ref.
    DATA lt_objects TYPE STANDARD TABLE OF ty_object WITH DEFAULT KEY.
    DATA ls_object TYPE ty_object.
    DATA lt_refs TYPE STANDARD TABLE OF ty_ref WITH DEFAULT KEY.
    DATA lv_typed TYPE string.
    DATA lv_pattern TYPE string.
    DATA lv_schema TYPE string.
    DATA lv_name TYPE string.
    DATA lo_statement TYPE REF TO cl_sql_statement.
    DATA lo_result TYPE REF TO cl_sql_result_set.
    DATA lx_error TYPE REF TO cx_root.
    DATA lr_pattern TYPE REF TO data.
    DATA lr_objects TYPE REF TO data.

    lv_typed = screen_value( 'P_NFROM' ).
    REPLACE ALL OCCURRENCES OF `"` IN lv_typed WITH ``.
    lv_typed = to_upper( condense( lv_typed ) ).
    lv_pattern = |%{ lv_typed }%|.
    TRY.
        " The typed text travels as a bound value, never inside the SQL.
        GET REFERENCE OF lv_pattern INTO lr_pattern.
        GET REFERENCE OF lt_objects INTO lr_objects.
        CREATE OBJECT lo_statement.
        lo_statement->set_param( lr_pattern ).
        lo_statement->set_param( lr_pattern ).
        lo_result = lo_statement->execute_query(
          `SELECT TOP 200 schema_name, object_name FROM (` &&
          ` SELECT schema_name, view_name AS object_name FROM SYS.VIEWS WHERE UPPER(view_name) LIKE ?` &&
          ` UNION ALL` &&
          ` SELECT schema_name, function_name AS object_name FROM SYS.FUNCTIONS WHERE UPPER(function_name) LIKE ?` &&
          ` ) ORDER BY schema_name, object_name` ).
        lo_result->set_param_table( lr_objects ).
        lo_result->next_package( ).
        lo_result->close( ).
      CATCH cx_root INTO lx_error.
        MESSAGE lx_error->get_text( ) TYPE 'S' DISPLAY LIKE 'E'.
        RETURN.
    ENDTRY.

    LOOP AT lt_objects INTO ls_object.
      lv_schema = replace( val = condense( ls_object-schema_name ) sub = `"` with = `""` occ = 0 ).
      lv_name = replace( val = condense( ls_object-object_name ) sub = `"` with = `""` occ = 0 ).
      APPEND VALUE #( ref = |"{ lv_schema }"."{ lv_name }"| ) TO lt_refs.
    ENDLOOP.
    CALL FUNCTION 'F4IF_INT_TABLE_VALUE_REQUEST'
      EXPORTING
        retfield        = 'REF'
        dynpprog        = sy-repid
        dynpnr          = sy-dynnr
        dynprofield     = 'P_NFROM'
        value_org       = 'S'
      TABLES
        value_tab       = lt_refs
      EXCEPTIONS
        parameter_error = 1
        no_values_found = 2
        OTHERS          = 3.
    IF sy-subrc <> 0.
      RETURN.
    ENDIF.
  ENDMETHOD.


  METHOD f1.
    DATA lv_answer TYPE c LENGTH 1.

    CALL FUNCTION 'POPUP_TO_CONFIRM'
      EXPORTING
        titlebar              = 'quib-rev delta'
        text_question         = iv_text
        text_button_1         = 'OK'
        display_cancel_button = abap_false
      IMPORTING
        answer                = lv_answer
      EXCEPTIONS
        text_not_found        = 1
        OTHERS                = 2.
    IF sy-subrc <> 0.
      RETURN.
    ENDIF.
  ENDMETHOD.

ENDCLASS.

"! One run of the report: resolve the screen, load, publish, verify,
"! register for delta and schedule.
CLASS lcl_run DEFINITION FINAL.
  PUBLIC SECTION.
    METHODS execute.

  PRIVATE SECTION.
    DATA mv_source TYPE string.
    DATA mv_target TYPE string.
    DATA mv_loaded TYPE string.
    DATA mv_mode TYPE string.
    DATA mv_columns TYPE string.
    DATA mv_filter TYPE string.
    DATA mv_params TYPE string.
    DATA mv_key_cols TYPE string.
    DATA mv_init TYPE string.
    DATA mv_kind TYPE c LENGTH 1.
    DATA mv_kind_word TYPE string.
    DATA mv_dest TYPE string.
    DATA mv_partition TYPE string.
    DATA mv_count TYPE int8.
    DATA mv_total TYPE int8.
    DATA mv_parallel TYPE abap_bool.
    DATA mv_part_col TYPE string.
    DATA mv_jobs TYPE i.
    DATA ms_desc TYPE zcl_quib_rev_util=>ty_desc.
    DATA ms_repl TYPE zcl_quib_rev_util=>ty_repl.
    DATA ms_start TYPE lcl_start=>ty_outcome.

    METHODS resolve
      RETURNING
        VALUE(rv_ok) TYPE abap_bool.
    METHODS native.
    METHODS open_sql.
    METHODS count_source.
    METHODS resolve_parallel
      RETURNING
        VALUE(rv_ok) TYPE abap_bool.
    METHODS header.
    METHODS load
      RETURNING
        VALUE(rv_ok) TYPE abap_bool.
    METHODS publish
      RETURNING
        VALUE(rv_ok) TYPE abap_bool.
    METHODS result_lines.
    METHODS verify
      IMPORTING
        iv_native TYPE abap_bool.
    METHODS delta
      RETURNING
        VALUE(rs_delta) TYPE lcl_start=>ty_delta.
    METHODS delta_lines.
    METHODS schedule.
ENDCLASS.

CLASS lcl_run IMPLEMENTATION.

  METHOD execute.
    IF resolve( ) = abap_false.
      RETURN.
    ENDIF.
    IF p_bw = abap_true.
      native( ).
    ELSE.
      open_sql( ).
    ENDIF.
  ENDMETHOD.


  METHOD resolve.
    mv_source = to_upper( condense( p_tab ) ).
    mv_target = condense( p_target ).
    IF mv_target IS INITIAL.
      mv_target = to_lower( mv_source ).
    ENDIF.
    mv_mode = COND #( WHEN p_ins = abap_true THEN `INSERT` ELSE `UPSERT` ).
    mv_columns = condense( p_cols ).
    mv_filter = p_where.
    lcl_text=>cds_options( EXPORTING iv_is_cds   = zcl_quib_rev_util=>is_cds( mv_source )
                                     iv_params   = p_cparm
                                     iv_key_cols = p_skey
                           IMPORTING ev_params   = mv_params
                                     ev_key_cols = mv_key_cols ).
    mv_init = p_init.
    mv_dest = condense( p_dest ).
    IF p_kpq = abap_true.
      mv_kind = 'P'.
      mv_kind_word = `PARQUET`.
      mv_partition = condense( p_part ).
    ELSEIF p_ktb = abap_true.
      mv_kind = 'T'.
      mv_kind_word = `TABLE`.
    ELSE.
      mv_kind = 'D'.
    ENDIF.
    IF mv_kind <> 'D' AND mv_dest IS INITIAL.
      WRITE: / |  ERROR: a { mv_kind_word } target needs a destination (path / ref) on the tab "External target".|.
      RETURN.
    ENDIF.
    " An external target is loaded into a holding table first.
    mv_loaded = COND #( WHEN mv_kind = 'D' THEN mv_target ELSE |{ mv_target }_stg| ).
    rv_ok = abap_true.
  ENDMETHOD.


  METHOD native.
    DATA lo_progress TYPE REF TO lcl_progress.

    WRITE: / '  quib-rev  |  BW/native (ADBC) -> DuckDB'.
    WRITE: / |  source     : { condense( p_nfrom ) }|.
    WRITE: / |  target     : { mv_loaded }|.
    IF mv_kind <> 'D'.
      WRITE: / |  publish to : { mv_kind_word } { mv_dest }|.
    ENDIF.
    " The boot SQL may hold credentials: only whether one was given.
    WRITE: / |  boot SQL   : { COND string( WHEN mv_init IS INITIAL THEN `(none)` ELSE `(given, not shown)` ) }|.
    ULINE.

    CREATE OBJECT lo_progress EXPORTING iv_label = |{ condense( p_nfrom ) } -> { mv_loaded }|.
    ms_repl = zcl_quib_rev_util=>replicate_native( iv_from     = condense( p_nfrom )
                                                   iv_target   = mv_loaded
                                                   iv_init     = mv_init
                                                   iv_maxrows  = p_maxrow
                                                   iv_batch    = p_batch
                                                   ii_progress = lo_progress ).
    IF ms_repl-error IS NOT INITIAL.
      WRITE: / |  REPLICATE ERROR: { ms_repl-error }|.
      RETURN.
    ENDIF.
    IF mv_kind <> 'D'.
      IF publish( ) = abap_false.
        RETURN.
      ENDIF.
    ENDIF.
    result_lines( ).
    IF p_verify = abap_true AND mv_kind <> 'P'.
      verify( iv_native = abap_true ).
    ENDIF.
  ENDMETHOD.


  METHOD open_sql.
    ms_desc = zcl_quib_rev_util=>describe_table( iv_tab     = mv_source
                                                 iv_target  = mv_loaded
                                                 iv_columns = mv_columns ).
    IF ms_desc-error IS NOT INITIAL.
      WRITE: / |  ERROR: { ms_desc-error }|.
      RETURN.
    ENDIF.
    IF ms_desc-fields IS INITIAL.
      WRITE: / |  ERROR: table { mv_source } not found or has no fields|.
      RETURN.
    ENDIF.

    count_source( ).
    IF p_par = abap_true.
      IF resolve_parallel( ) = abap_false.
        RETURN.
      ENDIF.
    ENDIF.
    header( ).
    " Mark, capture, load, seed and registration in their one order.
    IF load( ) = abap_false.
      delta_lines( ).
      RETURN.
    ENDIF.
    IF mv_kind <> 'D'.
      IF publish( ) = abap_false.
        RETURN.
      ENDIF.
    ENDIF.
    result_lines( ).
    IF p_verify = abap_true.
      verify( iv_native = abap_false ).
    ENDIF.
    IF p_dlt = abap_true.
      delta_lines( ).
    ENDIF.
    IF p_dsch = abap_true.
      schedule( ).
    ENDIF.
  ENDMETHOD.


  METHOD count_source.
    DATA lv_from TYPE string.
    DATA lt_cond TYPE lcl_text=>ty_conditions.

    lv_from = zcl_quib_rev_util=>source_from( iv_tab = mv_source iv_params = mv_params ).
    lt_cond = lcl_text=>conditions( mv_filter ).
    TRY.
        IF lt_cond IS INITIAL.
          SELECT COUNT(*) FROM (lv_from) INTO @mv_count.
        ELSE.
          SELECT COUNT(*) FROM (lv_from) WHERE (lt_cond) INTO @mv_count.
        ENDIF.
      CATCH cx_root.
        mv_count = 0.
    ENDTRY.
    mv_total = mv_count.
    IF p_maxrow > 0 AND ( p_maxrow < mv_count OR mv_count = 0 ).
      mv_total = p_maxrow.
    ENDIF.
  ENDMETHOD.


  METHOD resolve_parallel.
    mv_part_col = to_upper( condense( p_pcol ) ).
    IF mv_part_col IS INITIAL.
      mv_part_col = zcl_quib_rev_util=>pick_partition_col( ms_desc-fields ).
    ENDIF.
    IF mv_part_col IS INITIAL.
      WRITE: / |  ERROR: a parallel load needs a numeric partition column (NUMC, integer or |
            && |digit-valued key column); enter one on the tab "Parallel load".|.
      RETURN.
    ENDIF.
    mv_jobs = p_jobs.
    IF mv_jobs <= 0.
      mv_jobs = zcl_quib_rev_util=>recommend_jobs( iv_rows = mv_total
                                                   iv_cap  = zcl_quib_rev_util=>max_batch_jobs( ) ).
    ENDIF.
    " One job is a serial load.
    mv_parallel = boolc( mv_jobs > 1 ).
    rv_ok = abap_true.
  ENDMETHOD.


  METHOD header.
    DATA lv_line TYPE string.

    WRITE: / '  quib-rev  |  SAP -> DuckDB replication'.
    WRITE: / |  source     : { mv_source }|.
    IF mv_kind = 'D'.
      WRITE: / |  target     : { mv_target }|.
    ELSE.
      lv_line = |  target     : { mv_kind_word } { mv_dest } (holding table { mv_loaded }|.
      IF mv_kind = 'P' AND mv_partition IS NOT INITIAL.
        lv_line = |{ lv_line }, partitioned by { mv_partition }|.
      ENDIF.
      WRITE: / |{ lv_line })|.
    ENDIF.
    lv_line = |  columns    : { lines( ms_desc-fields ) } (keys { ms_desc-keys }|.
    IF ms_desc-added_keys IS NOT INITIAL.
      lv_line = |{ lv_line }; auto-kept keys { ms_desc-added_keys }|.
    ENDIF.
    WRITE: / |{ lv_line })|.
    WRITE: / |  types      : { lcl_text=>type_histogram( ms_desc-fields ) }|.
    WRITE: / |  selection  : { COND string( WHEN mv_columns IS INITIAL THEN `(all columns)` ELSE mv_columns ) }|.
    WRITE: / |  filter     : { COND string( WHEN mv_filter IS INITIAL THEN `(all rows)` ELSE mv_filter ) }|.
    " The boot SQL may hold credentials: only whether one was given.
    WRITE: / |  boot SQL   : { COND string( WHEN mv_init IS INITIAL THEN `(none)` ELSE `(given, not shown)` ) }|.
    IF mv_parallel = abap_true.
      lv_line = |parallel full-load, { mv_jobs } jobs on { mv_part_col }|.
    ELSEIF p_trunc = abap_true.
      lv_line = `full-load replace (INSERT)`.
    ELSE.
      lv_line = |append ({ mv_mode })|.
    ENDIF.
    WRITE: / |  mode       : { lv_line }, package { p_batch } rows|.
    WRITE: / |  SAP rows   : { mv_count }|.
    IF mv_parallel = abap_true AND p_maxrow > 0.
      WRITE: / |  note       : the parallel load ignores the row cap ({ p_maxrow }) and loads all rows|.
    ENDIF.
    IF p_full = abap_true.
      LOOP AT zcl_quib_rev_util=>format_fields( ms_desc-fields ) INTO lv_line.
        WRITE: / |    { lv_line }|.
      ENDLOOP.
    ENDIF.
    ULINE.
  ENDMETHOD.


  METHOD load.
    DATA lo_progress TYPE REF TO lcl_progress.
    DATA ls_load TYPE lcl_start=>ty_load.

    CREATE OBJECT lo_progress EXPORTING iv_label = |{ mv_source } -> { mv_loaded }|.
    ls_load-source = mv_source.
    ls_load-target = mv_loaded.
    ls_load-init = mv_init.
    ls_load-mode = mv_mode.
    ls_load-maxrows = p_maxrow.
    ls_load-batch = p_batch.
    ls_load-columns = mv_columns.
    ls_load-filter = mv_filter.
    ls_load-truncate = p_trunc.
    ls_load-total = mv_total.
    ls_load-params = mv_params.
    ls_load-key_cols = mv_key_cols.
    ls_load-parallel = mv_parallel.
    ls_load-part_col = mv_part_col.
    ls_load-jobs = mv_jobs.
    ms_start = lcl_start=>run( is_load     = ls_load
                               is_delta    = delta( )
                               ii_progress = lo_progress ).
    ms_repl = ms_start-repl.
    IF ms_repl-error IS NOT INITIAL.
      WRITE: / |  REPLICATE ERROR: { ms_repl-error }|.
      RETURN.
    ENDIF.
    rv_ok = abap_true.
  ENDMETHOD.


  METHOD publish.
    DATA ls_result TYPE zcl_quib_rev_util=>ty_query.
    DATA lv_text TYPE string.
    DATA lv_partition TYPE string.

    lv_text = |publishing { ms_repl-rows_affected } rows to { mv_dest }...|.
    cl_progress_indicator=>progress_indicate( i_text = lv_text i_output_immediately = abap_true ).
    IF mv_kind = 'P'.
      lv_partition = mv_partition.
    ENDIF.
    ls_result = zcl_quib_rev_util=>publish( iv_source       = mv_loaded
                                            iv_kind         = mv_kind_word
                                            iv_dest         = mv_dest
                                            iv_partition_by = lv_partition
                                            iv_mode         = 'FULL' ).
    " The holding table has served its purpose either way.
    zcl_quib_rev_util=>query( |DROP TABLE IF EXISTS { zcl_quib_rev_util=>sql_table( mv_loaded ) }| ).
    IF ls_result-error IS NOT INITIAL.
      WRITE: / |  PUBLISH ERROR ({ mv_kind_word } -> { mv_dest }): { ls_result-error }|.
      RETURN.
    ENDIF.
    rv_ok = abap_true.
  ENDMETHOD.


  METHOD result_lines.
    DATA lv_rate TYPE p LENGTH 16 DECIMALS 0.

    WRITE: / |  rows replicated : { ms_repl-rows_affected }|.
    WRITE: / |  duration        : { ms_repl-seconds } s|.
    IF ms_repl-seconds > 0.
      lv_rate = ms_repl-rows_affected / ms_repl-seconds.
      WRITE: / |  throughput      : { lv_rate } rows/s|.
    ELSE.
      WRITE: / '  throughput      : (sub-second)'.
    ENDIF.
  ENDMETHOD.


  METHOD verify.
    DATA ls_result TYPE zcl_quib_rev_util=>ty_query.
    DATA lv_expected TYPE int8.

    ls_result = zcl_quib_rev_util=>query( lcl_text=>count_sql( iv_kind        = mv_kind
                                                               iv_table       = mv_target
                                                               iv_dest        = mv_dest
                                                               iv_partitioned = boolc( mv_partition IS NOT INITIAL ) ) ).
    IF ls_result-error IS NOT INITIAL.
      WRITE: / |  VERIFY ERROR: { ls_result-error }|.
      RETURN.
    ENDIF.
    IF iv_native = abap_true.
      WRITE: / |  verify     : target has { ls_result-rows } (rep { ms_repl-rows_affected })|.
      RETURN.
    ENDIF.
    " A serial load stops at the row cap; the parallel load ignores it.
    lv_expected = COND #( WHEN mv_parallel = abap_true THEN mv_count ELSE mv_total ).
    WRITE: / |  verify     : { lcl_text=>verify_line( iv_expected = lv_expected iv_rows = ls_result-rows ) }|.
  ENDMETHOD.


  METHOD delta.
    " Delta loads track a local DuckDB table only.
    IF p_dlt = abap_false OR mv_kind <> 'D'.
      RETURN.
    ENDIF.
    rs_delta-register = abap_true.
    rs_delta-cdc = p_cdc.
    rs_delta-state-target = mv_loaded.
    rs_delta-state-method = condense( p_dmeth ).
    rs_delta-state-source_from = mv_source.
    rs_delta-state-keys = ms_desc-keys.
    rs_delta-state-chg_col = to_upper( condense( p_dwm ) ).
    rs_delta-state-wm_kind = condense( p_dwmk ).
    rs_delta-state-safety_secs = lcl_text=>safety_secs( p_dsafe ).
    rs_delta-state-cadence = condense( p_dcad ).
    rs_delta-state-extra = lcl_text=>delta_extra( iv_method    = rs_delta-state-method
                                                  iv_changedoc = condense( p_dxtra )
                                                  iv_jobs      = p_djobs ).
  ENDMETHOD.


  METHOD delta_lines.
    IF p_dlt = abap_false.
      RETURN.
    ENDIF.
    IF mv_kind <> 'D'.
      WRITE: / '  DELTA: skipped — delta tracks a local DuckDB table, not an external target.'.
      RETURN.
    ENDIF.
    IF ms_start-registered = abap_true.
      WRITE: / |  DELTA: registered '{ mv_loaded }' as { condense( p_dmeth ) } |
            && |(keys { ms_desc-keys }, cadence { condense( p_dcad ) }).|.
    ELSEIF ms_start-register_error IS NOT INITIAL.
      WRITE: / |  DELTA: register error: { ms_start-register_error }|.
    ENDIF.
    IF p_cdc = abap_false.
      RETURN.
    ENDIF.
    IF ms_start-cdc_error IS NOT INITIAL.
      WRITE: / |  CDC: provision error: { ms_start-cdc_error }|.
    ELSEIF ms_start-cdc_seeded = abap_true AND ms_repl-error IS INITIAL.
      WRITE: / |  CDC: provisioned trigger-CDC (delete-only) on { mv_source }.|.
    ELSEIF ms_start-cdc_seeded = abap_true.
      WRITE: / |  CDC: provisioned trigger-CDC (delete-only) on { mv_source }; the load failed, |
            && |its deletes apply to the target as it stands.|.
    ELSEIF ms_start-cdc_removed = abap_true.
      WRITE: / |  CDC: the load failed; trigger-CDC on { mv_source } removed again.|.
    ENDIF.
  ENDMETHOD.


  METHOD schedule.
    DATA lv_minutes TYPE i.

    lv_minutes = zcl_quib_rev_delta=>cadence_minutes( condense( p_dcad ) ).
    IF lv_minutes > 0.
      WRITE: / |  DELTA: { zcl_quib_rev_delta=>schedule( iv_minutes = lv_minutes ) }|.
    ELSE.
      WRITE: / '  DELTA: refresh interval is ''manual'' — no background job scheduled.'.
    ENDIF.
  ENDMETHOD.

ENDCLASS.

INITIALIZATION.
  lcl_screen=>init( ).

AT SELECTION-SCREEN OUTPUT.
  lcl_screen=>output( ).

AT SELECTION-SCREEN.
  lcl_screen=>check( ).

AT SELECTION-SCREEN ON VALUE-REQUEST FOR p_tab.
  lcl_screen=>f4_table( ).

AT SELECTION-SCREEN ON VALUE-REQUEST FOR p_cols.
  lcl_screen=>f4_columns( 'P_COLS' ).

AT SELECTION-SCREEN ON VALUE-REQUEST FOR p_skey.
  lcl_screen=>f4_columns( 'P_SKEY' ).

AT SELECTION-SCREEN ON VALUE-REQUEST FOR p_nfrom.
  lcl_screen=>f4_native( ).

AT SELECTION-SCREEN ON VALUE-REQUEST FOR p_dwm.
  lcl_screen=>f4_watermark( ).

AT SELECTION-SCREEN ON HELP-REQUEST FOR p_dlt.
  lcl_screen=>f1( 'Registers the loaded DuckDB table as a delta target, so that later delta cycles (report Z_QUIB_REV_DELTA) keep it up to date incrementally instead of reloading it.' ).

AT SELECTION-SCREEN ON HELP-REQUEST FOR p_dmeth.
  lcl_screen=>f1( 'SNAPSHOT reloads the source and compares (the only method that sees deletes); WATERMARK takes rows whose change column exceeds the last value seen; CHANGEDOC re-reads the objects named in CDHDR change documents; INSERT_ONLY appends via CDHDR change numbers.' ).

AT SELECTION-SCREEN ON HELP-REQUEST FOR p_dwm.
  lcl_screen=>f1( 'WATERMARK only: the column that grows with every change, such as a UTC time stamp or a change counter. The first cycle starts after its current maximum.' ).

AT SELECTION-SCREEN ON HELP-REQUEST FOR p_dwmk.
  lcl_screen=>f1( 'How the watermark column counts: NUMTS numeric UTC time stamp, DATETIME date and time pair, CHANGENR change-document number, INT integer sequence, DATE date only (nightly refresh only). A cycle re-reads the safety overlap below the last mark; WATERMARK never sees deletes.' ).

AT SELECTION-SCREEN ON HELP-REQUEST FOR p_dsafe.
  lcl_screen=>f1( 'WATERMARK only: each cycle reads again this many seconds (NUMTS, DATETIME) or numbers (CHANGENR, INT, NUMC) below the last mark, merged by key, so a row committed late is still read. A row that commits later than that behind a higher value already read is lost; DATE re-reads the last day. 0 = no overlap.' ).

AT SELECTION-SCREEN ON HELP-REQUEST FOR p_dxtra.
  lcl_screen=>f1( 'CHANGEDOC and INSERT_ONLY: the change-document object as JSON, for example {"objectclas":"MATERIAL"}.' ).

AT SELECTION-SCREEN ON HELP-REQUEST FOR p_djobs.
  lcl_screen=>f1( 'SNAPSHOT only: the number of parallel background jobs that reload the snapshot; 1 reloads serially.' ).

AT SELECTION-SCREEN ON HELP-REQUEST FOR p_dcad.
  lcl_screen=>f1( 'How often the target is due: every minute, 5 or 30 minutes, hourly, nightly, or manual (only when run by hand).' ).

AT SELECTION-SCREEN ON HELP-REQUEST FOR p_dsch.
  lcl_screen=>f1( 'Installs the one periodic background job QUIB_REV_DELTA at the period of the refresh interval; each run of it runs every due delta target.' ).

AT SELECTION-SCREEN ON HELP-REQUEST FOR p_cdc.
  lcl_screen=>f1( 'Also captures physical deletes with database triggers on the source table (transparent tables only); the deletes are applied at every delta tick.' ).

START-OF-SELECTION.
  NEW lcl_run( )->execute( ).
