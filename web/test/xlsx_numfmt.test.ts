// The number formats a cell is drawn with, against the text LibreOffice draws for the same value and format
// (written beside each case), read through the workbook reader and the sheet worker's road as a page reads a
// workbook copy.
import { describe, expect, it } from "vitest";
import { formatNumber, formatValue, numberFormat } from "../src/preview/xlsx/numbers";
import { openWorkbook } from "../src/preview/xlsx/reader";
import { workerRoad } from "./support/worker_road";
import { workbook } from "./support/zip";

const xml = (text: string) => text.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

// One cell A1 holding `value` (a number, or a shared string) under the custom format `code`.
async function drawn(code: string, value: number | string, date1904 = false) {
  const cell = typeof value === "number" ? `<c r="A1" s="1"><v>${value}</v></c>` : `<c r="A1" s="1" t="s"><v>0</v></c>`;
  const bytes = workbook({
    sheets: [{ name: "S", body: `<sheetData><row r="1">${cell}</row></sheetData>` }],
    strings: typeof value === "string" ? [`<t>${xml(value)}</t>`] : [],
    numFmts: [{ id: 164, code: xml(code) }],
    xfs: [0, 164],
    date1904,
  });
  const road = workerRoad();
  try {
    const sheet = await (await openWorkbook(bytes, road.run)).readSheet(0);
    return { text: sheet.values[0]?.[0], color: sheet.valueColors.get("A1") };
  } finally {
    road.close();
  }
}

describe("number formats as LibreOffice draws them", () => {
  it.each([
    // pattern, value, LibreOffice's text, the colour the format gives
    ["yyyy-mm-dd", 45366, "2024-03-15"],
    ['yyyy"年"m"月"d"日"', 45366, "2024年3月15日"],
    // Month and weekday names in a code naming no locale as a Chinese system shows them (LibreOffice in a
    // Chinese profile; ddd as a Chinese system writes it, where LibreOffice writes 五).
    ["mmmm d, yyyy", 45366, "三月 15, 2024"],
    ["ddd dd/mm/yy", 45366, "周五 15/03/24"],
    ["mmm", 45366, "3月"],
    ["dddd", 45366, "星期五"],
    ["d-mmm-yy", 45366, "15-3月-24"],
    ["h:mm AM/PM", 0.75, "6:00 PM"],
    ["hh:mm:ss", 45366.5 + 61 / 86400, "12:01:01"],
    ["[h]:mm:ss", 1.5, "36:00:00"],
    ["[mm]:ss", 0.1, "144:00"],
    ["0.0%", 0.25678, "25.7%"],
    ["0%", -0.5, "-50%"],
    ['"$"#,##0.00;[Red]($#,##0.00)', 1234.5, "$1,234.50"],
    ['"$"#,##0.00;[Red]($#,##0.00)', -1234.5, "($1,234.50)", "#FF0000"],
    ["[Blue]0;[Green]-0", -3, "-3", "#00FF00"],
    ["#,##0;(#,##0)", -5, "(5)"],
    ['0" units"', 12, "12 units"],
    ["\\-0\\-", 5, "-5-"],
    ["00000", 42, "00042"],
    ["000-0000", 1234567, "123-4567"],
    ['0.0,,"M"', 12345678, "12.3M"],
    ["#,##0.00", 1234567.891, "1,234,567.89"],
    ["0.00E+00", 12345, "1.23E+04"],
    ["0.00E+00", 0.000123, "1.23E-04"],
    ["# ?/?", 1.25, "1 1/4"],
    ["?/?", 0.3333, "1/3"],
    ["# ?/8", 1.3, "1 2/8"],
    ['[>=100]"big";[<0]"neg";"small"', 150, "big"],
    ['[>=100]"big";[<0]"neg";"small"', 5, "small"],
    ['0;-0;"zero";"txt: "@', 0, "zero"],
    ['0;-0;"zero";"txt: "@', -7, "-7"],
    ['0;-0;"zero";"txt: "@', "hi", "txt: hi"],
    ['@" text"', "abc", "abc text"],
    ["General", 0.1 + 0.2, "0.3"],
    ["General", 1234.5, "1234.5"],
  ] as [string, number | string, string, string?][])("%s shows %j as %j", async (code, value, text, color) => {
    expect(await drawn(code, value)).toEqual({ text, color });
  });

  it.each([
    // The 1904 date system counts from 1 January 1904: 43904 is the day 45366 is in the 1900 system.
    ["yyyy-mm-dd", 43904, "2024-03-15"],
    ["d-mmm-yy h:mm", 0.5, "1-1月-04 12:00"],
    // Elapsed times and plain numbers do not move with the date system.
    ["[h]:mm", 1.25, "30:00"],
    ["0.00", 43904, "43904.00"],
  ])("in a 1904 workbook %s shows %j as %j", async (code, value, text) => {
    expect((await drawn(code, value, true)).text).toBe(text);
  });

  it.each([
    // The formats Chinese spreadsheet programs offer, as written in their workbooks: padding at the end,
    // red negatives, accounting with ¥, Chinese numerals, 上午/下午, a currency tag with a locale.
    ["#,##0.00_ ;[Red]-#,##0.00 ", -1234.5, "-1,234.50 ", "#FF0000"],
    ["#,##0.00_ ;[红色]-#,##0.00 ", -1234.5, "-1,234.50 ", "#FF0000"],
    ['_ ¥* #,##0.00_ ;_ ¥* -#,##0.00_ ;_ ¥* "-"??_ ;_ @_ ', 1234.5, " ¥1,234.50 "],
    ["0.00%_ ", 0.1234, "12.34% "],
    ["[DBNum1][$-804]General", 1234, "一千二百三十四"],
    ["[DBNum2][$-804]General", 1005, "壹仟零伍"],
    ['[DBNum2][$-804]0"元"', 120000, "壹拾贰万元"],
    ["[DBNum1][$-804]yyyy\"年\"m\"月\"d\"日\"", 45366, "二〇二四年三月十五日"],
    ['上午/下午h"时"mm"分"', 45366.57, "下午1时40分"],
    ["[$€-407] #,##0.00", 1234.5, "€ 1,234.50"],
    ["# ??/??", 3.1415, "3 14/99"],
    ["# ??/??", 3.14159, "3 14/99"],
    ["??/??", 3.14159, "311/99"],
    ["# ???/???", 2.71828, "2 334/465"],
    ["# ?/?", 0.999, "1    "],
    ['0!.0,"万"', 98765.4321, "9.9万"],
    ['0!.0000"万"', 98765.4321, "9.8765万"],
    ['0!.00,,"亿"', 1234567890, "12.35亿"],
    ['0!.0,"万";[Red]-0!.0,"万"', -98765.4321, "-9.9万", "#FF0000"],
    ["[DBNum1][$-804]#,##0", 98765, "九万八千七百六十五"],
    ["[DBNum2][$-804]#,##0.00", 98765.43, "玖万捌仟柒佰陆拾伍点肆叁"],
    ['[DBNum2]#,##0"元"', 1234567, "壹佰贰拾叁万肆仟伍佰陆拾柒元"],
    ["[DBNum3]#,##0", 98765, "９８，７６５"],
    ["G/通用格式", 0.5, "0.5"],
    // The system's long date and time, as a Chinese system writes them, whatever the writer put after them.
    ["[$-F800]dddd, mmmm dd, yyyy", 45366, "2024年3月15日 星期五"],
    ["[$-x-sysdate]dddd, mmmm dd, yyyy", 45366.25, "2024年3月15日 星期五"],
    ["[$-F400]h:mm:ss AM/PM", 45366 + 13 / 24 + 45 / 1440 + 30 / 86400, "13:45:30"],
    ["[$-x-systime]h:mm:ss AM/PM", 0.25, "6:00:00"],
    ["[Red][$-F800]dddd, mmmm dd, yyyy", 45366, "2024年3月15日 星期五", "#FF0000"],
    ["[$-409]mmmm d, yyyy", 45366, "March 15, 2024"],
    ["[$-804]aaaa", 45366, "星期五"],
  ] as [string, number, string, string?][])("%s shows %j as %j", async (code, value, text, color) => {
    expect(await drawn(code, value)).toEqual({ text, color });
  });

  it("the built-in fraction format 13 keeps two-digit denominators", () => {
    expect(formatNumber(3.1415, 13)).toBe("3 14/99");
  });

  it.each([
    // ISO dates written by some writers (t="d"), under the cell's date format or a date format of their own.
    ["2024-03-15T13:45:30", 0, "2024/3/15 13:45:30"],
    ["2024-03-15", 0, "2024/3/15"],
    ["2024-03-15T13:45:30Z", 164, "2024-03-15"],
    ["1900-02-28", 0, "1900/2/28"],
    ["not a date", 0, "not a date"],
  ])("an ISO date cell %s shows as a date", async (iso, s, text) => {
    const bytes = workbook({
      sheets: [{ name: "S", body: `<sheetData><row r="1"><c r="A1" t="d" s="${s === 164 ? 1 : 0}"><v>${iso}</v></c></row></sheetData>` }],
      numFmts: [{ id: 164, code: "yyyy-mm-dd" }],
      xfs: [0, 164],
    });
    expect((await (await openWorkbook(bytes)).readSheet(0)).values[0]?.[0]).toBe(text);
  });

  it("a format the library cannot read draws the value as General", () => {
    expect(formatValue(12.5, numberFormat('0"x'))).toEqual({ text: "12.5" });
  });
});
