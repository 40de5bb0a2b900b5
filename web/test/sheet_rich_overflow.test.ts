// Rich text (runs of their own fonts) wider than its cell runs over the empty cells beside it as plain text
// does: right of left-aligned text, left of right-aligned, both ways when centred, up to the first cell that
// holds a value; measured run by run, each in the cell's font with its own on top.
import { describe, expect, it } from "vitest";
import { cellLayout } from "../src/preview/xlsx/layout";
import type { CellStyle, RichTextRun } from "../src/preview/xlsx/styles";

// 7 px a character, 9 px in a bold font, 11 px at 16 pt: what the text engine would give each run.
const measure = (text: string, font: string) => [...text].length * (/ 16pt /.test(font) ? 11 : / ?700 /.test(font) ? 9 : 7);

// A note as the workbooks write it: 「注：」 red and bold, then the rest plain.
const note: RichTextRun[] = [
  { text: "注：", style: { bold: true, color: "#FF0000" } },
  { text: "以上数据截至三月底，不含退货与调拨", style: {} },
];
const text = note.map((r) => r.text).join("");
// 2 bold characters (18 px) and 17 plain ones (119 px): 137 px in a 64 px column, whose text box is 58 px.
const width = 18 + 119;

// Columns of 64 px; `empty` lists the column steps (…, -1, 1, 2, …) whose cells are empty.
const layout = (runs: RichTextRun[], style: CellStyle, empty: number[]) =>
  cellLayout({ text: runs.map((r) => r.text).join(""), runs, number: false, style, width: 64, neighbours: (step) => (empty.includes(step) ? 64 : null), measure });

describe("rich text over empty neighbours", () => {
  it.each([
    ["runs over B:E to its right when they are empty", {}, [1, 2, 3, 4], { spill: { left: 0, right: width - 58, width } }],
    ["stops at the first cell that holds a value", {}, [1], { spill: { left: 0, right: 64, width: 122 } }],
    ["is cut where the cell to its right holds a value", {}, [], null],
    ["right-aligned runs over the cells to its left", { horizontal: "right" }, [-1, -2], { spill: { left: width - 58, right: 0, width } }],
    ["centred runs both ways", { horizontal: "center" }, [-1, 1], { spill: { left: (width - 58) / 2, right: (width - 58) / 2, width } }],
    ["wrapped rich text stays in its cell", { wrapText: true }, [1, 2, 3], null],
  ] as [string, CellStyle, number[], unknown][])("%s", (_, style, empty, expected) => {
    expect(layout(note, style, empty)).toEqual(expected);
  });

  it("is measured by its runs' own fonts, not as plain text", () => {
    // As plain text the same characters take 133 px; the bold runs make it 137.
    expect(cellLayout({ text, number: false, style: {}, width: 64, neighbours: () => 64, measure })?.spill?.width).toBe(19 * 7);
    expect(layout(note, {}, [1, 2, 3])?.spill?.width).toBe(width);
    // A run in a larger font of its own over the cell's: 2 × 11 + 17 × 7.
    const large: RichTextRun[] = [{ text: "注：", style: { fontSize: 16 } }, note[1]];
    expect(layout(large, {}, [1, 2, 3])?.spill?.width).toBe(22 + 119);
  });

  it("a rich text that fits its cell is drawn as it is", () => {
    expect(layout([{ text: "注：", style: { bold: true } }, { text: "见下", style: {} }], {}, [1])).toBeNull();
  });
});
