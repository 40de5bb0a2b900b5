// Reading one sheet as a job: in the page's own thread, or in a worker (sheet_worker.ts) that the viewer
// keeps while it is open.
import { readSharedStrings, sharedIndices } from "./shared_strings";
import { MAX_ROWS, MergeScan, SheetReader, type SheetData, type SheetRows, type Shared } from "./sheet_xml";
import { PART_LIMIT, PackageError, SHEET_DATA_END, readSheetEntry, sheetEnd, type ZipEntry } from "./zip";

// One part's local header and data (a copy when it crosses to a worker), and its entry rebased on them.
export interface EntryBytes {
  bytes: Uint8Array;
  entry: ZipEntry;
}

export interface SheetJob {
  // The entry's local header and data (a copy when it crosses to a worker), and the entry rebased on it.
  bytes: Uint8Array;
  entry: ZipEntry;
  keepRows: number;
  prefixOnly: boolean;
  part: string;
  name: string;
  shared: Omit<Shared, "strings">;
  // The shared strings part, read for the strings the sheet's kept rows use.
  sharedStrings: EntryBytes | null;
  rels: Map<string, string>;
}

// `onRows`, when given, is handed the rows as they are read, before the whole sheet is done.
export type SheetRunner = (job: SheetJob, onRows?: (rows: SheetRows) => void) => Promise<SheetData>;

// The largest sheet part whose merged ranges its first screen waits for.
const FIRST_SCREEN_MERGES_UP_TO = 2 * PART_LIMIT;

// Text is handed to the reader in pieces of this size, so that rows can be handed on between them.
const PIECE = 1 << 20;

export async function runSheetJob(job: SheetJob, onRows?: (rows: SheetRows) => void): Promise<SheetData> {
  const shared = { ...job.shared, strings: new Map<number, string>() };
  // The merged ranges are taken from the sheet's end before its rows are read, by their tags, so that the
  // rows are drawn with the ranges they are in and a million of them cost a scan, not a parse.
  const reader = new SheetReader(job.part, job.name, shared, job.rels, onRows);
  const merges = new MergeScan((r0, c0, r1, c1) => reader.mergeRange(r0, c0, r1, c1));
  reader.mergesScanned = true;
  // A part over the bound has its end (merged ranges, links: a million of them need not fit the bound as
  // text) read as it is inflated, by a reader of its own.
  const tailReader = !job.prefixOnly && job.entry.size > PART_LIMIT ? new SheetReader(job.part, job.name, shared, job.rels) : null;
  if (tailReader) tailReader.mergesScanned = true;
  // A first screen takes the merged ranges that start in its rows: the rest come with the whole read.
  const firstMerges = new MergeScan((r0, c0, r1, c1) => {
    if (r0 < job.keepRows) reader.mergeRange(r0, c0, r1, c1);
  }, true);
  const { text: read, rowsCut, rowsBeyond, cutBySize, endRead } = await readSheetEntry(
    job.bytes,
    job.entry,
    job.keepRows,
    job.prefixOnly,
    job.prefixOnly ? MAX_ROWS : undefined,
    tailReader ? (t) => tailReader.write(merges.take(t)) : undefined,
    job.prefixOnly && job.entry.size <= FIRST_SCREEN_MERGES_UP_TO ? (t) => void firstMerges.take(t) : undefined,
  );
  let text = read;
  if (tailReader) {
    tailReader.write(merges.flush());
    tailReader.close();
    reader.takeFrom(tailReader);
  } else {
    // From the end of the sheet data on (a sheet written without one is scanned whole).
    const from = SHEET_DATA_END.exec(text)?.index ?? 0;
    text = text.slice(0, from) + merges.take(text.slice(from)) + merges.flush();
  }
  // A first screen cut before the sheet's end takes the ranges from the end all the same, where the sheet's entry
  // inflates within twice the size bound: past that, drawing its rows first is worth more, and its ranges
  // come with the first rows of the whole read.
  if (job.prefixOnly && rowsCut && !endRead && job.entry.size <= FIRST_SCREEN_MERGES_UP_TO) await sheetEnd(job.bytes, job.entry, (t) => void firstMerges.take(t), FIRST_SCREEN_MERGES_UP_TO);
  if (job.sharedStrings) shared.strings = await readSharedStrings(job.sharedStrings.bytes, job.sharedStrings.entry, sharedIndices(text, Math.min(job.keepRows, MAX_ROWS)));
  for (let at = 0; at < text.length; at += PIECE) reader.write(text.slice(at, at + PIECE));
  const sheet = reader.close();
  sheet.rowsCut ||= rowsCut;
  if (rowsBeyond) sheet.rowsBeyondBound = true;
  if (cutBySize) sheet.rowsCutBySize = true;
  return sheet;
}

export const readSheetHere: SheetRunner = runSheetJob;

// A message to the sheet worker, and its answer: the sheet read, or why it could not be.
export type SheetMessage = SheetJob & { id: number };
export interface SheetReply {
  id: number;
  // Rows read so far (more answers follow), the sheet read, or why it could not be.
  rows?: SheetRows;
  sheet?: SheetData;
  error?: string;
}

// What the worker does with a message (sheet_worker.ts is this and nothing more): `post` sends the rows as
// they are read, the answer is the last reply.
export async function answerSheetMessage(message: SheetMessage, post?: (reply: SheetReply) => void): Promise<SheetReply> {
  const { id, ...job } = message;
  try {
    return { id, sheet: await runSheetJob(job, post ? (rows) => post({ id, rows }) : undefined) };
  } catch (error) {
    return { id, error: error instanceof Error ? error.message : String(error) };
  }
}

// The side of a worker the page holds: what a module Worker offers, and what a test's own structured-clone
// channel offers too.
export interface SheetPort {
  postMessage(message: SheetMessage, transfer: Transferable[]): void;
  onmessage: ((e: MessageEvent<SheetReply>) => void) | null;
  onerror: ((e: ErrorEvent) => void) | null;
  terminate(): void;
}

// Sheet jobs run over a port one at a time in order; `close` ends it and fails what is still waiting.
export function sheetRunnerOver(port: SheetPort): { run: SheetRunner; close: () => void } {
  let next = 0;
  const waiting = new Map<number, { resolve: (s: SheetData) => void; reject: (e: Error) => void; onRows?: (rows: SheetRows) => void }>();
  const failAll = (message: string) => {
    for (const w of waiting.values()) w.reject(new PackageError(message));
    waiting.clear();
  };
  port.onmessage = (e) => {
    const w = waiting.get(e.data.id);
    if (!w) return;
    if (e.data.rows) {
      w.onRows?.(e.data.rows);
      return;
    }
    waiting.delete(e.data.id);
    if (e.data.sheet) w.resolve(e.data.sheet);
    else w.reject(new PackageError(e.data.error ?? "工作表无法读取"));
  };
  port.onerror = () => failAll("读取工作表的后台任务意外停止");
  return {
    run: (job, onRows) =>
      new Promise<SheetData>((resolve, reject) => {
        const id = next++;
        waiting.set(id, { resolve, reject, onRows });
        // The bytes are the job's own copy: handing them over costs no second copy.
        const transfer = [job.bytes.buffer as ArrayBuffer];
        if (job.sharedStrings) transfer.push(job.sharedStrings.bytes.buffer as ArrayBuffer);
        port.postMessage({ id, ...job }, transfer);
      }),
    close: () => {
      port.terminate();
      failAll("工作表已关闭");
    },
  };
}

// The viewer's worker.
export function sheetWorker(): { run: SheetRunner; close: () => void } {
  return sheetRunnerOver(new Worker(new URL("./sheet_worker.ts", import.meta.url), { type: "module" }) as unknown as SheetPort);
}
