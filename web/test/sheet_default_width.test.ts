// Column widths as LibreOffice lays them out for the workbook's default font: a column with no width of its
// own (no <sheetFormatPr>, one without a default, `defaultColWidth`, `baseColWidth`) and set widths, read on
// the worker's road as the page reads a sheet. The twips are LibreOffice 7.4's own (its saved widths of the
// same files, opened here with the fonts it found for each default font: Carlito for Calibri, DejaVu Sans
// for Arial and the Chinese fonts this machine lacks, DejaVu Serif for Times New Roman); its screen draws the
// whole px of twips / 15.
import { describe, expect, it } from "vitest";
import { openWorkbook } from "../src/preview/xlsx/reader";
import { DEFAULT_DIGIT_PX, columnPx, digitWidth } from "../src/preview/xlsx/font";
import { cellLayout } from "../src/preview/xlsx/layout";
import { workerRoad } from "./support/worker_road";
import { workbook } from "./support/zip";

// Each default font: the twips of its digit as LibreOffice measured it (the width of 10 characters set by
// `defaultColWidth`, over 10), and the twips LibreOffice gave columns A and B of each sheet kind.
const FONTS: [string, number, number][] = [
  ["Calibri", 11, 111],
  ["Calibri", 14, 142],
  ["Arial", 10, 127],
  ["等线", 11, 140],
  ["宋体", 11, 140],
  ["Times New Roman", 12, 153],
  ["Noto Sans CJK SC", 11, 122],
];

// The sheet's start before its data, and LibreOffice's twips for column A (no width of its own) and, where
// the kind sets one, B (width 12).
type Kind = [string, string, (digit: number) => number, number | null];
const KINDS: Kind[] = [
  ["no sheetFormatPr", "", (d) => 8.5 * d, null],
  ["a sheetFormatPr without a default width", '<sheetFormatPr defaultRowHeight="15"/>', (d) => 8 * d + 75, null],
  ["baseColWidth 8", '<sheetFormatPr baseColWidth="8" defaultRowHeight="15"/>', (d) => 8 * d + 75, null],
  ["baseColWidth 10", '<sheetFormatPr baseColWidth="10" defaultRowHeight="15"/>', (d) => 10 * d + 75, null],
  ["defaultColWidth 10", '<sheetFormatPr defaultColWidth="10" defaultRowHeight="15"/>', (d) => 10 * d, null],
  ["defaultColWidth 7.89 (as LibreOffice saves it)", '<sheetFormatPr defaultColWidth="7.89" defaultRowHeight="15"/>', (d) => 7.89 * d, null],
  ["defaultColWidth 8.43", '<sheetFormatPr defaultColWidth="8.43" defaultRowHeight="15"/>', (d) => 8.43 * d, null],
  ["a set width of 12 beside the default", '<cols><col min="2" max="2" width="12" customWidth="1"/></cols>', (d) => 8.5 * d, 12],
];

// LibreOffice's saved twips, font by font and kind by kind where it was measured: they agree with the rules
// above to a fraction of a twip.
const MEASURED: Record<string, number[]> = {
  "Calibri 11": [943.9, 963.2, 963.2, 1184.8, 1110.1, 876.0, 936.0, 1332.3],
  "Calibri 14": [1207.0, 1210.9, 1210.9, NaN, 1420.1, NaN, NaN, 1704.2],
  "Arial 10": [1080.0, 1090.8, 1090.8, NaN, 1269.9, NaN, NaN, 1524.0],
  "等线 11": [1190.0, 1195.1, 1195.1, NaN, 1399.7, NaN, NaN, 1679.8],
  "宋体 11": [1190.0, 1195.1, 1195.1, NaN, 1399.7, NaN, NaN, 1679.8],
  "Times New Roman 12": [1301.0, 1298.9, 1298.9, NaN, 1530.1, NaN, NaN, 1836.3],
  "Noto Sans CJK SC 11": [1036.9, 1051.1, 1051.1, NaN, 1220.0, NaN, NaN, 1463.8],
};

const cells = '<sheetData><row r="1"><c r="A1"><v>34996.5</v></c><c r="B1"><v>2</v></c></row></sheetData>';

describe("LibreOffice's own widths", () => {
  it.each(Object.entries(MEASURED))("%s: the rules are LibreOffice's twips", (font, measured) => {
    const digit = FONTS.find(([name, size]) => `${name} ${size}` === font)![2];
    KINDS.forEach(([, , rule, set], k) => {
      const twips = set === null ? rule(digit) : set * digit;
      if (!Number.isNaN(measured[k])) expect(Math.abs(twips - measured[k])).toBeLessThan(1);
    });
  });
});

describe("column widths within a px of LibreOffice's drawing", () => {
  const rows = FONTS.flatMap(([name, size, digit]) => KINDS.map(([kind, head, rule, set]) => [`${name} ${size} pt, ${kind}`, name, size, digit, head, rule, set] as const));
  it.each(rows)("%s", async (_, name, size, digit, head, rule, set) => {
    const road = workerRoad();
    // The page's text engine measures the default font's digit: here it measures as LibreOffice did.
    const book = await openWorkbook(workbook({ sheets: [{ name: "S", body: `${head}${cells}` }], font: name, fontSize: size }), road.run, (font) => {
      expect(font).toEqual({ name, size });
      return digit / 15;
    });
    const sheet = await book.readSheet(0);
    road.close();
    const drawn = (twips: number) => Math.trunc(twips / 15);
    const a = sheet.columnWidths[0];
    expect(Math.abs(a - drawn(rule(digit)))).toBeLessThanOrEqual(1);
    expect(sheet.defaultColumnWidth).toBe(a);
    if (set !== null) expect(Math.abs(sheet.columnWidths[1] - drawn(set * digit))).toBeLessThanOrEqual(1);
  });

  it("a column with no width of its own is 64 px for Calibri 11 in a sheet with a sheetFormatPr, as LibreOffice draws it", async () => {
    const road = workerRoad();
    const book = await openWorkbook(workbook({ sheets: [{ name: "S", body: `<sheetFormatPr defaultRowHeight="15"/>${cells}` }], font: "Calibri" }), road.run, () => 111 / 15);
    const sheet = await book.readSheet(0);
    road.close();
    expect(Math.trunc(sheet.columnWidths[0])).toBe(64);
  });

  it("without a text engine the digit is Calibri's at the font's size", () => {
    expect(digitWidth({ name: "Calibri", size: 11 })).toBeCloseTo(111 / 15, 6);
    expect(digitWidth({ name: "Calibri", size: 22 })).toBeCloseTo(222 / 15, 6);
    expect(digitWidth(undefined)).toBeCloseTo(111 / 15, 6);
  });
});

// Numbers under formats of their own in columns of these widths (characters of Calibri's digit), with what
// LibreOffice draws there (its PDF of the same cells: the number, or ### across the cell): a column with no
// width of its own (8.5 characters, 62.9 px) shows 34,996.50 and 1,234,567, as LibreOffice does.
describe("numbers shown where LibreOffice shows them", () => {
  // Chromium's advances of 11 pt Carlito.
  const ADVANCES: Record<string, number> = { ".": 3.6998, ",": 3.6569, "-": 4.487, "%": 10.4769, "#": 7.2995 };
  const carlito = (text: string) => [...text].reduce((w, ch) => w + (ADVANCES[ch] ?? 7.4283), 0);
  const TEXTS = ["34,996.50", "-150.00%", "1,234,567", "-12,345.67", "9,999.99", "99,999.99", "123,456.78", "-1,234.56", "12,345.60"];
  const DRAWN: [number, string][] = [
    [8, "### fits ### ### fits ### ### ### ###"],
    [8.05, "### fits ### ### fits ### ### fits ###"],
    [8.4, "### fits ### ### fits ### ### fits ###"],
    [8.5, "fits fits fits ### fits fits ### fits fits"],
    [9, "fits fits fits ### fits fits ### fits fits"],
    [9.5, "fits fits fits fits fits fits fits fits fits"],
  ];
  it.each(DRAWN)("at width %d", (chars, expected) => {
    const width = columnPx(chars);
    const shown = TEXTS.map((text) => (cellLayout({ text, number: true, style: {}, width, neighbours: () => null, measure: carlito, digit: DEFAULT_DIGIT_PX })?.hashes ? "###" : "fits"));
    expect(shown.join(" ")).toBe(expected);
  });
});
