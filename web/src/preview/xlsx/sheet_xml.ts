// One worksheet part read into the values its cells show and its geometry, and the bounds and types that
// the viewer shares: what a page or a worker reads a sheet with.
import { SaxesParser } from "saxes";
import { GENERAL, formatText, formatValue, isGeneral, numberFormat, type FormattedValue, type NumberFormat } from "./numbers";
import { DEFAULT_DIGIT_PX, columnPx, defaultColumnPx } from "./font";
import { PackageError, entitiesRefused } from "./zip";

export { columnPx };

// The same bounds as the server's builder.
export const MAX_ROWS = 20000;
export const MAX_COLUMNS = 512;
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

// A sheet's merged ranges, four numbers each (row, column, last row, last column, 0-based), so that a sheet
// of a million of them costs 16 bytes a range and crosses from the worker as one buffer.
export interface MergeSet {
  count: number;
  ranges: Int32Array;
}

export const mergeRange = (set: MergeSet, i: number): Merge => ({ row: set.ranges[4 * i], column: set.ranges[4 * i + 1], lastRow: set.ranges[4 * i + 2], lastColumn: set.ranges[4 * i + 3] });

export function mergeList(set: MergeSet): Merge[] {
  return Array.from({ length: set.count }, (_, i) => mergeRange(set, i));
}

// Rows a bucket of the merge index spans.
const MERGE_BUCKET = 64;
const BUCKETS = Math.ceil(MAX_ROWS / MERGE_BUCKET) + 1;

// The merged ranges by the buckets of rows they cross, as one array of range numbers ordered by bucket
// and where each bucket's stretch starts in it: built once per sheet where it is drawn, in two passes over
// the ranges, whatever their number.
interface MergeIndex {
  starts: Int32Array;
  items: Int32Array;
}
const mergeIndexes = new WeakMap<Int32Array, MergeIndex>();

function mergeIndex(set: MergeSet): MergeIndex {
  let index = mergeIndexes.get(set.ranges);
  if (index) return index;
  const r = set.ranges;
  const bucketOf = (row: number) => Math.min(BUCKETS - 1, Math.max(0, Math.floor(row / MERGE_BUCKET)));
  const starts = new Int32Array(BUCKETS + 1);
  for (let i = 0; i < set.count; i++) for (let b = bucketOf(r[4 * i]); b <= bucketOf(r[4 * i + 2]); b++) starts[b + 1]++;
  for (let b = 0; b < BUCKETS; b++) starts[b + 1] += starts[b];
  const items = new Int32Array(starts[BUCKETS]);
  const fill = starts.slice(0, BUCKETS);
  for (let i = 0; i < set.count; i++) for (let b = bucketOf(r[4 * i]); b <= bucketOf(r[4 * i + 2]); b++) items[fill[b]++] = i;
  index = { starts, items };
  mergeIndexes.set(set.ranges, index);
  return index;
}

// The merged ranges that reach into rows r0..r1 and columns c0..c1, each once, in sheet order.
export function mergesOver(set: MergeSet, r0: number, r1: number, c0: number, c1: number): Merge[] {
  if (set.count === 0) return [];
  const { starts, items } = mergeIndex(set);
  const found = new Set<number>();
  const r = set.ranges;
  for (let b = Math.max(0, Math.floor(r0 / MERGE_BUCKET)); b <= Math.min(BUCKETS - 1, Math.floor(r1 / MERGE_BUCKET)); b++) {
    for (let k = starts[b]; k < starts[b + 1]; k++) {
      const i = items[k];
      if (r[4 * i] <= r1 && r[4 * i + 2] >= r0 && r[4 * i + 1] <= c1 && r[4 * i + 3] >= c0) found.add(i);
    }
  }
  return [...found].sort((a, b) => a - b).map((i) => mergeRange(set, i));
}

export const mergeAt = (set: MergeSet, row: number, column: number): Merge | null => mergesOver(set, row, row, column, column)[0] ?? null;

export interface SheetData {
  name: string;
  rowCount: number;
  columnCount: number;
  // The sheet holds columns or rows beyond the bounds, which are not shown.
  columnsCut: boolean;
  rowsCut: boolean;
  // Known from a first screen: the sheet has rows past the bound (its whole read will be cut).
  rowsBeyondBound?: boolean;
  // The rows were cut where their text reached the size bound, before the row bound.
  rowsCutBySize?: boolean;
  // Row-major values (0-based), missing rows and cells undefined.
  values: (string[] | undefined)[];
  aligns: (Uint8Array | undefined)[];
  merges: MergeSet;
  // Sizes in px; a hidden row or column is 0.
  columnWidths: Float64Array;
  rowHeights: Float64Array;
  defaultColumnWidth: number;
  defaultRowHeight: number;
  // The px of the default font's digit that the widths count in.
  digit?: number;
  // Rows whose height the sheet sets (hidden ones included): the others may grow for a larger font.
  setHeights: Set<number>;
  // The colour a number format gives a value ([Red] and the like), by cell key.
  valueColors: Map<string, string>;
  // Hyperlinks by cell key: an outside address, or a place in the workbook ("Sheet2!B3").
  links: Map<string, Hyperlink>;
  // Per row, a bit per column: the cell holds a number shown in General, which a narrow column shows with
  // fewer digits before it shows ###.
  generals?: (Uint8Array | undefined)[];
  // Where the styles are read here (a styles part past the server's bound): the cell format of each styled
  // cell by key, and of the rows and columns that set one.
  styleIds?: StyleIds;
  // The sheet's tables (their parts), whose table styles the viewer does not draw.
  tables?: number;
}

export interface StyleIds {
  cells: Map<string, number>;
  rows: Map<number, number>;
  columns: Map<number, number>;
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
  // The px of the workbook's default font's digit, which column widths count in (Calibri 11's unless told).
  digit?: number;
  // The cells' style ids are kept for the styles read here.
  styled?: boolean;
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

// "A1:B2" (or "A1") as 0-based first and last row and column, read by character codes, or null.
function rangeCodes(ref: string): [number, number, number, number] | null {
  const out = [0, 0, 0, 0];
  let i = 0;
  for (let corner = 0; corner < 2; corner++) {
    if (ref.charCodeAt(i) === 36) i++;
    let column = 0;
    let letters = 0;
    while (letters < 3) {
      const c = ref.charCodeAt(i) | 32;
      if (c < 97 || c > 122) break;
      column = column * 26 + (c - 96);
      letters++;
      i++;
    }
    if (letters === 0) return null;
    if (ref.charCodeAt(i) === 36) i++;
    let row = 0;
    let digits = 0;
    while (digits < 8) {
      const c = ref.charCodeAt(i);
      if (!(c >= 48 && c <= 57)) break;
      row = row * 10 + (c - 48);
      digits++;
      i++;
    }
    if (digits === 0 || row < 1) return null;
    out[corner] = row - 1;
    out[corner + 2] = column - 1;
    if (corner === 0) {
      if (i === ref.length) {
        out[1] = out[0];
        out[3] = out[2];
        break;
      }
      if (ref.charCodeAt(i) !== 58) return null;
      i++;
    } else if (i !== ref.length) return null;
  }
  // out: first row, last row, first column, last column
  return [Math.min(out[0], out[1]), Math.min(out[2], out[3]), Math.max(out[0], out[1]), Math.max(out[2], out[3])];
}

// A merged range's start tag and its reference.
const MERGE_REF = /<(?:[A-Za-z_][\w.-]*:)?mergeCell(?=[\s/>])[^>]*?\sref\s*=\s*["']([^"']*)["']/g;

const isSpace = (c: number) => c === 32 || c === 9 || c === 10 || c === 13;

// The merged ranges of a sheet's end taken out of its text as it comes, by their tags alone, so that a
// million of them cost a scan rather than a parse: `take` gives back the text without them (a tag cut at
// a piece's end waits for the next), for the parser to read the rest. An element that holds more than an
// empty body keeps its tags in the text, its range taken all the same (the parser is told to leave them).
export class MergeScan {
  private carry = "";
  // With `discard`, the text left is not wanted (a first screen takes the ranges alone).
  constructor(
    private readonly add: (row: number, column: number, lastRow: number, lastColumn: number) => void,
    private readonly discard = false,
  ) {}

  take(text: string): string {
    let t = this.carry + text;
    this.carry = "";
    const lt = t.lastIndexOf("<");
    if (lt >= 0 && t.indexOf(">", lt) < 0) {
      this.carry = t.slice(lt);
      t = t.slice(0, lt);
    }
    const kept: string[] = [];
    let from = 0;
    if (this.discard) {
      // The ranges alone, by one expression over the text.
      MERGE_REF.lastIndex = 0;
      for (let m = MERGE_REF.exec(t); m; m = MERGE_REF.exec(t)) {
        const range = rangeCodes(m[1]);
        if (range) this.add(range[0], range[1], range[2], range[3]);
      }
      return "";
    }
    for (let at = t.indexOf("mergeCell", 0); at >= 0; at = t.indexOf("mergeCell", at + 9)) {
      const name = at;
      const after = t.charCodeAt(at + 9);
      // A start tag of mergeCell (not mergeCells, not an end tag), with or without a prefix.
      if (!isSpace(after) && after !== 47 && after !== 62) continue;
      let open = at - 1;
      if (t.charCodeAt(open) !== 60) {
        const colon = open;
        if (t.charCodeAt(colon) !== 58) continue;
        open = t.lastIndexOf("<", colon);
        if (open < 0 || t.charCodeAt(open + 1) === 47 || !/^<[A-Za-z_][\w.-]*:$/.test(t.slice(open, colon + 1))) continue;
      }
      const close = t.indexOf(">", at);
      if (close < 0) break;
      // The ref attribute, found within the tag without cutting it out.
      let ref = t.indexOf("ref", at + 9);
      while (ref >= 0 && ref < close && !(isSpace(t.charCodeAt(ref - 1)) && /^\s*=\s*["']/.test(t.slice(ref + 3, ref + 8)))) ref = t.indexOf("ref", ref + 3);
      if (ref >= 0 && ref < close) {
        let q = ref + 3;
        while (q < close && t.charCodeAt(q) !== 34 && t.charCodeAt(q) !== 39) q++;
        const endQuote = t.indexOf(t[q], q + 1);
        const range = endQuote > q && endQuote < close ? rangeCodes(t.slice(q + 1, endQuote)) : null;
        if (range) this.add(range[0], range[1], range[2], range[3]);
      }
      at = close - 9;
      let end = -1;
      if (t.charCodeAt(close - 1) === 47) end = close + 1;
      else {
        // Closed at once, white space between.
        let j = close + 1;
        while (j < t.length && isSpace(t.charCodeAt(j))) j++;
        const endTag = `</${t.slice(open + 1, name + 9)}>`;
        if (t.startsWith(endTag, j)) end = j + endTag.length;
      }
      if (end >= 0) {
        if (open > from) kept.push(t.slice(from, open));
        from = end;
      }
    }
    if (from === 0) return t;
    kept.push(t.slice(from));
    return kept.join("");
  }

  // What was held back at the end.
  flush(): string {
    const rest = this.carry;
    this.carry = "";
    return rest;
  }
}

const isTrue = (v: string | undefined) => v === "1" || v === "true";

// Rows of a sheet read so far, from `from` on: what a page draws while the rest is still read.
export interface SheetRows {
  from: number;
  values: (string[] | undefined)[];
  aligns: (Uint8Array | undefined)[];
  generals: (Uint8Array | undefined)[];
  // The sheet's merged ranges, with the first stretch when they are known before its rows.
  merges?: MergeSet;
  // Heights in px of the rows of this stretch that set one (0 for a hidden row).
  heights: [number, number][];
  valueColors: [string, string][];
  styleIds?: StyleIds;
  columnCount: number;
  columnWidths: Float64Array;
  defaultColumnWidth: number;
  defaultRowHeight: number;
  digit: number;
}

// Rows are handed on as they are read at most this often.
const ROWS_EVERY = 1000;

// One worksheet part read into values and geometry in one pass of the saxes parser (no tree is built, and
// no DOM is needed, so it runs in a worker too), as its text comes: `write` takes the next piece, `close`
// ends it and gives the sheet. `rels` are the sheet's relationships (for the targets of its hyperlinks);
// `onRows`, when given, is handed the rows read since its last call, every ROWS_EVERY rows.
export class SheetReader {
  private values: (string[] | undefined)[] = [];
  private aligns: (Uint8Array | undefined)[] = [];
  private generals: (Uint8Array | undefined)[] = [];
  private heights = new Map<number, number>();
  private valueColors = new Map<string, string>();
  private styleIds: StyleIds | undefined;
  // The styled cells and rows read since rows were last handed on.
  private freshStyles: StyleIds | undefined;
  private widths = new Map<number, number>();
  private merges = new Int32Array(64);
  private mergeCount = 0;
  private links = new Map<string, Hyperlink>();
  private tables = 0;
  private rowCount = 0;
  private columnCount = 0;
  private columnsCut = false;
  private rowsCut = false;
  private defaultHeight = DEFAULT_ROW_HEIGHT;
  private defaultWidth: number;
  private readonly digit: number;
  private readonly parser = new SaxesParser({ position: false });
  private failed = false;
  private doctype = false;
  // The merged ranges are taken from the text by a MergeScan before it is parsed: the parser leaves them.
  mergesScanned = false;
  // Where the walk is: the path of local names from the root.
  private readonly path: string[] = [];
  private rowsHandedOn = 0;
  private rowsSinceHandedOn = 0;

  constructor(
    private readonly part: string,
    private readonly name: string,
    private readonly shared: Shared,
    private readonly rels: Map<string, string> = new Map(),
    private readonly onRows?: (rows: SheetRows) => void,
  ) {
    const path = this.path;
    const digit = shared.digit !== undefined && shared.digit > 0 ? shared.digit : DEFAULT_DIGIT_PX;
    this.digit = digit;
    // Until a <sheetFormatPr> says otherwise, the width of a sheet without one.
    this.defaultWidth = defaultColumnPx(null, digit);
    if (shared.styled) {
      this.styleIds = { cells: new Map(), rows: new Map(), columns: new Map() };
      if (onRows) this.freshStyles = { cells: new Map(), rows: new Map(), columns: this.styleIds.columns };
    }
    const styleIds = this.styleIds;
    const styleCell = (key: string, id: number) => {
      styleIds?.cells.set(key, id);
      this.freshStyles?.cells.set(key, id);
    };
    const styleRow = (r: number, id: number) => {
      styleIds?.rows.set(r, id);
      this.freshStyles?.rows.set(r, id);
    };
    let rowsDone = false;
    let nextRow = 0;
    let row = -1; // -1: outside a kept row
    let texts: string[] | undefined;
    let rowAligns: Uint8Array | undefined;
    let rowGenerals: Uint8Array | undefined;
    let nextColumn = 0;
    let cell: { column: number; t: string; s: number; raw: string | null; inline: string | null } | null = null;
    // Collecting text: of the cell's first <v>, or of a <t> of its inline string (not of phonetic runs).
    let collect: "v" | "t" | null = null;

    const endRow = () => {
      if (row >= 0 && texts) {
        this.values[row] = texts;
        this.aligns[row] = rowAligns;
        if (rowGenerals) this.generals[row] = rowGenerals;
        if (row + 1 > this.rowCount) this.rowCount = row + 1;
      }
      row = -1;
      texts = undefined;
      rowAligns = undefined;
      rowGenerals = undefined;
      if (this.onRows && ++this.rowsSinceHandedOn >= ROWS_EVERY) this.handOnRows();
    };

    const parser = this.parser;
    parser.on("error", () => {
      this.failed = true;
    });
    parser.on("doctype", () => {
      this.doctype = true;
      this.failed = true;
    });
    parser.on("opentag", (tag) => {
      const el = local(tag.name);
      const at = tag.attributes as Record<string, string>;
      const depth = path.length;
      path.push(el);
      if (depth === 1 && el === "sheetFormatPr") {
        if (at.defaultRowHeight) this.defaultHeight = (Number(at.defaultRowHeight) * 4) / 3;
        this.defaultWidth = defaultColumnPx(at, digit);
      } else if (depth === 2 && el === "row" && path[1] === "sheetData") {
        if (rowsDone) return;
        const r = at.r ? Number(at.r) - 1 : nextRow;
        nextRow = r + 1;
        if (!(r >= 0)) return;
        if (r >= MAX_ROWS) {
          this.rowsCut = true;
          rowsDone = true;
          return;
        }
        row = r;
        nextColumn = 0;
        if (isTrue(at.hidden)) this.heights.set(r, 0);
        else if (at.ht) this.heights.set(r, (Number(at.ht) * 4) / 3);
        if (styleIds && isTrue(at.customFormat) && Number(at.s) > 0) styleRow(r, Number(at.s));
      } else if (depth === 3 && el === "c" && row >= 0) {
        const ref = at.r ? parseCellRef(at.r) : null;
        const column = ref ? ref[1] : nextColumn;
        nextColumn = column + 1;
        if (column >= MAX_COLUMNS) {
          this.columnsCut = true;
          return;
        }
        cell = { column, t: at.t ?? "n", s: Number(at.s ?? 0), raw: null, inline: null };
        if (styleIds && cell.s > 0) styleCell(cellKey(row, column), cell.s);
      } else if (cell && depth === 4 && el === "v" && cell.raw === null) {
        cell.raw = "";
        collect = "v";
      } else if (cell && depth === 4 && el === "is") {
        cell.inline = "";
      } else if (cell && el === "t" && path[4] === "is" && (depth === 5 || (depth === 6 && path[5] === "r"))) {
        collect = "t";
      } else if (el === "mergeCell" && !this.mergesScanned) {
        this.mergeRef(at.ref ?? "");
      } else if (el === "hyperlink") {
        const range = parseRange(at.ref ?? "");
        if (!range) return;
        const idName = Object.keys(at).find((k) => k === "r:id" || (k.endsWith(":id") && k !== "xr:id"));
        const id = idName ? at[idName] : "";
        const url = id ? this.rels.get(id) : undefined;
        const location = at.location;
        if (!url && !location) return;
        // Some writers store a place in the workbook as a relationship target "#Sheet!A1".
        const link: Hyperlink = url && !url.startsWith("#") ? { url } : { location: url ? url.slice(1) : location };
        // A link over a range is one link on each of its cells; a huge range is cut to the shown bounds.
        for (let r = range.row; r <= Math.min(range.lastRow, range.row + 999, MAX_ROWS - 1); r++)
          for (let c = range.column; c <= Math.min(range.lastColumn, range.column + 99, MAX_COLUMNS - 1); c++) this.links.set(cellKey(r, c), link);
      } else if (el === "tablePart" && depth === 2) {
        this.tables++;
      } else if (el === "col") {
        const min = Number(at.min ?? 0) - 1;
        const max = Math.min(Number(at.max ?? 0) - 1, MAX_COLUMNS - 1);
        for (let i = Math.max(0, min); i <= max; i++) {
          if (isTrue(at.hidden)) this.widths.set(i, 0);
          else if (at.width !== undefined) this.widths.set(i, columnPx(Number(at.width), digit));
          if (this.styleIds && Number(at.style) > 0) this.styleIds.columns.set(i, Number(at.style));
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
        const format = this.shared.formats[cell.s] ?? GENERAL;
        const [{ text, color }, align] = cellValue(cell.t, cell.raw ?? "", cell.inline, format, this.shared);
        if (text !== "") {
          if (color) this.valueColors.set(cellKey(row, cell.column), color);
          texts ??= [];
          rowAligns ??= new Uint8Array(MAX_COLUMNS);
          texts[cell.column] = text;
          rowAligns[cell.column] = align;
          if (isGeneral(format) && align === Align.Right && (cell.t === "n" || cell.t === "")) {
            rowGenerals ??= new Uint8Array(MAX_COLUMNS >> 3);
            rowGenerals[cell.column >> 3] |= 1 << (cell.column & 7);
          }
          if (cell.column + 1 > this.columnCount) this.columnCount = cell.column + 1;
        }
        cell = null;
      } else if (depth === 2 && el === "row") endRow();
    });
  }

  private broken(): PackageError {
    if (this.doctype) return entitiesRefused(this.part);
    return new PackageError(`部件 ${this.part} 不是完整的 XML（文件可能被截断）`);
  }

  // A merged range by its reference, within the shown bounds.
  mergeRef(ref: string) {
    const range = parseRange(ref);
    if (range) this.mergeRange(range.row, range.column, range.lastRow, range.lastColumn);
  }

  mergeRange(row: number, column: number, lastRow: number, lastColumn: number) {
    if (row >= MAX_ROWS || column >= MAX_COLUMNS) return;
    this.addMerge(row, column, Math.min(lastRow, MAX_ROWS - 1), Math.min(lastColumn, MAX_COLUMNS - 1));
  }

  // The merged ranges read so far, as a set of their own.
  mergeSet(): MergeSet {
    return { count: this.mergeCount, ranges: this.merges.slice(0, 4 * this.mergeCount) };
  }

  private addMerge(row: number, column: number, lastRow: number, lastColumn: number) {
    if (4 * this.mergeCount + 4 > this.merges.length) {
      const grown = new Int32Array(this.merges.length * 2);
      grown.set(this.merges);
      this.merges = grown;
    }
    const at = 4 * this.mergeCount++;
    this.merges[at] = row;
    this.merges[at + 1] = column;
    this.merges[at + 2] = lastRow;
    this.merges[at + 3] = lastColumn;
  }

  // The merged ranges and links another reader found (the sheet file's end, read apart from its rows).
  takeFrom(other: SheetReader) {
    for (let i = 0; i < other.mergeCount; i++) this.addMerge(other.merges[4 * i], other.merges[4 * i + 1], other.merges[4 * i + 2], other.merges[4 * i + 3]);
    for (const [key, link] of other.links) this.links.set(key, link);
    this.tables += other.tables;
  }

  private columnWidthsFor(count: number): Float64Array {
    const columnWidths = new Float64Array(count).fill(this.defaultWidth);
    for (const [i, w] of this.widths) if (i < count) columnWidths[i] = Number.isFinite(w) ? w : this.defaultWidth;
    return columnWidths;
  }

  private handOnRows() {
    const from = this.rowsHandedOn;
    const to = this.rowCount;
    this.rowsSinceHandedOn = 0;
    if (!this.onRows || to <= from) return;
    this.rowsHandedOn = to;
    const heights: [number, number][] = [];
    for (const [r, h] of this.heights) if (r >= from && r < to) heights.push([r, h]);
    const valueColors: [string, string][] = [];
    for (const [key, color] of this.valueColors) {
      const ref = parseCellRef(key);
      if (ref && ref[0] >= from && ref[0] < to) valueColors.push([key, color]);
    }
    const styleIds = this.freshStyles;
    if (styleIds) this.freshStyles = { cells: new Map(), rows: new Map(), columns: styleIds.columns };
    const columnCount = Math.max(this.columnCount, 1);
    const merges = from === 0 && this.mergeCount > 0 ? this.mergeSet() : undefined;
    this.onRows({
      merges,
      styleIds,
      from,
      values: this.values.slice(from, to),
      aligns: this.aligns.slice(from, to),
      generals: this.generals.slice(from, to),
      heights,
      valueColors,
      columnCount,
      columnWidths: this.columnWidthsFor(columnCount),
      defaultColumnWidth: this.defaultWidth,
      defaultRowHeight: this.defaultHeight,
      digit: this.digit,
    });
  }

  write(text: string): this {
    this.parser.write(text);
    if (this.failed) throw this.broken();
    return this;
  }

  close(): SheetData {
    this.parser.close();
    if (this.failed || this.path.length > 0) throw this.broken();
    let { rowCount, columnCount } = this;
    for (let i = 0; i < this.mergeCount; i++) {
      rowCount = Math.max(rowCount, this.merges[4 * i + 2] + 1);
      columnCount = Math.max(columnCount, this.merges[4 * i + 3] + 1);
    }
    // Frozen panes and drawings reach past the values in some sheets: the server's counts are taken later.
    rowCount = Math.max(rowCount, 1);
    columnCount = Math.max(columnCount, 1);
    const rowHeights = new Float64Array(rowCount).fill(this.defaultHeight);
    for (const [i, h] of this.heights) if (i < rowCount) rowHeights[i] = Number.isFinite(h) ? h : this.defaultHeight;
    return {
      name: this.name,
      rowCount,
      columnCount,
      columnsCut: this.columnsCut,
      rowsCut: this.rowsCut,
      values: this.values,
      aligns: this.aligns,
      merges: { count: this.mergeCount, ranges: this.merges.slice(0, 4 * this.mergeCount) },
      columnWidths: this.columnWidthsFor(columnCount),
      rowHeights,
      defaultColumnWidth: this.defaultWidth,
      defaultRowHeight: this.defaultHeight,
      digit: this.digit,
      setHeights: new Set(this.heights.keys()),
      valueColors: this.valueColors,
      links: this.links,
      generals: this.generals,
      styleIds: this.styleIds,
      tables: this.tables || undefined,
    };
  }
}

// One worksheet file's whole text read at once.
export function readSheetXml(text: string, part: string, name: string, shared: Shared, rels: Map<string, string> = new Map()): SheetData {
  return new SheetReader(part, name, shared, rels).write(text).close();
}
