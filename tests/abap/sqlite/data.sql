-- Rows of the test tables of ../ddic, loaded into SQLite before the test
-- classes of this folder run. The client is 123, the runtime's sy-mandt;
-- every client-dependent table also holds rows of client 200 (at the end),
-- which Open SQL in client 123 never sees (database.mjs).
-- Values are spread deterministically over the awkward cases: quotes,
-- blanks, non-ASCII text, negative and extreme numbers, initial dates,
-- byte values with trailing zero bytes.

-- ZQR_ITEM: 1,000 documents of 5 positions.
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000),
r AS (SELECT (i - 1) / 5 + 1 AS doc, (i - 1) % 5 + 1 AS pos, i FROM n)
INSERT INTO zqr_item
SELECT '123', printf('%010d', doc), pos,
       CASE i % 12
         WHEN 0 THEN 'O''Neil' WHEN 1 THEN 'Müller ä ö ü ß' WHEN 2 THEN 'plain'
         WHEN 3 THEN '' WHEN 4 THEN '  leading blanks' WHEN 5 THEN 'semi;colon, comma'
         WHEN 6 THEN 'quote"d' WHEN 7 THEN 'back\slash' WHEN 8 THEN printf('%.40c', 'x')
         WHEN 9 THEN '日本語のテキスト' WHEN 10 THEN 'pipe | brace { }' ELSE 'tab' || char(9) || 'inside' END,
       ((i * 7919) % 19999999 - 9999999) / 100.0,
       CASE i % 3 WHEN 0 THEN 'EUR' WHEN 1 THEN 'USD' ELSE '' END,
       CASE WHEN i % 97 = 0 THEN '00000000'
            ELSE printf('%04d%02d%02d', 1990 + i % 40, 1 + i % 12, 1 + i % 28) END,
       printf('%02d%02d%02d', i % 24, i % 60, (i * 7) % 60),
       CASE i % 250 WHEN 0 THEN -2147483648 WHEN 1 THEN 2147483647
            ELSE (i * 104729) % 2000000000 - 1000000000 END,
       CASE i % 2 WHEN 0 THEN i * 9007199254 ELSE -(i * 3000000019) END,
       CASE i % 5 WHEN 0 THEN '00000000000000000000000000000000'
            WHEN 1 THEN printf('%08X%08X%08X%08X', (i * 2654435761) % 4294967296, (i * 40503) % 4294967296 + 1,
                               (i * 97) % 4294967296, (i * 31) % 4294967296 + 1)
            ELSE printf('%08X%08X', (i * 2654435761) % 4294967296, (i * 40503) % 4294967296 + 1) || '0000000000000000' END
FROM r;

-- ZQR_CLIENTKEY: 1,200 rows whose only key is the client.
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200)
INSERT INTO zqr_clientkey
SELECT '123', printf('%010d', i), 'row ' || i, (i * 31 % 100000) / 100.0 - 400,
       printf('%08X', (i * 2654435761) % 4294967296) || '000000000000000000000000'
FROM n;

-- ZQR_LINES and ZQR_DOCVIEW: 30 documents of 100 lines; DOC alone repeats.
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999)
INSERT INTO zqr_lines
SELECT '123', printf('D%05d', i / 100 + 1), printf('%06d', i % 100 + 1), 'line ' || i, (i % 1000) / 4.0 FROM n;
-- (the rows of client 200 are added below, before ZQR_DOCVIEW is copied)

-- ZQR_ODDKEY: every combination of awkward values of three key fields.
WITH k1(v) AS (VALUES ('O''Neil'), ('a b'), ('  lead'), ('plain'), ('z''z''''z'), ('')),
     k2(v) AS (VALUES (-3), (-2), (-1), (0), (1), (2), (3)),
     k3(v) AS (VALUES (-1.5), (0), (2.25))
INSERT INTO zqr_oddkey
SELECT '123', k1.v, k2.v, k3.v, 'v' || (row_number() OVER ()) FROM k1, k2, k3;

-- ZQR_JOINVIEW: a view over outer joins, so HEAD, ITEM and SUB (its keys)
-- are NULL in every combination, all three at once too. Real key values
-- are never initial, so a key tuple with NULLs read as initial values is
-- still unique; AMOUNT repeats and is NULL in every sixth row.
WITH RECURSIVE h(hi) AS (SELECT 0 UNION ALL SELECT hi + 1 FROM h WHERE hi < 9),
it(ii) AS (SELECT 0 UNION ALL SELECT ii + 1 FROM it WHERE ii < 5),
s(si) AS (SELECT 0 UNION ALL SELECT si + 1 FROM s WHERE si < 4),
g AS (SELECT hi, ii, si, row_number() OVER (ORDER BY hi, ii, si) AS n FROM h, it, s
      WHERE (hi * 7 + ii * 3 + si + 1) % 5 <> 0)
INSERT INTO zqr_joinview
SELECT '123', CASE hi WHEN 0 THEN NULL ELSE printf('H%02d', hi) END,
       CASE ii WHEN 0 THEN NULL ELSE printf('%06d', ii) END,
       CASE si WHEN 0 THEN NULL ELSE si END,
       'row ' || n,
       CASE WHEN n % 6 = 0 THEN NULL ELSE ((n * 37) % 40 - 20) / 4.0 END
FROM g;

-- ZQR_WIDE: 600 rows of 20 columns with long names, whose full column list
-- is longer than a job parameter of 255 characters.
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600)
INSERT INTO zqr_wide
SELECT '123', printf('%06d', i),
       printf('a01-%06d', (i * 10) % 1000000),printf('a02-%06d', (i * 17) % 1000000),printf('a03-%06d', (i * 24) % 1000000),printf('a04-%06d', (i * 31) % 1000000),printf('a05-%06d', (i * 38) % 1000000),printf('a06-%06d', (i * 45) % 1000000),printf('a07-%06d', (i * 52) % 1000000),printf('a08-%06d', (i * 59) % 1000000),printf('a09-%06d', (i * 66) % 1000000),printf('a10-%06d', (i * 73) % 1000000),printf('a11-%06d', (i * 80) % 1000000),printf('a12-%06d', (i * 87) % 1000000),printf('a13-%06d', (i * 94) % 1000000),printf('a14-%06d', (i * 101) % 1000000),printf('a15-%06d', (i * 108) % 1000000),printf('a16-%06d', (i * 115) % 1000000),printf('a17-%06d', (i * 122) % 1000000),printf('a18-%06d', (i * 129) % 1000000),printf('a19-%06d', (i * 136) % 1000000),printf('a20-%06d', (i * 143) % 1000000)
FROM n;

-- Client 200: rows that Open SQL in client 123 must never see, so no test
-- can pass by reading them. Some share keys with rows of client 123, some
-- lie beyond their ranges (a partition column's MAX, a watermark, the
-- latest change document), and their texts say whose they are.
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60)
INSERT INTO zqr_item
SELECT '200', printf('%010d', CASE WHEN i <= 25 THEN (i - 1) / 5 + 1 ELSE 9000 + (i - 26) / 5 + 1 END),
       (i - 1) % 5 + 1, 'client 200', 1.5, 'EUR', '20240101', '120000', i, i, '00000000000000000000000000000000'
FROM n;

WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)
INSERT INTO zqr_clientkey
SELECT '200', printf('%010d', i), 'client 200', 1.5, '00000000000000000000000000000000' FROM n;

-- 100 lines of client 200: half of them share keys with D00001, half make
-- a document D00031 of their own.
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99)
INSERT INTO zqr_lines
SELECT '200', CASE WHEN i < 50 THEN 'D00001' ELSE 'D00031' END, printf('%06d', i % 50 + 1), 'client 200', 1.5 FROM n;
INSERT INTO zqr_docview SELECT mandt, doc, line, text FROM zqr_lines;

INSERT INTO zqr_oddkey SELECT '200', k1, k2, k3, 'client 200' FROM zqr_oddkey WHERE mandt = '123' AND k2 = 0;

INSERT INTO zqr_joinview
SELECT '200', head, item, sub, 'client 200', amount FROM zqr_joinview WHERE mandt = '123' AND (sub IS NULL OR sub = 4);

INSERT INTO zqr_dlt VALUES ('200', '000001', '9999999991', '99999991', '20991231', 'client 200', 1),
                           ('200', '000099', '9999999992', '99999992', '20991231', 'client 200', 2);

INSERT INTO zdelta_wm VALUES ('200', '0000000001', 'client 200', 1, 20991231235959),
                             ('200', '0000000099', 'client 200', 2, 20991231235959);

INSERT INTO cdhdr VALUES ('200', 'ZQUIB_REV_DRV', '0000000001', '9999999999', 'OTHER', '20991231', '235959',
                          'ZQUIB_REV_DELTADRV', 'U');
INSERT INTO cdpos VALUES ('200', 'ZQUIB_REV_DRV', '0000000001', '9999999999', 'ZDELTA_WM', '2000000000001', 'NAME',
                          'U', 'client 200');

INSERT INTO indx (mandt, relid, srtfd, srtf2, clustr, clustd) VALUES ('200', 'ZQ', 'QUIBR000000_1', 0, 2, '7B7D');

-- ZQR_CDC: the source of the trigger-CDC executor's bridge test, after the
-- deletes it logs (keys 1 to 3 are gone, 4 stays).
INSERT INTO zqr_cdc VALUES ('123', '4', 40);

-- ZQR_CDCBUF: the source of the trigger-CDC executor's test of a buffered
-- table; client 200 holds key 2 as well.
INSERT INTO zqr_cdcbuf VALUES ('123', '1', 10), ('123', '2', 20), ('123', '3', 30), ('200', '2', 99);
