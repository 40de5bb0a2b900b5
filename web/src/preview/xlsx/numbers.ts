// How stored numbers read as text: the shortest decimal that reads back to the same double, never with an
// exponent (the server compares conditional rules against this same text); and how a cell shows its value
// under its number format, through the full format language of the numfmt library (sections, conditions,
// colours, dates and times in both date systems, elapsed times, fractions, scientific, text sections,
// literal and escaped text), always in the neutral locale so that a page shows the same text everywhere.
import { format, formatColor, getFormatFromId, isDateFormat as isDatePattern, isValidFormat } from "numfmt";

// The shortest round-trip digits of JavaScript's own conversion, written out without an exponent.
export function numberText(value: number): string {
  if (!Number.isFinite(value)) return String(value);
  if (Object.is(value, -0)) return "0";
  const text = String(value);
  const e = text.indexOf("e");
  if (e < 0) return text;
  const negative = text.startsWith("-");
  const mantissa = text.slice(negative ? 1 : 0, e);
  const exponent = Number(text.slice(e + 1));
  const dot = mantissa.indexOf(".");
  const digits = mantissa.replace(".", "");
  // Where the decimal point falls within `digits`.
  const point = (dot < 0 ? mantissa.length : dot) + exponent;
  let out: string;
  if (point <= 0) out = `0.${"0".repeat(-point)}${digits}`;
  else if (point >= digits.length) out = digits + "0".repeat(point - digits.length);
  else out = `${digits.slice(0, point)}.${digits.slice(point)}`;
  return negative ? `-${out}` : out;
}

// Built-in formats whose text depends on the locale: the preview draws them as it always has (year first,
// as the workbooks it meets are mostly saved in a Chinese locale); the rest come from the library's table.
const BUILT_IN: Record<number, string> = {
  14: "yyyy/m/d",
  15: "d-mmm-yy",
  16: "d-mmm",
  17: "mmm-yy",
  18: "h:mm AM/PM",
  19: "h:mm:ss AM/PM",
  20: "h:mm",
  21: "h:mm:ss",
  22: "yyyy/m/d h:mm",
};

// Excel's colours for the named colour codes, which the library gives by name.
const NAMED_COLORS: Record<string, string> = {
  black: "#000000",
  white: "#FFFFFF",
  red: "#FF0000",
  green: "#00FF00",
  blue: "#0000FF",
  yellow: "#FFFF00",
  magenta: "#FF00FF",
  cyan: "#00FFFF",
};

// One cell format's number format, resolved once per workbook.
export interface NumberFormat {
  pattern: string;
  // Dates and times of day: a 1904 workbook's serials are moved to the 1900 system before formatting.
  date: boolean;
  // The pattern has a text section (an "@"), which applies to stored texts as well.
  text: boolean;
}

export const GENERAL: NumberFormat = { pattern: "General", date: false, text: false };

// The format of a pattern as stored; a pattern the library cannot read falls back to General.
export function numberFormat(pattern: string): NumberFormat {
  const code = pattern.trim();
  if (code === "" || /^general$/i.test(code)) return GENERAL;
  if (!isValidFormat(code)) return GENERAL;
  // Elapsed times ([h]:mm) count a span, not a day of a calendar: they stay where the date system puts them.
  const elapsed = /\[(h+|m+|s+)\]/i.test(code);
  return { pattern: code, date: isDatePattern(code) && !elapsed, text: /(^|[^\\"])@/.test(code.replace(/"[^"]*"/g, "")) };
}

// The pattern of a built-in format id; an id with no built-in pattern is General.
export function builtInPattern(id: number): string {
  return BUILT_IN[id] ?? (getFormatFromId(id) || "General");
}

const OPTIONS = { throws: false, dateSpanLarge: false, leap1900: true } as const;

export interface FormattedValue {
  text: string;
  // A colour the format gives the value ([Red] and the like), as #RRGGBB.
  color?: string;
}

function colorOf(f: NumberFormat, value: number | string): string | undefined {
  if (!f.pattern.includes("[")) return undefined;
  const c = formatColor(f.pattern, value, { throws: false });
  if (typeof c !== "string") return undefined;
  return NAMED_COLORS[c.toLowerCase()] ?? (/^#[0-9a-f]{6}$/i.test(c) ? c.toUpperCase() : undefined);
}

// A stored number as the cell shows it under `f`.
export function formatValue(value: number, f: NumberFormat, date1904 = false): FormattedValue {
  // The usual case, an integer under General, without the library's round trip.
  if (f === GENERAL && Number.isInteger(value) && Math.abs(value) < 1e11) return { text: Object.is(value, -0) ? "0" : String(value) };
  const v = f.date && date1904 ? value + 1462 : value;
  const text = format(f.pattern, v, OPTIONS);
  return { text, color: colorOf(f, v) };
}

// A stored text as the cell shows it: only a text section changes it.
export function formatText(value: string, f: NumberFormat): FormattedValue {
  if (!f.text) return { text: value };
  return { text: format(f.pattern, value, OPTIONS), color: colorOf(f, value) };
}

// A stored number as the cell shows it under built-in format `id`.
export function formatNumber(value: number, id: number, date1904 = false): string {
  return formatValue(value, numberFormat(builtInPattern(id)), date1904).text;
}
