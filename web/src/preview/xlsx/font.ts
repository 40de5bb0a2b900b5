// The grid's fonts: the CSS font a cell is drawn in, and the width of the workbook's default font's digit,
// which column widths are counted in.
import type { CellStyle } from "./styles";

// The grid's own font when a cell names none (spreadsheet.css).
export const DEFAULT_FAMILY = 'Calibri, Carlito, "Segoe UI", "Noto Sans", "Noto Sans CJK SC", sans-serif';
export const DEFAULT_SIZE_PT = 11;

export function cssFont(style: CellStyle): string {
  const size = typeof style.fontSize === "number" && Number.isFinite(style.fontSize) && style.fontSize > 0 ? style.fontSize : DEFAULT_SIZE_PT;
  const family = style.fontFamily ? `"${style.fontFamily.replace(/["\\]/g, "")}", ${DEFAULT_FAMILY}` : DEFAULT_FAMILY;
  return `${style.italic ? "italic " : ""}${style.bold ? "700" : "400"} ${size}pt ${family}`;
}

// The digit of 11 pt Calibri (Carlito, its metrics) as LibreOffice counts it: 111 twips.
export const DEFAULT_DIGIT_PX = 111 / 15;

// The workbook's default font (its first font record), as the styles part names it.
export interface DefaultFont {
  name?: string;
  size?: number;
}

type Context = { font: string; measureText(text: string): { width: number } };

function measuringContext(): Context | null {
  try {
    if (typeof OffscreenCanvas !== "undefined") return new OffscreenCanvas(1, 1).getContext("2d") as Context | null;
    if (typeof document !== "undefined") return document.createElement("canvas").getContext("2d") as Context | null;
  } catch {
    // No canvas where the page is read (a test's document): the stand-in below.
  }
  return null;
}

// The width in px of the default font's digit "0" as this page draws it (the font the grid draws the
// cells in); without a text engine, Calibri's digit at the font's size.
export function digitWidth(font: DefaultFont | undefined): number {
  const size = font?.size !== undefined && Number.isFinite(font.size) && font.size > 0 ? font.size : DEFAULT_SIZE_PT;
  const context = measuringContext();
  if (context) {
    context.font = cssFont({ fontFamily: font?.name, fontSize: size });
    const width = context.measureText("0").width;
    if (Number.isFinite(width) && width > 0) return width;
  }
  return (DEFAULT_DIGIT_PX * size) / DEFAULT_SIZE_PT;
}

// A width in characters of the default font's digit (`digit` px) in px, as LibreOffice lays it out: the
// characters times the digit, in whole twips, at 96 dpi (its screen draws the whole px of it; a fraction of a
// px is kept here, since what fits a cell is judged on the twips).
export const columnPx = (width: number, digit = DEFAULT_DIGIT_PX) => Math.round(width * digit * 15) / 15;

// What a sheet's <sheetFormatPr> says of its default width (null: the sheet has none).
export interface SheetFormat {
  defaultColWidth?: string;
  baseColWidth?: string;
}

// The width in px of a column the sheet sets no width for: `defaultColWidth` characters; else
// `baseColWidth` characters (8 unless set) and 5 px of padding and grid line; a sheet without
// <sheetFormatPr> 8.5 characters, as LibreOffice draws each.
export function defaultColumnPx(format: SheetFormat | null, digit = DEFAULT_DIGIT_PX): number {
  if (format === null) return columnPx(8.5, digit);
  const set = Number(format.defaultColWidth);
  if (format.defaultColWidth !== undefined && Number.isFinite(set) && set > 0) return columnPx(set, digit);
  const base = Number(format.baseColWidth);
  const chars = format.baseColWidth !== undefined && Number.isFinite(base) && base > 0 ? base : 8;
  return Math.round(chars * digit * 15 + 75) / 15;
}
