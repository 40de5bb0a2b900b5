import { describe, expect, it } from "vitest";
import { iconFamily, levelColor } from "../src/preview/xlsx/icons";
import type { SheetData } from "../src/preview/xlsx/reader";
import { sheetGeometry, stylesNotices } from "../src/preview/xlsx/SpreadsheetView";
import { cellCss, fontCss, resolveCellStyle, rotationCss, type CellStyle, type SheetStyles, type StylesDocument } from "../src/preview/xlsx/styles";

function sheetStyles(part: Partial<SheetStyles>): SheetStyles {
  return { name: "S", frozenRows: 0, frozenColumns: 0, cells: {}, conditionalStyles: {}, dataBars: {}, conditionalIcons: {}, richText: {}, images: [], comments: {}, rows: {}, columns: {}, ...part };
}

describe("borders", () => {
  it.each([
    ["borderTop", { style: "2px dashed", color: "#FF0000" }, "2px dashed #FF0000"],
    ["borderRight", { style: "1px solid", color: "#000000" }, "1px solid #000000"],
    ["borderBottom", { style: "3px double", color: "#1F4E78" }, "3px double #1F4E78"],
    ["borderLeft", { style: "1px dotted", color: "#00B050" }, "1px dotted #00B050"],
  ] as const)("%s %j is drawn as %s", (side, border, css) => {
    const out = cellCss({ [side]: border });
    expect(out[side]).toBe(css);
    for (const other of ["borderTop", "borderRight", "borderBottom", "borderLeft"] as const) if (other !== side) expect(out[other]).toBeUndefined();
  });
});

describe("rotation", () => {
  it.each([
    [undefined, null],
    [0, null],
    [1, { display: "inline-block", transform: "rotate(-1deg)", transformOrigin: "left top" }],
    [45, { display: "inline-block", transform: "rotate(-45deg)", transformOrigin: "left top" }],
    [90, { display: "inline-block", transform: "rotate(-90deg)", transformOrigin: "left top" }],
    [91, { display: "inline-block", transform: "rotate(1deg)", transformOrigin: "left bottom" }],
    [135, { display: "inline-block", transform: "rotate(45deg)", transformOrigin: "left bottom" }],
    [180, { display: "inline-block", transform: "rotate(90deg)", transformOrigin: "left bottom" }],
    [255, { writingMode: "vertical-rl", textOrientation: "upright" }],
    [200, null],
  ])("%s turns the text as %j", (rotation, css) => {
    expect(rotationCss(rotation)).toEqual(css);
  });
});

describe("alignment", () => {
  it.each<[CellStyle, "left" | "right" | "center", Record<string, unknown>]>([
    [{}, "left", { textAlign: "left", justifyContent: "flex-start", alignItems: "flex-end", whiteSpace: "pre" }],
    [{}, "right", { textAlign: "right", justifyContent: "flex-end" }],
    [{ horizontal: "left" }, "right", { textAlign: "left", justifyContent: "flex-start" }],
    [{ horizontal: "center", vertical: "center" }, "left", { textAlign: "center", justifyContent: "center", alignItems: "center" }],
    [{ horizontal: "centerContinuous" }, "left", { textAlign: "center" }],
    [{ horizontal: "distributed", vertical: "top" }, "left", { textAlign: "justify", alignItems: "flex-start" }],
    [{ vertical: "bottom" }, "left", { alignItems: "flex-end" }],
    [{ wrapText: true }, "left", { whiteSpace: "pre-wrap", overflowWrap: "anywhere" }],
    [{ indent: 2 }, "left", { paddingLeft: 18 }],
    [{ horizontal: "right", indent: 1 }, "left", { paddingRight: 9 }],
  ])("%j with a %s value", (style, fallback, expected) => {
    expect(cellCss(style, fallback)).toMatchObject(expected);
  });
});

describe("fonts", () => {
  it.each<[CellStyle, Record<string, unknown>]>([
    [{ bold: true, italic: true }, { fontWeight: 700, fontStyle: "italic" }],
    [{ fontSize: 14 }, { fontSize: "14pt" }],
    [{ fontSize: null }, {}],
    [{ underline: "double", strikethrough: true }, { textDecorationLine: "underline line-through", textDecorationStyle: "double" }],
    [{ fontFamily: 'Bad"Name' }, { fontFamily: '"BadName"' }],
    [{ verticalAlign: "superscript", color: "#FF0000" }, { verticalAlign: "super", color: "#FF0000" }],
  ])("%j", (style, expected) => {
    expect(fontCss(style)).toEqual(expected);
  });
});

describe("the order of styles on a cell", () => {
  const styles = sheetStyles({
    columns: { "1": { backgroundColor: "#111111", bold: true, horizontal: "left" }, "10": { backgroundColor: "#AAAAAA" } },
    rows: { "2": { backgroundColor: "#222222", italic: true }, "10": { color: "#0000FF" } },
    cells: { A2: { backgroundColor: "#333333", color: "#FF0000" }, A10: { backgroundColor: "#999999" } },
    conditionalStyles: { A2: { backgroundColor: "#444444" }, B7: { backgroundColor: "#C6EFCE" } },
  });
  it.each<[string, number, number, CellStyle]>([
    ["A2", 1, 0, { backgroundColor: "#444444", bold: true, italic: true, horizontal: "left", color: "#FF0000" }],
    ["A10", 9, 0, { backgroundColor: "#999999", bold: true, horizontal: "left", color: "#0000FF" }],
    ["A1", 0, 0, { backgroundColor: "#111111", bold: true, horizontal: "left" }],
    ["J2", 1, 9, { backgroundColor: "#222222", italic: true }],
    // A cell only conditional formatting names.
    ["B7", 6, 1, { backgroundColor: "#C6EFCE" }],
    ["C3", 2, 2, {}],
  ])("%s", (key, row, column, expected) => {
    expect(resolveCellStyle(styles, row, column, key)).toEqual(expected);
  });

  it("a key that names a property of every object is no style", () => {
    expect(resolveCellStyle(sheetStyles({}), 0, 0, "constructor")).toEqual({});
  });
  it("a sheet without styles draws plain cells", () => {
    expect(resolveCellStyle(undefined, 0, 0, "A1")).toEqual({});
  });
});

describe("notices", () => {
  const doc = (status: StylesDocument["status"], diagnostics: Partial<StylesDocument["formulaDiagnostics"]> = {}): StylesDocument => ({
    status,
    warnings: [],
    sheets: [],
    formulaDiagnostics: { formulaCount: 0, missingCachedResultCount: 0, manualCalculation: false, recalculateOnOpen: false, ...diagnostics },
  });
  it.each([
    [doc("complete"), { approximate: false, unavailable: false, stale: false }],
    [doc("partial"), { approximate: true, unavailable: false, stale: false }],
    [doc("unavailable"), { approximate: false, unavailable: true, stale: false }],
    [undefined, { approximate: false, unavailable: true, stale: false }],
    // A workbook without formulas has nothing to recalculate, whatever its calculation settings say.
    [doc("complete", { recalculateOnOpen: true }), { stale: false }],
    [doc("complete", { manualCalculation: true }), { stale: false }],
    [doc("complete", { formulaCount: 1, recalculateOnOpen: true }), { stale: true }],
    [doc("complete", { formulaCount: 2, manualCalculation: true }), { stale: true }],
    [doc("complete", { formulaCount: 3, missingCachedResultCount: 1 }), { stale: true }],
    [doc("complete", { formulaCount: 3 }), { stale: false }],
  ])("%j", (styles, expected) => {
    expect(stylesNotices(styles)).toMatchObject(expected);
  });
});

describe("grid extent", () => {
  const sheet: SheetData = {
    name: "S", rowCount: 2, columnCount: 2, columnsCut: false, rowsCut: false, values: [["1", "2"], ["3", "4"]], aligns: [], merges: { count: 0, ranges: new Int32Array(0) },
    columnWidths: Float64Array.from([75, 0]), rowHeights: Float64Array.from([40, 20]), defaultColumnWidth: 64, defaultRowHeight: 20,
    setHeights: new Set([0]), valueColors: new Map(), links: new Map(),
  };
  it.each([
    [sheetStyles({}), 2, 2],
    [sheetStyles({ conditionalStyles: { D5: { backgroundColor: "#FF0000" } } }), 5, 4],
    [sheetStyles({ dataBars: { C1: { color: "#638EC6", startPercent: 0, widthPercent: 50 } } }), 2, 3],
    [sheetStyles({ frozenRows: 4, frozenColumns: 1 }), 4, 2],
    [sheetStyles({ images: [{ id: "p", dataUrl: "data:image/png;base64,", fromRow: 2, fromColumn: 8, fromRowOffset: 0, fromColumnOffset: 0 }] }), 3, 9],
  ])("%j covers %i rows and %i columns", (styles, rows, columns) => {
    const g = sheetGeometry(sheet, styles);
    expect([g.rows, g.columns]).toEqual([rows, columns]);
    expect(g.rowTop[g.rows]).toBe(60 + (rows - 2) * 20);
    expect(g.columnLeft[g.columns]).toBe(75 + (columns - 2) * 64);
  });
});

describe("icons", () => {
  it.each([
    ["3Arrows", "arrows"],
    ["5ArrowsGray", "arrows"],
    ["3TrafficLights1", "lights"],
    ["4RedToBlack", "lights"],
    ["3Flags", "flags"],
    ["4Rating", "rating"],
    ["5Quarters", "quarters"],
    ["3Symbols", "symbols"],
  ])("%s is drawn as %s", (set, family) => {
    expect(iconFamily(set)).toBe(family);
  });
  it.each([
    [0, 3, "#D9381E"],
    [1, 3, "#F2B100"],
    [2, 3, "#2E9D4A"],
    [0, 5, "#D9381E"],
    [4, 5, "#2E9D4A"],
  ])("level %i of %i is %s", (level, count, color) => {
    expect(levelColor(level, count)).toBe(color);
  });
});
