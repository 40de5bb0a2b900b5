// The workbook copy read in the browser: its sheets in workbook order, shared strings (rich ones joined from
// their runs), each sheet's stored values as the cells show them, merged ranges, column widths, row heights
// and what is hidden. Styles are not read here: the server sends them resolved beside the copy.
import { GENERAL, builtInPattern, formatText, formatValue, numberFormat, type FormattedValue, type NumberFormat } from "./numbers";
import { PackageError, readCentralDirectory, readEntry, readSheetEntry, type ZipEntry } from "./zip";

// The same bounds as the server's builder.
export const MAX_ROWS = 20000;
export const MAX_COLUMNS = 512;
const DEFAULT_COLUMN_WIDTH = 64;
const DEFAULT_ROW_HEIGHT = 20;

export { PackageError };

export interface SheetInfo {
  name: string;
  hidden: boolean;
  part: string;
}

// How a value sits in its cell when the style says nothing: numbers right, booleans and errors centred.
export const Align = { Left: 0, Right: 1, Center: 2 } as const;
export type Align = (typeof Align)[keyof typeof Align];

export interface Merge {
  row: number;
  column: number;
  lastRow: number;
  lastColumn: number;
}

export interface SheetData {
  name: string;
  rowCount: number;
  columnCount: number;
  // The sheet holds columns or rows beyond the bounds, which are not shown.
  columnsCut: boolean;
  rowsCut: boolean;
  // Row-major values (0-based), missing rows and cells undefined.
  values: (string[] | undefined)[];
  aligns: (Uint8Array | undefined)[];
  merges: Merge[];
  // Sizes in px; a hidden row or column is 0.
  columnWidths: Float64Array;
  rowHeights: Float64Array;
  defaultColumnWidth: number;
  defaultRowHeight: number;
  // Rows whose height the sheet sets (hidden ones included): the others may grow for a larger font.
  setHeights: Set<number>;
  // The colour a number format gives a value ([Red] and the like), by cell key.
  valueColors: Map<string, string>;
  // Hyperlinks by cell key: an outside address, or a place in the workbook ("Sheet2!B3").
  links: Map<string, Hyperlink>;
}

export interface Hyperlink {
  url?: string;
  location?: string;
}

export interface Workbook {
  sheets: SheetInfo[];
  // The sheet the workbook was saved on (a visible one).
  activeSheet: number;
  readSheet(index: number): Promise<SheetData>;
  // The sheet's first `rows` rows only, read without inflating the rest: a first screen to draw while the
  // whole sheet is read. Its rowsCut says whether more rows follow.
  readSheetStart(index: number, rows: number): Promise<SheetData>;
}

const decoder = new TextDecoder();
const REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

function parseXml(text: string, part: string): Document {
  const doc = new DOMParser().parseFromString(text, "application/xml");
  if (doc.getElementsByTagName("parsererror").length > 0 || !doc.documentElement) {
    throw new PackageError(`部件 ${part} 不是完整的 XML（文件可能被截断）`);
  }
  return doc;
}

// Descendants by local name; most writers use the default namespace, some a prefix.
function children(parent: Element | Document, local: string): Element[] {
  const plain = parent.getElementsByTagName(local);
  return Array.from(plain.length > 0 ? plain : parent.getElementsByTagNameNS("*", local));
}

function firstChild(parent: Element, local: string): Element | null {
  for (let c = parent.firstElementChild; c; c = c.nextElementSibling) if (c.localName === local) return c;
  return null;
}

// The plain text of a string item: its own <t>, or its runs' texts joined; phonetic runs are not shown.
export function stringItemText(si: Element): string {
  let out = "";
  for (let c = si.firstElementChild; c; c = c.nextElementSibling) {
    if (c.localName === "t") out += c.textContent ?? "";
    else if (c.localName === "r") {
      const t = firstChild(c, "t");
      if (t) out += t.textContent ?? "";
    }
  }
  return out;
}

// "AB12" → [row 11, column 27] (0-based), or null.
export function parseCellRef(ref: string): [number, number] | null {
  const m = /^\$?([A-Za-z]{1,3})\$?(\d+)$/.exec(ref);
  if (!m) return null;
  let column = 0;
  for (const ch of m[1].toUpperCase()) column = column * 26 + (ch.charCodeAt(0) - 64);
  const row = Number(m[2]);
  if (row < 1) return null;
  return [row - 1, column - 1];
}

// Column letters of a 0-based column: 0 → A, 26 → AA.
export function columnName(column: number): string {
  let n = column + 1;
  let out = "";
  while (n > 0) {
    const r = (n - 1) % 26;
    out = String.fromCharCode(65 + r) + out;
    n = Math.floor((n - 1) / 26);
  }
  return out;
}

export const cellKey = (row: number, column: number) => `${columnName(column)}${row + 1}`;

function resolveTarget(base: string, target: string): string {
  if (target.startsWith("/")) return target.slice(1);
  const parts = base.split("/").slice(0, -1);
  for (const segment of target.split("/")) {
    if (segment === "..") parts.pop();
    else if (segment !== ".") parts.push(segment);
  }
  return parts.join("/");
}

interface Package {
  bytes: Uint8Array;
  entries: Map<string, ZipEntry>;
}

async function readPart(pkg: Package, name: string): Promise<string | null> {
  const entry = pkg.entries.get(name);
  if (!entry) return null;
  return decoder.decode(await readEntry(pkg.bytes, entry));
}

async function requirePart(pkg: Package, name: string): Promise<Document> {
  const text = await readPart(pkg, name);
  if (text === null) throw new PackageError(`工作簿缺少部件 ${name}`);
  return parseXml(text, name);
}

// The number format of every cell format: a custom code of the styles part where one is given for the id
// (a writer may redefine a built-in id), else the built-in one.
function cellFormats(doc: Document | null): NumberFormat[] {
  if (!doc) return [];
  const custom = new Map<number, string>();
  for (const f of children(doc, "numFmt")) custom.set(Number(f.getAttribute("numFmtId")), f.getAttribute("formatCode") ?? "");
  const xfs = children(doc, "cellXfs")[0];
  if (!xfs) return [];
  const out: NumberFormat[] = [];
  const byId = new Map<number, NumberFormat>();
  for (let xf = xfs.firstElementChild; xf; xf = xf.nextElementSibling) {
    if (xf.localName !== "xf") continue;
    const id = Number(xf.getAttribute("numFmtId") ?? 0);
    let f = byId.get(id);
    if (!f) {
      const code = custom.get(id) ?? (id >= 0 && id < 164 ? builtInPattern(id) : "General");
      f = numberFormat(code);
      byId.set(id, f);
    }
    out.push(f);
  }
  return out;
}

interface Shared {
  strings: string[];
  formats: NumberFormat[];
  date1904: boolean;
}

const ERROR_CODES = new Set(["#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#N/A", "#DATA!", "#GETTING_DATA", "#SPILL!", "#CALC!"]);

// One cell's text (with the colour its format gives it) and default alignment from its type `t`, stored
// value and format.
function cellValue(c: Element, shared: Shared): [FormattedValue, Align] {
  const t = c.getAttribute("t") ?? "n";
  const format = () => shared.formats[Number(c.getAttribute("s") ?? 0)] ?? GENERAL;
  if (t === "inlineStr") {
    const is = firstChild(c, "is");
    return [formatText(is ? stringItemText(is) : "", format()), Align.Left];
  }
  const v = firstChild(c, "v");
  const raw = v ? (v.textContent ?? "") : "";
  switch (t) {
    case "s": {
      const text = shared.strings[Number(raw)];
      return [formatText(text ?? "", format()), Align.Left];
    }
    case "str":
      return [formatText(raw, format()), Align.Left];
    case "b":
      return [{ text: raw === "1" || raw === "true" ? "TRUE" : "FALSE" }, Align.Center];
    case "e":
      return [{ text: ERROR_CODES.has(raw) ? raw : raw || "#VALUE!" }, Align.Center];
    case "d":
      return [{ text: raw }, Align.Right];
    default: {
      if (raw === "") return [{ text: "" }, Align.Left];
      const value = Number(raw);
      if (Number.isNaN(value)) return [{ text: raw }, Align.Left];
      return [formatValue(value, format(), shared.date1904), Align.Right];
    }
  }
}

function parseRange(ref: string): Merge | null {
  const [a, b = a] = ref.split(":");
  const from = parseCellRef(a);
  const to = parseCellRef(b);
  if (!from || !to) return null;
  return { row: Math.min(from[0], to[0]), column: Math.min(from[1], to[1]), lastRow: Math.max(from[0], to[0]), lastColumn: Math.max(from[1], to[1]) };
}

// One worksheet part read into values and geometry; `rels` are the sheet's relationships (for the targets
// of its hyperlinks).
export function readSheetXml(text: string, part: string, name: string, shared: Shared, rels: Map<string, string> = new Map()): SheetData {
  const doc = parseXml(text, part);
  const root = doc.documentElement;
  const values: (string[] | undefined)[] = [];
  const aligns: (Uint8Array | undefined)[] = [];
  const heights = new Map<number, number>();
  const valueColors = new Map<string, string>();
  let rowCount = 0;
  let columnCount = 0;
  let columnsCut = false;
  let rowsCut = false;
  const sheetData = firstChild(root, "sheetData");
  const format = firstChild(root, "sheetFormatPr");
  const defaultHeight = format?.getAttribute("defaultRowHeight") ? (Number(format.getAttribute("defaultRowHeight")) * 4) / 3 : DEFAULT_ROW_HEIGHT;
  const defaultWidth = format?.getAttribute("defaultColWidth") ? Number(format.getAttribute("defaultColWidth")) * 7 + 5 : DEFAULT_COLUMN_WIDTH;
  let nextRow = 0;
  for (let row = sheetData?.firstElementChild ?? null; row; row = row.nextElementSibling) {
    if (row.localName !== "row") continue;
    const rAttr = row.getAttribute("r");
    const r = rAttr ? Number(rAttr) - 1 : nextRow;
    nextRow = r + 1;
    if (!(r >= 0)) continue;
    if (r >= MAX_ROWS) {
      rowsCut = true;
      break;
    }
    if (row.getAttribute("hidden") === "1" || row.getAttribute("hidden") === "true") heights.set(r, 0);
    else if (row.getAttribute("ht")) heights.set(r, (Number(row.getAttribute("ht")) * 4) / 3);
    let texts: string[] | undefined;
    let rowAligns: Uint8Array | undefined;
    let nextColumn = 0;
    for (let c = row.firstElementChild; c; c = c.nextElementSibling) {
      if (c.localName !== "c") continue;
      const ref = c.getAttribute("r");
      const at = ref ? parseCellRef(ref) : null;
      const col = at ? at[1] : nextColumn;
      nextColumn = col + 1;
      if (col >= MAX_COLUMNS) {
        columnsCut = true;
        continue;
      }
      const [{ text, color }, align] = cellValue(c, shared);
      if (text === "") continue;
      if (color) valueColors.set(cellKey(r, col), color);
      texts ??= [];
      rowAligns ??= new Uint8Array(MAX_COLUMNS);
      texts[col] = text;
      rowAligns[col] = align;
      if (col + 1 > columnCount) columnCount = col + 1;
    }
    if (texts) {
      values[r] = texts;
      aligns[r] = rowAligns;
      if (r + 1 > rowCount) rowCount = r + 1;
    }
  }
  const merges: Merge[] = [];
  for (const m of children(root, "mergeCell")) {
    const range = parseRange(m.getAttribute("ref") ?? "");
    if (!range || range.row >= MAX_ROWS || range.column >= MAX_COLUMNS) continue;
    range.lastRow = Math.min(range.lastRow, MAX_ROWS - 1);
    range.lastColumn = Math.min(range.lastColumn, MAX_COLUMNS - 1);
    merges.push(range);
    rowCount = Math.max(rowCount, range.lastRow + 1);
    columnCount = Math.max(columnCount, range.lastColumn + 1);
  }
  const links = new Map<string, Hyperlink>();
  for (const h of children(root, "hyperlink")) {
    const range = parseRange(h.getAttribute("ref") ?? "");
    if (!range) continue;
    const id = h.getAttributeNS(REL_NS, "id") || h.getAttribute("r:id") || "";
    const url = id ? rels.get(id) : undefined;
    const location = h.getAttribute("location") ?? undefined;
    if (!url && !location) continue;
    // Some writers store a place in the workbook as a relationship target "#Sheet!A1".
    const link: Hyperlink = url && !url.startsWith("#") ? { url } : { location: url ? url.slice(1) : location };
    // A link over a range is one link on each of its cells; a huge range is cut to the shown bounds.
    for (let r = range.row; r <= Math.min(range.lastRow, range.row + 999, MAX_ROWS - 1); r++)
      for (let c = range.column; c <= Math.min(range.lastColumn, range.column + 99, MAX_COLUMNS - 1); c++) links.set(cellKey(r, c), link);
  }
  const widths = new Map<number, number>();
  for (const col of children(root, "col")) {
    const min = Number(col.getAttribute("min") ?? 0) - 1;
    const max = Math.min(Number(col.getAttribute("max") ?? 0) - 1, MAX_COLUMNS - 1);
    const hidden = col.getAttribute("hidden") === "1" || col.getAttribute("hidden") === "true";
    const width = col.getAttribute("width");
    for (let i = Math.max(0, min); i <= max; i++) {
      if (hidden) widths.set(i, 0);
      else if (width !== null) widths.set(i, Number(width) * 7 + 5);
    }
  }
  // Frozen panes and drawings reach past the values in some sheets: the server's counts are taken later.
  rowCount = Math.max(rowCount, 1);
  columnCount = Math.max(columnCount, 1);
  const columnWidths = new Float64Array(columnCount).fill(defaultWidth);
  for (const [i, w] of widths) if (i < columnCount) columnWidths[i] = Number.isFinite(w) ? w : defaultWidth;
  const rowHeights = new Float64Array(rowCount).fill(defaultHeight);
  for (const [i, h] of heights) if (i < rowCount) rowHeights[i] = Number.isFinite(h) ? h : defaultHeight;
  return {
    name,
    rowCount,
    columnCount,
    columnsCut,
    rowsCut,
    values,
    aligns,
    merges,
    columnWidths,
    rowHeights,
    defaultColumnWidth: defaultWidth,
    defaultRowHeight: defaultHeight,
    setHeights: new Set(heights.keys()),
    valueColors,
    links,
  };
}

// Opens the package and reads the workbook part, its relationships, the shared strings and the cell formats;
// sheets are read one at a time when asked for.
export async function openWorkbook(data: ArrayBuffer | Uint8Array): Promise<Workbook> {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
  const pkg: Package = { bytes, entries: readCentralDirectory(bytes) };
  const rootRels = await requirePart(pkg, "_rels/.rels");
  let workbookPart = "xl/workbook.xml";
  for (const rel of children(rootRels, "Relationship")) {
    if ((rel.getAttribute("Type") ?? "").endsWith("/officeDocument")) workbookPart = resolveTarget("", rel.getAttribute("Target") ?? "");
  }
  const workbook = await requirePart(pkg, workbookPart);
  const relsName = workbookPart.replace(/[^/]*$/, (file) => `_rels/${file}.rels`);
  const rels = await requirePart(pkg, relsName);
  const targets = new Map<string, { type: string; target: string }>();
  for (const rel of children(rels, "Relationship")) {
    targets.set(rel.getAttribute("Id") ?? "", { type: rel.getAttribute("Type") ?? "", target: resolveTarget(workbookPart, rel.getAttribute("Target") ?? "") });
  }
  const partOf = (suffix: string, fallback: string) => [...targets.values()].find((t) => t.type.endsWith(suffix))?.target ?? fallback;

  const strings: string[] = [];
  const sst = await readPart(pkg, partOf("/sharedStrings", "xl/sharedStrings.xml"));
  if (sst !== null) {
    const doc = parseXml(sst, "xl/sharedStrings.xml");
    for (let si = doc.documentElement.firstElementChild; si; si = si.nextElementSibling) if (si.localName === "si") strings.push(stringItemText(si));
  }
  const stylesText = await readPart(pkg, partOf("/styles", "xl/styles.xml"));
  const formats = cellFormats(stylesText === null ? null : parseXml(stylesText, "xl/styles.xml"));
  const pr = children(workbook, "workbookPr")[0];
  const date1904 = pr?.getAttribute("date1904") === "1" || pr?.getAttribute("date1904") === "true";
  const shared: Shared = { strings, formats, date1904 };

  const sheets: SheetInfo[] = [];
  // Where each offered sheet stands among all the workbook's sheets, which the saved tab counts.
  const positions: number[] = [];
  let position = -1;
  for (const sheet of children(workbook, "sheet")) {
    position++;
    const id = sheet.getAttributeNS("http://schemas.openxmlformats.org/officeDocument/2006/relationships", "id") || sheet.getAttribute("r:id") || "";
    const target = targets.get(id);
    if (!target) continue;
    const state = sheet.getAttribute("state");
    // A "veryHidden" sheet is one its author keeps out of every list of sheets: it is not offered.
    if (state === "veryHidden") continue;
    sheets.push({ name: sheet.getAttribute("name") ?? "", hidden: state === "hidden", part: target.target });
    positions.push(position);
  }
  if (sheets.length === 0) throw new PackageError("工作簿中没有工作表");
  const saved = positions.indexOf(Number(children(workbook, "workbookView")[0]?.getAttribute("activeTab") ?? 0));
  const activeSheet = sheets[saved] && !sheets[saved].hidden ? saved : Math.max(0, sheets.findIndex((s) => !s.hidden));
  // The link targets of a sheet's relationships part.
  const sheetLinks = async (part: string) => {
    const rels = new Map<string, string>();
    const relsText = await readPart(pkg, part.replace(/[^/]*$/, (file) => `_rels/${file}.rels`));
    if (relsText !== null) {
      for (const rel of children(parseXml(relsText, part), "Relationship")) {
        if ((rel.getAttribute("Type") ?? "").endsWith("/hyperlink")) rels.set(rel.getAttribute("Id") ?? "", rel.getAttribute("Target") ?? "");
      }
    }
    return rels;
  };
  return {
    sheets,
    activeSheet,
    async readSheetStart(index: number, rows: number) {
      const info = sheets[index];
      const entry = pkg.entries.get(info.part);
      if (!entry) throw new PackageError(`工作簿缺少部件 ${info.part}`);
      const { text, rowsCut } = await readSheetEntry(pkg.bytes, entry, rows, true);
      const sheet = readSheetXml(text, info.part, info.name, shared, await sheetLinks(info.part));
      sheet.rowsCut ||= rowsCut;
      return sheet;
    },
    async readSheet(index: number) {
      const info = sheets[index];
      const entry = pkg.entries.get(info.part);
      if (!entry) throw new PackageError(`工作簿缺少部件 ${info.part}`);
      // A part over the bound is read up to the rows shown, never held whole.
      const { text, rowsCut } = await readSheetEntry(pkg.bytes, entry, MAX_ROWS);
      const sheet = readSheetXml(text, info.part, info.name, shared, await sheetLinks(info.part));
      sheet.rowsCut ||= rowsCut;
      return sheet;
    },
  };
}
