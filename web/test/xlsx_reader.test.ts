import { inflateRawSync } from "node:zlib";
import { describe, expect, it } from "vitest";
import { formatNumber, numberText } from "../src/preview/xlsx/numbers";
import { cellKey, columnName, MAX_COLUMNS, openWorkbook, parseCellRef, type SheetData } from "../src/preview/xlsx/reader";
import { readSharedStrings, sharedIndices } from "../src/preview/xlsx/shared_strings";
import { withRows } from "../src/preview/xlsx/SpreadsheetView";
import { MergeScan, isGeneralNumber, mergeAt, mergeList, mergeRange, mergesOver, type SheetRows } from "../src/preview/xlsx/sheet_xml";
import { readCentralDirectory, readEntry } from "../src/preview/xlsx/zip";
import { RECORD_LIMIT, readWorkbookStyles } from "../src/preview/xlsx/workbook_styles";
import { withOwnStyles } from "../src/preview/xlsx/styles";
import { workerRoad } from "./support/worker_road";
import { workbook, zip } from "./support/zip";

async function sheetOf(body: string, options: Partial<Parameters<typeof workbook>[0]> = {}): Promise<SheetData> {
  const book = await openWorkbook(workbook({ sheets: [{ name: "S", body }], ...options }));
  return book.readSheet(0);
}

const row = (cells: string, r = 1) => `<sheetData><row r="${r}">${cells}</row></sheetData>`;

describe("number text", () => {
  it.each([
    [0.1, "0.1"],
    [1234.5, "1234.5"],
    [1e-7, "0.0000001"],
    [1e21, "1000000000000000000000"],
    [3, "3"],
    [-0, "0"],
    [-1.5e-10, "-0.00000000015"],
    [1.2345678901234568e20, "123456789012345680000"],
    [0.1 + 0.2, "0.30000000000000004"],
    [5e-324, `0.${"0".repeat(323)}5`],
  ])("%s reads as %s and back to itself", (value, text) => {
    expect(numberText(value)).toBe(text);
    expect(Number(text)).toBe(Object.is(value, -0) ? 0 : value);
  });
});

describe("number formats", () => {
  it.each([
    [0, 1234.5, "1234.5"],
    [1, 2.5, "3"],
    [1, -2.5, "-3"],
    [2, 1.005, "1.01"],
    [2, -0.001, "0.00"],
    [3, 1234567.5, "1,234,568"],
    [4, 1234.5, "1,234.50"],
    [4, 999.995, "1,000.00"],
    [9, 0.125, "13%"],
    [10, 0.07, "7.00%"],
    [14, 45658, "2025/1/1"],
    [14, 60, "1900/2/29"],
    [14, 61, "1900/3/1"],
    [15, 45658, "1-1月-25"],
    [18, 0.75, "6:00 PM"],
    [20, 45658.5, "12:00"],
    [21, 0.5 + 1 / 86400, "12:00:01"],
    [22, 45658.25, "2025/1/1 6:00"],
    [14, -1, "-1"],
    [49, 12.5, "12.5"],
  ])("format %i shows %s as %s", (id, value, text) => {
    expect(formatNumber(value, id)).toBe(text);
  });

  it("a 1904 workbook counts its dates from 1904", () => {
    expect(formatNumber(0, 14, true)).toBe("1904/1/1");
  });
});

describe("cell references", () => {
  it.each([
    ["A1", 0, 0],
    ["Z9", 8, 25],
    ["AA10", 9, 26],
    ["$XFD$3", 2, 16383],
  ])("%s is row %i column %i", (ref, r, c) => {
    expect(parseCellRef(ref)).toEqual([r, c]);
    expect(cellKey(r, c)).toBe(ref.replace(/\$/g, ""));
    expect(columnName(c)).toBe(ref.replace(/[$\d]/g, ""));
  });
  it.each([["A0"], ["1A"], [""], ["ABCD1"]])("%j is no reference", (ref) => expect(parseCellRef(ref)).toBeNull());
});

describe("workbook reader", () => {
  it("lists the sheets in workbook order, hidden ones marked", async () => {
    const book = await openWorkbook(
      workbook({ sheets: [{ name: "第二", body: "<sheetData/>" }, { name: "A&amp;B", body: "<sheetData/>", hidden: true }, { name: "first", body: "<sheetData/>" }] }),
    );
    expect(book.sheets.map((s) => [s.name, s.hidden])).toEqual([
      ["第二", false],
      ["A&B", true],
      ["first", false],
    ]);
  });

  it.each([
    [undefined, 0],
    [2, 2],
    // A hidden or missing saved sheet gives way to the first visible one.
    [1, 0],
    [7, 0],
  ])("saved on sheet %s, the workbook opens on sheet %i", async (activeTab, active) => {
    const sheets = [{ name: "a", body: "" }, { name: "b", body: "", hidden: true }, { name: "c", body: "" }];
    expect((await openWorkbook(workbook({ sheets, activeTab }))).activeSheet).toBe(active);
    const firstHidden = [{ ...sheets[1] }, sheets[0]];
    expect((await openWorkbook(workbook({ sheets: firstHidden }))).activeSheet).toBe(1);
  });

  it.each([
    ["<t>plain</t>", "plain"],
    ['<r><t>a</t></r><r><rPr><b/></rPr><t xml:space="preserve"> b </t></r>', "a b "],
    ["<r><t>漢字</t></r><rPh sb=\"0\" eb=\"1\"><t>かんじ</t></rPh>", "漢字"],
    ["<t>&lt;b&gt;x&lt;/b&gt;</t>", "<b>x</b>"],
    ["<t/>", ""],
  ])("shared string %s reads as %j", async (si, text) => {
    const sheet = await sheetOf(row('<c r="B1" t="s"><v>1</v></c>'), { strings: ["<t>zero</t>", si] });
    expect(sheet.values[0]?.[1] ?? "").toBe(text);
  });

  it.each([
    ['<c r="A1" t="b"><v>1</v></c>', "TRUE", 2],
    ['<c r="A1" t="b"><v>0</v></c>', "FALSE", 2],
    ['<c r="A1" t="e"><v>#DIV/0!</v></c>', "#DIV/0!", 2],
    ['<c r="A1" t="e"><f>1/0</f><v>#N/A</v></c>', "#N/A", 2],
    ['<c r="A1" t="str"><f>"a"&amp;"b"</f><v>ab</v></c>', "ab", 0],
    ['<c r="A1" t="inlineStr"><is><r><t>in</t></r><r><t>line</t></r></is></c>', "inline", 0],
    ['<c r="A1"><v>1e-7</v></c>', "0.0000001", 1],
    ['<c r="A1" s="1"><v>1234.5</v></c>', "1,234.50", 1],
    ['<c r="A1" s="2"><v>45658</v></c>', "2025/1/1", 1],
    // Custom codes are drawn in full, not only those that spell a built-in format.
    ['<c r="A1" s="3"><v>0.5</v></c>', "50.0%", 1],
    ['<c r="A1" s="4"><v>0.5</v></c>', "0.50", 1],
    ['<c r="A1"><f>A2</f></c>', undefined, undefined],
  ])("%s shows %j", async (cell, text, align) => {
    const sheet = await sheetOf(row(cell), {
      xfs: [0, 4, 14, 164, 165],
      numFmts: [
        { id: 164, code: "0.0%" },
        { id: 165, code: "0.00" },
      ],
    });
    expect(sheet.values[0]?.[0]).toBe(text);
    expect(sheet.aligns[0]?.[0]).toBe(align);
  });

  it("reads merged ranges, widths, heights and what is hidden", async () => {
    const body =
      '<sheetFormatPr defaultRowHeight="18"/><cols><col min="1" max="2" width="10" customWidth="1"/><col min="3" max="3" width="5" hidden="1"/></cols>' +
      '<sheetData><row r="1" ht="30" customHeight="1"><c r="A1"><v>1</v></c></row><row r="2" hidden="1"><c r="B2"><v>2</v></c></row><row r="3"><c r="E3"><v>3</v></c></row></sheetData>' +
      '<mergeCells count="3"><mergeCell ref="B4:C5"/><mergeCell ref="F7:E6"/><mergeCell ref="bogus"/></mergeCells>';
    const sheet = await sheetOf(body);
    expect(mergeList(sheet.merges)).toEqual([
      { row: 3, column: 1, lastRow: 4, lastColumn: 2 },
      { row: 5, column: 4, lastRow: 6, lastColumn: 5 },
    ]);
    expect([sheet.rowCount, sheet.columnCount]).toEqual([7, 6]);
    // 10 characters of Calibri's digit (111 twips) as LibreOffice lays them out, and eight digits with
    // their padding where the sheet sets no width.
    expect(Array.from(sheet.columnWidths)).toEqual([74, 74, 0, 64.2, 64.2, 64.2]);
    expect(Array.from(sheet.rowHeights)).toEqual([40, 0, 24, 24, 24, 24, 24]);
  });

  it("cells without references follow the one before", async () => {
    const sheet = await sheetOf('<sheetData><row><c><v>1</v></c><c r="C1"><v>3</v></c><c><v>4</v></c></row><row><c><v>5</v></c></row></sheetData>');
    expect(sheet.values[0]).toEqual(["1", undefined, "3", "4"]);
    expect(sheet.values[1]?.[0]).toBe("5");
  });

  it("a sheet of 600 columns shows 512 and says so", async () => {
    const cells = Array.from({ length: 600 }, (_, c) => `<c r="${columnName(c)}1"><v>${c + 1}</v></c>`).join("");
    const sheet = await sheetOf(row(cells));
    expect(sheet.columnCount).toBe(MAX_COLUMNS);
    expect(sheet.columnsCut).toBe(true);
    expect(sheet.values[0]?.[511]).toBe("512");
    expect(sheet.values[0]?.length).toBe(512);
  });

  it("rows past 20,000 are left out", async () => {
    const sheet = await sheetOf('<sheetData><row r="20000"><c r="A20000"><v>1</v></c></row><row r="20001"><c r="A20001"><v>2</v></c></row></sheetData>');
    expect([sheet.rowCount, sheet.rowsCut]).toEqual([20000, true]);
  });
});

describe("packages that cannot be read", () => {
  const big = new Uint8Array(32 * 1024 * 1024 + 1);
  const base = { name: "S", body: "" };
  it.each([
    ["declared and really over 32 MiB", { data: big }],
    ["understated in the directory", { data: big, declaredSize: 100 }],
    // The bound holds on what the part really holds, whatever its directory says.
    ["declared over 32 MiB and really over", { data: big, declaredSize: 40 * 1024 * 1024 }],
  ])("a sheet part %s is refused", async (_, entry) => {
    const book = await openWorkbook(oneSheetPackage({ name: "xl/worksheets/sheet1.xml", ...entry }));
    await expect(book.readSheet(0)).rejects.toThrow(/xl\/worksheets\/sheet1\.xml 超过 32 MiB/);
    // A part over the bound is inflated up to the bound before it is refused: 32 MiB take a while.
  }, 60_000);

  // Entries that inflate to far more than their directory says: the inflating stops at the bound (the
  // entry size bound for one declared within it, the declared size for one past it) and says so.
  const MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const rows = "<row><c><v>1</v></c></row>".repeat(4 * 1024 * 1024);
  const bomb = `<worksheet xmlns="${MAIN}"><sheetData>${rows}</sheetData></worksheet>`;
  it.each([
    ["declared at 2,000 bytes", 2000, /xl\/worksheets\/sheet1\.xml 超过 32 MiB/],
    ["declared at 40 MiB", 40 * 1024 * 1024, /xl\/worksheets\/sheet1\.xml 解压后超过 zip 目录记录的大小（41,943,040 字节）/],
  ])("a sheet part %s and inflating to 104 MiB is stopped at its bound, its first screen too", async (_, declaredSize, message) => {
    const book = await openWorkbook(oneSheetPackage({ name: "xl/worksheets/sheet1.xml", data: bomb, declaredSize }));
    await expect(book.readSheetStart(0, 200)).rejects.toThrow(message);
    await expect(book.readSheet(0)).rejects.toThrow(message);
  }, 60_000);

  it("a styles part that inflates past what its directory says leaves the values in General, saying why", async () => {
    const REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    const book = await openWorkbook(
      zip([
        { name: "_rels/.rels", data: `<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="r" Type="${REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>` },
        { name: "xl/workbook.xml", data: `<workbook xmlns="${MAIN}" xmlns:r="${REL}"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>` },
        {
          name: "xl/_rels/workbook.xml.rels",
          data: `<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="${REL}/styles" Target="styles.xml"/></Relationships>`,
        },
        { name: "xl/worksheets/sheet1.xml", data: `<worksheet xmlns="${MAIN}"><sheetData><row r="1"><c r="A1"><v>1.5</v></c></row></sheetData></worksheet>` },
        { name: "xl/styles.xml", data: `<styleSheet xmlns="${MAIN}">${" ".repeat(48 * 1024 * 1024)}</styleSheet>`, declaredSize: 1000 },
      ]),
    );
    expect(book.formatsLeftOut).toMatch(/xl\/styles\.xml 超过 32 MiB/);
    expect((await book.readSheet(0)).values[0]?.[0]).toBe("1.5");
  }, 60_000);

  it("a part name the package holds twice is read from its first copy, as the server reads it, and said", async () => {
    const first = { name: "xl/worksheets/sheet1.xml", data: '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData></worksheet>' };
    const bytes = zip([...unzipped(oneSheetPackage(first)), { name: first.name, data: first.data.replace("<v>1</v>", "<v>2</v>") }]);
    const book = await openWorkbook(bytes);
    expect(book.duplicateParts).toEqual(["xl/worksheets/sheet1.xml"]);
    expect((await book.readSheet(0)).values[0]?.[0]).toBe("1");
    expect((await openWorkbook(oneSheetPackage(first))).duplicateParts).toBeUndefined();
  });

  it("the workbook's charts are counted, for the line that says they are not drawn", async () => {
    const chart = (n: number) => ({ name: `xl/charts/chart${n}.xml`, data: "<c:chartSpace xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\"/>" });
    expect((await openWorkbook(workbook({ sheets: [{ name: "S", body: "<sheetData/>" }], extra: [chart(1), chart(2)] }))).charts).toBe(2);
    expect((await openWorkbook(workbook({ sheets: [{ name: "S", body: "<sheetData/>" }] }))).charts).toBeUndefined();
  });

  it("a sheet part cut short names the part", async () => {
    const book = await openWorkbook(workbook({ sheets: [{ name: "S", body: '<sheetData><row r="1"><c r="A1"><v>1</v></c></row><row r="2"><c r="A' }] }));
    await expect(book.readSheet(0)).rejects.toThrow(/xl\/worksheets\/sheet1\.xml/);
  });

  it.each([
    ["a file cut short before its directory", (b: Uint8Array) => b.subarray(0, b.length - 30)],
    ["a file that is no zip", () => new TextEncoder().encode("not a workbook at all, just text")],
    ["an empty file", () => new Uint8Array(0)],
    ["a deflated entry with its data broken", (b: Uint8Array) => corruptFirstEntry(b)],
  ])("%s is refused with a message", async (_, damage) => {
    const bytes = damage(workbook({ sheets: [base] }));
    await expect(openWorkbook(bytes)).rejects.toThrow(/.+/);
  });
});

// Entity expansion: a part that declares entities (a "billion laughs" in small) is refused as such on every
// road a part is read by, never read as a truncated file nor expanded.
describe("parts that declare entities", () => {
  const MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  const PKG = "http://schemas.openxmlformats.org/package/2006/relationships";
  const doctype = (root: string) =>
    `<?xml version="1.0"?><!DOCTYPE ${root} [<!ENTITY a "laugh"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]>`;
  const parts = (bomb: string): Record<string, string> => {
    const p: Record<string, string> = {
      "_rels/.rels": `<Relationships xmlns="${PKG}"><Relationship Id="r" Type="${REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>`,
      "xl/workbook.xml": `<workbook xmlns="${MAIN}" xmlns:r="${REL}"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>`,
      "xl/_rels/workbook.xml.rels": `<Relationships xmlns="${PKG}"><Relationship Id="rId1" Type="${REL}/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rS" Type="${REL}/sharedStrings" Target="sharedStrings.xml"/><Relationship Id="rT" Type="${REL}/styles" Target="styles.xml"/></Relationships>`,
      "xl/sharedStrings.xml": `<sst xmlns="${MAIN}"><si><t>one</t></si></sst>`,
      "xl/styles.xml": `<styleSheet xmlns="${MAIN}"><cellXfs><xf numFmtId="0"/></cellXfs></styleSheet>`,
      "xl/worksheets/sheet1.xml": `<worksheet xmlns="${MAIN}"><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c></row></sheetData></worksheet>`,
    };
    const root = /^<(\w+)/.exec(p[bomb])![1];
    p[bomb] = doctype(root) + p[bomb].replace(/(<\w+[^>]*>)/, "$1&c;");
    return p;
  };
  const pkg = (bomb: string) => zip(Object.entries(parts(bomb)).map(([name, data]) => ({ name, data })));

  it.each(["_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels"])("%s: the workbook is refused", async (part) => {
    await expect(openWorkbook(pkg(part))).rejects.toThrow(new RegExp(`${part.replace(/[./]/g, "\\$&")} 声明了文档类型和实体`));
  });

  it.each(["xl/worksheets/sheet1.xml", "xl/sharedStrings.xml"])("%s: the sheet is refused, on the page's road and the worker's, whole and first screen", async (part) => {
    const road = workerRoad();
    try {
      for (const book of [await openWorkbook(pkg(part)), await openWorkbook(pkg(part), road.run)]) {
        await expect(book.readSheet(0)).rejects.toThrow(/声明了文档类型和实体/);
        await expect(book.readSheetStart(0, 10)).rejects.toThrow(/声明了文档类型和实体/);
      }
    } finally {
      road.close();
    }
  });

  it("xl/styles.xml: the formats are left out with the cause, the values still shown", async () => {
    const book = await openWorkbook(pkg("xl/styles.xml"));
    expect(book.formatsLeftOut).toMatch(/xl\/styles\.xml 声明了文档类型和实体/);
    expect((await book.readSheet(0)).values[0]?.[0]).toBe("one");
  });
});

// The entries of a package the tests wrote, to be written again with more.
function unzipped(bytes: Uint8Array): { name: string; data: Uint8Array }[] {
  const out: { name: string; data: Uint8Array }[] = [];
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  for (let at = 0; view.getUint32(at, true) === 0x04034b50; ) {
    const compressed = view.getUint32(at + 18, true);
    const nameLength = view.getUint16(at + 26, true);
    const start = at + 30 + nameLength + view.getUint16(at + 28, true);
    out.push({ name: new TextDecoder().decode(bytes.subarray(at + 30, at + 30 + nameLength)), data: inflateRawSync(bytes.subarray(start, start + compressed)) });
    at = start + compressed;
  }
  return out;
}

// A package of one sheet whose part is `entry`.
function oneSheetPackage(entry: { name: string; data: string | Uint8Array; declaredSize?: number }): Uint8Array {
  const MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  return zip([
    { name: "_rels/.rels", data: `<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="r" Type="${REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>` },
    { name: "xl/workbook.xml", data: `<workbook xmlns="${MAIN}" xmlns:r="${REL}"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>` },
    { name: "xl/_rels/workbook.xml.rels", data: `<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/worksheet" Target="worksheets/sheet1.xml"/></Relationships>` },
    entry,
  ]);
}

// The first entry's deflate data overwritten with bytes that are no deflate stream.
function corruptFirstEntry(bytes: Uint8Array): Uint8Array {
  const out = bytes.slice();
  const nameLength = out[26] | (out[27] << 8);
  const start = 30 + nameLength;
  out.fill(0xff, start, start + 8);
  return out;
}

describe("a sheet part over the size bound", () => {
  const rows = (n: number, width = 1) =>
    Array.from({ length: n }, (_, i) => `<row r="${i + 1}"><c r="A${i + 1}" t="inlineStr"><is><t>${"x".repeat(width)}${i + 1}</t></is></c></row>`).join("");
  const tail = '<mergeCells count="1"><mergeCell ref="B1:C2"/></mergeCells>';

  it.each([
    // The directory says the part is larger than the bound (it may understate or overstate): it is streamed.
    ["declared over the bound", 20005, 1, 64 * 1024 * 1024],
    // Really larger: 30,000 rows of about 1.2 KB.
    ["really over the bound", 30000, 1150, undefined],
  ])("%s: its first 20,000 rows are drawn with the cut notice, its merged ranges kept", async (_, count, width, declaredSize) => {
    const body = `<sheetData>${rows(count, width)}</sheetData>${tail}`;
    const sheet = await (await openWorkbook(workbook({ sheets: [{ name: "Big", body, declaredSize }] }))).readSheet(0);
    expect(sheet.rowsCut).toBe(true);
    expect(sheet.rowCount).toBe(20000);
    expect(sheet.values[19999]?.[0]).toBe(`${"x".repeat(width)}20000`);
    expect(sheet.values[20000]).toBeUndefined();
    expect(mergeList(sheet.merges)).toEqual([{ row: 0, column: 1, lastRow: 1, lastColumn: 2 }]);
  }, 120_000);

  it("rows that alone exceed the bound are drawn up to it, with their merged ranges and the cut said", async () => {
    const body = `<sheetData>${rows(19000, 1800)}</sheetData>${tail}`;
    const sheet = await (await openWorkbook(workbook({ sheets: [{ name: "Big", body }] }))).readSheet(0);
    expect(sheet.rowsCut).toBe(true);
    expect(sheet.rowsCutBySize).toBe(true);
    // Some 1,860 characters a row: the bound holds about 18,000 of them, each drawn whole.
    expect(sheet.rowCount).toBeGreaterThan(17000);
    expect(sheet.rowCount).toBeLessThan(19000);
    expect(sheet.values[sheet.rowCount - 1]?.[0]).toBe(`${"x".repeat(1800)}${sheet.rowCount}`);
    expect(sheet.values[sheet.rowCount]).toBeUndefined();
    expect(mergeList(sheet.merges)).toEqual([{ row: 0, column: 1, lastRow: 1, lastColumn: 2 }]);
  }, 120_000);
});

describe("a shared strings part over the size bound", () => {
  // 150,000 rows, each with a string of its own: the shared strings part inflates to some 38 MB.
  const ROWS = 150_000;
  const text = (i: number) => `第${i}行 ${"文".repeat(80)}`;

  it("is streamed: the first 20,000 rows show their strings, with the cut notice", async () => {
    const body = `<sheetData>${Array.from({ length: ROWS }, (_, i) => `<row r="${i + 1}"><c r="A${i + 1}" t="s"><v>${i}</v></c><c r="B${i + 1}"><v>${i}</v></c></row>`).join("")}</sheetData>`;
    const strings = Array.from({ length: ROWS }, (_, i) => (i === 1 ? `<r><t>rich </t></r><r><rPr><b/></rPr><t>${text(i)}</t></r><rPh><t>ふりがな</t></rPh>` : `<t>${text(i)}</t>`));
    const bytes = workbook({ sheets: [{ name: "Big", body }], strings });
    const sheet = await (await openWorkbook(bytes)).readSheet(0);
    expect(sheet.rowsCut).toBe(true);
    expect(sheet.rowCount).toBe(20000);
    expect(sheet.values[0]?.[0]).toBe(text(0));
    expect(sheet.values[1]?.[0]).toBe(`rich ${text(1)}`);
    expect(sheet.values[19999]?.[0]).toBe(text(19999));
    expect(sheet.values[19999]?.[1]).toBe("19999");
    expect(sheet.values[20000]).toBeUndefined();
  }, 120_000);

  it("keeps only the strings asked for and stops after the last of them", async () => {
    // The part is cut short after its tenth item: asking for the first few reads it, asking past the cut
    // says it is cut short.
    const items = Array.from({ length: 10 }, (_, i) => `<si><t>s${i}</t></si>`).join("");
    const cut = `<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">${items}<si><t>trunc`;
    const part = zip([{ name: "xl/sharedStrings.xml", data: cut }]);
    const entry = readCentralDirectory(part).get("xl/sharedStrings.xml")!;
    const got = await readSharedStrings(part, entry, new Set([2, 5]));
    expect([...got]).toEqual([
      [2, "s2"],
      [5, "s5"],
    ]);
    await expect(readSharedStrings(part, entry, new Set([12]))).rejects.toThrow("部件 xl/sharedStrings.xml 不是完整的 XML");
  });

  it("the strings of rows past the cut are not asked for", () => {
    const xml = `<sheetData><row r="1"><c r="A1" t="s"><v>4</v></c></row><row r="3"><c r="A3" t='s'><v>7</v></c><c r="B3"><v>9</v></c></row><row r="4"><c t="s"><v>8</v></c></row></sheetData>`;
    expect([...sharedIndices(xml, 3)]).toEqual([4, 7]);
  });
});

describe("hyperlinks", () => {
  const rels = `<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
    <Relationship Id="rL1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink" Target="https://example.com/a?b=1&amp;c=2" TargetMode="External"/>
    <Relationship Id="rL2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink" Target="#'Other sheet'!B2" TargetMode="External"/>
  </Relationships>`;
  it("outside addresses, places in the workbook and ranges", async () => {
    const body =
      '<sheetData/><hyperlinks><hyperlink ref="A1" r:id="rL1"/><hyperlink ref="A2" location="Sheet2!C3"/><hyperlink ref="B1:B2" r:id="rL2"/><hyperlink ref="C1" r:id="missing"/></hyperlinks>';
    const book = await openWorkbook(workbook({ sheets: [{ name: "S", body }], extra: [{ name: "xl/worksheets/_rels/sheet1.xml.rels", data: rels }] }));
    const links = (await book.readSheet(0)).links;
    expect(Object.fromEntries(links)).toEqual({
      A1: { url: "https://example.com/a?b=1&c=2" },
      A2: { location: "Sheet2!C3" },
      B1: { location: "'Other sheet'!B2" },
      B2: { location: "'Other sheet'!B2" },
    });
  });
});

describe("veryHidden sheets", () => {
  it("are listed as hidden like any other hidden sheet, and the saved tab counts them", async () => {
    const sheets = [{ name: "a", body: "" }, { name: "secret", body: "", hidden: "veryHidden" as const }, { name: "c", body: "" }, { name: "d", body: "", hidden: true }];
    const book = await openWorkbook(workbook({ sheets, activeTab: 2 }));
    expect(book.sheets.map((s) => [s.name, s.hidden])).toEqual([
      ["a", false],
      ["secret", true],
      ["c", false],
      ["d", true],
    ]);
    expect(book.sheets[book.activeSheet].name).toBe("c");
  });
});

describe("a sheet's first screen", () => {
  it.each([
    ["within the size bound", undefined],
    ["over the size bound", 64 * 1024 * 1024],
  ])("%s: its first rows are read, closed so that they parse, with more rows to follow", async (_, declaredSize) => {
    const rows = Array.from({ length: 500 }, (_, i) => `<row r="${i + 1}"><c r="A${i + 1}"><v>${i + 1}</v></c></row>`).join("");
    const body = `<cols><col min="1" max="1" width="20"/></cols><sheetData>${rows}</sheetData><mergeCells count="1"><mergeCell ref="B1:C2"/></mergeCells>`;
    const book = await openWorkbook(workbook({ sheets: [{ name: "S", body, declaredSize }] }));
    const start = await book.readSheetStart(0, 200);
    expect([start.rowCount, start.rowsCut, start.values[199]?.[0], start.values[200]]).toEqual([200, true, "200", undefined]);
    expect(start.columnWidths[0]).toBe(148);
    // The merged range at the sheet's end is drawn with the rows it covers.
    expect(mergeList(start.merges)).toEqual([{ row: 0, column: 1, lastRow: 1, lastColumn: 2 }]);
    // A sheet shorter than the first screen is whole.
    const short = await (await openWorkbook(workbook({ sheets: [{ name: "S", body: `<sheetData>${rows}</sheetData>` }] }))).readSheetStart(0, 600);
    expect([short.rowCount, short.rowsCut]).toEqual([500, false]);
  });

  it.each([
    // Without a <dimension> the rows after the first screen are scanned for one past the bound.
    ["20,001 rows, no dimension", 20001, "", true],
    ["20,000 rows, no dimension", 20000, "", false],
    // A <dimension> says it at once.
    ["a dimension past the bound", 300, '<dimension ref="A1:B150000"/>', true],
    ["a dimension within the bound", 300, '<dimension ref="A1:B300"/>', false],
  ])("%s: the first screen says whether the sheet is over the bound", async (_, count, dimension, beyond) => {
    const rows = Array.from({ length: count }, (_, i) => `<row r="${i + 1}"><c r="A${i + 1}"><v>${i}</v></c></row>`).join("");
    const book = await openWorkbook(workbook({ sheets: [{ name: "S", body: `${dimension}<sheetData>${rows}</sheetData>` }] }));
    const start = await book.readSheetStart(0, 200);
    expect([start.rowCount, !!start.rowsBeyondBound]).toEqual([200, beyond]);
  });
});

// Merged ranges are known before the rows they cover are drawn: taken from the sheet's end by their tags
// (empty or closed at once, with or without a prefix; one whose end tag comes later is read by the parser),
// once each, and handed on with the first stretch of rows of the whole read.
describe("merged ranges with the rows they cover", () => {
  const rows = Array.from({ length: 2500 }, (_, i) => `<row r="${i + 1}"><c r="A${i + 1}"><v>${i}</v></c></row>`).join("");
  const ends = [
    ["empty tags", '<mergeCells count="3"><mergeCell ref="B1:C2"/><mergeCell ref="D5:E5" /><mergeCell ref="A2000:B2001"/></mergeCells>'],
    ["closed at once, prefixed", '<x:mergeCells count="3"><x:mergeCell ref="B1:C2"></x:mergeCell><x:mergeCell ref="D5:E5"> </x:mergeCell><x:mergeCell ref="A2000:B2001"/></x:mergeCells>'],
    ["an end tag after a child", '<mergeCells count="3"><mergeCell ref="B1:C2"><extLst/></mergeCell><mergeCell ref="D5:E5"/><mergeCell ref="A2000:B2001"/></mergeCells>'],
  ];
  const expected = [
    { row: 0, column: 1, lastRow: 1, lastColumn: 2 },
    { row: 4, column: 3, lastRow: 4, lastColumn: 4 },
    { row: 1999, column: 0, lastRow: 2000, lastColumn: 1 },
  ];
  const sorted = (list: ReturnType<typeof mergeList>) => list.slice().sort((a, b) => a.row - b.row);
  it.each(ends)("%s: in the first stretch of rows, the first screen and the sheet, each once", async (_, end) => {
    const body = `<sheetData>${rows}</sheetData>${end}`.replace(/<(\/?)sheetData>/g, end.startsWith("<x:") ? "<$1x:sheetData>" : "<$1sheetData>");
    const main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const sheetBody = end.startsWith("<x:") ? body : body;
    const bytes = workbook({ sheets: [{ name: "S", body: sheetBody }] });
    const prefixed = end.startsWith("<x:") ? rewrite(bytes, "xl/worksheets/sheet1.xml", (t) => t.replace(`<worksheet xmlns="${main}"`, `<x:worksheet xmlns:x="${main}"`).replace("</worksheet>", "</x:worksheet>").replace(/<(\/?)(row|c|v)\b/g, "<$1x:$2")) : bytes;
    const r = workerRoad();
    try {
      const book = await openWorkbook(await prefixed, r.run);
      // The first screen has the ranges that start in its rows; the rest come with the whole read.
      const start = await book.readSheetStart(0, 200);
      expect(sorted(mergeList(start.merges))).toEqual(expected.slice(0, 2));
      const stretches: SheetRows[] = [];
      const sheet = await book.readSheet(0, (rows) => stretches.push(rows));
      expect(sorted(mergeList(stretches[0].merges!))).toEqual(expected);
      expect(sorted(mergeList(sheet.merges))).toEqual(expected);
      expect(sheet.values[1999]?.[0]).toBe("1999");
    } finally {
      r.close();
    }
  });
});

describe("tables", () => {
  it("a sheet's table parts are counted, for the notice that their table styles are not drawn", async () => {
    const body = '<sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData><tableParts count="2"><tablePart r:id="rT1"/><tablePart r:id="rT2"/></tableParts>';
    const r = workerRoad();
    try {
      const book = await openWorkbook(workbook({ sheets: [{ name: "S", body }, { name: "T", body: "<sheetData/>" }] }), r.run);
      expect((await book.readSheet(0)).tables).toBe(2);
      expect((await book.readSheet(1)).tables).toBeUndefined();
    } finally {
      r.close();
    }
  });
});

describe("merged ranges taken by their tags", () => {
  const end = '</sheetData><mergeCells count="5"><mergeCell ref="B1:C2"/><x:mergeCell ref="$D$5:$E$5" ></x:mergeCell><mergeCell ref="A9"><extLst/></mergeCell><mergeCell ref="bad"/><hyperlink ref="Z9:Z10"/></mergeCells></worksheet>';
  it.each([1, 3, 7, 1000])("in pieces of %i characters: each range once, the text left parses the same", (size) => {
    const got: number[][] = [];
    const scan = new MergeScan((...range) => got.push(range));
    let left = "";
    for (let at = 0; at < end.length; at += size) left += scan.take(end.slice(at, at + size));
    left += scan.flush();
    expect(got).toEqual([
      [0, 1, 1, 2],
      [4, 3, 4, 4],
      [8, 0, 8, 0],
    ]);
    // Empty elements are taken out, and those closed at once where the end tag is in the same piece; the
    // rest stays whole for the parser (which leaves their ranges): what is left is well formed.
    if (size >= 1000) expect(left).toBe('</sheetData><mergeCells count="5"><mergeCell ref="A9"><extLst/></mergeCell><hyperlink ref="Z9:Z10"/></mergeCells></worksheet>');
    const opened = (left.match(/<(x:)?mergeCell\s[^>]*[^/]>/g) ?? []).length;
    expect((left.match(/<\/(x:)?mergeCell>/g) ?? []).length).toBe(opened);
    expect(left).not.toContain('ref="B1:C2"');
    expect(left).toContain('<hyperlink ref="Z9:Z10"/>');
  });
});

// A package with one part's text rewritten.
async function rewrite(bytes: Uint8Array, name: string, change: (text: string) => string): Promise<Uint8Array> {
  const entries = readCentralDirectory(bytes);
  const parts = await Promise.all([...entries.keys()].map(async (n) => {
    const data = await readEntry(bytes, entries.get(n)!);
    return { name: n, data: n === name ? change(new TextDecoder().decode(data)) : data };
  }));
  return zip(parts);
}

// Package files of any size read as a stream, on the worker's road: a sheet whose end holds a million merged ranges
// past the bound, a styles part past the bound (its number formats still apply), a styles part that cannot
// be read (the values still shown, in General, with the reason), and rows handed on as they are read.
describe("parts of any size read as a stream", () => {
  const road = () => workerRoad();

  it("a million merged ranges at the end of a sheet file over the bound are all kept", async () => {
    const count = 1_000_000;
    const rowOf = (i: number) => (i % 9000) + 10000;
    const merges = Array.from({ length: count }, (_, i) => `<mergeCell ref="AA${rowOf(i) + 1}:AB${rowOf(i) + 1}"/>`).join("");
    const body = `<sheetData><row r="1"><c r="A1"><v>7</v></c></row></sheetData><mergeCells count="${count}">${merges}</mergeCells>`;
    expect(body.length).toBeGreaterThan(32 * 1024 * 1024);
    const r = road();
    const sheet = await (await openWorkbook(workbook({ sheets: [{ name: "S", body }] }), r.run)).readSheet(0);
    r.close();
    expect(sheet.values[0]?.[0]).toBe("7");
    expect(sheet.merges.count).toBe(count);
    expect(mergeRange(sheet.merges, count - 1)).toEqual({ row: rowOf(count - 1), column: 26, lastRow: rowOf(count - 1), lastColumn: 27 });
    expect(mergesOver(sheet.merges, 10005, 10005, 0, 30).length).toBeGreaterThan(50);
    expect(mergeAt(sheet.merges, 10005, 27)).toEqual({ row: 10005, column: 26, lastRow: 10005, lastColumn: 27 });
    expect(mergeAt(sheet.merges, 10005, 28)).toBeNull();
    expect(mergeAt(sheet.merges, 5, 27)).toBeNull();
  }, 120_000);

  it.each([
    // what the styles part is, the text of A1 (1.5 under the format 0.00 of its cell format 1), whether the formats are left out
    ["over the bound", `<fonts>${"<font><sz val=\"11\"/></font>".repeat(1_300_000)}</fonts>`, "1.50", false],
    ["not complete XML", "<fonts><font>", "1.5", true],
  ])("a styles part %s: the values are shown", async (_, padding, text, leftOut) => {
    const bytes = workbook({ sheets: [{ name: "S", body: row('<c r="A1" s="1"><v>1.5</v></c>') }], numFmts: [{ id: 164, code: "0.00" }], xfs: [0, 164] });
    // The styles part of the package, padded before its cell formats (or cut short).
    const entries = readCentralDirectory(bytes);
    const styles = `<?xml version="1.0"?><styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><numFmts><numFmt numFmtId="164" formatCode="0.00"/></numFmts>${padding}${leftOut ? "" : '<cellXfs><xf numFmtId="0"/><xf numFmtId="164"/></cellXfs></styleSheet>'}`;
    const parts = await Promise.all([...entries.keys()].filter((n) => n !== "xl/styles.xml").map(async (name) => ({ name, data: await readEntry(bytes, entries.get(name)!) })));
    const r = road();
    const book = await openWorkbook(zip([...parts, { name: "xl/styles.xml", data: styles }]), r.run);
    const sheet = await book.readSheet(0);
    r.close();
    expect(sheet.values[0]?.[0]).toBe(text);
    expect(book.formatsLeftOut !== undefined).toBe(leftOut);
    if (leftOut) expect(book.formatsLeftOut).toContain("xl/styles.xml");
  }, 120_000);

  it("a styles part over the bound: fills, fonts, borders and alignment are read here, as the server resolves them", async () => {
    const main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const fonts = '<font><sz val="11"/><name val="Calibri"/></font><font><b/><i val="0"/><sz val="14"/><color rgb="FFFFFFFF"/><name val="Arial"/><u/></font><font><color theme="0" tint="0.5"/></font>';
    const fills = '<fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill><fill><patternFill patternType="solid"><fgColor rgb="FFFF0000"/></patternFill></fill><fill><patternFill patternType="solid"><fgColor indexed="5"/></patternFill></fill>';
    const borders = '<border/><border><left style="thin"><color rgb="FF00FF00"/></left><bottom style="double"/><top style="none"/></border>';
    const padding = "<font><sz val=\"11\"/></font>".repeat(1_300_000);
    const styles =
      `<?xml version="1.0"?><styleSheet xmlns="${main}"><numFmts count="1"><numFmt numFmtId="164" formatCode="0.00"/></numFmts>` +
      `<fonts>${fonts}${padding}</fonts><fills>${fills}</fills><borders>${borders}</borders>` +
      '<cellStyleXfs><xf fontId="0" fillId="0" borderId="0"/><xf fontId="2" fillId="3" borderId="0"/></cellStyleXfs>' +
      '<cellXfs><xf numFmtId="0"/><xf numFmtId="164" fontId="1" fillId="2" borderId="1"><alignment horizontal="center" wrapText="1"/></xf>' +
      '<xf xfId="1" applyFont="0" applyFill="0" fontId="1" fillId="2"/></cellXfs>' +
      `<dxfs>${"<dxf><font><b/></font></dxf>".repeat(1000)}</dxfs><extLst><ext uri="x"><fonts><font/></fonts></ext></extLst></styleSheet>`;
    expect(styles.length).toBeGreaterThan(32 * 1024 * 1024);
    const theme = '<?xml version="1.0"?><a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><a:themeElements><a:clrScheme name="x"><a:dk1><a:srgbClr val="000000"/></a:dk1><a:lt1><a:srgbClr val="FFFFFF"/></a:lt1></a:clrScheme></a:themeElements></a:theme>';
    const bytes = workbook({ sheets: [{ name: "S", body: '<cols><col min="3" max="3" width="9" style="2"/></cols><sheetData><row r="1"><c r="A1" s="1"><v>1.5</v></c><c r="B1" s="2"><v>2</v></c><c r="D1" s="1"/></row><row r="2" s="2" customFormat="1"><c r="A2"><v>3</v></c></row></sheetData>' }] });
    const entries = readCentralDirectory(bytes);
    const parts = await Promise.all([...entries.keys()].filter((n) => n !== "xl/styles.xml").map(async (name) => ({ name, data: await readEntry(bytes, entries.get(name)!) })));
    const r = road();
    const book = await openWorkbook(zip([...parts, { name: "xl/styles.xml", data: styles }, { name: "xl/theme/theme1.xml", data: theme }]), r.run);
    const sheet = await book.readSheet(0);
    r.close();
    expect(sheet.values[0]?.[0]).toBe("1.50");
    expect(book.cellStyles).toEqual([
      // A format that names no font, fill or border has none.
      {},
      {
        bold: true, fontSize: 14, color: "#FFFFFF", fontFamily: "Arial", underline: "single", backgroundColor: "#FF0000",
        borderLeft: { style: "1px solid", color: "#00FF00" }, borderBottom: { style: "3px double", color: "#000000" }, horizontal: "center", wrapText: true,
      },
      // Font and fill from its base (the theme's first slot, tinted half way to white; palette colour 5).
      { color: "#808080", backgroundColor: "#FFFF00" },
    ]);
    const own = withOwnStyles(undefined, sheet, book.cellStyles);
    expect(own?.cells).toEqual({ A1: book.cellStyles?.[1], B1: book.cellStyles?.[2], D1: book.cellStyles?.[1] });
    expect(own?.rows).toEqual({ "2": book.cellStyles?.[2] });
    expect(own?.columns).toEqual({ "3": book.cellStyles?.[2] });
    // A part within the bound leaves the styles to the server.
    expect((await openWorkbook(bytes)).cellStyles).toBeUndefined();
  }, 120_000);

  it("a styles part of varied records: only the records the cell formats use are read, far ones too", async () => {
    const main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    // 9,000 fonts all unlike (sizes and colours), the cells using the 3rd and the 8,999th.
    const fonts = Array.from({ length: 9000 }, (_, i) => `<font>${i === 8998 ? "<b/>" : ""}<sz val="${8 + (i % 20)}"/><color rgb="FF${i.toString(16).toUpperCase().padStart(6, "0")}"/><name val="${i === 0 ? "宋体" : `F${i}`}"/></font>`).join("");
    const fills = Array.from({ length: 5000 }, (_, i) => `<fill><patternFill patternType="solid"><fgColor rgb="FF${(i * 7).toString(16).toUpperCase().padStart(6, "0")}"/></patternFill></fill>`).join("");
    const styles =
      `<?xml version="1.0"?><styleSheet xmlns="${main}"><fonts>${fonts}</fonts><fills>${fills}</fills><borders><border/></borders>` +
      '<cellXfs><xf numFmtId="0" fontId="2" fillId="1"/><xf numFmtId="31" fontId="8998" fillId="4999"/></cellXfs></styleSheet>';
    const bytes = zip([{ name: "xl/styles.xml", data: styles }]);
    const entry = readCentralDirectory(bytes).get("xl/styles.xml")!;
    const read = await readWorkbookStyles(bytes, entry, { theme: [] });
    expect(read.cellStyles).toEqual([
      { fontSize: 10, color: "#000002", fontFamily: "F2", backgroundColor: "#000007" },
      { bold: true, fontSize: 26, color: "#002326", fontFamily: "F8998", backgroundColor: `#${(4999 * 7).toString(16).toUpperCase().padStart(6, "0")}` },
    ]);
    // The default font is Chinese: the built-in date id 31 is the Chinese long date.
    expect(read.locale).toBe("zh-CN");
    expect(read.formats[1].pattern).toBe('yyyy"年"m"月"d"日"');
  });

  it("number and cell formats padded past any a program writes: those read are kept as written, the rest passed over and said", async () => {
    const main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const pad = (n: number, record: (i: number) => string) => Array.from({ length: n }, (_, i) => record(i)).join("");
    // Number formats with references and white space in their codes, padded; cell formats past the limit.
    const numFmts = '<x:numFmt numFmtId="164" formatCode="0.00&quot;&#20803;&quot;"/><x:numFmt formatCode=\'#,##0&#x2030;\' numFmtId="165"></x:numFmt>' + pad(100_000, (i) => `<x:numFmt numFmtId="${300 + i}" formatCode="0.0"/>`);
    const xfs = '<x:xf numFmtId="0"/><x:xf numFmtId="164" applyFont="0" fontId="0"><x:protection/><x:alignment horizontal="right" indent="2"/></x:xf><x:xf numFmtId="165"/>' + pad(70_000, () => '<x:xf numFmtId="0" fontId="0"/>');
    const styles =
      `<?xml version="1.0"?><!-- written by hand --><x:styleSheet xmlns:x="${main}"><x:numFmts>${numFmts}</x:numFmts><x:fonts><x:font><x:name val="Arial"/></x:font></x:fonts>` +
      `<x:cellStyleXfs>${pad(70_000, () => '<x:xf numFmtId="0"/>')}</x:cellStyleXfs><x:cellXfs>${xfs}</x:cellXfs><x:colors><x:indexedColors>${pad(1000, () => '<x:rgbColor rgb="FF000000"/>')}</x:indexedColors></x:colors></x:styleSheet>`;
    const bytes = zip([{ name: "xl/styles.xml", data: styles }]);
    const entry = readCentralDirectory(bytes).get("xl/styles.xml")!;
    for (const withStyles of [undefined, { theme: [] }]) {
      const read = await readWorkbookStyles(bytes, entry, withStyles);
      expect(read.formats).toHaveLength(RECORD_LIMIT);
      expect(read.formats[1].pattern).toBe('0.00"元"');
      expect(read.formats[2].pattern).toBe("#,##0‰");
      expect(read.formatsCut).toBe(true);
      // Number formats past the limit are said too (a cell using one is drawn in General).
      expect(read.numberFormatsCut).toBe(true);
      if (withStyles) expect(read.cellStyles?.[1]).toEqual({ horizontal: "right", indent: 2 });
    }
    // Within the limit nothing is said.
    const few = zip([{ name: "xl/styles.xml", data: `<x:styleSheet xmlns:x="${main}"><x:numFmts>${numFmts.slice(0, numFmts.indexOf("</x:numFmt>") + 11)}</x:numFmts><x:cellXfs><x:xf numFmtId="164"/></x:cellXfs></x:styleSheet>` }]);
    const read = await readWorkbookStyles(few, readCentralDirectory(few).get("xl/styles.xml")!);
    expect([read.numberFormatsCut, read.formatsCut, read.formats[0].pattern]).toEqual([undefined, undefined, '0.00"元"']);
    // A styles file cut inside its cell formats is not complete XML.
    const cut = zip([{ name: "xl/styles.xml", data: styles.slice(0, styles.indexOf("<x:cellXfs>") + 2000) }]);
    await expect(readWorkbookStyles(cut, readCentralDirectory(cut).get("xl/styles.xml")!)).rejects.toThrow("不是完整的 XML");
  });

  it("rows are handed on as they are read, and laid together they are the sheet", async () => {
    const n = 5000;
    const body = `<sheetData>${Array.from({ length: n }, (_, i) => `<row r="${i + 1}"${i === 2500 ? ' ht="30" customHeight="1"' : ""}><c r="A${i + 1}"><v>${i + 0.5}</v></c><c r="B${i + 1}" s="1"><v>-${i}</v></c></row>`).join("")}</sheetData>`;
    const bytes = workbook({ sheets: [{ name: "S", body }], numFmts: [{ id: 164, code: "0;[Red]-0" }], xfs: [0, 164] });
    const r = road();
    const stretches: SheetRows[] = [];
    const sheet = await (await openWorkbook(bytes, r.run)).readSheet(0, (rows) => stretches.push(rows));
    r.close();
    expect(stretches.map((s) => s.from)).toEqual([0, 1000, 2000, 3000, 4000]);
    let drawn: SheetData | null = null;
    for (const s of stretches) drawn = withRows(drawn, s, "S");
    expect(drawn?.values).toEqual(sheet.values.slice(0, 5000));
    expect(drawn?.rowCount).toBe(5000);
    expect(drawn?.rowHeights[2500]).toBe(40);
    expect(drawn?.valueColors.get("B4999")).toBe("#FF0000");
    expect(drawn && isGeneralNumber(drawn, 4999, 0)).toBe(true);
  });
});
