// How a value sits in its cell beyond its style: text wider than its cell spills into the empty cells
// beside it (right of left-aligned text, left of right-aligned, both sides of centred), a number wider than
// its cell shows ### across it, a row without a height of its own grows for a larger font, and where an
// internal link points.
import { parseCellRef } from "./reader";
import type { CellStyle } from "./styles";

// The width in px of `text` drawn in the CSS `font`.
export type Measure = (text: string, font: string) => number;

// The grid's own font when a cell names none (spreadsheet.css).
const DEFAULT_FAMILY = 'Calibri, Carlito, "Segoe UI", "Noto Sans", "Noto Sans CJK SC", sans-serif';
const DEFAULT_SIZE_PT = 11;
// The cell's padding on each side and the width of one indent level (styles.ts).
const PADDING = 3;
const INDENT_PX = 9;
// Spreadsheet programs spill text across a bounded run of cells.
const MOST_SPILLED_CELLS = 64;

export function cssFont(style: CellStyle): string {
  const size = typeof style.fontSize === "number" && Number.isFinite(style.fontSize) && style.fontSize > 0 ? style.fontSize : DEFAULT_SIZE_PT;
  const family = style.fontFamily ? `"${style.fontFamily.replace(/["\\]/g, "")}", ${DEFAULT_FAMILY}` : DEFAULT_FAMILY;
  return `${style.italic ? "italic " : ""}${style.bold ? "700" : "400"} ${size}pt ${family}`;
}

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
  measure: Measure;
}): CellLayout | null {
  const { style } = cell;
  if (style.wrapText || style.shrinkToFit || (style.textRotation ?? 0) !== 0) return null;
  const inner = cell.width - 2 * PADDING - (style.indent ?? 0) * INDENT_PX;
  if (inner <= 0) return null;
  const font = cssFont(style);
  const width = cell.measure(cell.text, font);
  if (cell.number) {
    // Column widths count digits of the default font, 7 px each: whether a number fits is judged in those
    // units, so a stand-in font with wider digits does not push a number that fits into ###.
    const digit = cell.measure("0", cssFont({}));
    const scale = digit > 0 ? 7 / digit : 1;
    // General counts every character of its text as a digit, the point and the sign too, as Excel fits it
    // (-98765.4 and 0.333333 in a column of the default width, not -98765.43 or 0.3333333).
    const fits = (text: string, w: number) => (cell.general ? Math.max(w * scale, text.length * 7) : w * scale) <= inner;
    if (fits(cell.text, width)) return width > inner ? { squeeze: inner / width } : null;
    if (cell.general) {
      // Of the shorter forms that fit, the one that keeps the most significant digits (the decimal one
      // on a tie).
      const value = Number(cell.text);
      let best: { text: string; w: number; digits: number } | null = null;
      for (const text of Number.isFinite(value) ? shorterGeneral(value) : []) {
        const w = cell.measure(text, font);
        if (!fits(text, w)) continue;
        const digits = significantDigits(text);
        if (!best || digits > best.digits) best = { text, w, digits };
      }
      if (best) return best.w > inner ? { text: best.text, squeeze: inner / best.w } : { text: best.text };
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

function significantDigits(text: string): number {
  const mantissa = text.split("E")[0].replace(/[-.]/g, "").replace(/^0+/, "");
  return mantissa.replace(/0+$/, "").length;
}

// A General number in fewer digits, longest first, as a narrow column shows it: rounded decimals while the
// integer part fits, then the exponent form (1.23457E+11, 1.2E+11, 1E+11).
export function* shorterGeneral(value: number): Generator<string> {
  const abs = Math.abs(value);
  const exponent = (digits: number) => {
    const [m, e] = value.toExponential(digits - 1).split("e");
    const mantissa = m.includes(".") ? m.replace(/\.?0+$/, "") : m;
    const n = Number(e);
    return `${mantissa}E${n < 0 ? "-" : "+"}${String(Math.abs(n)).padStart(2, "0")}`;
  };
  const integerDigits = abs >= 1 ? Math.floor(Math.log10(abs)) + 1 : 1;
  if (abs < 1e11 && abs >= 1e-9) {
    for (let decimals = 9; decimals >= 0; decimals--) {
      if (integerDigits + decimals > 10) continue;
      const fixed = value.toFixed(decimals);
      const text = fixed.includes(".") ? fixed.replace(/0+$/, "").replace(/\.$/, "") : fixed;
      if (Number(text) === 0 && value !== 0) break;
      yield text;
    }
  }
  for (let digits = 6; digits >= 1; digits--) yield exponent(digits);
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
