// Reading one sheet as a job: in the page's own thread, or in a worker (sheet_worker.ts) that the viewer
// keeps while it is open.
import { readSharedStrings, sharedIndices } from "./shared_strings";
import { MAX_ROWS, readSheetXml, type SheetData, type Shared } from "./sheet_xml";
import { PackageError, readSheetEntry, type ZipEntry } from "./zip";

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

export type SheetRunner = (job: SheetJob) => Promise<SheetData>;

export async function runSheetJob(job: SheetJob): Promise<SheetData> {
  const { text, rowsCut, rowsBeyond } = await readSheetEntry(job.bytes, job.entry, job.keepRows, job.prefixOnly, job.prefixOnly ? MAX_ROWS : undefined);
  const strings = job.sharedStrings ? await readSharedStrings(job.sharedStrings.bytes, job.sharedStrings.entry, sharedIndices(text, Math.min(job.keepRows, MAX_ROWS))) : new Map<number, string>();
  const sheet = readSheetXml(text, job.part, job.name, { ...job.shared, strings }, job.rels);
  sheet.rowsCut ||= rowsCut;
  if (rowsBeyond) sheet.rowsBeyondBound = true;
  return sheet;
}

export const readSheetHere: SheetRunner = runSheetJob;

// A message to the sheet worker, and its answer: the sheet read, or why it could not be.
export type SheetMessage = SheetJob & { id: number };
export interface SheetReply {
  id: number;
  sheet?: SheetData;
  error?: string;
}

// What the worker does with a message (sheet_worker.ts is this and nothing more).
export async function answerSheetMessage(message: SheetMessage): Promise<SheetReply> {
  const { id, ...job } = message;
  try {
    return { id, sheet: await runSheetJob(job) };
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
  const waiting = new Map<number, { resolve: (s: SheetData) => void; reject: (e: Error) => void }>();
  const failAll = (message: string) => {
    for (const w of waiting.values()) w.reject(new PackageError(message));
    waiting.clear();
  };
  port.onmessage = (e) => {
    const w = waiting.get(e.data.id);
    if (!w) return;
    waiting.delete(e.data.id);
    if (e.data.sheet) w.resolve(e.data.sheet);
    else w.reject(new PackageError(e.data.error ?? "工作表无法读取"));
  };
  port.onerror = () => failAll("读取工作表的后台任务意外停止");
  return {
    run: (job) =>
      new Promise<SheetData>((resolve, reject) => {
        const id = next++;
        waiting.set(id, { resolve, reject });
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
