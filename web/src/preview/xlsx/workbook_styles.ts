// The styles part read in the browser, as a stream: always the cells' number formats, and, for a part past
// the size bound the server reads, the cells' fonts, fills, borders and alignment as well, resolved to the
// same flat styles the server sends. Sections the reading does not use are passed over by their end tag
// without being parsed, so that a part padded with fonts, differential styles or extensions costs little
// more than inflating it; fonts, fills and borders are kept once per distinct record.
import { SaxesParser } from "saxes";
import { builtInLocaleOfFont, builtInPattern, numberFormat, type BuiltInLocale, type NumberFormat } from "./numbers";
import type { DefaultFont } from "./font";
import type { CellStyle, StyleBorder } from "./styles";
import { PackageError, entitiesRefused, entryText, type ZipEntry } from "./zip";

// The workbook theme's 12 colour slots (dk1, lt1, dk2, lt2, accent1..6, hlink, folHlink), as the server
// numbers them.
export type ThemeColors = (string | undefined)[];

export interface WorkbookStyles {
  formats: NumberFormat[];
  // The locale the built-in formats are drawn in, as the workbook's default font tells it.
  locale: BuiltInLocale;
  // Per cell format, its resolved style; only read when asked for.
  cellStyles?: CellStyle[];
  // The styles file holds more cell formats than are read: cells past them are drawn in General.
  formatsCut?: boolean;
  // The styles file holds more number formats than are read: cells using those past them are drawn in
  // General.
  numberFormatsCut?: boolean;
  // The workbook's default font (its first font record), which column widths count its digits in.
  defaultFont?: DefaultFont;
}

const THEME_SLOTS = ["dk1", "lt1", "dk2", "lt2", "accent1", "accent2", "accent3", "accent4", "accent5", "accent6", "hlink", "folHlink"];

const INDEXED = [
  "#000000", "#FFFFFF", "#FF0000", "#00FF00", "#0000FF", "#FFFF00", "#FF00FF", "#00FFFF",
  "#000000", "#FFFFFF", "#FF0000", "#00FF00", "#0000FF", "#FFFF00", "#FF00FF", "#00FFFF",
  "#800000", "#008000", "#000080", "#808000", "#800080", "#008080", "#C0C0C0", "#808080",
  "#9999FF", "#993366", "#FFFFCC", "#CCFFFF", "#660066", "#FF8080", "#0066CC", "#CCCCFF",
  "#000080", "#FF00FF", "#FFFF00", "#00FFFF", "#800080", "#800000", "#008080", "#0000FF",
  "#00CCFF", "#CCFFFF", "#CCFFCC", "#FFFF99", "#99CCFF", "#FF99CC", "#CC99FF", "#FFCC99",
  "#3366FF", "#33CCCC", "#99CC00", "#FFCC00", "#FF9900", "#FF6600", "#666699", "#969696",
  "#003366", "#339966", "#003300", "#333300", "#993300", "#993366", "#333399", "#333333",
];

const local = (name: string) => name.slice(name.indexOf(":") + 1);
type Attributes = Record<string, string>;

function normalizeColor(text: string | undefined): string | undefined {
  if (text === undefined) return undefined;
  let t = text.trim().replace(/^#+/, "");
  if (t.length === 8) t = t.slice(2);
  return /^[0-9a-fA-F]{6}$/.test(t) ? `#${t.toUpperCase()}` : undefined;
}

function tinted(color: string, t: number): string {
  let out = "#";
  for (let i = 0; i < 3; i++) {
    const c = parseInt(color.slice(1 + 2 * i, 3 + 2 * i), 16);
    const blended = t < 0 ? c * (1 + Math.max(t, -1)) : Math.min(t, 1) * 255 + (1 - Math.min(t, 1)) * c;
    out += Math.min(255, Math.max(0, Math.round(blended))).toString(16).toUpperCase().padStart(2, "0");
  }
  return out;
}

const unsigned = (v: string | undefined) => (v !== undefined && /^\d+$/.test(v.trim()) ? Number(v) : undefined);

// A colour element (rgb, theme slot or palette index, with its tint) as #RRGGBB.
export function resolveColor(at: Attributes, theme: ThemeColors): string | undefined {
  let resolved = normalizeColor(at.rgb);
  const slot = unsigned(at.theme);
  if (!resolved && slot !== undefined && slot < theme.length) resolved = theme[slot];
  const index = unsigned(at.indexed);
  if (!resolved && index !== undefined && index < INDEXED.length) resolved = INDEXED[index];
  if (!resolved) return undefined;
  if (at.tint !== undefined && at.tint.trim() !== "") {
    const t = Number(at.tint);
    if (Number.isNaN(t)) return resolved;
    if (!Number.isFinite(t)) return undefined;
    return tinted(resolved, t);
  }
  return resolved;
}

// The theme part's colour scheme.
export function readThemeColors(xml: string): ThemeColors {
  const theme: ThemeColors = new Array(THEME_SLOTS.length).fill(undefined);
  const parser = new SaxesParser({ position: false });
  let inScheme = false;
  let active = -1;
  let failed = false;
  parser.on("error", () => {
    failed = true;
  });
  parser.on("opentag", (tag) => {
    const name = local(tag.name);
    const at = tag.attributes as Attributes;
    if (name === "clrScheme") inScheme = true;
    else if (inScheme && THEME_SLOTS.includes(name)) active = THEME_SLOTS.indexOf(name);
    else if (active >= 0 && (name === "sysClr" || name === "srgbClr")) theme[active] = normalizeColor(at.val ?? at.lastClr);
  });
  parser.on("closetag", (tag) => {
    const name = local(tag.name);
    if (name === "clrScheme") inScheme = false;
    else if (THEME_SLOTS.includes(name)) active = -1;
  });
  parser.write(xml).close();
  return failed ? new Array(THEME_SLOTS.length).fill(undefined) : theme;
}

const isFalse = (v: string | undefined) => v === "0" || v === "false";
const flagOn = (at: Attributes) => !isFalse(at.val);

function borderSide(lineStyle: string | undefined, color: string | undefined): StyleBorder | undefined {
  if (!lineStyle || lineStyle === "none") return undefined;
  const s = lineStyle;
  let style = "1px solid";
  if (s === "medium") style = "2px solid";
  else if (s === "thick") style = "3px solid";
  else if (s === "double") style = "3px double";
  else if (s === "dotted") style = "1px dotted";
  else if (s === "dashed" || s === "dashDot" || s === "dashDotDot" || s === "slantDashDot") style = "1px dashed";
  else if (s === "mediumDashed" || s === "mediumDashDot" || s === "mediumDashDotDot") style = "2px dashed";
  return { style, color: color ?? "#000000" };
}

const SIDES = { top: "borderTop", right: "borderRight", bottom: "borderBottom", left: "borderLeft" } as const;

// One <font>, <fill> or <border> element's text read into the fields of a style it gives.
function readRecord(kind: "font" | "fill" | "border", xml: string, theme: ThemeColors): CellStyle {
  const style: CellStyle = {};
  const parser = new SaxesParser({ position: false });
  let pattern = "";
  let fg: string | undefined;
  let bg: string | undefined;
  let side: { name: keyof typeof SIDES; line: string | undefined; color: string | undefined } | null = null;
  parser.on("error", () => undefined);
  parser.on("opentag", (tag) => {
    const name = local(tag.name);
    const at = tag.attributes as Attributes;
    if (kind === "font") {
      if (name === "b") style.bold = flagOn(at) || undefined;
      else if (name === "i") style.italic = flagOn(at) || undefined;
      else if (name === "strike") style.strikethrough = flagOn(at) || undefined;
      else if (name === "u") {
        if (at.val === undefined) style.underline = "single";
        else if (at.val !== "none") style.underline = at.val;
      } else if (name === "sz") {
        const size = Number(at.val);
        style.fontSize = Number.isFinite(size) && size > 0 ? Math.fround(size) : undefined;
      } else if (name === "name") style.fontFamily = at.val ? at.val : undefined;
      else if (name === "color") style.color = resolveColor(at, theme);
      else if (name === "vertAlign") style.verticalAlign = at.val;
    } else if (kind === "fill") {
      if (name === "patternFill") pattern = at.patternType ?? "";
      else if (name === "fgColor") fg = resolveColor(at, theme);
      else if (name === "bgColor") bg = resolveColor(at, theme);
    } else if (name in SIDES) {
      side = { name: name as keyof typeof SIDES, line: at.style, color: undefined };
    } else if (side && name === "color") side.color = resolveColor(at, theme);
  });
  parser.on("closetag", (tag) => {
    const name = local(tag.name);
    if (side && name === side.name) {
      const value = borderSide(side.line, side.color);
      if (value) style[SIDES[side.name]] = value;
      side = null;
    }
  });
  try {
    parser.write(xml).close();
  } catch {
    return {};
  }
  if (kind === "fill" && pattern !== "" && pattern !== "none") {
    const chosen = fg ?? bg;
    if (chosen) style.backgroundColor = chosen;
  }
  if (kind === "font" && style.verticalAlign !== "subscript" && style.verticalAlign !== "superscript") delete style.verticalAlign;
  for (const k of Object.keys(style) as (keyof CellStyle)[]) if (style[k] === undefined) delete style[k];
  return style;
}

interface CellFormat {
  numFmtId: number;
  fontId?: number;
  fillId?: number;
  borderId?: number;
  xfId?: number;
  applyFont: boolean;
  applyFill: boolean;
  applyBorder: boolean;
  alignment?: CellStyle;
}

function readFormat(at: Attributes): CellFormat {
  return {
    numFmtId: Number(at.numFmtId ?? 0),
    fontId: unsigned(at.fontId),
    fillId: unsigned(at.fillId),
    borderId: unsigned(at.borderId),
    xfId: unsigned(at.xfId),
    applyFont: !isFalse(at.applyFont),
    applyFill: !isFalse(at.applyFill),
    applyBorder: !isFalse(at.applyBorder),
  };
}

function readAlignment(at: Attributes): CellStyle {
  const a: CellStyle = {};
  if (at.horizontal && at.horizontal !== "general") a.horizontal = at.horizontal;
  if (at.vertical && at.vertical !== "bottom") a.vertical = at.vertical;
  if (at.wrapText === "1" || at.wrapText === "true") a.wrapText = true;
  if (at.shrinkToFit === "1" || at.shrinkToFit === "true") a.shrinkToFit = true;
  const rotation = unsigned(at.textRotation);
  if (rotation && rotation < 65536) a.textRotation = rotation;
  const indent = unsigned(at.indent);
  if (indent) a.indent = indent;
  return a;
}

const FONT_FIELDS = ["color", "bold", "italic", "underline", "strikethrough", "fontFamily", "fontSize", "verticalAlign"] as const;
const BORDER_FIELDS = ["borderTop", "borderRight", "borderBottom", "borderLeft"] as const;
const ALIGNMENT_FIELDS = ["horizontal", "vertical", "wrapText", "shrinkToFit", "textRotation", "indent"] as const;

// A format on its base: each of the four groups comes whole from the record the format applies, or else
// from the base.
function resolveFormat(format: CellFormat, base: CellStyle | undefined, lists: Lists): CellStyle {
  const b = base ?? {};
  const out: CellStyle = {};
  const copy = (from: CellStyle, fields: readonly (keyof CellStyle)[]) => {
    for (const k of fields) if (from[k] !== undefined) (out as Record<string, unknown>)[k] = from[k];
  };
  const pick = (apply: boolean, id: number | undefined, records: Map<number, CellStyle>) => (apply && id !== undefined ? records.get(id) : undefined);
  copy(pick(format.applyFont, format.fontId, lists.fonts) ?? b, FONT_FIELDS);
  const fill = pick(format.applyFill, format.fillId, lists.fills) ?? b;
  if (fill.backgroundColor !== undefined) out.backgroundColor = fill.backgroundColor;
  copy(pick(format.applyBorder, format.borderId, lists.borders) ?? b, BORDER_FIELDS);
  copy(format.alignment ?? b, ALIGNMENT_FIELDS);
  return out;
}

// The records the cell formats use, by their position in their list; the others are never read.
interface Lists {
  fonts: Map<number, CellStyle>;
  fills: Map<number, CellStyle>;
  borders: Map<number, CellStyle>;
}

const CHILD = { fonts: "font", fills: "fill", borders: "border" } as const;
type ListSection = keyof typeof CHILD;


// What one pass over the styles part reads: with `formats`, the number formats, the cell formats (and with
// `masters` the cell style formats they are based on) and the default font's name; with `take`, the text
// of the fonts, fills and borders at the positions it names (those below `below`, or those `needed`), each
// list passed over unread past the last position it takes.
type Take = { below: number } | { needed: Record<ListSection, Set<number>> };

interface Pass {
  formats: boolean;
  masters: boolean;
  take?: Take;
}

type Spans = Record<ListSection, Map<number, string>>;

// The sections whose records a pass reads itself, and the element of each record.
const RECORD_CHILD = { numFmts: "numFmt", cellXfs: "xf", cellStyleXfs: "xf" } as const;
type RecordSection = keyof typeof RECORD_CHILD;
// The records read of each such section: spreadsheet programs write at most 64,000 cell formats and a few
// hundred number formats, so a styles file padded past this is not read further.
export const RECORD_LIMIT = 65_536;

const ENTITIES: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'" };
// An attribute's value as an XML reader gives it: white space normalized, references resolved.
function attributeValue(raw: string): string {
  if (!/[\t\n\r&]/.test(raw)) return raw;
  const spaced = raw.replace(/[\t\n\r]/g, " ");
  return spaced.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|amp|lt|gt|quot|apos);/g, (whole, ref: string) => {
    if (ref[0] !== "#") return ENTITIES[ref];
    const code = ref[1] === "x" ? parseInt(ref.slice(2), 16) : Number(ref.slice(1));
    return code <= 0x10ffff ? String.fromCodePoint(code) : whole;
  });
}

const isSpace = (c: number) => c === 32 || c === 9 || c === 10 || c === 13;

// The attributes of one start tag, by their names as written: read by searching for each `=` and its
// quotes, which costs a fraction of a pattern's match per attribute over a padded list of records.
function attributesOf(tag: string): Record<string, string> {
  const out: Record<string, string> = {};
  const n = tag.length;
  let i = 1;
  while (i < n && !isSpace(tag.charCodeAt(i)) && tag[i] !== "/" && tag[i] !== ">") i++;
  for (;;) {
    const eq = tag.indexOf("=", i);
    if (eq < 0) return out;
    let nameEnd = eq;
    while (nameEnd > i && isSpace(tag.charCodeAt(nameEnd - 1))) nameEnd--;
    let nameStart = nameEnd;
    while (nameStart > i && !isSpace(tag.charCodeAt(nameStart - 1))) nameStart--;
    let q = eq + 1;
    while (q < n && isSpace(tag.charCodeAt(q))) q++;
    const quote = tag[q];
    if (quote !== '"' && quote !== "'") return out;
    const close = tag.indexOf(quote, q + 1);
    if (close < 0) return out;
    if (nameEnd > nameStart) out[tag.slice(nameStart, nameEnd)] = attributeValue(tag.slice(q + 1, close));
    i = close + 1;
  }
}

// The start tag of the first `<open…>` element in `text` (a record's inner text), if any.
function childTag(text: string, open: string): string | undefined {
  for (let at = text.indexOf(open); at >= 0; at = text.indexOf(open, at + 1)) {
    if (!/[\s/>]/.test(text[at + open.length] ?? "")) continue;
    const end = text.indexOf(">", at);
    return end < 0 ? undefined : text.slice(at, end + 1);
  }
  return undefined;
}

interface PassResult {
  // More cell formats than RECORD_LIMIT: those past it were not read.
  formatsCut: boolean;
  // More number formats than RECORD_LIMIT: those past it were not read.
  numberFormatsCut: boolean;
  custom: Map<number, string>;
  cells: CellFormat[];
  masters: CellFormat[];
  spans: Spans;
  defaultFont: DefaultFont | undefined;
}

// The records read with the cell formats in one pass: the lists' first ones, which are those cell formats
// use in the files spreadsheet programs write (a list padded past them is passed over unread). A record
// past them that a cell format uses takes a second pass.
const FIRST_RECORDS = 4096;

// Reads the styles part entry: number formats always, resolved styles when `withStyles` is given (the theme
// its colours refer to). Of the fonts, fills and borders only the first of each list are kept as text as the
// part is read, and only those the cell formats use are read into styles, so that a part padded with any
// number of records (alike or not) costs one inflation and no more memory than what its cells use.
export async function readWorkbookStyles(bytes: Uint8Array, entry: ZipEntry, withStyles?: { theme: ThemeColors }): Promise<WorkbookStyles> {
  const first = await readPass(bytes, entry, { formats: true, masters: withStyles !== undefined, take: withStyles ? { below: FIRST_RECORDS } : undefined });
  const theme = withStyles?.theme ?? [];
  const firstFont = first.spans.fonts.get(0);
  const firstRead = firstFont !== undefined ? readRecord("font", firstFont, theme) : undefined;
  const defaultFont: DefaultFont | undefined = first.defaultFont ?? (firstRead ? { name: firstRead.fontFamily, size: firstRead.fontSize ?? undefined } : undefined);
  const locale = builtInLocaleOfFont(defaultFont?.name);
  const byId = new Map<number, NumberFormat>();
  const formats = first.cells.map(({ numFmtId: id }) => {
    let f = byId.get(id);
    if (!f) {
      const code = first.custom.get(id) ?? (id >= 0 && id < 164 ? builtInPattern(id, locale) : "General");
      f = numberFormat(code);
      byId.set(id, f);
    }
    return f;
  });
  const formatsCut = first.formatsCut || undefined;
  const numberFormatsCut = first.numberFormatsCut || undefined;
  if (!withStyles) return { formats, locale, formatsCut, numberFormatsCut, defaultFont };
  const needed: Record<ListSection, Set<number>> = { fonts: new Set(), fills: new Set(), borders: new Set() };
  for (const f of [...first.cells, ...first.masters]) {
    if (f.applyFont && f.fontId !== undefined) needed.fonts.add(f.fontId);
    if (f.applyFill && f.fillId !== undefined) needed.fills.add(f.fillId);
    if (f.applyBorder && f.borderId !== undefined) needed.borders.add(f.borderId);
  }
  const sections = Object.keys(CHILD) as ListSection[];
  const missing = Object.fromEntries(sections.map((k) => [k, new Set([...needed[k]].filter((id) => id >= FIRST_RECORDS))])) as Record<ListSection, Set<number>>;
  const spans = first.spans;
  if (sections.some((k) => missing[k].size > 0)) {
    const more = await readPass(bytes, entry, { formats: false, masters: false, take: { needed: missing } });
    for (const k of sections) for (const [at, span] of more.spans[k]) spans[k].set(at, span);
  }
  const lists: Lists = { fonts: new Map(), fills: new Map(), borders: new Map() };
  for (const k of sections)
    for (const id of needed[k]) {
      const span = spans[k].get(id);
      if (span !== undefined) lists[k].set(id, readRecord(CHILD[k], span, theme));
    }
  const bases = first.masters.map((m) => resolveFormat(m, undefined, lists));
  const cellStyles = first.cells.map((c) => resolveFormat(c, c.xfId !== undefined ? bases[c.xfId] : undefined, lists));
  return { formats, locale, cellStyles, formatsCut, numberFormatsCut, defaultFont };
}

async function readPass(bytes: Uint8Array, entry: ZipEntry, pass: Pass): Promise<PassResult> {
  const name = entry.name;
  let doctype = false;
  const broken = () => (doctype ? entitiesRefused(name) : new PackageError(`部件 ${name} 不是完整的 XML（文件可能被截断）`));
  const take = pass.take;
  const custom = new Map<number, string>();
  const cells: CellFormat[] = [];
  const masters: CellFormat[] = [];
  let formatsCut = false;
  let numberFormatsCut = false;
  const spans: Spans = { fonts: new Map(), fills: new Map(), borders: new Map() };
  const wanted = (section: ListSection, at: number) => (take === undefined ? false : "below" in take ? at < take.below : take.needed[section].has(at));
  const last = Object.fromEntries(
    (Object.keys(CHILD) as ListSection[]).map((k) => [k, take === undefined ? -1 : "below" in take ? take.below - 1 : [...take.needed[k]].reduce((a, b) => Math.max(a, b), -1)]),
  ) as Record<ListSection, number>;
  const lastWanted = (section: ListSection) => last[section];

  // The XML parser sees the file's frame alone (its root, comments, declarations): every section is cut out
  // of the text by its tags, its records read by their own tags, so that a section of any size costs a
  // search for its end and a record a few string searches, never a parser's event per attribute.
  const path: string[] = [];
  let failed = false;
  const parser = new SaxesParser({ position: false });
  parser.on("error", () => {
    failed = true;
  });
  parser.on("doctype", () => {
    doctype = true;
    failed = true;
  });
  parser.on("opentag", (tag) => {
    path.push(tag.name);
  });
  parser.on("closetag", () => {
    path.pop();
  });
  const feed = (text: string) => {
    // A pass for records alone parses nothing: the first read the rest.
    if (text === "" || !pass.formats) return;
    parser.write(text);
    if (failed) throw broken();
  };

  const kept: ListSection[] = take ? ["fonts", "fills", "borders"] : [];
  // Sections whose records the pass reads itself; all others are passed over by their end tag.
  const recorded = (section: string): section is RecordSection =>
    pass.formats && (section === "numFmts" || section === "cellXfs" || (section === "cellStyleXfs" && pass.masters));
  // The longest start that can be cut at a piece's end and still be recognised in the next.
  const HOLD = 64;
  type Mode =
    | { kind: "outside" }
    | { kind: "pass"; end: string; fonts: boolean }
    | { kind: "keep"; section: ListSection; prefix: string; end: string }
    | { kind: "records"; section: RecordSection; prefix: string; end: string };
  // The name and size of the first font, the workbook's default, read even where the fonts are passed over.
  let defaultFont: DefaultFont | undefined;
  let defaultFontRead = false;
  const readDefaultFont = (span: string) => {
    defaultFontRead = true;
    const name = /<(?:[A-Za-z_][\w.-]*:)?name\s[^>]*\bval\s*=\s*("([^"]*)"|'([^']*)')/.exec(span);
    const size = /<(?:[A-Za-z_][\w.-]*:)?sz\s[^>]*\bval\s*=\s*("([^"]*)"|'([^']*)')/.exec(span);
    const pt = size ? Number(size[2] ?? size[3]) : NaN;
    defaultFont = { name: name ? (name[2] ?? name[3]) : undefined, size: Number.isFinite(pt) && pt > 0 ? pt : undefined };
  };
  let mode: Mode = { kind: "outside" };
  let buf = "";
  // Elements open in the frame: the root's sections are read at depth 1.
  let depth = 0;

  // The position of the next record in the section read.
  let position = 0;
  const keepRecord = (section: ListSection, span: string) => {
    if (wanted(section, position)) spans[section].set(position, span);
    position++;
  };
  // Cell formats written alike (as lists padded with one record are) are read once; they are never changed
  // after reading, so one object serves them all.
  const alike = new Map<string, CellFormat>();
  const readRecord = (section: RecordSection, prefix: string, tag: string, inner: string) => {
    if (section === "numFmts") {
      const at = attributesOf(tag);
      custom.set(Number(at.numFmtId), at.formatCode ?? "");
      return;
    }
    const list = section === "cellXfs" ? cells : masters;
    const alignment = inner === "" ? undefined : childTag(inner, `<${prefix}alignment`);
    if (alignment === undefined) {
      let format = alike.get(tag);
      if (!format) {
        format = readFormat(attributesOf(tag));
        if (alike.size < 4096) alike.set(tag, format);
      }
      list.push(format);
      return;
    }
    const format = readFormat(attributesOf(tag));
    format.alignment = readAlignment(attributesOf(alignment));
    list.push(format);
  };

  // The next record `<child …>` of a section from `at` in `buf`: its start, the end of its start tag and the
  // end of its span; "end" where the section's end comes first; "more" where the text read so far does not
  // hold it whole.
  type Found = { start: number; tagEnd: number; spanEnd: number } | "end" | { more: number };
  const nextRecord = (child: string, childEnd: string, sectionEnd: number, at: number): Found => {
    let start = buf.indexOf(child, at);
    while (start >= 0 && !/[\s/>]/.test(buf[start + child.length] ?? "")) {
      if (start + child.length >= buf.length) break;
      start = buf.indexOf(child, start + 1);
    }
    if (sectionEnd >= 0 && (start < 0 || sectionEnd < start)) return "end";
    if (start < 0 || start + child.length >= buf.length) return { more: start >= 0 ? start : Math.max(at, buf.length - HOLD) };
    const tagEnd = buf.indexOf(">", start);
    if (tagEnd < 0) return { more: start };
    if (buf[tagEnd - 1] === "/") return { start, tagEnd, spanEnd: tagEnd + 1 };
    const close = buf.indexOf(childEnd, tagEnd);
    if (close < 0) return { more: start };
    return { start, tagEnd, spanEnd: close + childEnd.length };
  };

  // Works through `buf` as far as it can; `last` says no more text follows.
  const work = (last: boolean) => {
    for (;;) {
      if (mode.kind === "outside") {
        const lt = buf.indexOf("<");
        if (lt < 0) {
          feed(buf);
          buf = "";
          return;
        }
        feed(buf.slice(0, lt));
        buf = buf.slice(lt);
        if (buf.startsWith("<!--")) {
          const end = buf.indexOf("-->");
          if (end < 0) {
            if (last) throw broken();
            return;
          }
          feed(buf.slice(0, end + 3));
          buf = buf.slice(end + 3);
          continue;
        }
        const close = buf.indexOf(">");
        if (close < 0) {
          if (last) throw broken();
          return;
        }
        const tag = buf.slice(0, close + 1);
        const m = /^<([A-Za-z_][\w.-]*:)?([A-Za-z_][\w.-]*)/.exec(tag);
        const selfClosed = tag[tag.length - 2] === "/";
        if (!m || depth !== 1) {
          // The frame: declarations, the root's tags, whatever is not a section (the parser judges it).
          feed(tag);
          buf = buf.slice(close + 1);
          if (m && !selfClosed) depth++;
          else if (tag.startsWith("</")) depth--;
          continue;
        }
        buf = buf.slice(close + 1);
        if (selfClosed) continue;
        const prefix = m[1] ?? "";
        const section = m[2];
        const end = `</${prefix}${section}>`;
        if ((kept as string[]).includes(section)) mode = { kind: "keep", section: section as ListSection, prefix, end };
        else if (recorded(section)) mode = { kind: "records", section, prefix, end };
        else mode = { kind: "pass", end, fonts: section === "fonts" };
        position = 0;
      } else if (mode.kind === "pass") {
        if (mode.fonts && !defaultFontRead) {
          // The first font's record is held until it is whole (it is short), then read for its name.
          const fontEnd = /<\/(?:[A-Za-z_][\w.-]*:)?font>|<\/(?:[A-Za-z_][\w.-]*:)?fonts>/.exec(buf);
          if (fontEnd) readDefaultFont(buf.slice(0, fontEnd.index));
          else if (!last && buf.length < 1 << 16) return;
          else defaultFontRead = true;
        }
        const at = buf.indexOf(mode.end);
        if (at < 0) {
          if (last) throw broken();
          buf = buf.slice(Math.max(0, buf.length - mode.end.length));
          return;
        }
        buf = buf.slice(at + mode.end.length);
        mode = { kind: "outside" };
      } else {
        const childName = mode.kind === "records" ? RECORD_CHILD[mode.section] : CHILD[mode.section];
        const child = `<${mode.prefix}${childName}`;
        const childEnd = `</${mode.prefix}${childName}>`;
        let at = 0;
        // Where the section ends in this text, found once: the records before it are taken in turn.
        const sectionEnd = buf.indexOf(mode.end);
        for (;;) {
          // Past the last record it takes, the rest of the list is passed over unread.
          if (mode.kind === "keep" && position > lastWanted(mode.section)) {
            buf = buf.slice(at);
            mode = { kind: "pass", end: mode.end, fonts: false };
            break;
          }
          const found = nextRecord(child, childEnd, sectionEnd, at);
          if (found === "end") {
            buf = buf.slice(sectionEnd + mode.end.length);
            mode = { kind: "outside" };
            break;
          }
          if ("more" in found) {
            buf = buf.slice(found.more);
            if (last) throw broken();
            return;
          }
          if (mode.kind === "records") {
            // No workbook a spreadsheet program writes holds this many: the rest is passed over unread.
            if (position >= RECORD_LIMIT) {
              if (mode.section === "numFmts") numberFormatsCut = true;
              else formatsCut = true;
              buf = buf.slice(found.start);
              mode = { kind: "pass", end: mode.end, fonts: false };
              break;
            }
            readRecord(mode.section, mode.prefix, buf.slice(found.start, found.tagEnd + 1), buf.slice(found.tagEnd + 1, found.spanEnd));
            position++;
          } else {
            // A record the pass does not take is stepped over without being cut out.
            keepRecord(mode.section, wanted(mode.section, position) ? buf.slice(found.start, found.spanEnd) : "");
          }
          at = found.spanEnd;
        }
      }
    }
  };

  for await (const chunk of entryText(bytes, entry)) {
    buf += chunk;
    work(false);
  }
  work(true);
  // A pass for records alone fed the parser nothing.
  if (pass.formats) parser.close();
  if (failed || path.length > 0 || mode.kind !== "outside") throw broken();

  return { custom, cells, masters, spans, defaultFont, formatsCut, numberFormatsCut };
}
