// The workbook copy read in the browser: its sheets in workbook order, shared strings (rich ones joined from
// their runs, streamed with each sheet for the rows it shows), each sheet's stored values as the cells show
// them, merged ranges, column widths, row heights and what is hidden. Styles are not read here: the server
// sends them resolved beside the copy; of the styles part only the cells' number formats are read, as a
// stream, so that a styles part of any size costs no more than its list of cell formats.
import { DEFAULT_DIGIT_PX, digitWidth, type DefaultFont } from "./font";
import type { NumberFormat } from "./numbers";
import type { CellStyle } from "./styles";
import { readThemeColors, readWorkbookStyles, type ThemeColors } from "./workbook_styles";
import { MAX_ROWS, type SheetData, type SheetInfo, type SheetRows, type Shared } from "./sheet_xml";
import { readSheetHere, type SheetJob, type SheetRunner } from "./sheet_jobs";
import { PART_LIMIT, PackageError, declaresDoctype, entitiesRefused, readCentralDirectory, readEntry, type ZipEntry } from "./zip";

export { PackageError };
export { Align, MAX_COLUMNS, MAX_ROWS, cellKey, columnName, parseCellRef, readSheetXml } from "./sheet_xml";
export type { Hyperlink, Merge, SheetData, SheetInfo } from "./sheet_xml";

export interface Workbook {
  sheets: SheetInfo[];
  // The sheet the workbook was saved on (a visible one).
  activeSheet: number;
  // `onRows` is handed the rows as they are read, before the whole sheet is done.
  readSheet(index: number, onRows?: (rows: SheetRows) => void): Promise<SheetData>;
  // The styles part could not be read: values are shown in General (the reason, for a notice).
  formatsLeftOut?: string;
  // The styles file holds more cell formats than are read (past any a spreadsheet program writes).
  formatsCut?: boolean;
  // The styles file holds more number formats than are read (past any a spreadsheet program writes).
  numberFormatsCut?: boolean;
  // The px of the default font's digit that the column widths count in.
  digit: number;
  // Part names the package holds more than once (each read from its first copy).
  duplicateParts?: string[];
  // The charts the workbook holds, which the preview does not draw.
  charts?: number;
  // A styles part past the size bound the server reads: the cells' styles resolved here, by cell format.
  cellStyles?: CellStyle[];
  // The sheet's first `rows` rows only, read without inflating the rest: a first screen to draw while the
  // whole sheet is read. Its rowsCut says whether more rows follow.
  readSheetStart(index: number, rows: number): Promise<SheetData>;
}

const decoder = new TextDecoder();

function parseXml(text: string, part: string): Document {
  if (declaresDoctype(text)) throw entitiesRefused(part);
  const doc = new DOMParser().parseFromString(text, "application/xml");
  if (doc.getElementsByTagName("parsererror").length > 0 || !doc.documentElement) {
    throw new PackageError(`部件 ${part} 不是完整的 XML（文件可能被截断）`);
  }
  return doc;
}

// Descendants by local name; most writers use the default namespace, some a prefix.
function children(parent: Element | Document, local: string): Element[] {
  const plain = parent.getElementsByTagName(local);
  return Array.from(plain.length > 0 ? plain : parent.getElementsByTagNameNS("*", local));
}

function resolveTarget(base: string, target: string): string {
  if (target.startsWith("/")) return target.slice(1);
  const parts = base.split("/").slice(0, -1);
  for (const segment of target.split("/")) {
    if (segment === "..") parts.pop();
    else if (segment !== ".") parts.push(segment);
  }
  return parts.join("/");
}

interface Package {
  bytes: Uint8Array;
  entries: Map<string, ZipEntry>;
}

async function readPart(pkg: Package, name: string): Promise<string | null> {
  const entry = pkg.entries.get(name);
  if (!entry) return null;
  return decoder.decode(await readEntry(pkg.bytes, entry));
}

async function requirePart(pkg: Package, name: string): Promise<Document> {
  const text = await readPart(pkg, name);
  if (text === null) throw new PackageError(`工作簿缺少部件 ${name}`);
  return parseXml(text, name);
}

// The theme's colours; a theme that cannot be read leaves its slots unset.
async function themeOf(pkg: Package, name: string): Promise<ThemeColors> {
  try {
    const text = await readPart(pkg, name);
    return text === null ? [] : readThemeColors(text);
  } catch {
    return [];
  }
}

// Opens the package and reads the workbook part, its relationships and the cell formats; sheets (with the
// shared strings they use) are read one at a time when asked for.
// `runSheet` reads a sheet (in this thread unless the viewer hands in its worker).
export async function openWorkbook(data: ArrayBuffer | Uint8Array, runSheet: SheetRunner = readSheetHere, measureDigit: (font: DefaultFont | undefined) => number = digitWidth): Promise<Workbook> {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
  const duplicates = new Set<string>();
  const pkg: Package = { bytes, entries: readCentralDirectory(bytes, duplicates) };
  const rootRels = await requirePart(pkg, "_rels/.rels");
  let workbookPart = "xl/workbook.xml";
  for (const rel of children(rootRels, "Relationship")) {
    if ((rel.getAttribute("Type") ?? "").endsWith("/officeDocument")) workbookPart = resolveTarget("", rel.getAttribute("Target") ?? "");
  }
  const workbook = await requirePart(pkg, workbookPart);
  const relsName = workbookPart.replace(/[^/]*$/, (file) => `_rels/${file}.rels`);
  const rels = await requirePart(pkg, relsName);
  const targets = new Map<string, { type: string; target: string }>();
  for (const rel of children(rels, "Relationship")) {
    targets.set(rel.getAttribute("Id") ?? "", { type: rel.getAttribute("Type") ?? "", target: resolveTarget(workbookPart, rel.getAttribute("Target") ?? "") });
  }
  const partOf = (suffix: string, fallback: string) => [...targets.values()].find((t) => t.type.endsWith(suffix))?.target ?? fallback;

  // The shared strings are read with each sheet, as a stream, for the rows it shows.
  const sstPart = partOf("/sharedStrings", "xl/sharedStrings.xml");
  // Values are shown whatever the styles part holds: one that cannot be read leaves them in General.
  let formats: NumberFormat[] = [];
  let formatsLeftOut: string | undefined;
  let formatsCut: boolean | undefined;
  let numberFormatsCut: boolean | undefined;
  let defaultFont: DefaultFont | undefined;
  let cellStyles: CellStyle[] | undefined;
  const stylesEntry = pkg.entries.get(partOf("/styles", "xl/styles.xml"));
  // The server reads neither a styles part nor a sheet part past the bound that every part has: the styles
  // it leaves out are read here (for every sheet, or for the sheets past it).
  const stylesOver = (stylesEntry?.size ?? 0) > PART_LIMIT;
  const sheetOver = [...targets.values()].some((t) => t.type.endsWith("/worksheet") && (pkg.entries.get(t.target)?.size ?? 0) > PART_LIMIT);
  try {
    if (stylesEntry) {
      const withStyles = stylesOver || sheetOver ? { theme: await themeOf(pkg, partOf("/theme", "xl/theme/theme1.xml")) } : undefined;
      ({ formats, cellStyles, formatsCut, numberFormatsCut, defaultFont } = await readWorkbookStyles(pkg.bytes, stylesEntry, withStyles));
    }
  } catch (error) {
    formatsLeftOut = error instanceof Error ? error.message : String(error);
  }
  const pr = children(workbook, "workbookPr")[0];
  const date1904 = pr?.getAttribute("date1904") === "1" || pr?.getAttribute("date1904") === "true";
  // Column widths count digits of the default font as this page draws it; `measureDigit` stands in for the
  // page's text engine where it has none.
  const digit = measureDigit(defaultFont);
  const shared: Omit<Shared, "strings"> = { formats, date1904, digit };

  const sheets: SheetInfo[] = [];
  // Where each offered sheet stands among all the workbook's sheets, which the saved tab counts.
  const positions: number[] = [];
  let position = -1;
  for (const sheet of children(workbook, "sheet")) {
    position++;
    const id = sheet.getAttributeNS("http://schemas.openxmlformats.org/officeDocument/2006/relationships", "id") || sheet.getAttribute("r:id") || "";
    const target = targets.get(id);
    if (!target) continue;
    const state = sheet.getAttribute("state");
    // A "veryHidden" sheet is listed as hidden, like one merely hidden: the preview shows what the file
    // holds, and the user may look at any of its sheets.
    sheets.push({ name: sheet.getAttribute("name") ?? "", hidden: state === "hidden" || state === "veryHidden", part: target.target });
    positions.push(position);
  }
  if (sheets.length === 0) throw new PackageError("工作簿中没有工作表");
  const saved = positions.indexOf(Number(children(workbook, "workbookView")[0]?.getAttribute("activeTab") ?? 0));
  const activeSheet = sheets[saved] && !sheets[saved].hidden ? saved : Math.max(0, sheets.findIndex((s) => !s.hidden));
  // A part's own bytes (local header and data), with its entry rebased on them.
  const entryBytes = (entry: ZipEntry) => {
    const view = new DataView(pkg.bytes.buffer, pkg.bytes.byteOffset, pkg.bytes.byteLength);
    const at = entry.localOffset;
    const header = at + 30 <= pkg.bytes.length ? 30 + view.getUint16(at + 26, true) + view.getUint16(at + 28, true) : 0;
    return { bytes: pkg.bytes.slice(at, Math.min(pkg.bytes.length, at + header + entry.compressedSize)), entry: { ...entry, localOffset: 0 } };
  };
  // The job of reading a sheet: its entry's own bytes and the shared strings part's.
  const sheetJob = async (index: number, keepRows: number, prefixOnly: boolean): Promise<SheetJob> => {
    const info = sheets[index];
    const entry = pkg.entries.get(info.part);
    if (!entry) throw new PackageError(`工作簿缺少部件 ${info.part}`);
    const sst = pkg.entries.get(sstPart);
    const { bytes, entry: rebased } = entryBytes(entry);
    const styled = cellStyles !== undefined && (stylesOver || entry.size > PART_LIMIT);
    return { bytes, entry: rebased, keepRows, prefixOnly, part: info.part, name: info.name, shared: styled ? { ...shared, styled } : shared, sharedStrings: sst ? entryBytes(sst) : null, rels: await sheetLinks(info.part) };
  };
  // The link targets of a sheet's relationships part.
  const sheetLinks = async (part: string) => {
    const rels = new Map<string, string>();
    const relsText = await readPart(pkg, part.replace(/[^/]*$/, (file) => `_rels/${file}.rels`));
    if (relsText !== null) {
      for (const rel of children(parseXml(relsText, part), "Relationship")) {
        if ((rel.getAttribute("Type") ?? "").endsWith("/hyperlink")) rels.set(rel.getAttribute("Id") ?? "", rel.getAttribute("Target") ?? "");
      }
    }
    return rels;
  };
  return {
    sheets,
    activeSheet,
    formatsLeftOut,
    formatsCut,
    numberFormatsCut,
    digit: digit > 0 && Number.isFinite(digit) ? digit : DEFAULT_DIGIT_PX,
    duplicateParts: duplicates.size > 0 ? [...duplicates] : undefined,
    charts: [...pkg.entries.keys()].filter((name) => /^xl\/charts\/chart[^/]*\.xml$/i.test(name)).length || undefined,
    cellStyles,
    async readSheetStart(index: number, rows: number) {
      return runSheet(await sheetJob(index, rows, true));
    },
    async readSheet(index: number, onRows?: (rows: SheetRows) => void) {
      // A part over the bound is read up to the rows shown, never held whole.
      return runSheet(await sheetJob(index, MAX_ROWS, false), onRows);
    },
  };
}
