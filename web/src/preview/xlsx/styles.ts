// The styles document the server sends beside the workbook copy, and how its flat cell styles become CSS.
import type { CSSProperties } from "react";
import type { SheetData } from "./sheet_xml";

export interface StyleBorder {
  style: string;
  color: string;
}

export interface CellStyle {
  backgroundColor?: string;
  color?: string;
  bold?: boolean;
  italic?: boolean;
  underline?: string;
  strikethrough?: boolean;
  fontFamily?: string;
  fontSize?: number | null;
  verticalAlign?: string;
  horizontal?: string;
  vertical?: string;
  wrapText?: boolean;
  textRotation?: number;
  indent?: number;
  shrinkToFit?: boolean;
  borderTop?: StyleBorder;
  borderRight?: StyleBorder;
  borderBottom?: StyleBorder;
  borderLeft?: StyleBorder;
}

export interface DataBarFill {
  color: string;
  startPercent: number | null;
  widthPercent: number | null;
}

export interface ConditionalIcon {
  iconSet: string;
  level: number;
  count: number;
  showValue: boolean;
}

export interface RichTextRun {
  text: string;
  style: CellStyle;
}

export interface PreviewImage {
  id: string;
  dataUrl: string;
  fromRow: number;
  fromColumn: number;
  fromRowOffset: number | null;
  fromColumnOffset: number | null;
  toRow?: number;
  toColumn?: number;
  toRowOffset?: number | null;
  toColumnOffset?: number | null;
  width?: number | null;
  height?: number | null;
  altText?: string;
}

export interface PreviewComment {
  author?: string;
  text: string;
}

export interface SheetStyles {
  name: string;
  frozenRows: number;
  frozenColumns: number;
  cells: Record<string, CellStyle>;
  explicitCells?: Record<string, boolean>;
  conditionalStyles: Record<string, CellStyle>;
  dataBars: Record<string, DataBarFill>;
  conditionalIcons: Record<string, ConditionalIcon>;
  richText: Record<string, RichTextRun[]>;
  images: PreviewImage[];
  comments: Record<string, PreviewComment>;
  rows: Record<string, CellStyle>;
  columns: Record<string, CellStyle>;
}

export interface SpreadsheetWarning {
  sheet?: string;
  range?: string;
  category: string;
  message: string;
}

export interface FormulaDiagnostics {
  formulaCount: number;
  missingCachedResultCount: number;
  manualCalculation: boolean;
  recalculateOnOpen: boolean;
}

export interface StylesDocument {
  status: "complete" | "partial" | "unavailable";
  warnings: SpreadsheetWarning[];
  formulaDiagnostics: FormulaDiagnostics;
  sheets: SheetStyles[];
}

// Own-property lookup by key: the maps are JSON objects, and a key such as "constructor" must not reach the
// prototype.
export function at<T>(map: Record<string, T> | undefined, key: string): T | undefined {
  return map !== undefined && Object.prototype.hasOwnProperty.call(map, key) ? map[key] : undefined;
}

// The style a cell is drawn with: its column's, then its row's, then its own, then conditional formatting
// on top; each later layer sets only the fields it has.
export function resolveCellStyle(sheet: SheetStyles | undefined, row: number, column: number, key: string): CellStyle {
  if (!sheet) return {};
  return Object.assign({}, at(sheet.columns, String(column + 1)), at(sheet.rows, String(row + 1)), at(sheet.cells, key), at(sheet.conditionalStyles, key));
}

// The styles the server sent for a sheet with the styles read here laid under them, for a workbook whose
// styles part the server could not read: each styled cell, row and column with its cell format's style. One
// object per sheet as drawn, so that the grid's geometry is worked out once for it.
const ownStyles = new WeakMap<SheetData, { server: SheetStyles | undefined; styles: SheetStyles }>();

export function withOwnStyles(server: SheetStyles | undefined, sheet: SheetData | null, cellStyles: CellStyle[] | undefined): SheetStyles | undefined {
  const ids = sheet?.styleIds;
  if (!sheet || !ids || !cellStyles) return server;
  const known = ownStyles.get(sheet);
  if (known && known.server === server) return known.styles;
  const pick = <K extends string | number>(from: Map<K, number>, key: (k: K) => string) => {
    const out: Record<string, CellStyle> = {};
    for (const [k, id] of from) {
      const style = cellStyles[id];
      if (style && Object.keys(style).length > 0) out[key(k)] = style;
    }
    return out;
  };
  const base: SheetStyles = server ?? {
    name: sheet.name,
    frozenRows: 0,
    frozenColumns: 0,
    cells: {},
    conditionalStyles: {},
    dataBars: {},
    conditionalIcons: {},
    richText: {},
    images: [],
    comments: {},
    rows: {},
    columns: {},
  };
  const styles: SheetStyles = {
    ...base,
    cells: { ...pick(ids.cells, (k) => k), ...base.cells },
    rows: { ...pick(ids.rows, (r) => String(r + 1)), ...base.rows },
    columns: { ...pick(ids.columns, (c) => String(c + 1)), ...base.columns },
  };
  ownStyles.set(sheet, { server, styles });
  return styles;
}

const HORIZONTAL: Record<string, CSSProperties["textAlign"]> = {
  left: "left",
  center: "center",
  centerContinuous: "center",
  right: "right",
  justify: "justify",
  distributed: "justify",
  fill: "left",
};

const VERTICAL: Record<string, CSSProperties["alignItems"]> = {
  top: "flex-start",
  center: "center",
  justify: "stretch",
  distributed: "stretch",
  bottom: "flex-end",
};

// The width of one indent level in px.
const INDENT_PX = 9;

const border = (b: StyleBorder | undefined) => (b ? `${b.style} ${b.color}` : undefined);

// CSS for a cell box: fill, font, borders and the alignment of its content (a flex box, so that vertical
// alignment works). `fallback` is the alignment of the value's kind when the style gives none.
export function cellCss(style: CellStyle, fallback: "left" | "right" | "center" = "left"): CSSProperties {
  const css: CSSProperties = {};
  if (style.backgroundColor) css.backgroundColor = style.backgroundColor;
  Object.assign(css, fontCss(style));
  if (style.borderTop) css.borderTop = border(style.borderTop);
  if (style.borderRight) css.borderRight = border(style.borderRight);
  if (style.borderBottom) css.borderBottom = border(style.borderBottom);
  if (style.borderLeft) css.borderLeft = border(style.borderLeft);
  const horizontal = (style.horizontal && HORIZONTAL[style.horizontal]) || fallback;
  css.textAlign = horizontal;
  css.justifyContent = horizontal === "right" ? "flex-end" : horizontal === "center" ? "center" : "flex-start";
  css.alignItems = (style.vertical && VERTICAL[style.vertical]) || "flex-end";
  css.whiteSpace = style.wrapText ? "pre-wrap" : "pre";
  if (style.wrapText) css.overflowWrap = "anywhere";
  if (style.indent && style.indent > 0) {
    if (horizontal === "right") css.paddingRight = style.indent * INDENT_PX;
    else css.paddingLeft = style.indent * INDENT_PX;
  }
  return css;
}

// The font alone, for the text of a cell and for rich-text runs.
export function fontCss(style: CellStyle): CSSProperties {
  const css: CSSProperties = {};
  if (style.color) css.color = style.color;
  if (style.bold) css.fontWeight = 700;
  if (style.italic) css.fontStyle = "italic";
  const lines: string[] = [];
  if (style.underline) lines.push("underline");
  if (style.strikethrough) lines.push("line-through");
  if (lines.length > 0) css.textDecorationLine = lines.join(" ");
  if (style.underline === "double" || style.underline === "doubleAccounting") css.textDecorationStyle = "double";
  if (style.fontFamily) css.fontFamily = `"${style.fontFamily.replace(/["\\]/g, "")}"`;
  if (typeof style.fontSize === "number" && Number.isFinite(style.fontSize) && style.fontSize > 0) css.fontSize = `${style.fontSize}pt`;
  if (style.verticalAlign === "superscript") css.verticalAlign = "super";
  if (style.verticalAlign === "subscript") css.verticalAlign = "sub";
  return css;
}

// The rotation of a cell's text: 1 to 90 degrees turn it up (counter-clockwise), 91 to 180 down by the
// amount over 90, 255 stacks it vertically. The text turns about the corner of its first letter that keeps
// the whole of it right of the cell's left edge (the top one turning up, the bottom one turning down), so
// that its first letter is not cut off at the edge.
export function rotationCss(rotation: number | undefined): CSSProperties | null {
  if (rotation === undefined || rotation === 0) return null;
  if (rotation === 255) return { writingMode: "vertical-rl", textOrientation: "upright" };
  if (rotation >= 1 && rotation <= 90) return { display: "inline-block", transform: `rotate(-${rotation}deg)`, transformOrigin: "left top" };
  if (rotation >= 91 && rotation <= 180) return { display: "inline-block", transform: `rotate(${rotation - 90}deg)`, transformOrigin: "left bottom" };
  return null;
}
