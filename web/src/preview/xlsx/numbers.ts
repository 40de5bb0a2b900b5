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

// Built-in formats whose text depends on the locale. The file stores only the id: the text is the one the
// writer's locale gives it. Ids 14-22 are drawn as they always have been (year first, as the workbooks the
// preview meets are mostly saved in a Chinese locale); the Asian ids 27-36 and 50-58 as the workbook's
// locale writes them (Chinese unless the workbook says otherwise); the rest come from the library's table.
export type BuiltInLocale = "zh-CN" | "ko-KR";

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

const ZH_YEAR_MONTH = 'yyyy"年"m"月"';
const ZH_MONTH_DAY = 'm"月"d"日"';
const ZH_HALF_MINUTES = '上午/下午h"时"mm"分"';
const ZH_HALF_SECONDS = '上午/下午h"时"mm"分"ss"秒"';
const KO_YEAR_MONTH_DAY = 'yyyy"年" mm"月" dd"日"';

const ASIAN_BUILT_IN: Record<BuiltInLocale, Record<number, string>> = {
  "zh-CN": {
    27: ZH_YEAR_MONTH,
    28: ZH_MONTH_DAY,
    29: ZH_MONTH_DAY,
    30: "m-d-yy",
    31: 'yyyy"年"m"月"d"日"',
    32: 'h"时"mm"分"',
    33: 'h"时"mm"分"ss"秒"',
    34: ZH_HALF_MINUTES,
    35: ZH_HALF_SECONDS,
    36: ZH_YEAR_MONTH,
    50: ZH_YEAR_MONTH,
    51: ZH_MONTH_DAY,
    52: ZH_YEAR_MONTH,
    53: ZH_MONTH_DAY,
    54: ZH_MONTH_DAY,
    55: ZH_HALF_MINUTES,
    56: ZH_HALF_SECONDS,
    57: ZH_YEAR_MONTH,
    58: ZH_MONTH_DAY,
  },
  "ko-KR": {
    27: KO_YEAR_MONTH_DAY,
    28: "mm-dd",
    29: "mm-dd",
    30: "mm-dd-yy",
    31: 'yyyy"년" mm"월" dd"일"',
    32: 'h"시"mm"분"',
    33: 'h"시"mm"분"ss"초"',
    34: "yyyy/mm/dd",
    35: "yyyy-mm-dd",
    36: KO_YEAR_MONTH_DAY,
    50: KO_YEAR_MONTH_DAY,
    51: "mm-dd",
    52: "yyyy/mm/dd",
    53: "yyyy-mm-dd",
    54: "mm-dd",
    55: "yyyy/mm/dd",
    56: "yyyy-mm-dd",
    57: KO_YEAR_MONTH_DAY,
    58: "mm-dd",
  },
};

// The locale a workbook was written in, as its default font (the first of the styles part) tells it: a
// Korean font is a Korean workbook; anything else is read as Chinese, as this program's users write them.
export function builtInLocaleOfFont(fontName: string | undefined): BuiltInLocale {
  return fontName !== undefined && /[\uac00-\ud7af]|^(Malgun Gothic|Gulim|Dotum|Batang|Gungsuh)$/i.test(fontName.trim()) ? "ko-KR" : "zh-CN";
}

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
  // Chinese numerals ([DBNum1] lower, [DBNum2] upper/financial, [DBNum3] full-width digits).
  numerals?: 1 | 2 | 3;
  // Native numerals named by the top byte of an extended locale tag ([$-1E000804]), drawn digit by digit
  // as that tag's writer draws them (二〇二四年三月十五日, 一二三四．五).
  nativeDigits?: NativeDigits;
  // The 12-hour marker was written 上午/下午: the library's AM/PM is shown in Chinese.
  chineseHalfDay?: boolean;
  // The exponent was written e+ / e-, shown as written.
  lowerExponent?: boolean;
  // The short Chinese weekday (aaa) is the day's numeral alone, as Chinese spreadsheet programs show it.
  shortWeekday?: boolean;
  // An elapsed time ([h]:mm), a span that may be negative.
  elapsed?: boolean;
  // Digits an integer part of a scientific code must show at least (the library pads a zero with its #s).
  exponentDigits?: number;
  // Per section, a fraction whose denominator has digit places (# ??/??): the largest denominator they hold,
  // and whether a whole part comes before it.
  fractions?: ({ most: number; whole: boolean } | null)[];
}

export const GENERAL: NumberFormat = { pattern: "General", date: false, text: false };

// Whether a format is plain General, judged by what it holds: a format crosses to the sheet worker as a copy,
// so it is never the GENERAL object there.
export const isGeneral = (f: NumberFormat) => f.pattern === "General" && !f.numerals;

// Applies `rewrite` to the stretches of a format code outside quoted literals and escapes (a backslash or an
// exclamation mark before one character), which are shown as written whatever they hold; an escape comes
// out as a backslash one, the form the library reads.
function outsideLiterals(code: string, rewrite: (part: string) => string): string {
  let out = "";
  let plain = "";
  for (let i = 0; i < code.length; i++) {
    const ch = code[i];
    if (ch === '"') {
      const close = code.indexOf('"', i + 1);
      const end = close < 0 ? code.length : close + 1;
      out += rewrite(plain) + code.slice(i, end);
      plain = "";
      i = end - 1;
    } else if (ch === "\\" || ch === "!" || ch === "_" || ch === "*") {
      // An escaped character, a padding width or a fill character: the next character is not a token.
      out += rewrite(plain) + (ch === "!" ? "\\" : ch) + code.slice(i + 1, i + 2);
      plain = "";
      i++;
    } else plain += ch;
  }
  return out + rewrite(plain);
}

// Colour names as Chinese spreadsheet programs write them in a format code.
const CHINESE_COLORS: Record<string, string> = {
  黑色: "Black",
  白色: "White",
  红色: "Red",
  绿色: "Green",
  蓝色: "Blue",
  黄色: "Yellow",
  洋红: "Magenta",
  青色: "Cyan",
  紫红: "Magenta",
};

// The code as the library reads it: the localised words of Chinese spreadsheet programs (G/通用格式 for
// General, 上午/下午 for the 12-hour marker, colour names, 颜色N) in their neutral form, the numeral tags
// lifted out (they are applied to the library's text), and a currency tag's locale dropped so that the
// separators stay the page's own (the tag's symbol is what the author chose; the locale came with it).
function neutralCode(code: string): { code: string; numerals?: 1 | 2 | 3; nativeDigits?: NativeDigits; chineseHalfDay: boolean; lowerExponent: boolean } {
  let numerals: 1 | 2 | 3 | undefined;
  let nativeDigits: NativeDigits | undefined;
  let chineseHalfDay = false;
  let lowerExponent = false;
  const out = outsideLiterals(code, (part) =>
    part
      .replace(/\[DBNum([123])\]/gi, (_, n: string) => {
        numerals ??= Number(n) as 1 | 2 | 3;
        return "";
      })
      // An extended locale tag: numerals (top byte) and calendar (next byte) before the locale itself; the
      // calendar is the Gregorian one for every locale this preview draws.
      .replace(/\[\$-([0-9A-Fa-f]{1,2})([0-9A-Fa-f]{2})([0-9A-Fa-f]{4})\]/g, (_, digits: string, _calendar: string, lcid: string) => {
        nativeDigits ??= NATIVE_DIGITS[digits.toUpperCase().padStart(2, "0")];
        return `[$-${lcid}]`;
      })
      .replace(/G\/通用格式/g, "General")
      .replace(/上午\/下午/g, () => {
        chineseHalfDay = true;
        return "AM/PM";
      })
      .replace(/\[(黑色|白色|红色|绿色|蓝色|黄色|洋红|青色|紫红)\]/g, (_, name: string) => `[${CHINESE_COLORS[name]}]`)
      .replace(/\[颜色(\d+)\]/g, "[Color$1]")
      .replace(/\[\$([^\]-]+)-[0-9A-Fa-f]+\]/g, "[$$$1]")
      .replace(/([0#?])e([+-])/g, (_, digit: string, sign: string) => {
        lowerExponent = true;
        return `${digit}E${sign}`;
      }),
  );
  return { code: out, numerals, nativeDigits, chineseHalfDay, lowerExponent };
}

// The system's own long date and long time ([$-F800], [$-F400], or the x-sysdate and x-systime tags before
// the writer's own spelling of them): the section is drawn as the user's system writes them, which for this
// program's users is Chinese (2024年3月15日 星期五, 13:45:30).
const SYSTEM_LONG_DATE = 'yyyy"年"m"月"d"日" aaaa';
const SYSTEM_LONG_TIME = "h:mm:ss";

function systemCodes(code: string): string {
  if (!/\[\$-(F800|F400|x-sysdate|x-systime)\]/i.test(code)) return code;
  return code
    .split(";")
    .map((section) => {
      const tag = /\[\$-(F800|F400|x-sysdate|x-systime)\]/i.exec(section);
      if (!tag) return section;
      // A colour or condition before the tag stays with the section.
      const lead = (section.slice(0, tag.index).match(/\[[^\]$]*\]/g) ?? []).join("");
      return lead + (/^(F800|x-sysdate)$/i.test(tag[1]) ? SYSTEM_LONG_DATE : SYSTEM_LONG_TIME);
    })
    .join(";");
}

// The format of a pattern as stored, handed to the library as written (padding, fills, conditions, locale
// tags and trailing spaces are all part of it); a pattern the library cannot read falls back to General.
export function numberFormat(pattern: string): NumberFormat {
  if (pattern.trim() === "" || /^general$/i.test(pattern.trim())) return GENERAL;
  const neutral = neutralCode(systemCodes(pattern));
  const { numerals, nativeDigits, lowerExponent } = neutral;
  let { chineseHalfDay } = neutral;
  let code = neutral.code;
  // A 12-hour marker in a code written in Chinese (h\时mm\分) and naming no locale is the Chinese one.
  const bare = code.replace(/"[^"]*"/g, "").replace(/\\./g, "");
  if (!/\[\$-/.test(code) && /AM\/PM/i.test(bare) && /[\u4e00-\u9fff]/.test(code.replace(/\[[^\]]*\]/g, ""))) chineseHalfDay = true;
  if (/^\s*general\s*$/i.test(code) && !numerals) return GENERAL;
  // Weekday names (aaaa, aaa) are Chinese ones whatever locale the code names, or names none; month and
  // weekday names (mmm, dddd) in a code naming no locale are as a Chinese system shows them (3月, 星期五),
  // where no 12-hour marker would turn Chinese with them.
  const names = code.replace(/"[^"]*"/g, "").replace(/\\./g, "");
  if (/(^|[^a])aaa/i.test(code.replace(/"[^"]*"/g, "")) && !/\[\$-/.test(code)) code = `[$-804]${code}`;
  else if (/mmm|ddd/i.test(names) && !/AM\/PM|A\/P/i.test(names) && !/\[\$-/.test(code)) code = `[$-804]${code}`;
  if (!isValidFormat(code)) return GENERAL;
  // Elapsed times ([h]:mm) count a span, not a day of a calendar: they stay where the date system puts them.
  const elapsed = /\[(h+|m+|s+)\]/i.test(code);
  const plain = code.replace(/"[^"]*"/g, "").replace(/\\./g, "");
  // A code of four sections has a text section even when it is empty (";;;" hides texts too).
  const text = /@/.test(plain) || plain.split(";").length >= 4;
  const f: NumberFormat = { pattern: code, date: isDatePattern(code) && !elapsed, text };
  if (numerals) f.numerals = numerals;
  if (nativeDigits) f.nativeDigits = nativeDigits;
  if (chineseHalfDay) f.chineseHalfDay = true;
  if (lowerExponent) f.lowerExponent = true;
  if (elapsed) f.elapsed = true;
  if (f.date && /(^|[^a])aaa(?!a)/i.test(plain)) f.shortWeekday = true;
  const scientific = /^[^;]*?([#0?,]+)(?:\.[0?#]*)?E[+-]/i.exec(plain);
  if (scientific && scientific[1].includes("#")) f.exponentDigits = (scientific[1].match(/0/g) ?? []).length;
  if (!f.date) {
    const fractions = fractionSections(code);
    if (fractions) f.fractions = fractions;
  }
  return f;
}

// The fraction sections of a code whose sections are chosen by sign alone (a condition chooses otherwise).
function fractionSections(code: string): ({ most: number; whole: boolean } | null)[] | null {
  // Literals count as a gap between a whole part and its fraction ("#\" \"?/?"); tags say nothing here.
  const plain = code.replace(/"[^"]*"/g, " ").replace(/\\./g, " ");
  if (/\[[<>=]/.test(plain)) return null;
  const sections = plain.replace(/\[[^\]]*\]/g, "").split(";");
  let any = false;
  const out = sections.map((section) => {
    const m = /([#0?]+)\s*\/\s*([#0?]+)/.exec(section);
    if (!m) return null;
    any = true;
    return { most: 10 ** Math.min(m[2].length, 9) - 1, whole: /[#0?]/.test(section.slice(0, m.index)) };
  });
  return any ? out : null;
}

// The fraction nearest to `x` (0 ≤ x) whose denominator is at most `most`: the last continued-fraction
// convergent within the bound or the semiconvergent past it, whichever is nearer (the convergent on a tie).
function nearestRatio(x: number, most: number): [number, number] {
  let p0 = 0;
  let q0 = 1;
  let p1 = 1;
  let q1 = 0;
  let r = x;
  for (let i = 0; i < 64; i++) {
    const a = Math.floor(r);
    const q2 = q0 + a * q1;
    if (q2 > most) break;
    [p0, q0, p1, q1] = [p1, q1, p0 + a * p1, q2];
    const rest = r - a;
    if (rest <= 0 || p1 / q1 === x) break;
    r = 1 / rest;
  }
  const k = Math.floor((most - q0) / q1);
  const [pk, qk] = [p0 + k * p1, q0 + k * q1];
  return Math.abs(p1 / q1 - x) <= Math.abs(pk / qk - x) ? [p1, q1] : [pk, qk];
}

// `value` moved onto the fraction nearest to it among those its section can write (a denominator of up to
// `most`, after the whole part when the section has one), so that the library, whose own search stops at a
// farther one (3 1/7 for 3.14159 in ??/??, where 3 14/99 is nearer), writes that one.
function nearestFraction(value: number, f: NumberFormat): number {
  const sections = f.fractions;
  if (!sections || value === 0 || !Number.isFinite(value)) return value;
  const numeric = sections.length >= 4 ? sections.slice(0, 3) : sections;
  const section = value < 0 && numeric.length >= 2 ? numeric[1] : value > 0 || numeric.length < 3 ? numeric[0] : numeric[2];
  if (!section) return value;
  const a = Math.abs(value);
  if (a >= 1e15) return value;
  const whole = section.whole ? Math.floor(a) : 0;
  const x = a - whole;
  const [n, d] = nearestRatio(x, section.most);
  const snapped = whole + n / d;
  // A value that would come out as nothing keeps its own section (a zero section would take it).
  if (snapped === 0) return value;
  return value < 0 ? -snapped : snapped;
}

const LOWER_DIGITS = "〇一二三四五六七八九";
const UPPER_DIGITS = "零壹贰叁肆伍陆柒捌玖";
const WIDE_DIGITS = "０１２３４５６７８９";

// An integer's digits as a Chinese number with its units (十百千 within each group of four, 万 and 亿 between
// groups), zeros inside a number said once; `lower` the everyday characters, else the financial ones.
// `shortTen` says 十二 rather than 一十二, as a month or a day is said.
function chineseInteger(digits: string, lower: boolean, shortTen: boolean): string {
  const d = lower ? LOWER_DIGITS : UPPER_DIGITS;
  const small = lower ? ["", "十", "百", "千"] : ["", "拾", "佰", "仟"];
  const big = ["", "万", "亿", "万亿"];
  const trimmed = digits.replace(/^0+/, "");
  if (trimmed === "") return d[0];
  const groups: string[] = [];
  for (let end = trimmed.length; end > 0; end -= 4) groups.unshift(trimmed.slice(Math.max(0, end - 4), end));
  let out = "";
  let zero = false;
  groups.forEach((group, gi) => {
    const bigUnit = big[groups.length - 1 - gi] ?? "";
    let groupText = "";
    const padded = group.padStart(4, "0");
    for (let i = 0; i < 4; i++) {
      const n = Number(padded[i]);
      if (n === 0) {
        if (groupText !== "" || out !== "") zero = true;
        continue;
      }
      if (zero) groupText += d[0];
      zero = false;
      groupText += d[n] + small[3 - i];
    }
    if (groupText !== "") out += groupText + bigUnit;
  });
  if (shortTen && out.startsWith(d[1] + small[1])) out = out.slice(1);
  return out;
}

// The library's text with its numbers in Chinese numerals: integers with their units (a four-digit year
// digit by digit), a number written in thousands (98,765) as the one number it is, fractions digit by digit
// after 点 (upper) or a full-width point; full-width digits keep their groups, with full-width commas.
function chineseNumerals(text: string, kind: 1 | 2 | 3, date: boolean): string {
  const wide = (s: string) => s.replace(/\d/g, (c) => WIDE_DIGITS[Number(c)]);
  return text.replace(/(\d{1,3}(?:,\d{3})+|\d+)(?:\.(\d+))?/g, (_, grouped: string, fraction: string | undefined) => {
    // Full-width digits group their thousands with a full-width comma, as LibreOffice writes them.
    if (kind === 3) return wide(grouped).replace(/,/g, "，") + (fraction !== undefined ? `．${wide(fraction)}` : "");
    const whole = grouped.replace(/,/g, "");
    const digits = kind === 1 ? LOWER_DIGITS : UPPER_DIGITS;
    const each = (s: string) => s.replace(/\d/g, (c) => digits[Number(c)]);
    const integer = date && whole.length === 4 ? each(whole) : chineseInteger(whole, kind === 1, date);
    return fraction === undefined ? integer : `${integer}${kind === 1 ? "．" : "点"}${each(fraction)}`;
  });
}

// The native numerals of an extended locale tag's top byte: Chinese everyday ones (with 〇, or 零 for zero),
// financial ones (simplified or traditional) and full-width digits; a byte not listed draws Arabic digits.
export type NativeDigits = "lower" | "lowerZero" | "upper" | "upperTraditional" | "wide";

const NATIVE_DIGITS: Record<string, NativeDigits> = {
  "02": "lower",
  "1B": "lower",
  "1E": "lower",
  "21": "lower",
  "24": "lowerZero",
  "1F": "upper",
  "22": "upperTraditional",
  "1D": "wide",
  "20": "wide",
  "23": "wide",
  "26": "wide",
};

const TRADITIONAL: Record<string, string> = { 贰: "貳", 叁: "參", 陆: "陸" };

// The text with its digits in native numerals, as the writer of these tags draws them: in a date the year
// and the hours, minutes and seconds digit by digit, a month or a day as the number it is said as (十月,
// 二十日); in a number every digit on its own, the point 点 (financial) or ．, groups parted by 、 and the
// minus 负 (financial) or － (a General number keeps its own minus).
function nativeNumerals(text: string, kind: NativeDigits, date: boolean, general: boolean): string {
  if (kind === "wide") return text.replace(/\d/g, (c) => WIDE_DIGITS[Number(c)]).replace(/-/g, date ? "-" : "－");
  const upper = kind === "upper" || kind === "upperTraditional";
  const digits = upper || kind === "lowerZero" ? (upper ? UPPER_DIGITS : "零" + LOWER_DIGITS.slice(1)) : LOWER_DIGITS;
  const each = (s: string) => s.replace(/\d/g, (c) => digits[Number(c)]);
  let out: string;
  if (date) {
    out = text.replace(/\d+/g, (run: string, at: number) => {
      const nearColon = text[at - 1] === ":" || text[at + run.length] === ":";
      return nearColon || run.length >= 3 ? each(run) : chineseInteger(run, !upper, true);
    });
  } else {
    out = each(text)
      .replace(/\./g, upper ? "点" : "．")
      .replace(/,/g, "、")
      .replace(/-/g, upper ? "负" : general ? "-" : "－");
  }
  return kind === "upperTraditional" ? out.replace(/[贰叁陆]/g, (c) => TRADITIONAL[c]) : out;
}

// The pattern of a built-in format id in the workbook's locale; an id with no built-in pattern is General.
export function builtInPattern(id: number, locale: BuiltInLocale = "zh-CN"): string {
  return BUILT_IN[id] ?? ASIAN_BUILT_IN[locale][id] ?? (getFormatFromId(id) || "General");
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
  if (isGeneral(f) && Number.isInteger(value) && Math.abs(value) < 1e11) return { text: Object.is(value, -0) ? "0" : String(value) };
  const v = nearestFraction(f.date && date1904 ? value + 1462 : value, f);
  // A negative span is the span with a minus before it.
  if (f.elapsed && v < 0) return { text: `-${formatValue(-v, f).text}`, color: colorOf(f, v) };
  let text = format(f.pattern, v, OPTIONS);
  // A fraction of a fixed denominator keeps it for a zero numerator (0/8), where the library writes 0/1.
  const fixed = /^\?+\/(\d+)$/.exec(f.pattern.trim());
  if (fixed && Math.round(Math.abs(v) * Number(fixed[1])) === 0) text = `${v < 0 ? "-" : ""}0/${fixed[1]}`;
  if (f.exponentDigits !== undefined && v === 0) text = text.replace(/^(-?)(0+)(?=[.E])/i, (_, sign: string, zeros: string) => sign + zeros.slice(0, Math.max(1, f.exponentDigits ?? 1)));
  if (f.lowerExponent) text = text.replace(/E([+-])/g, "e$1");
  if (f.shortWeekday) text = text.replace(/周([一二三四五六日])/g, "$1");
  if (f.chineseHalfDay) text = text.replace(/(?<![A-Za-z])(AM|PM)(?![A-Za-z])/, (m) => (m === "AM" ? "上午" : "下午"));
  if (f.numerals) text = chineseNumerals(text, f.numerals, f.date && !/[hs]/i.test(f.pattern.replace(/"[^"]*"/g, "")));
  else if (f.nativeDigits) text = nativeNumerals(text, f.nativeDigits, f.date, /^(\[[^\]]*\])*General/i.test(f.pattern));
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
