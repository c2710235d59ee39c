"! Change-injection driver: makes real, committed changes in the SAP system
"! so that a delta cycle has something to pick up. It touches rows of the
"! test table ZDELTA_WM, flights of the demo table SFLIGHT (demo flights are
"! dated 2099-01-01 or later) and change documents of its own. Every change
"! is committed with a synchronous commit; failures show only in the
"! returned log lines.
"!
"! Change documents written by SYNTH_CD carry the transaction code
"! C_MARKER; SYNTH_CD_PURGE deletes only documents with that marker, so the
"! driver never removes change documents it did not write.
CLASS zcl_quib_rev_deltadrv DEFINITION
  PUBLIC
  FINAL
  CREATE PUBLIC.

  PUBLIC SECTION.
    "! The driver's own change-document object class.
    CONSTANTS c_objectclas TYPE c LENGTH 15 VALUE 'ZQUIB_REV_DRV'.
    "! Transaction code that marks the change documents the driver wrote.
    CONSTANTS c_marker TYPE c LENGTH 20 VALUE 'ZQUIB_REV_DELTADRV'.
    "! First day of the demo range of SFLIGHT.
    CONSTANTS c_demo_from TYPE d VALUE '20990101'.

    "! The current UTC time stamp with sub-second digits (the CHANGED_AT
    "! format of ZDELTA_WM).
    CLASS-METHODS now_ts
      RETURNING
        VALUE(rv_ts) TYPE timestampl.

    "! Replaces every row of ZDELTA_WM by rows 1 .. n sharing one time stamp.
    CLASS-METHODS seed_wm
      IMPORTING
        iv_rows      TYPE i DEFAULT 10
      RETURNING
        VALUE(rv_ts) TYPE timestampl.

    CLASS-METHODS touch_wm
      IMPORTING
        iv_id TYPE csequence.

    CLASS-METHODS insert_wm
      IMPORTING
        iv_id TYPE csequence.

    CLASS-METHODS delete_wm
      IMPORTING
        iv_id TYPE csequence.

    "! One flight change: U updates, I copies a flight of the connection to
    "! the date, D deletes. Returns the log line.
    CLASS-METHODS sflight_change
      IMPORTING
        iv_kind        TYPE csequence
        iv_carrid      TYPE csequence
        iv_connid      TYPE csequence
        iv_fldate      TYPE d
      RETURNING
        VALUE(rv_line) TYPE string.

    "! Deletes every demo flight.
    CLASS-METHODS sflight_purge_demo.

    "! The first flight in key order.
    CLASS-METHODS sflight_default
      EXPORTING
        ev_carrid TYPE string
        ev_connid TYPE string
        ev_fldate TYPE d.

    "! Many demo-flight changes of a connection in one commit.
    CLASS-METHODS sflight_mass
      IMPORTING
        iv_kind        TYPE csequence
        iv_carrid      TYPE csequence
        iv_connid      TYPE csequence
        iv_count       TYPE i DEFAULT 1000
      RETURNING
        VALUE(rv_line) TYPE string.

    "! Writes one change document (header and one item, indicator U) with
    "! the driver's marker. Returns the change number.
    CLASS-METHODS synth_cd
      IMPORTING
        iv_cls             TYPE csequence DEFAULT c_objectclas
        iv_objid           TYPE csequence
        iv_tabname         TYPE csequence OPTIONAL
        iv_tabkey          TYPE csequence OPTIONAL
        iv_fname           TYPE csequence OPTIONAL
        iv_value           TYPE csequence OPTIONAL
      RETURNING
        VALUE(rv_changenr) TYPE string.

    "! Deletes the change documents of the class that the driver wrote.
    CLASS-METHODS synth_cd_purge
      IMPORTING
        iv_cls TYPE csequence DEFAULT c_objectclas.

  PRIVATE SECTION.
    TYPES ty_flights TYPE STANDARD TABLE OF sflight WITH EMPTY KEY.

    "! A ZDELTA_WM id: digits are padded to ten with leading zeros.
    CLASS-METHODS wm_id
      IMPORTING
        iv_id        TYPE csequence
      RETURNING
        VALUE(rv_id) TYPE zdelta_wm-id.

    CLASS-METHODS flight_text
      IMPORTING
        iv_carrid      TYPE csequence
        iv_connid      TYPE csequence
        iv_fldate      TYPE d
      RETURNING
        VALUE(rv_text) TYPE string.
ENDCLASS.



CLASS zcl_quib_rev_deltadrv IMPLEMENTATION.

  METHOD now_ts.
    GET TIME STAMP FIELD rv_ts.
  ENDMETHOD.


  METHOD seed_wm.
    DATA lt_rows TYPE STANDARD TABLE OF zdelta_wm WITH EMPTY KEY.
    DATA ls_row TYPE zdelta_wm.
    DATA lv_n TYPE i.

    rv_ts = now_ts( ).
    DELETE FROM zdelta_wm.
    DO iv_rows TIMES.
      lv_n = sy-index.
      CLEAR ls_row.
      ls_row-id = |{ lv_n WIDTH = 10 ALIGN = RIGHT PAD = '0' }|.
      ls_row-name = |row { lv_n }|.
      ls_row-val = lv_n.
      ls_row-changed_at = rv_ts.
      APPEND ls_row TO lt_rows.
    ENDDO.
    INSERT zdelta_wm FROM TABLE @lt_rows.
    COMMIT WORK AND WAIT.
  ENDMETHOD.


  METHOD touch_wm.
    DATA lv_id TYPE zdelta_wm-id.
    DATA lv_ts TYPE timestampl.
    DATA lv_name TYPE zdelta_wm-name.

    lv_id = wm_id( iv_id ).
    lv_ts = now_ts( ).
    lv_name = |touched { lv_ts }|.
    UPDATE zdelta_wm SET name = @lv_name, val = val + 1, changed_at = @lv_ts WHERE id = @lv_id.
    COMMIT WORK AND WAIT.
  ENDMETHOD.


  METHOD insert_wm.
    DATA ls_row TYPE zdelta_wm.

    ls_row-id = wm_id( iv_id ).
    ls_row-name = 'inserted'.
    ls_row-val = 1.
    ls_row-changed_at = now_ts( ).
    INSERT zdelta_wm FROM @ls_row.
    COMMIT WORK AND WAIT.
  ENDMETHOD.


  METHOD delete_wm.
    DATA lv_id TYPE zdelta_wm-id.

    lv_id = wm_id( iv_id ).
    DELETE FROM zdelta_wm WHERE id = @lv_id.
    COMMIT WORK AND WAIT.
  ENDMETHOD.


  METHOD wm_id.
    DATA lv_text TYPE string.

    lv_text = iv_id.
    CONDENSE lv_text NO-GAPS.
    IF lv_text IS NOT INITIAL AND lv_text CO '0123456789' AND strlen( lv_text ) <= 10.
      rv_id = |{ lv_text WIDTH = 10 ALIGN = RIGHT PAD = '0' }|.
    ELSE.
      rv_id = iv_id.
    ENDIF.
  ENDMETHOD.


  METHOD flight_text.
    rv_text = |{ iv_carrid } { iv_connid } { iv_fldate }|.
  ENDMETHOD.


  METHOD sflight_change.
    DATA ls_flight TYPE sflight.
    DATA lv_carrid TYPE sflight-carrid.
    DATA lv_connid TYPE sflight-connid.
    DATA lv_old TYPE sflight-price.
    DATA lv_kind TYPE string.

    lv_carrid = iv_carrid.
    lv_connid = iv_connid.
    lv_kind = to_upper( iv_kind ).

    CASE lv_kind.
      WHEN `U`.
        SELECT SINGLE * FROM sflight
          WHERE carrid = @lv_carrid AND connid = @lv_connid AND fldate = @iv_fldate
          INTO @ls_flight.
        IF sy-subrc <> 0.
          rv_line = |ERROR: flight { flight_text( iv_carrid = lv_carrid iv_connid = lv_connid iv_fldate = iv_fldate ) } not found|.
          RETURN.
        ENDIF.
        lv_old = ls_flight-price.
        ls_flight-price = ls_flight-price + 100.
        ls_flight-seatsocc = ls_flight-seatsocc + 1.
        UPDATE sflight FROM @ls_flight.
        COMMIT WORK AND WAIT.
        rv_line = |UPDATE { flight_text( iv_carrid = lv_carrid iv_connid = lv_connid iv_fldate = iv_fldate ) }: | &&
                  |price { lv_old } -> { ls_flight-price }|.

      WHEN `I`.
        SELECT * FROM sflight
          WHERE carrid = @lv_carrid AND connid = @lv_connid
          ORDER BY PRIMARY KEY
          INTO @ls_flight
          UP TO 1 ROWS.
        ENDSELECT.
        IF sy-subrc <> 0.
          rv_line = |ERROR: no template flight for { lv_carrid } { lv_connid }|.
          RETURN.
        ENDIF.
        ls_flight-fldate = iv_fldate.
        ls_flight-price = ls_flight-price + 100.
        CLEAR: ls_flight-seatsocc, ls_flight-seatsocc_b, ls_flight-seatsocc_f, ls_flight-paymentsum.
        INSERT sflight FROM @ls_flight.
        IF sy-subrc <> 0.
          rv_line = |ERROR: insert { flight_text( iv_carrid = lv_carrid iv_connid = lv_connid iv_fldate = iv_fldate ) } | &&
                    |failed (already exists?)|.
          RETURN.
        ENDIF.
        COMMIT WORK AND WAIT.
        rv_line = |INSERT { flight_text( iv_carrid = lv_carrid iv_connid = lv_connid iv_fldate = iv_fldate ) } | &&
                  |(price { ls_flight-price })|.

      WHEN `D`.
        DELETE FROM sflight WHERE carrid = @lv_carrid AND connid = @lv_connid AND fldate = @iv_fldate.
        IF sy-dbcnt = 0.
          rv_line = |ERROR: delete { flight_text( iv_carrid = lv_carrid iv_connid = lv_connid iv_fldate = iv_fldate ) } | &&
                    |matched nothing|.
          RETURN.
        ENDIF.
        COMMIT WORK AND WAIT.
        rv_line = |DELETE { flight_text( iv_carrid = lv_carrid iv_connid = lv_connid iv_fldate = iv_fldate ) }|.

      WHEN OTHERS.
        rv_line = |ERROR: unknown change kind { iv_kind }|.
    ENDCASE.
  ENDMETHOD.


  METHOD sflight_purge_demo.
    DELETE FROM sflight WHERE fldate >= @c_demo_from.
    COMMIT WORK AND WAIT.
  ENDMETHOD.


  METHOD sflight_default.
    DATA ls_flight TYPE sflight.

    CLEAR: ev_carrid, ev_connid, ev_fldate.
    SELECT * FROM sflight
      ORDER BY PRIMARY KEY
      INTO @ls_flight
      UP TO 1 ROWS.
    ENDSELECT.
    IF sy-subrc = 0.
      ev_carrid = ls_flight-carrid.
      ev_connid = ls_flight-connid.
      ev_fldate = ls_flight-fldate.
    ENDIF.
  ENDMETHOD.


  METHOD sflight_mass.
    DATA lt_flights TYPE ty_flights.
    DATA ls_template TYPE sflight.
    DATA ls_flight TYPE sflight.
    DATA lv_carrid TYPE sflight-carrid.
    DATA lv_connid TYPE sflight-connid.
    DATA lv_count TYPE i.
    DATA lv_kind TYPE string.
    DATA lv_last TYPE d.
    DATA lv_first TYPE d.
    DATA lv_done TYPE i.

    lv_carrid = iv_carrid.
    lv_connid = iv_connid.
    lv_kind = to_upper( iv_kind ).
    lv_count = iv_count.
    IF lv_count <= 0.
      lv_count = 1000.
    ENDIF.

    CASE lv_kind.
      WHEN `I`.
        " A flight of the connection as template, else any flight.
        SELECT * FROM sflight
          WHERE carrid = @lv_carrid AND connid = @lv_connid
          ORDER BY PRIMARY KEY
          INTO @ls_template
          UP TO 1 ROWS.
        ENDSELECT.
        IF sy-subrc <> 0.
          SELECT * FROM sflight
            ORDER BY PRIMARY KEY
            INTO @ls_template
            UP TO 1 ROWS.
          ENDSELECT.
          IF sy-subrc <> 0.
            rv_line = `ERROR: SFLIGHT is empty (no template)`.
            RETURN.
          ENDIF.
        ENDIF.
        SELECT MAX( fldate ) FROM sflight
          WHERE carrid = @lv_carrid AND connid = @lv_connid AND fldate >= @c_demo_from
          INTO @lv_last.
        IF lv_last IS INITIAL.
          lv_first = c_demo_from.
        ELSE.
          lv_first = lv_last + 1.
        ENDIF.
        DO lv_count TIMES.
          ls_flight = ls_template.
          ls_flight-carrid = lv_carrid.
          ls_flight-connid = lv_connid.
          ls_flight-fldate = lv_first + sy-index - 1.
          ls_flight-price = ls_template-price + sy-index.
          CLEAR: ls_flight-seatsocc, ls_flight-seatsocc_b, ls_flight-seatsocc_f, ls_flight-paymentsum.
          APPEND ls_flight TO lt_flights.
        ENDDO.
        INSERT sflight FROM TABLE @lt_flights ACCEPTING DUPLICATE KEYS.
        lv_done = sy-dbcnt.
        COMMIT WORK AND WAIT.
        rv_line = |MASS INSERT { lv_done } flights ({ lv_carrid } { lv_connid }, from { lv_first })|.

      WHEN `U`.
        SELECT * FROM sflight
          WHERE carrid = @lv_carrid AND connid = @lv_connid AND fldate >= @c_demo_from
          ORDER BY fldate
          INTO TABLE @lt_flights
          UP TO @lv_count ROWS.
        LOOP AT lt_flights INTO ls_flight.
          ls_flight-price = ls_flight-price + 100.
          ls_flight-seatsocc = ls_flight-seatsocc + 1.
          MODIFY lt_flights FROM ls_flight.
        ENDLOOP.
        IF lt_flights IS NOT INITIAL.
          UPDATE sflight FROM TABLE @lt_flights.
          lv_done = sy-dbcnt.
        ENDIF.
        COMMIT WORK AND WAIT.
        rv_line = |MASS UPDATE { lv_done } demo flights (price +100)|.

      WHEN `D`.
        SELECT * FROM sflight
          WHERE carrid = @lv_carrid AND connid = @lv_connid AND fldate >= @c_demo_from
          ORDER BY fldate
          INTO TABLE @lt_flights
          UP TO @lv_count ROWS.
        IF lt_flights IS NOT INITIAL.
          DELETE sflight FROM TABLE @lt_flights.
          lv_done = sy-dbcnt.
        ENDIF.
        COMMIT WORK AND WAIT.
        rv_line = |MASS DELETE { lv_done } demo flights|.

      WHEN OTHERS.
        rv_line = |ERROR: unknown mass kind { iv_kind }|.
    ENDCASE.
  ENDMETHOD.


  METHOD synth_cd.
    DATA ls_header TYPE cdhdr.
    DATA ls_item TYPE cdpos.
    DATA lv_max TYPE cdhdr-changenr.
    DATA lv_number TYPE n LENGTH 10.

    SELECT MAX( changenr ) FROM cdhdr INTO @lv_max.
    IF lv_max CO '0123456789'.
      lv_number = lv_max.
    ENDIF.
    lv_number = lv_number + 1.

    ls_header-objectclas = iv_cls.
    ls_header-objectid = iv_objid.
    ls_header-changenr = lv_number.
    ls_header-username = sy-uname.
    ls_header-udate = sy-datum.
    ls_header-utime = sy-uzeit.
    ls_header-tcode = c_marker.
    ls_header-change_ind = 'U'.
    INSERT cdhdr FROM @ls_header.

    ls_item-objectclas = iv_cls.
    ls_item-objectid = iv_objid.
    ls_item-changenr = lv_number.
    ls_item-tabname = iv_tabname.
    ls_item-tabkey = iv_tabkey.
    ls_item-fname = iv_fname.
    ls_item-chngind = 'U'.
    ls_item-value_new = iv_value.
    INSERT cdpos FROM @ls_item.

    COMMIT WORK AND WAIT.
    rv_changenr = lv_number.
  ENDMETHOD.


  METHOD synth_cd_purge.
    TYPES:
      BEGIN OF ty_doc,
        objectclas TYPE cdhdr-objectclas,
        objectid   TYPE cdhdr-objectid,
        changenr   TYPE cdhdr-changenr,
      END OF ty_doc.
    DATA lt_docs TYPE STANDARD TABLE OF ty_doc WITH EMPTY KEY.
    DATA ls_doc TYPE ty_doc.
    DATA lv_cls TYPE cdhdr-objectclas.

    " Only documents of this class that carry the driver's marker: change
    " documents written by the system or by anyone else stay untouched.
    lv_cls = iv_cls.
    SELECT objectclas, objectid, changenr FROM cdhdr
      WHERE objectclas = @lv_cls AND tcode = @c_marker
      INTO TABLE @lt_docs.
    LOOP AT lt_docs INTO ls_doc.
      DELETE FROM cdpos
        WHERE objectclas = @ls_doc-objectclas AND objectid = @ls_doc-objectid AND changenr = @ls_doc-changenr.
      DELETE FROM cdhdr
        WHERE objectclas = @ls_doc-objectclas AND objectid = @ls_doc-objectid AND changenr = @ls_doc-changenr.
    ENDLOOP.
    COMMIT WORK AND WAIT.
  ENDMETHOD.

ENDCLASS.
