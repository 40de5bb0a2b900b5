// The viewer's number formats against LibreOffice's own display of the same cells: reference.json holds
// every code of the corpus applied to every sample value in both date systems, and more codes applied to
// values of their own, rendered by LibreOffice (fixtures/numfmt/make_reference.py makes it). Each cell must
// read the same, unless one of the differences below applies, where the viewer shows what Excel shows rather
// than what LibreOffice shows. The texts are those the page draws: every cell is written into a workbook and
// read on the worker's road (the job and the sheet copied across, as into and out of the viewer's worker),
// and the formats read directly must give the same texts.
import { beforeAll, describe, expect, it } from "vitest";
import { formatText, formatValue, numberFormat } from "../src/preview/xlsx/numbers";
import { openWorkbook } from "../src/preview/xlsx/reader";
import corpus from "./fixtures/numfmt/reference.json";
import { workerRoad } from "./support/worker_road";
import { workbook } from "./support/zip";

interface Cell {
  code: string;
  value: number | string;
  date1904: boolean;
  text: string;
}

// A built-in id stored with no code of its own, drawn by LibreOffice in a profile of `locale` in a workbook
// whose default font is `font`.
interface BuiltInCell {
  id: number;
  locale: string;
  font: string;
  value: number;
  text: string;
}

const reference = corpus as { codes: number; cells: Cell[]; builtIns: BuiltInCell[] };

const direct = (c: Cell) => {
  const f = numberFormat(c.code);
  return typeof c.value === "string" ? formatText(c.value, f).text : formatValue(c.value, f, c.date1904).text;
};

const xml = (text: string) => text.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

// Every cell of one date system as the page draws it: one cell a row, under its code's own cell format.
async function drawnOnTheWorkersRoad(cells: Cell[], date1904: boolean): Promise<Map<Cell, string>> {
  const codes = [...new Set(cells.map((c) => c.code))];
  const strings = [...new Set(cells.flatMap((c) => (typeof c.value === "string" ? [c.value] : [])))];
  const rows = cells.map((c, i) => {
    const s = codes.indexOf(c.code) + 1;
    const v = typeof c.value === "string" ? `<c r="A${i + 1}" s="${s}" t="s"><v>${strings.indexOf(c.value)}</v></c>` : `<c r="A${i + 1}" s="${s}"><v>${c.value}</v></c>`;
    return `<row r="${i + 1}">${v}</row>`;
  });
  const bytes = workbook({
    sheets: [{ name: "S", body: `<sheetData>${rows.join("")}</sheetData>` }],
    strings: strings.map((t) => `<t>${xml(t)}</t>`),
    numFmts: codes.map((code, i) => ({ id: 164 + i, code: xml(code) })),
    xfs: [0, ...codes.map((_, i) => 164 + i)],
    date1904,
  });
  const road = workerRoad();
  try {
    const sheet = await (await openWorkbook(bytes, road.run)).readSheet(0);
    return new Map(cells.map((c, i) => [c, sheet.values[i]?.[0] ?? ""]));
  } finally {
    road.close();
  }
}

const drawn = new Map<Cell, string>();
beforeAll(async () => {
  for (const date1904 of [false, true]) for (const [c, text] of await drawnOnTheWorkersRoad(reference.cells.filter((c) => c.date1904 === date1904), date1904)) drawn.set(c, text);
});

const shown = (c: Cell) => {
  const text = drawn.get(c);
  if (text === undefined) throw new Error(`${c.code} ${c.value} was not drawn`);
  return text;
};
const unquoted = (code: string) => code.replace(/"[^"]*"/g, "").replace(/\\./g, "");
const isDateCode = (code: string) => numberFormat(code).date;
const isTimeCode = (code: string) => /[hs]/i.test(unquoted(code).replace(/\[[^\]]*\]/g, "")) || /mm:ss/.test(code);
const numeric = (c: Cell) => typeof c.value === "number";

// Where the viewer follows Excel (and Chinese Excel, whose workbooks it mostly shows) rather than LibreOffice.
// `applies` picks the cells; `expect`, where given, is the text Excel shows there.
const DIFFERENCES: { name: string; reason: string; applies: (c: Cell) => boolean; expect?: (c: Cell) => string | undefined }[] = [
  {
    name: "days before March 1900",
    reason: "Excel counts serial 60 as 29 February 1900 and serial 0 as 0 January 1900, so serials below 61 are a day later than LibreOffice's; a date before serial 0 has no day and is shown as its number",
    applies: (c) => numeric(c) && isDateCode(c.code) && (c.date1904 ? (c.value as number) + 1462 < 0 : (c.value as number) < 61),
    expect: (c) => (c.code === "yyyy-mm-dd" && !c.date1904 ? ({ 59: "1900-02-28", 60: "1900-02-29", 0: "1900-01-00", [-1234.5678]: "-1234.5678" } as Record<number, string>)[c.value as number] : undefined),
  },
  {
    name: "seconds rounded",
    reason: "Excel rounds a time to the nearest shown unit (13:45:59.9 is 13:46 under h:mm); LibreOffice cuts the seconds off",
    applies: (c) => numeric(c) && isTimeCode(c.code) && !/\[(h+|m+|s+)\]/i.test(c.code) && [1234.5678, 45366.57361, 0.0123, -1234.5678, 0.57361].includes(c.value as number),
    expect: (c) => (c.code === "h:mm:ss" && c.value === 45366.57361 ? "13:46:00" : undefined),
  },
  {
    name: "two-digit year beside a time",
    reason: "m/d/yy h:mm shows the year as written (yy); LibreOffice widens it to four digits when a time follows",
    applies: (c) => c.code === "m/d/yy h:mm" && numeric(c),
    expect: (c) => (c.value === 45366.57361 && !c.date1904 ? "3/15/24 13:46" : undefined),
  },
  {
    name: "A/P in its written case",
    reason: "Excel shows the A/P marker in the case the code writes it; LibreOffice lower-cases it",
    applies: (c) => c.code === "h:mm A/P" && numeric(c),
    expect: (c) => (c.value === 1234.5678 ? "1:37 P" : undefined),
  },
  {
    name: "system date and time tags",
    reason: "[$-F800] and [$-F400] ask for the reader's own long date and time, which for this program's users are Chinese (2024年3月15日 星期五, 13:45:30); the reference was made on an English system",
    applies: (c) => /^\[\$-F[48]00\]/.test(c.code) && numeric(c),
    expect: (c) =>
      (({
        "[$-F800]dddd, mmmm dd, yyyy": { 45366.57361: "2024年3月15日 星期五" },
        "[$-F400]h:mm:ss AM/PM": { 45366.57361: "13:46:00" },
      }) as Record<string, Record<number, string>>)[c.date1904 ? "" : c.code]?.[c.value as number],
  },
  {
    name: "e is the year",
    reason: "Chinese and English Excel read e as the four-digit year; LibreOffice reads it as a year of an era calendar",
    applies: (c) => /^e/.test(c.code) && numeric(c),
    expect: (c) => (c.code === "e/m/d" && c.value === 45366.57361 && !c.date1904 ? "2024/3/15" : undefined),
  },
  {
    name: "month and weekday names without a locale tag",
    reason: "the reference was made on an English system; a code naming no locale shows its month and weekday names as the reader's own (Chinese) system does: 3月, 三月, 三, 周五, 星期五 (LibreOffice in a Chinese profile writes 五 for ddd, a Chinese system 周五); a code with a 12-hour marker keeps English names",
    applies: (c) => numeric(c) && isDateCode(c.code) && /mmm|ddd/i.test(unquoted(c.code)) && !/\[\$-/.test(c.code) && !/AM\/PM|A\/P/i.test(unquoted(c.code)),
    expect: (c) => (({ mmm: "3月", mmmm: "三月", dddd: "星期五", "d-mmm-yy": "15-3月-24" }) as Record<string, string>)[c.date1904 || c.value !== 45366.57361 ? "" : c.code],
  },
  {
    name: "Chinese weekdays without a locale tag",
    reason: "aaaa and aaa are Chinese Excel's weekday codes (星期五, 五) whatever locale tag the code has; LibreOffice reads them as weekdays of the code's locale only, English without one",
    applies: (c) => /^aaa/.test(c.code) && numeric(c),
    expect: (c) => (c.code === "aaaa" && c.value === 45366.57361 && !c.date1904 ? "星期五" : undefined),
  },
  {
    name: "Chinese numerals without a locale tag",
    reason: "Chinese Excel applies [DBNum1-3] in the reader's own (Chinese) locale when the code names none; LibreOffice applies them only under a CJK locale tag",
    applies: (c) => /^\[DBNum\d\](General|0|#,##0)("元")?$/.test(c.code) && numeric(c),
    expect: (c) =>
      (({
        "[DBNum1]General": { 1234.5678: "一千二百三十四．五六七八" },
        "[DBNum2]0": { 59: "伍拾玖" },
        "[DBNum3]0": { 61: "６１" },
        "[DBNum1]#,##0": { 98765: "九万八千七百六十五" },
        '[DBNum2]#,##0"元"': { 1234567: "壹佰贰拾叁万肆仟伍佰陆拾柒元" },
      }) as Record<string, Record<number, string>>)[c.code]?.[c.value as number],
  },
  {
    name: "! escapes a character",
    reason: "Excel reads ! before a character as \\ does, so that 0!.0,\"万\" shows 98765.4321 as 9.9万; LibreOffice shows the ! and the point as a decimal point",
    applies: (c) => unquoted(c.code).includes("!") && numeric(c),
    expect: (c) =>
      (({
        '0!.0,"万"': { 98765.4321: "9.9万", 1234567: "123.5万", [-98765.4321]: "-9.9万", 0: "0.0万", 5000: "0.5万" },
        '0!.0000"万"': { 98765.4321: "9.8765万", 1234567: "123.4567万", 12: "0.0012万" },
        '0!.00,,"亿"': { 1234567890: "12.35亿", 98765.4321: "0.00亿" },
        '0!.0,"万";[Red]-0!.0,"万"': { 98765.4321: "9.9万", [-98765.4321]: "-9.9万" },
      }) as Record<string, Record<number, string>>)[c.code]?.[c.value as number],
  },
  {
    name: "General in eleven characters",
    reason: "Excel's General writes a number in at most eleven characters, rounding its decimals (1/3 is 0.333333333) however wide the column; LibreOffice's export writes up to fifteen digits",
    applies: (c) => /^General$/.test(c.code) && numeric(c) && c.text.length > 11,
    expect: (c) => ({ [1 / 3]: "0.333333333", [10 / 7]: "1.428571429", [2 / 3]: "0.666666667", [22 / 7]: "3.142857143", [100 / 3]: "33.33333333" } as Record<number, string>)[c.value as number],
  },
  {
    name: "minus before Chinese numerals",
    reason: "Excel keeps the minus sign of the number; LibreOffice writes a full-width minus or 负 before numerals of a digit code",
    applies: (c) => /^\[DBNum\d\]\[\$-804\]0/.test(c.code) && c.value === -1234.5678,
    expect: (c) => (c.code === '[DBNum2][$-804]0"元"' ? "-壹仟贰佰叁拾伍元" : undefined),
  },
  {
    name: "上午/下午",
    reason: "Chinese Excel reads 上午/下午 as the 12-hour marker (下午1时45分); LibreOffice reads it only in a Chinese interface and otherwise shows the number or the words as written",
    applies: (c) => c.code.includes("上午/下午") && numeric(c),
    expect: (c) => (c.date1904 ? undefined : ({ '上午/下午h"时"mm"分"': { 1234.5678: "下午1时37分", 61: "上午12时00分" }, "yyyy/m/d 上午/下午h:mm": { 1234.5678: "1903/5/18 下午1:37" } } as Record<string, Record<number, string>>)[c.code]?.[c.value as number]),
  },
  {
    name: "G/通用格式",
    reason: "G/通用格式 is Chinese Excel's name of General, written so in its workbooks; LibreOffice reads G as an era",
    applies: (c) => c.code.includes("G/通用格式") && numeric(c),
    expect: (c) => (c.code === 'G/通用格式"元"' && c.value === 1234.5678 ? "1234.5678元" : c.code === "G/通用格式" && c.value === 0 ? "0" : undefined),
  },
  {
    name: "Chinese colour names",
    reason: "Chinese spreadsheet programs write colours by their Chinese names ([红色]); LibreOffice does not read them and shows the number in General",
    applies: (c) => c.code.includes("[红色]") && numeric(c),
    expect: (c) =>
      ({ "0.00_);[红色](0.00)": { 1234.5678: "1234.57 ", [-1234.5678]: "(1234.57)" }, "#,##0.00_);[红色](#,##0.00)": { 1234.5: "1,234.50 ", [-1234.5]: "(1,234.50)" } } as Record<string, Record<number, string>>)[c.code]?.[
        c.value as number
      ],
  },
  {
    name: "decimal point kept",
    reason: "Excel keeps the decimal point of #.## or 0.# when no decimal digit is shown (59.); LibreOffice drops it",
    applies: (c) => ["#.##", "0.#"].includes(c.code) && numeric(c) && c.text.indexOf(".") < 0,
    expect: (c) => (c.code === "0.#" && c.value === 59 ? "59." : undefined),
  },
  {
    name: "room of a blank fraction",
    reason: "a whole number under a fraction code keeps the fraction's whole room (the space before it and every character of ?/8) in spaces, so that a column lines up; LibreOffice leaves one character less",
    applies: (c) => /^# \?+\/\d+$/.test(c.code) && numeric(c) && shown(c).trim() === c.text.trim(),
    expect: (c) => (c.code === "# ?/8" && c.value === 59 ? "59    " : undefined),
  },
  {
    name: "short weekday of a Chinese locale",
    reason: "under a Chinese locale tag Excel writes ddd as the short weekday name 周五 (aaa is the numeral alone, 五); LibreOffice writes the numeral alone for ddd as well",
    applies: (c) => c.code === "[$-804]ddd" && numeric(c),
    expect: (c) => (c.value === 45366.5625 ? "周五" : undefined),
  },
  {
    name: "minus in a section chosen by a condition",
    reason: "a negative value shown by a section that a condition chose, or by the section after it, keeps its minus sign before the section's text in Excel (-small); LibreOffice leaves it out",
    applies: (c) => /^\[[<>=]/.test(c.code) && c.value === -1234.5678,
    expect: (c) => (c.code === '[=0]"none";0' ? "-1235" : undefined),
  },
];

describe("numfmt_reference", () => {
  it("the corpus is LibreOffice's rendering of at least 200 codes", () => {
    expect(reference.codes).toBeGreaterThanOrEqual(200);
    expect(new Set(reference.cells.map((c) => c.code)).size).toBe(reference.codes);
  });

  const groups = new Map<string, Cell[]>();
  for (const c of reference.cells) groups.set(c.code, [...(groups.get(c.code) ?? []), c]);

  it("the page's road and the formats read directly give the same texts", () => {
    const apart = reference.cells.filter((c) => shown(c) !== direct(c)).map((c) => `${c.code} ${JSON.stringify(c.value)}: ${JSON.stringify(shown(c))} drawn, ${JSON.stringify(direct(c))} direct`);
    expect(apart).toEqual([]);
  });

  it.each([...groups.keys()])("%s reads as LibreOffice shows it", (code) => {
    const wrong: string[] = [];
    for (const c of groups.get(code)!) {
      if (DIFFERENCES.some((d) => d.applies(c))) continue;
      const text = shown(c);
      if (text !== c.text) wrong.push(`${c.date1904 ? "1904 " : ""}${JSON.stringify(c.value)}: ${JSON.stringify(text)}, LibreOffice ${JSON.stringify(c.text)}`);
    }
    expect(wrong).toEqual([]);
  });

  it.each(DIFFERENCES.map((d) => [d.name, d] as const))("documented difference: %s", (_, d) => {
    const cells = reference.cells.filter(d.applies);
    // A difference that no cell of the corpus shows any more is stale.
    expect(cells.some((c) => shown(c) !== c.text)).toBe(true);
    expect(d.reason.length).toBeGreaterThan(20);
    for (const c of cells) {
      const excel = d.expect?.(c);
      if (excel !== undefined) expect(shown(c), `${c.code} ${c.value}`).toBe(excel);
    }
  });
});

// The built-in ids each locale writes its own way, drawn from workbooks that store the id alone, as the
// writer's locale shows them; the workbook's default font names the locale.
describe("numfmt_reference built-in ids", () => {
  const byFont = new Map<string, BuiltInCell[]>();
  for (const c of reference.builtIns) byFont.set(c.font, [...(byFont.get(c.font) ?? []), c]);

  it("the corpus holds every Asian built-in id in Chinese and in Korean", () => {
    const ids = [...Array.from({ length: 10 }, (_, i) => 27 + i), ...Array.from({ length: 9 }, (_, i) => 50 + i)];
    for (const locale of ["zh-CN", "ko-KR"]) expect(new Set(reference.builtIns.filter((c) => c.locale === locale).map((c) => c.id))).toEqual(new Set(ids));
  });

  it.each([...byFont.keys()])("ids in a workbook in %s read as LibreOffice shows them in its locale", async (font) => {
    const cells = byFont.get(font)!;
    const ids = [...new Set(cells.map((c) => c.id))];
    const rows = cells.map((c, i) => `<row r="${i + 1}"><c r="A${i + 1}" s="${ids.indexOf(c.id) + 1}"><v>${c.value}</v></c></row>`);
    const bytes = workbook({ sheets: [{ name: "S", body: `<sheetData>${rows.join("")}</sheetData>` }], xfs: [0, ...ids], font });
    const road = workerRoad();
    try {
      const sheet = await (await openWorkbook(bytes, road.run)).readSheet(0);
      const wrong = cells.flatMap((c, i) => (sheet.values[i]?.[0] === c.text ? [] : [`${c.id} ${c.value}: ${JSON.stringify(sheet.values[i]?.[0])}, LibreOffice ${JSON.stringify(c.text)}`]));
      expect(wrong).toEqual([]);
    } finally {
      road.close();
    }
  });
});
