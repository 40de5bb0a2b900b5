// How a value sits in its cell beyond its style: text wider than its cell spills into the empty cells
// beside it (right of left-aligned text, left of right-aligned, both sides of centred), a number wider than
// its cell shows ### across it, a row without a height of its own grows for a larger font, and where an
// internal link points.
import { parseCellRef } from "./reader";
import { cssFont } from "./font";
import type { CellStyle } from "./styles";

export { cssFont };

// The width in px of `text` drawn in the CSS `font`.
export type Measure = (text: string, font: string) => number;

// The cell's padding on each side and the width of one indent level (styles.ts).
const PADDING = 3;
const INDENT_PX = 9;
// The px of a cell a number under a format of its own leaves free beside its text, as LibreOffice draws it
// (its PDF of such cells puts the margin between 3.0 and 3.4 px).
const NUMBER_MARGIN = 3.25;
// Spreadsheet programs spill text across a bounded run of cells.
const MOST_SPILLED_CELLS = 64;

// The height in px a row needs for a font of `pt` points: the line and its room, as spreadsheet programs
// size rows (11 pt fits the default 20 px row), plus the px a cell's border takes.
export function rowHeightForFont(pt: number): number {
  if (!Number.isFinite(pt) || pt <= 0) return 0;
  return Math.ceil(pt * 1.75 + 0.75);
}

export interface CellLayout {
  // The text drawn instead of the value (### for a number that does not fit).
  text?: string;
  hashes?: boolean;
  // A number that fits by its digits but is drawn a little wider by a stand-in font is narrowed by this
  // factor rather than cut.
  squeeze?: number;
  // The px the text reaches past the cell on each side, and the width it is drawn in.
  spill?: { left: number; right: number; width: number };
  // Shrink to fit: the text is drawn in its font scaled by this factor, so that it fits its cell.
  shrink?: number;
}

export function cellLayout(cell: {
  text: string;
  // A number (or date): never spills, shows ### when it does not fit.
  number: boolean;
  // A number shown in General: a narrow column shows it with fewer digits, or in exponent form, first.
  general?: boolean;
  style: CellStyle;
  width: number;
  // The width of the cell `step` columns away (negative: to the left) when it is empty and may take the
  // spill, else null.
  neighbours: (step: number) => number | null;
  // Centre across selection: the width of the cell `step` columns to the right when it is empty and
  // centred across the selection too (the run the text is centred over), else null.
  continued?: (step: number) => number | null;
  measure: Measure;
  // Rich text: its runs, each drawn in the cell's font with its own on top (the text is theirs joined).
  runs?: { text: string; style?: CellStyle }[];
  // The px of the default font's digit that the column widths count in (7 unless told).
  digit?: number;
}): CellLayout | null {
  const { style } = cell;
  if (style.wrapText || (style.textRotation ?? 0) !== 0) return null;
  const inner = cell.width - 2 * PADDING - (style.indent ?? 0) * INDENT_PX;
  if (inner <= 0) return null;
  const font = cssFont(style);
  const width = cell.runs ? cell.runs.reduce((w, run) => w + cell.measure(run.text, cssFont({ ...style, ...(run.style ?? {}) })), 0) : cell.measure(cell.text, font);
  // Shrink to fit draws text and numbers alike in a smaller font, never spilled nor ###.
  if (style.shrinkToFit) return width > inner ? { shrink: inner / width } : null;
  if (style.horizontal === "centerContinuous" && cell.continued) {
    // The text is centred over its cell and the empty cells after it that continue the selection.
    let run = 0;
    for (let k = 1; k <= MOST_SPILLED_CELLS; k++) {
      const w = cell.continued(k);
      if (w === null) break;
      run += w;
    }
    if (run > 0) {
      const over = Math.max(0, width - inner - run);
      const half = Math.min(cell.neighbours(-1) ?? 0, over / 2);
      return { spill: { left: half, right: run + half, width: inner + run + 2 * half } };
    }
  }
  if (cell.number) {
    // Column widths count digits of the default font: whether a number fits is judged in those units, so
    // a stand-in font with wider digits does not push a number that fits into ###.
    const digit = cell.measure("0", cssFont({}));
    const scale = digit > 0 ? (cell.digit ?? 7) / digit : 1;
    const exponentForm = cell.general && /E/i.test(cell.text);
    // A number under a format of its own fits where its text leaves LibreOffice's margin of the cell free
    // (34,996.50 in Calibri's default column): one that reaches into the padding is narrowed into the text
    // box. General is fitted by its own rules below.
    if (width * scale <= (cell.general ? inner : inner + 2 * PADDING - NUMBER_MARGIN) && !exponentForm) return width > inner ? { squeeze: inner / width } : null;
    // General's own text is drawn whole wherever it fits the room that a shortened one is fitted to (the
    // cell less its far padding): only a text wider than that is shortened, so that every digit that fits
    // is kept (99999.5 in a column of 7, where a shortened text would round it to 100000).
    // A text in the exponent form is never taken whole: spreadsheet programs fit such a value's digits to the
    // column (3E+15 in a column of 7, where 2.5E+15 would fit).
    if (cell.general && width * scale <= inner + PADDING && !(Math.abs(Number(cell.text)) < 1e-4) && !exponentForm)
      return { squeeze: inner / width };
    if (cell.general) {
      const value = Number(cell.text);
      // Fitted in the same digit units, into the cell less its far padding, which the text may run into.
      const m = generalMetrics(font, cell.measure);
      const scaled = { digit: m.digit * scale, dot: m.dot * scale, sign: m.sign * scale, exp: m.exp * scale };
      const text = Number.isFinite(value) ? fitGeneral(value, inner + PADDING, scaled, (t) => cell.measure(t, font) * scale) : null;
      if (text !== null) {
        const w = cell.measure(text, font);
        return w > inner ? { text, squeeze: inner / w } : { text };
      }
    }
    const hash = cell.measure("#", font);
    return { text: "#".repeat(Math.max(1, Math.floor(inner / Math.max(hash, 1)))), hashes: true };
  }
  if (width <= inner) return null;
  const horizontal = style.horizontal ?? "general";
  const reach = (direction: 1 | -1, need: number) => {
    let got = 0;
    for (let k = 1; k <= MOST_SPILLED_CELLS && got < need; k++) {
      const w = cell.neighbours(direction * k);
      if (w === null) break;
      got += w;
    }
    return Math.min(got, need);
  };
  const over = width - inner;
  let left = 0;
  let right = 0;
  if (horizontal === "general" || horizontal === "left") right = reach(1, over);
  else if (horizontal === "right") left = reach(-1, over);
  else if (horizontal === "center" || horizontal === "centerContinuous") {
    // Centred text spills evenly, and only as far as both sides allow.
    const half = Math.min(reach(1, over / 2), reach(-1, over / 2));
    left = half;
    right = half;
  } else return null;
  if (left <= 0 && right <= 0) return null;
  return { spill: { left, right, width: inner + left + right } };
}

// The widths General's fit reads in the cell's font: its widest digit and the narrower point, minus and E.
export interface GeneralMetrics {
  digit: number;
  dot: number;
  sign: number;
  exp: number;
}

// Per measuring function (a page's canvas), per font.
const metricsCache = new WeakMap<Measure, Map<string, GeneralMetrics>>();

function generalMetrics(font: string, measure: Measure): GeneralMetrics {
  let fonts = metricsCache.get(measure);
  if (!fonts) metricsCache.set(measure, (fonts = new Map()));
  let m = fonts.get(font);
  if (!m) {
    let digit = 0;
    for (let d = 0; d <= 9; d++) digit = Math.max(digit, measure(String(d), font));
    m = { digit, dot: measure(".", font), sign: measure("-", font), exp: measure("E", font) };
    if (fonts.size > 64) fonts.clear();
    fonts.set(font, m);
  }
  return m;
}

// Decimal digits after rounding, trailing zeros dropped.
function fixedTrimmed(value: number, decimals: number): string {
  const text = value.toFixed(decimals);
  const trimmed = text.includes(".") ? text.replace(/0+$/, "").replace(/\.$/, "") : text;
  return trimmed === "-0" ? "0" : trimmed;
}

// The exponent form in `chars` characters: one digit, the point and the decimals that fit, E and a signed
// exponent of at least two digits (1E-07, 1.23E+09).
function scientificGeneral(value: number, chars: number): string {
  const exponent = Math.floor(Math.log10(Math.abs(value)));
  const frame = 6 + (Math.abs(exponent) >= 100 ? 1 : 0);
  let decimals = chars > frame ? chars - frame : 0;
  if (decimals && value < 0) decimals--;
  let [mantissa, e] = value.toExponential(Math.min(decimals, 14)).split("e");
  if (mantissa.includes(".")) mantissa = mantissa.replace(/0+$/, "").replace(/\.$/, "");
  const n = Number(e);
  return `${mantissa}E${n < 0 ? "-" : "+"}${String(Math.abs(n)).padStart(2, "0")}`;
}

// General's text for `value` in `chars` characters: the decimals that fit after the integer part (up to 15
// digits of it), else the exponent form; values under 1E-04 always in the exponent form.
function generalIn(value: number, chars: number): string {
  if (value === 0) return "0";
  const abs = Math.abs(value);
  if (abs < 1e-4) return scientificGeneral(value, chars);
  const integerDigits = abs >= 1 ? Math.floor(Math.log10(abs)) + 1 : 1;
  if (integerDigits > 15) return scientificGeneral(value, chars);
  let decimals = chars >= integerDigits ? chars - integerDigits : 0;
  if (decimals && value < 0) decimals--;
  if (decimals) decimals--;
  const text = fixedTrimmed(value, Math.min(decimals, 20));
  return text.length > chars ? scientificGeneral(value, chars) : text;
}

// A General number that does not fit `room` px, in the form spreadsheet programs draw it there: as many
// characters as digits of the font fit, then given back the width the point, the minus and the E save
// against a digit, and that many characters again; null (###) when even that text is wider than its room.
export function fitGeneral(value: number, room: number, m: GeneralMetrics, width: (text: string) => number): string | null {
  if (!(m.digit > 0) || room <= 0) return null;
  let text = generalIn(value, Math.floor(room / m.digit));
  let dots = 0;
  let signs = 0;
  let exps = 0;
  for (const ch of text) {
    if (ch === "-") signs++;
    else if (ch === ".") dots++;
    else if (ch === "E") exps++;
  }
  // A small value rounded to 0 may still fit with its point, which is narrower than a digit.
  if (text === "0" && value !== 0) dots = 1;
  const widened = room + (m.digit - m.dot) * dots + (m.digit - m.sign) * signs + (m.digit - m.exp) * exps;
  if (dots || signs || exps) text = generalIn(value, Math.floor(widened / m.digit));
  return width(text) > widened ? null : text;
}

// The sheet and 0-based cell an internal link's location names ("Sheet2!B3", "'Q1 data'!A1:C4", "#B3",
// "B3" on the link's own sheet); null for a defined name or anything else it cannot place.
// An outside link's address when it may be opened: web and mail addresses only (a "javascript:" or "file:"
// address from a workbook is drawn as plain text).
export function safeLinkUrl(url: string): string | null {
  const trimmed = url.trim();
  return /^(https?:\/\/|mailto:)/i.test(trimmed) ? trimmed : null;
}

export function linkTarget(location: string, currentSheet: string): { sheet: string; row: number; column: number } | null {
  let text = location.trim().replace(/^#/, "");
  let sheet = currentSheet;
  const bang = text.lastIndexOf("!");
  if (bang >= 0) {
    sheet = text.slice(0, bang);
    if (sheet.startsWith("'") && sheet.endsWith("'") && sheet.length >= 2) sheet = sheet.slice(1, -1).replace(/''/g, "'");
    text = text.slice(bang + 1);
  }
  const ref = parseCellRef(text.split(":")[0] ?? "");
  if (!ref || sheet === "") return null;
  return { sheet, row: ref[0], column: ref[1] };
}
