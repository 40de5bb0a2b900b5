// Reading one sheet as a job: in the page's own thread, or in a worker (sheet_worker.ts) that the viewer
// keeps while it is open.
import { PackageError } from "./zip";
import { readSheetXml, type SheetData, type Shared } from "./sheet_xml";
import { readSheetEntry, type ZipEntry } from "./zip";

export interface SheetJob {
  // The entry's local header and data (a copy when it crosses to a worker), and the entry rebased on it.
  bytes: Uint8Array;
  entry: ZipEntry;
  keepRows: number;
  prefixOnly: boolean;
  part: string;
  name: string;
  shared: Shared;
  rels: Map<string, string>;
}

export type SheetRunner = (job: SheetJob) => Promise<SheetData>;

export const readSheetHere: SheetRunner = async (job) => {
  const { text, rowsCut } = await readSheetEntry(job.bytes, job.entry, job.keepRows, job.prefixOnly);
  const sheet = readSheetXml(text, job.part, job.name, job.shared, job.rels);
  sheet.rowsCut ||= rowsCut;
  return sheet;
};

// A worker that runs sheet jobs one at a time in order; `close` ends it and fails what is still waiting.
export function sheetWorker(): { run: SheetRunner; close: () => void } {
  const worker = new Worker(new URL("./sheet_worker.ts", import.meta.url), { type: "module" });
  let next = 0;
  const waiting = new Map<number, { resolve: (s: SheetData) => void; reject: (e: Error) => void }>();
  const failAll = (message: string) => {
    for (const w of waiting.values()) w.reject(new PackageError(message));
    waiting.clear();
  };
  worker.onmessage = (e: MessageEvent<{ id: number; sheet?: SheetData; error?: string }>) => {
    const w = waiting.get(e.data.id);
    if (!w) return;
    waiting.delete(e.data.id);
    if (e.data.sheet) w.resolve(e.data.sheet);
    else w.reject(new PackageError(e.data.error ?? "工作表无法读取"));
  };
  worker.onerror = () => failAll("读取工作表的后台任务意外停止");
  return {
    run: (job) =>
      new Promise<SheetData>((resolve, reject) => {
        const id = next++;
        waiting.set(id, { resolve, reject });
        // The bytes are the job's own copy: handing them over costs no second copy.
        worker.postMessage({ id, ...job }, [job.bytes.buffer as ArrayBuffer]);
      }),
    close: () => {
      worker.terminate();
      failAll("工作表已关闭");
    },
  };
}
