// How stored numbers read as text: the shortest decimal that reads back to the same double, never with an
// exponent (the server compares conditional rules against this same text), and the few number formats the
// preview draws: General, 0, 0.00, #,##0, #,##0.00, 0%, 0.00% and the built-in dates 14 to 22.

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

function grouped(integer: string): string {
  return integer.replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

// Fixed decimals, rounded half away from zero on the decimal text (toFixed rounds the binary value).
function fixed(value: number, decimals: number, group: boolean): string {
  const negative = value < 0;
  const exact = numberText(Math.abs(value));
  const [int, frac = ""] = exact.split(".");
  let digits = int + frac.padEnd(decimals, "0").slice(0, decimals);
  if (frac.length > decimals && frac.charCodeAt(decimals) >= 53 /* '5' */) {
    // Carry the rounding through the digit string.
    const chars = digits.split("");
    let i = chars.length - 1;
    for (; i >= 0; i--) {
      if (chars[i] === "9") chars[i] = "0";
      else {
        chars[i] = String.fromCharCode(chars[i].charCodeAt(0) + 1);
        break;
      }
    }
    digits = (i < 0 ? "1" : "") + chars.join("");
  }
  const head = digits.slice(0, digits.length - decimals).replace(/^0+(?=\d)/, "") || "0";
  const tail = digits.slice(digits.length - decimals);
  const body = (group ? grouped(head) : head) + (decimals > 0 ? `.${tail}` : "");
  return negative && /[1-9]/.test(body) ? `-${body}` : body;
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

interface DateParts {
  year: number;
  month: number;
  day: number;
  hour: number;
  minute: number;
  second: number;
}

// A serial date of the 1900 system (with its 29 February 1900) or of the 1904 system.
export function serialDate(serial: number, date1904: boolean): DateParts | null {
  if (!Number.isFinite(serial) || serial < 0 || serial > 2958466) return null;
  let days = Math.floor(serial);
  let seconds = Math.round((serial - days) * 86400);
  if (seconds >= 86400) {
    days += 1;
    seconds -= 86400;
  }
  let base: number;
  if (date1904) base = Date.UTC(1904, 0, 1);
  else if (days === 60) return { year: 1900, month: 2, day: 29, hour: Math.floor(seconds / 3600), minute: Math.floor(seconds / 60) % 60, second: seconds % 60 };
  else base = days < 60 ? Date.UTC(1899, 11, 31) : Date.UTC(1899, 11, 30);
  const date = new Date(base + days * 86400000);
  return {
    year: date.getUTCFullYear(),
    month: date.getUTCMonth() + 1,
    day: date.getUTCDate(),
    hour: Math.floor(seconds / 3600),
    minute: Math.floor(seconds / 60) % 60,
    second: seconds % 60,
  };
}

const two = (n: number) => String(n).padStart(2, "0");
const clock12 = (d: DateParts) => `${d.hour % 12 === 0 ? 12 : d.hour % 12}:${two(d.minute)}`;

const DATE_FORMATS: Record<number, (d: DateParts) => string> = {
  14: (d) => `${d.year}/${d.month}/${d.day}`,
  15: (d) => `${d.day}-${MONTHS[d.month - 1]}-${two(d.year % 100)}`,
  16: (d) => `${d.day}-${MONTHS[d.month - 1]}`,
  17: (d) => `${MONTHS[d.month - 1]}-${two(d.year % 100)}`,
  18: (d) => `${clock12(d)} ${d.hour < 12 ? "AM" : "PM"}`,
  19: (d) => `${clock12(d)}:${two(d.second)} ${d.hour < 12 ? "AM" : "PM"}`,
  20: (d) => `${d.hour}:${two(d.minute)}`,
  21: (d) => `${d.hour}:${two(d.minute)}:${two(d.second)}`,
  22: (d) => `${d.year}/${d.month}/${d.day} ${d.hour}:${two(d.minute)}`,
};

// The built-in number format ids this preview draws; custom codes that spell one of them count as it.
const CODES: Record<string, number> = {
  General: 0,
  "0": 1,
  "0.00": 2,
  "#,##0": 3,
  "#,##0.00": 4,
  "0%": 9,
  "0.00%": 10,
  "m/d/yyyy": 14,
  "yyyy/m/d": 14,
  "d-mmm-yy": 15,
  "d-mmm": 16,
  "mmm-yy": 17,
  "h:mm AM/PM": 18,
  "h:mm:ss AM/PM": 19,
  "h:mm": 20,
  "h:mm:ss": 21,
  "m/d/yyyy h:mm": 22,
  "yyyy/m/d h:mm": 22,
};

// The built-in id a custom format code stands for, or General (0) when the preview does not draw it.
export function formatIdOfCode(code: string): number {
  return CODES[code.trim()] ?? 0;
}

// A stored number as the cell shows it under built-in format `id` (anything not listed reads as General).
export function formatNumber(value: number, id: number, date1904 = false): string {
  switch (id) {
    case 1:
      return fixed(value, 0, false);
    case 2:
      return fixed(value, 2, false);
    case 3:
      return fixed(value, 0, true);
    case 4:
      return fixed(value, 2, true);
    case 9:
      return `${fixed(value * 100, 0, false)}%`;
    case 10:
      return `${fixed(value * 100, 2, false)}%`;
  }
  const date = DATE_FORMATS[id];
  if (date) {
    const parts = serialDate(value, date1904);
    if (parts) return date(parts);
  }
  return numberText(value);
}

export const isDateFormat = (id: number) => id in DATE_FORMATS;
