// One worksheet part read into the values its cells show and its geometry, and the bounds and types that
// the viewer shares: what a page or a worker reads a sheet with.
import { SaxesParser } from "saxes";
import { GENERAL, formatText, formatValue, isGeneral, numberFormat, type FormattedValue, type NumberFormat } from "./numbers";
import { PackageError } from "./zip";

// The same bounds as the server's builder.
export const MAX_ROWS = 20000;
export const MAX_COLUMNS = 512;
const DEFAULT_COLUMN_WIDTH = 64;
const DEFAULT_ROW_HEIGHT = 20;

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
  // Known from a first screen: the sheet has rows past the bound (its whole read will be cut).
  rowsBeyondBound?: boolean;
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
  // Per row, a bit per column: the cell holds a number shown in General, which a narrow column shows with
  // fewer digits before it shows ###.
  generals?: (Uint8Array | undefined)[];
}

export const isGeneralNumber = (sheet: SheetData, row: number, column: number) => ((sheet.generals?.[row]?.[column >> 3] ?? 0) & (1 << (column & 7))) !== 0;

export interface Hyperlink {
  url?: string;
  location?: string;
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

export interface Shared {
  // The shared strings the sheet uses, by index.
  strings: Map<number, string>;
  formats: NumberFormat[];
  date1904: boolean;
}

const ERROR_CODES = new Set(["#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#N/A", "#DATA!", "#GETTING_DATA", "#SPILL!", "#CALC!"]);

const ISO_DATE = numberFormat("yyyy/m/d");
const ISO_TIME = numberFormat("h:mm:ss");
const ISO_DATE_TIME = numberFormat("yyyy/m/d h:mm:ss");

// One cell's text (with the colour its format gives it) and default alignment from its type `t`, its
// stored value (`raw`, the text of its <v>), its inline string (`inline`, null without <is>) and format.
function cellValue(t: string, raw: string, inline: string | null, format: NumberFormat, shared: Shared): [FormattedValue, Align] {
  if (t === "inlineStr") return [formatText(inline ?? "", format), Align.Left];
  switch (t) {
    case "s":
      return [formatText(shared.strings.get(Number(raw)) ?? "", format), Align.Left];
    case "str":
      return [formatText(raw, format), Align.Left];
    case "b":
      return [{ text: raw === "1" || raw === "true" ? "TRUE" : "FALSE" }, Align.Center];
    case "e":
      return [{ text: ERROR_CODES.has(raw) ? raw : raw || "#VALUE!" }, Align.Center];
    case "d": {
      // An ISO 8601 date, time or both: shown as the serial it stands for, under the cell's format (a date
      // format of its own when the cell has none).
      const serial = isoSerial(raw);
      if (serial === null) return [{ text: raw }, Align.Left];
      const f = format.date ? format : serial % 1 === 0 ? ISO_DATE : serial < 1 ? ISO_TIME : ISO_DATE_TIME;
      return [formatValue(serial, f, false), Align.Right];
    }
    default: {
      if (raw === "") return [{ text: "" }, Align.Left];
      const value = Number(raw);
      if (Number.isNaN(value)) return [{ text: raw }, Align.Left];
      return [formatValue(value, format, shared.date1904), Align.Right];
    }
  }
}

// The 1900-system serial of an ISO 8601 date ("2024-03-15", "2024-03-15T13:45:30", with an optional
// fraction and zone, which a cell's wall-clock time leaves out) or time of day ("13:45:30"); null otherwise.
export function isoSerial(text: string): number | null {
  const m = /^(?:(\d{4})-(\d{2})-(\d{2}))?(?:T?(\d{2}):(\d{2})(?::(\d{2})(?:\.(\d+))?)?)?(?:Z|[+-]\d{2}:?\d{2})?$/.exec(text.trim());
  if (!m || (m[1] === undefined && m[4] === undefined)) return null;
  const time = m[4] === undefined ? 0 : (Number(m[4]) * 3600 + Number(m[5]) * 60 + Number(m[6] ?? 0) + Number(`0.${m[7] ?? 0}`)) / 86400;
  if (m[1] === undefined) return time;
  const days = Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])) / 86400000 + 25569;
  if (!Number.isFinite(days)) return null;
  // Serials before 1 March 1900 count the 29 February that the 1900 system holds.
  return (days < 61 ? days - 1 : days) + time;
}

function parseRange(ref: string): Merge | null {
  const [a, b = a] = ref.split(":");
  const from = parseCellRef(a);
  const to = parseCellRef(b);
  if (!from || !to) return null;
  return { row: Math.min(from[0], to[0]), column: Math.min(from[1], to[1]), lastRow: Math.max(from[0], to[0]), lastColumn: Math.max(from[1], to[1]) };
}

const local = (name: string) => name.slice(name.indexOf(":") + 1);
const isTrue = (v: string | undefined) => v === "1" || v === "true";

// One worksheet part read into values and geometry in one pass of the saxes parser (no tree is built, and
// no DOM is needed, so it runs in a worker too); `rels` are the sheet's relationships (for the targets of
// its hyperlinks).
export function readSheetXml(text: string, part: string, name: string, shared: Shared, rels: Map<string, string> = new Map()): SheetData {
  const values: (string[] | undefined)[] = [];
  const aligns: (Uint8Array | undefined)[] = [];
  const heights = new Map<number, number>();
  const valueColors = new Map<string, string>();
  const widths = new Map<number, number>();
  const merges: Merge[] = [];
  const links = new Map<string, Hyperlink>();
  let rowCount = 0;
  let columnCount = 0;
  let columnsCut = false;
  let rowsCut = false;
  let defaultHeight = DEFAULT_ROW_HEIGHT;
  let defaultWidth = DEFAULT_COLUMN_WIDTH;

  // Where the walk is: the path of local names from the root, and the row and cell being read.
  const path: string[] = [];
  let rowsDone = false;
  let nextRow = 0;
  let row = -1; // -1: outside a kept row
  let texts: string[] | undefined;
  let rowAligns: Uint8Array | undefined;
  let rowGenerals: Uint8Array | undefined;
  const generals: (Uint8Array | undefined)[] = [];
  let nextColumn = 0;
  let cell: { column: number; t: string; s: number; raw: string | null; inline: string | null } | null = null;
  // Collecting text: of the cell's first <v>, or of a <t> of its inline string (not of phonetic runs).
  let collect: "v" | "t" | null = null;

  const endRow = () => {
    if (row >= 0 && texts) {
      values[row] = texts;
      aligns[row] = rowAligns;
      if (rowGenerals) generals[row] = rowGenerals;
      if (row + 1 > rowCount) rowCount = row + 1;
    }
    row = -1;
    texts = undefined;
    rowAligns = undefined;
    rowGenerals = undefined;
  };

  const parser = new SaxesParser({ position: false });
  parser.on("error", () => {
    throw new PackageError(`部件 ${part} 不是完整的 XML（文件可能被截断）`);
  });
  parser.on("opentag", (tag) => {
    const el = local(tag.name);
    const at = tag.attributes as Record<string, string>;
    const depth = path.length;
    path.push(el);
    if (depth === 1 && el === "sheetFormatPr") {
      if (at.defaultRowHeight) defaultHeight = (Number(at.defaultRowHeight) * 4) / 3;
      if (at.defaultColWidth) defaultWidth = Number(at.defaultColWidth) * 7 + 5;
    } else if (depth === 2 && el === "row" && path[1] === "sheetData") {
      if (rowsDone) return;
      const r = at.r ? Number(at.r) - 1 : nextRow;
      nextRow = r + 1;
      if (!(r >= 0)) return;
      if (r >= MAX_ROWS) {
        rowsCut = true;
        rowsDone = true;
        return;
      }
      row = r;
      nextColumn = 0;
      if (isTrue(at.hidden)) heights.set(r, 0);
      else if (at.ht) heights.set(r, (Number(at.ht) * 4) / 3);
    } else if (depth === 3 && el === "c" && row >= 0) {
      const ref = at.r ? parseCellRef(at.r) : null;
      const column = ref ? ref[1] : nextColumn;
      nextColumn = column + 1;
      if (column >= MAX_COLUMNS) {
        columnsCut = true;
        return;
      }
      cell = { column, t: at.t ?? "n", s: Number(at.s ?? 0), raw: null, inline: null };
    } else if (cell && depth === 4 && el === "v" && cell.raw === null) {
      cell.raw = "";
      collect = "v";
    } else if (cell && depth === 4 && el === "is") {
      cell.inline = "";
    } else if (cell && el === "t" && path[4] === "is" && (depth === 5 || (depth === 6 && path[5] === "r"))) {
      collect = "t";
    } else if (el === "mergeCell") {
      const range = parseRange(at.ref ?? "");
      if (!range || range.row >= MAX_ROWS || range.column >= MAX_COLUMNS) return;
      range.lastRow = Math.min(range.lastRow, MAX_ROWS - 1);
      range.lastColumn = Math.min(range.lastColumn, MAX_COLUMNS - 1);
      merges.push(range);
    } else if (el === "hyperlink") {
      const range = parseRange(at.ref ?? "");
      if (!range) return;
      const idName = Object.keys(at).find((k) => k === "r:id" || (k.endsWith(":id") && k !== "xr:id"));
      const id = idName ? at[idName] : "";
      const url = id ? rels.get(id) : undefined;
      const location = at.location;
      if (!url && !location) return;
      // Some writers store a place in the workbook as a relationship target "#Sheet!A1".
      const link: Hyperlink = url && !url.startsWith("#") ? { url } : { location: url ? url.slice(1) : location };
      // A link over a range is one link on each of its cells; a huge range is cut to the shown bounds.
      for (let r = range.row; r <= Math.min(range.lastRow, range.row + 999, MAX_ROWS - 1); r++)
        for (let c = range.column; c <= Math.min(range.lastColumn, range.column + 99, MAX_COLUMNS - 1); c++) links.set(cellKey(r, c), link);
    } else if (el === "col") {
      const min = Number(at.min ?? 0) - 1;
      const max = Math.min(Number(at.max ?? 0) - 1, MAX_COLUMNS - 1);
      for (let i = Math.max(0, min); i <= max; i++) {
        if (isTrue(at.hidden)) widths.set(i, 0);
        else if (at.width !== undefined) widths.set(i, Number(at.width) * 7 + 5);
      }
    }
  });
  const onText = (t: string) => {
    if (!cell || !collect) return;
    if (collect === "v") cell.raw += t;
    else cell.inline += t;
  };
  parser.on("text", onText);
  parser.on("cdata", onText);
  parser.on("closetag", (tag) => {
    const el = local(tag.name);
    const depth = path.length - 1;
    path.pop();
    if ((el === "v" && collect === "v") || (el === "t" && collect === "t")) collect = null;
    else if (depth === 3 && el === "c" && cell) {
      const format = shared.formats[cell.s] ?? GENERAL;
      const [{ text, color }, align] = cellValue(cell.t, cell.raw ?? "", cell.inline, format, shared);
      if (text !== "") {
        if (color) valueColors.set(cellKey(row, cell.column), color);
        texts ??= [];
        rowAligns ??= new Uint8Array(MAX_COLUMNS);
        texts[cell.column] = text;
        rowAligns[cell.column] = align;
        if (isGeneral(format) && align === Align.Right && (cell.t === "n" || cell.t === "")) {
          rowGenerals ??= new Uint8Array(MAX_COLUMNS >> 3);
          rowGenerals[cell.column >> 3] |= 1 << (cell.column & 7);
        }
        if (cell.column + 1 > columnCount) columnCount = cell.column + 1;
      }
      cell = null;
    } else if (depth === 2 && el === "row") endRow();
  });
  parser.write(text).close();
  if (path.length > 0) throw new PackageError(`部件 ${part} 不是完整的 XML（文件可能被截断）`);

  for (const m of merges) {
    rowCount = Math.max(rowCount, m.lastRow + 1);
    columnCount = Math.max(columnCount, m.lastColumn + 1);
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
    generals,
  };
}
