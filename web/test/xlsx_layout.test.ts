// How values sit in their cells: spill into empty neighbours, ### for numbers that do not fit, row heights
// for larger fonts, and where internal links point.
import { describe, expect, it } from "vitest";
import { cellLayout, linkTarget, rowHeightForFont, safeLinkUrl } from "../src/preview/xlsx/layout";
import { openWorkbook } from "../src/preview/xlsx/reader";
import { GENERAL, formatValue, numberText } from "../src/preview/xlsx/numbers";
import { DEFAULT_DIGIT_PX, defaultColumnPx } from "../src/preview/xlsx/font";
import { columnPx, isGeneralNumber } from "../src/preview/xlsx/sheet_xml";
import type { CellStyle } from "../src/preview/xlsx/styles";
import { workerRoad } from "./support/worker_road";
import { workbook } from "./support/zip";

// 7 px a character, whatever the font.
const measure = (text: string) => text.length * 7;
// Columns of 64 px; `empty` lists the column steps (…, -1, 1, 2, …) whose cells are empty.
const layout = (text: string, number: boolean, style: CellStyle, empty: number[]) =>
  cellLayout({ text, number, style, width: 64, neighbours: (step) => (empty.includes(step) ? 64 : null), measure });

describe("cell layout", () => {
  it.each([
    ["short text stays in its cell", "short", false, {}, [1, 2], null],
    // 20 characters = 140 px in a 58 px box: 82 px more, taken from the two empty cells to the right.
    ["long text spills right", "a".repeat(20), false, {}, [1, 2], { spill: { left: 0, right: 82, width: 140 } }],
    ["only as far as the cells are empty", "a".repeat(20), false, {}, [2], null],
    ["up to the first full cell", "a".repeat(30), false, {}, [1], { spill: { left: 0, right: 64, width: 122 } }],
    ["right-aligned text spills left", "a".repeat(20), false, { horizontal: "right" }, [-1, -2], { spill: { left: 82, right: 0, width: 140 } }],
    ["centred text spills both ways", "a".repeat(20), false, { horizontal: "center" }, [-1, 1], { spill: { left: 41, right: 41, width: 140 } }],
    ["wrapped text never spills", "a".repeat(20), false, { wrapText: true }, [1, 2], null],
    // A number never spills: it shows as many # as fit (58 px / 7 px = 8).
    ["a number too wide shows ###", "123456789012", true, {}, [1, 2], { text: "########", hashes: true }],
    ["a number that fits is drawn", "12345678", true, {}, [], null],
  ] as [string, string, boolean, CellStyle, number[], unknown][])("%s", (_, text, number, style, empty, expected) => {
    expect(layout(text, number, style, empty)).toEqual(expected);
  });
});

describe("shrink to fit and centre across selection", () => {
  const at = (text: string, number: boolean, style: CellStyle, empty: number[], continued: number[] = []) =>
    cellLayout({ text, number, style, width: 64, neighbours: (step) => (empty.includes(step) ? 64 : null), continued: (step) => (continued.includes(step) ? 64 : null), measure });
  it.each([
    // 20 characters = 140 px in a 58 px box: drawn in a font 58/140 of the size, never spilled.
    ["shrunk text does not spill", "a".repeat(20), false, { shrinkToFit: true }, [1, 2], [], { shrink: 58 / 140 }],
    ["a shrunk number shows no ###", "123456789012", true, { shrinkToFit: true }, [], [], { shrink: 58 / 84 }],
    ["text that fits is not shrunk", "short", false, { shrinkToFit: true }, [], [], null],
    // Centred over A and the two empty cells after it that continue the selection.
    ["a short title is centred over the selection", "short", false, { horizontal: "centerContinuous" }, [1, 2], [1, 2], { spill: { left: 0, right: 128, width: 186 } }],
    ["the selection ends at a cell that does not continue it", "short", false, { horizontal: "centerContinuous" }, [1, 2], [1], { spill: { left: 0, right: 64, width: 122 } }],
    ["a wider title runs evenly past the selection", "a".repeat(30), false, { horizontal: "centerContinuous" }, [-1, 1], [1], { spill: { left: 44, right: 108, width: 210 } }],
  ] as [string, string, boolean, CellStyle, number[], number[], unknown][])("%s", (_, text, number, style, empty, continued, expected) => {
    expect(at(text, number, style, empty, continued)).toEqual(expected);
  });
});

it("a number that fits by its digits in a font with wider digits is narrowed, not cut", () => {
  // Digits of 8 px: 8 of them are 64 px, wider than the 58 px box, but 8 digits of 7 px fit.
  const wide = (text: string) => text.length * 8;
  expect(cellLayout({ text: "12345678", number: true, style: {}, width: 64, neighbours: () => null, measure: wide })).toEqual({ squeeze: 58 / 64 });
  expect(cellLayout({ text: "123456789", number: true, style: {}, width: 64, neighbours: () => null, measure: wide })?.hashes).toBe(true);
});

describe("General numbers in a narrow column", () => {
  const general = (text: string, width: number) => cellLayout({ text, number: true, general: true, style: {}, width, neighbours: () => null, measure });
  it.each([
    // text, column width (a 64 px column holds 8 characters), what the cell shows
    ["3.14159265358979", 64, { text: "3.141593" }],
    ["123456789012", 64, { text: "1.23E+11" }],
    ["0.000012345678", 64, { text: "1.23E-05" }],
    ["-2.5", 64, null],
    ["123456789", 33, { text: "###", hashes: true }],
  ] as [string, number, unknown][])("%s in %i px shows %j", (text, width, expected) => {
    expect(general(text, width)).toEqual(expected);
  });
});

// The grid font's own advances at 11 pt (Carlito, Calibri's metrics): digits 7.43 px, the point, the minus
// and E narrower.
const ADVANCES: Record<string, number> = { ".": 3.702, "-": 4.49, E: 7.161, "+": 7.305, "#": 7.305 };
const carlito = (text: string) => [...text].reduce((w, ch) => w + (ADVANCES[ch] ?? 7.434), 0);

// Values in General in columns of set widths (characters, as the file stores them) and of the default
// width, each with the text LibreOffice draws there: the digits that fit by the widths of the glyphs
// (the point, the sign and E measured, not counted as digits), the exponent form next, ### only where even
// that cannot fit.
describe("General fitted to narrow columns by what its glyphs take", () => {
  const widths = [5, 6, 8, 3, 12, null];
  const rows: [number, string[]][] = [
    [1e-7, ["1E-07", "1E-07", "1E-07", "###", "0.0000001", "1E-07"]],
    [2e-10, ["2E-10", "2E-10", "2E-10", "###", "2E-10", "2E-10"]],
    [1e-5, ["1E-05", "1E-05", "0.00001", "###", "0.00001", "0.00001"]],
    [0.0001234, ["0", "0.0001", "0.000123", "0", "0.0001234", "0.000123"]],
    [0.125, ["0.125", "0.125", "0.125", "0.1", "0.125", "0.125"]],
    // LibreOffice draws -1E+10 at width 8, its column a little narrower against the text there.
    [1 / 3, ["0.333", "0.3333", "0.333333", "0.3", "0.3333333333", "0.333333"]],
    [-98765.4321, ["###", "-98765", "-98765", "###", "-98765.4321", "-98765.43"]],
    [12345678.9, ["###", "1E+07", "12345679", "###", "12345678.9", "12345679"]],
    [1234567890.12, ["###", "1E+09", "1.23E+09", "###", "1234567890", "1.23E+09"]],
    [22 / 7, ["3.143", "3.1429", "3.142857", "3", "3.1428571429", "3.142857"]],
    [100 / 3, ["33.33", "33.333", "33.33333", "33", "33.333333333", "33.33333"]],
    [-2.5, ["-2.5", "-2.5", "-2.5", "-3", "-2.5", "-2.5"]],
    [123456.789, ["###", "1E+05", "123457", "###", "123456.789", "123456.8"]],
    [1e-100, ["###", "1E-100", "1E-100", "###", "1E-100", "1E-100"]],
    [0.00001234, ["1E-05", "1E-05", "1.23E-05", "###", "0.00001234", "1.234E-05"]],
    // Texts that fit whole are drawn whole, never rounded to fewer digits.
    [99999.5, ["###", "1E+05", "99999.5", "###", "99999.5", "99999.5"]],
    [12.0001, ["12", "12", "12.0001", "12", "12.0001", "12.0001"]],
    [9.99999999, ["10", "10", "10", "10", "9.99999999", "10"]],
  ];
  it.each(rows)("%d", (value, expected) => {
    const shown = widths.map((w) => {
      const width = w === null ? defaultColumnPx({}) : columnPx(w);
      const text = numberText(value);
      const out = cellLayout({ text, number: true, general: true, style: {}, width, neighbours: () => null, measure: carlito, digit: DEFAULT_DIGIT_PX });
      return out?.hashes ? "###" : (out?.text ?? text);
    });
    expect(shown).toEqual(expected);
  });
  it.each([
    // value, width in characters, the text LibreOffice draws there
    [99999.5, 7, "99999.5"],
    [12.0001, 7, "12.0001"],
    [9.99999999, 10, "9.99999999"],
    [-98765.4321, 8, "-98765"],
  ] as [number, number, string][])("%d at width %d keeps every digit that fits: %s", (value, w, expected) => {
    const out = cellLayout({ text: numberText(value), number: true, general: true, style: {}, width: columnPx(w), neighbours: () => null, measure: carlito, digit: DEFAULT_DIGIT_PX });
    expect(out?.hashes).not.toBe(true);
    expect(out?.text ?? numberText(value)).toBe(expected);
  });
  // Numbers General writes in or near the exponent form, in columns of 5 to 13 characters, with the texts
  // LibreOffice draws there: a text in the exponent form is fitted to the column like any shortened number
  // (3E+15 at width 7, though 2.5E+15 would fit there as it is).
  it.each([
    [2.5e15, ["###", "3E+15", "3E+15", "2.5E+15", "2.5E+15", "2.5E+15", "2.5E+15", "2.5E+15", "2.5E+15"]],
    [2.25e15, ["###", "2E+15", "2E+15", "2.25E+15", "2.25E+15", "2.25E+15", "2.25E+15", "2.25E+15", "2.25E+15"]],
    [9.5e14, ["###", "1E+15", "1E+15", "9.5E+14", "9.5E+14", "9.5E+14", "9.5E+14", "9.5E+14", "9.5E+14"]],
    [-0.00001234, ["-1E-05", "-1E-05", "-1E-05", "-1.2E-05", "-1.23E-05", "-1.234E-05", "-0.00001234", "-0.00001234", "-0.00001234"]],
    [-1e-7, ["-1E-07", "-1E-07", "-1E-07", "-1E-07", "-1E-07", "-0.0000001", "-0.0000001", "-0.0000001", "-0.0000001"]],
    [-2.5e-10, ["-3E-10", "-3E-10", "-3E-10", "-2.5E-10", "-2.5E-10", "-2.5E-10", "-2.5E-10", "-2.5E-10", "-2.5E-10"]],
    [-98765.4321, ["###", "-98765", "-98765", "-98765", "-98765.43", "-98765.432", "-98765.4321", "-98765.4321", "-98765.4321"]],
    [12345678.9, ["###", "1E+07", "1E+07", "12345679", "12345679", "12345678.9", "12345678.9", "12345678.9", "12345678.9"]],
  ] as [number, string[]][])("%d at widths 5 to 13", (value, expected) => {
    const shown = [5, 6, 7, 8, 9, 10, 11, 12, 13].map((w) => {
      // The text General gives the cell, as the page hands it on.
      const text = formatValue(value, GENERAL).text;
      const out = cellLayout({ text, number: true, general: true, style: {}, width: columnPx(w), neighbours: () => null, measure: carlito, digit: DEFAULT_DIGIT_PX });
      return out?.hashes ? "###" : (out?.text ?? text);
    });
    expect(shown).toEqual(expected);
  });
  it("set widths are LibreOffice's px for Calibri's digit", () => {
    expect([5, 12, 8.43, 9.140625, 20].map((w) => Math.trunc(columnPx(w)))).toEqual([37, 88, 62, 67, 148]);
  });
});

// Decimals a formula leaves in General, in the sheet's default-width column, read on the worker's road as the
// page reads them: each is rounded to fit (as LibreOffice draws it), never ###. The same values under a format of
// their own (0.00, in the next column) are not General and are not shortened.
describe("General decimals in a default-width column, read on the worker's road", () => {
  const cases: [number, string][] = [
    [1 / 3, "0.333333"],
    [2 / 3, "0.666667"],
    [10 / 7, "1.428571"],
    [22 / 7, "3.142857"],
    [1234.568 * 1.13, "1395.062"],
    [-98765.4321, "-98765.43"],
    [100 / 3, "33.33333"],
    [1 / 7, "0.142857"],
    [123456.789, "123456.8"],
    [12345678.9, "12345679"],
    [0.000123456, "0.000123"],
    [1234567890.12, "1.23E+09"],
    [0.1 + 0.2, "0.3"],
    [-2.5, "-2.5"],
  ];
  // A font's own widths: the point and the minus narrower than a digit, as in the grid's font.
  const fontLike = (text: string) => [...text].reduce((w, ch) => w + (ch === "." ? 3 : ch === "-" ? 4 : 7), 0);
  it("each is drawn rounded to its column", async () => {
    // Every other one a formula's cached result, as most of them are.
    const rows = cases.map(([v], i) => `<row r="${i + 1}"><c r="A${i + 1}">${i % 2 ? "<f>C1/C2</f>" : ""}<v>${v}</v></c><c r="B${i + 1}" s="1"><v>${v}</v></c></row>`).join("");
    const road = workerRoad();
    const sheet = await (await openWorkbook(workbook({ sheets: [{ name: "S", body: `<sheetData>${rows}</sheetData>` }], xfs: [0, 2] }), road.run)).readSheet(0);
    road.close();
    const shown = cases.map((_, r) => {
      const text = sheet.values[r]?.[0] ?? "";
      const general = isGeneralNumber(sheet, r, 0);
      const out = cellLayout({ text, number: true, general, style: {}, width: sheet.columnWidths[0], neighbours: () => null, measure: fontLike, digit: sheet.digit });
      return out?.text ?? text;
    });
    expect(shown).toEqual(cases.map(([, text]) => text));
    expect(cases.map((_, r) => isGeneralNumber(sheet, r, 1))).toEqual(cases.map(() => false));
  });
});

describe("outside link addresses", () => {
  it.each([
    ["https://example.com/a", "https://example.com/a"],
    [" mailto:someone@example.com", "mailto:someone@example.com"],
    ["javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    ["JaVaScRiPt:alert(1)", null],
  ])("%s opens as %s", (url, href) => expect(safeLinkUrl(url)).toBe(href));
});

describe("row heights for fonts", () => {
  it.each([
    [11, 20],
    [16, 29],
    [24, 43],
  ])("%i pt needs %i px", (pt, px) => expect(rowHeightForFont(pt)).toBe(px));
});

describe("internal link targets", () => {
  it.each([
    ["Sheet2!B3", { sheet: "Sheet2", row: 2, column: 1 }],
    ["'Q1 data'!A1:C4", { sheet: "Q1 data", row: 0, column: 0 }],
    ["'It''s'!$C$2", { sheet: "It's", row: 1, column: 2 }],
    ["#D10", { sheet: "Here", row: 9, column: 3 }],
    ["MyName", null],
  ])("%s", (location, expected) => expect(linkTarget(location, "Here")).toEqual(expected));
});
