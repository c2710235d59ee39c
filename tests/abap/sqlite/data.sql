-- Rows of the test tables of ../ddic, loaded into SQLite before the test
-- classes of this folder run. The client is 123, the runtime's sy-mandt.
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
INSERT INTO zqr_docview SELECT mandt, doc, line, text FROM zqr_lines;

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

-- ZQR_CDC: the source of the trigger-CDC executor's bridge test, after the
-- deletes it logs (keys 1 to 3 are gone, 4 stays).
INSERT INTO zqr_cdc VALUES ('123', '4', 40);
