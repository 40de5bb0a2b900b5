// The zip container of a workbook: the central directory read from the end of the file, entries stored or
// deflated, the deflated ones inflated by the browser's own DecompressionStream. Nothing here keeps more than
// one entry's bytes beyond the package itself.

// Any part that would inflate beyond this is refused, as the server's own reader does.
export const PART_LIMIT = 32 * 1024 * 1024;

export class PackageError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "PackageError";
  }
}

// A part that declares a document type (where entities are declared) is refused as what it is: office
// writers never write one, and its entities could expand without bound.
export const entitiesRefused = (part: string) => new PackageError(`部件 ${part} 声明了文档类型和实体（<!DOCTYPE>），可能是实体扩展攻击，已拒绝读取`);

// Whether an XML text declares a document type.
export const declaresDoctype = (text: string) => /<!DOCTYPE/i.test(text);

export interface ZipEntry {
  name: string;
  method: number;
  compressedSize: number;
  size: number;
  localOffset: number;
}

const EOCD = 0x06054b50;
const CENTRAL = 0x02014b50;
const LOCAL = 0x04034b50;
const ZIP64_EOCD_LOCATOR = 0x07064b50;
const ZIP64_EOCD = 0x06064b50;

function u64(view: DataView, at: number): number {
  return view.getUint32(at, true) + view.getUint32(at + 4, true) * 0x100000000;
}

function oversize(name: string): PackageError {
  return new PackageError(`部件 ${name} 超过 32 MiB，无法预览`);
}

// The entries of the package by name; a file that is no zip (or is cut short before its directory) throws.
// A name the directory holds twice is read from its first entry, as the server reads it; the names of the
// copies passed over go to `duplicates`.
export function readCentralDirectory(bytes: Uint8Array, duplicates?: Set<string>): Map<string, ZipEntry> {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let end = -1;
  // The end record sits in the last 22 bytes plus a comment of at most 65,535.
  for (let i = bytes.length - 22; i >= 0 && i >= bytes.length - 22 - 0xffff; i--) {
    if (view.getUint32(i, true) === EOCD) {
      end = i;
      break;
    }
  }
  if (end < 0) throw new PackageError("不是有效的 zip 文件（找不到目录）");
  let count = view.getUint16(end + 10, true);
  let dirSize = view.getUint32(end + 12, true);
  let dirOffset = view.getUint32(end + 16, true);
  if ((count === 0xffff || dirOffset === 0xffffffff) && end >= 20 && view.getUint32(end - 20, true) === ZIP64_EOCD_LOCATOR) {
    const at = u64(view, end - 12);
    if (at + 56 > bytes.length || view.getUint32(at, true) !== ZIP64_EOCD) throw new PackageError("zip64 目录记录已损坏");
    count = u64(view, at + 32);
    dirSize = u64(view, at + 40);
    dirOffset = u64(view, at + 48);
  }
  if (dirOffset + dirSize > bytes.length) throw new PackageError("zip 目录超出文件末尾");
  const decoder = new TextDecoder();
  const entries = new Map<string, ZipEntry>();
  let p = dirOffset;
  for (let n = 0; n < count; n++) {
    if (p + 46 > bytes.length || view.getUint32(p, true) !== CENTRAL) throw new PackageError("zip 目录已损坏");
    const method = view.getUint16(p + 10, true);
    let compressedSize = view.getUint32(p + 20, true);
    let size = view.getUint32(p + 24, true);
    const nameLength = view.getUint16(p + 28, true);
    const extraLength = view.getUint16(p + 30, true);
    const commentLength = view.getUint16(p + 32, true);
    let localOffset = view.getUint32(p + 42, true);
    const name = decoder.decode(bytes.subarray(p + 46, p + 46 + nameLength));
    // Zip64 sizes replace, in this order, the fields that hold all ones.
    let x = p + 46 + nameLength;
    const extraEnd = x + extraLength;
    while (x + 4 <= extraEnd) {
      const id = view.getUint16(x, true);
      const length = view.getUint16(x + 2, true);
      if (id === 1) {
        let q = x + 4;
        if (size === 0xffffffff) (size = u64(view, q)), (q += 8);
        if (compressedSize === 0xffffffff) (compressedSize = u64(view, q)), (q += 8);
        if (localOffset === 0xffffffff) localOffset = u64(view, q);
      }
      x += 4 + length;
    }
    if (entries.has(name)) duplicates?.add(name);
    else entries.set(name, { name, method, compressedSize, size, localOffset });
    p = extraEnd + commentLength;
  }
  return entries;
}

// Compressed data is handed to the browser's inflater this much at a time, and the next piece only once
// what the last one gave was read: the inflater gives all one piece holds at once, so a piece of a zip bomb
// (a thousand to one) comes out as 8 MiB at most, whatever the piece before it held.
const INFLATE_PIECE = 8 * 1024;

// Inflated more than the directory says: the entry is not read further.
function overDeclared(entry: ZipEntry): PackageError {
  return new PackageError(`部件 ${entry.name} 解压后超过 zip 目录记录的大小（${entry.size.toLocaleString("en-US")} 字节），文件可能已损坏或被篡改，已停止读取`);
}

// The bound on what an entry may really inflate to: the entry size bound, or the size its directory records
// for an entry past it (which is streamed); past it the inflating stops and the error says so.
function inflateBound(entry: ZipEntry): { most: number; error: () => PackageError } {
  return entry.size > PART_LIMIT ? { most: entry.size, error: () => overDeclared(entry) } : { most: PART_LIMIT, error: () => oversize(entry.name) };
}

// The inflated chunks of deflated `data` as they come, fed to the inflater piece by piece, stopping with
// `bound`'s error past its most bytes, whatever the directory said the entry holds.
async function* inflated(data: Uint8Array, name: string, bound: { most: number; error: () => PackageError }): AsyncGenerator<Uint8Array> {
  const stream = new DecompressionStream("deflate-raw");
  const writer = stream.writable.getWriter();
  const reader = stream.readable.getReader();
  let stopped = false;
  // The pieces go in as the inflater takes them (its readiness follows what is read on its other side).
  const feeding = (async () => {
    for (let at = 0; at < data.length && !stopped; at += INFLATE_PIECE) {
      await writer.ready;
      if (stopped) return;
      void writer.write(data.subarray(at, Math.min(data.length, at + INFLATE_PIECE)) as Uint8Array<ArrayBuffer>).catch(() => undefined);
    }
    if (!stopped) await writer.close();
  })();
  feeding.catch(() => undefined);
  let total = 0;
  try {
    for (;;) {
      let next: ReadableStreamReadResult<Uint8Array>;
      try {
        next = await reader.read();
      } catch {
        throw new PackageError(`部件 ${name} 无法解压：数据不完整或已损坏`);
      }
      if (next.done) return;
      total += next.value.length;
      if (total > bound.most) throw bound.error();
      yield next.value;
    }
  } finally {
    stopped = true;
    void reader.cancel().catch(() => undefined);
    void writer.abort().catch(() => undefined);
  }
}

async function inflate(data: Uint8Array, entry: ZipEntry): Promise<Uint8Array> {
  const chunks: Uint8Array[] = [];
  let total = 0;
  for await (const chunk of inflated(data, entry.name, inflateBound(entry))) {
    chunks.push(chunk);
    total += chunk.length;
  }
  const out = new Uint8Array(total);
  let at = 0;
  for (const chunk of chunks) {
    out.set(chunk, at);
    at += chunk.length;
  }
  return out;
}

// The uncompressed bytes of one entry.
export async function readEntry(bytes: Uint8Array, entry: ZipEntry): Promise<Uint8Array> {
  if (entry.size > PART_LIMIT) throw oversize(entry.name);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const at = entry.localOffset;
  if (at + 30 > bytes.length || view.getUint32(at, true) !== LOCAL) throw new PackageError(`部件 ${entry.name} 的文件头已损坏`);
  const start = at + 30 + view.getUint16(at + 26, true) + view.getUint16(at + 28, true);
  const end = start + entry.compressedSize;
  if (end > bytes.length) throw new PackageError(`部件 ${entry.name} 超出文件末尾`);
  const data = bytes.subarray(start, end);
  if (entry.method === 0) return data;
  if (entry.method === 8) return inflate(data, entry);
  throw new PackageError(`部件 ${entry.name} 使用了不支持的压缩方式 ${entry.method}`);
}

// The decompressed chunks of an entry's data, stored or deflated, as they come.
async function* chunksOf(data: Uint8Array, entry: ZipEntry): AsyncGenerator<Uint8Array> {
  if (entry.method === 0) {
    for (let at = 0; at < data.length; at += 1 << 20) yield data.subarray(at, Math.min(data.length, at + (1 << 20)));
    return;
  }
  if (entry.method !== 8) throw new PackageError(`部件 ${entry.name} 使用了不支持的压缩方式 ${entry.method}`);
  yield* inflated(data, entry.name, inflateBound(entry));
}

// The uncompressed text of an entry as it comes, decoded chunk by chunk, never held whole.
export async function* entryText(bytes: Uint8Array, entry: ZipEntry): AsyncGenerator<string> {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const at = entry.localOffset;
  if (at + 30 > bytes.length || view.getUint32(at, true) !== LOCAL) throw new PackageError(`部件 ${entry.name} 的文件头已损坏`);
  const start = at + 30 + view.getUint16(at + 26, true) + view.getUint16(at + 28, true);
  const end = start + entry.compressedSize;
  if (end > bytes.length) throw new PackageError(`部件 ${entry.name} 超出文件末尾`);
  const decoder = new TextDecoder();
  for await (const chunk of chunksOf(bytes.subarray(start, end), entry)) yield decoder.decode(chunk, { stream: true });
  const rest = decoder.decode();
  if (rest) yield rest;
}

// What a first screen reads of a sheet file past its sheet data before leaving the rest to the whole read.
const AFTER_DATA = 1 << 20;

const ROW_TAG = /<(?:[A-Za-z_][\w.-]*:)?row[\s/>]/g;
export const SHEET_DATA_END = /<\/(?:[A-Za-z_][\w.-]*:)?sheetData>/;

// The names of a worksheet's root and its sheet data, with their prefixes as written (null when the text
// does not reach the sheet data's start yet).
function rootAndData(head: string): [string | null, string | null] {
  const root = /<([A-Za-z_][\w.:-]*)[\s>]/.exec(head.replace(/<\?[^>]*\?>/g, "").replace(/<!--[\s\S]*?-->/g, ""));
  const data = /<((?:[A-Za-z_][\w.-]*:)?sheetData)[\s>]/.exec(head);
  return [root ? root[1] : null, data ? data[1] : null];
}

// The end tags that close a worksheet's text cut inside its sheet data: the sheet data's and the root's.
function closingTags(head: string): string {
  const [root, data] = rootAndData(head);
  return `${data ? `</${data}>` : ""}${root ? `</${root}>` : ""}`;
}

// The text of a worksheet part from the end of its sheet data on, handed on as it is inflated: its rows are
// passed over unread (a first screen takes the merged ranges at the end of a sheet it read the start of).
// It stops past `most` characters, whatever the directory says the entry holds.
export async function sheetEnd(bytes: Uint8Array, entry: ZipEntry, onText: (text: string) => void, most: number): Promise<void> {
  let seen = false;
  let carry = "";
  let read = 0;
  for await (const chunk of entryText(bytes, entry)) {
    read += chunk.length;
    if (read > most) return;
    if (seen) {
      onText(chunk);
      continue;
    }
    const text = carry + chunk;
    // Looked for by its name first, which the rows never hold as a tag, then read as an end tag.
    let end = -1;
    for (let named = text.indexOf("sheetData>"); named >= 0 && end < 0; named = text.indexOf("sheetData>", named + 10)) {
      const from = Math.max(0, named - 64);
      const m = SHEET_DATA_END.exec(text.slice(from, named + 10));
      if (m) end = from + m.index;
    }
    if (end >= 0) {
      seen = true;
      onText(text.slice(end));
    } else carry = text.slice(-64);
  }
}

export interface SheetText {
  text: string;
  // Rows past `keepRows` were left out.
  rowsCut: boolean;
  // The sheet has rows past `beyond` (asked for with a prefix, so that the first screen can say so).
  rowsBeyond?: boolean;
  // The rows were cut where their text reached the size bound, before `keepRows`.
  cutBySize?: boolean;
  // A first screen's scan reached the end of the sheet data, and handed what follows to `onEnd`.
  endRead?: boolean;
}

// The last row a sheet's <dimension> names, or null without one.
function dimensionLastRow(head: string): number | null {
  const m = /<(?:[A-Za-z_][\w.-]*:)?dimension\s[^>]*\bref\s*=\s*["'][^"':]*:?\$?[A-Za-z]*\$?(\d+)["']/.exec(head);
  return m ? Number(m[1]) : null;
}

// A worksheet part's text. Within the size bound it is the whole part. A larger one is read as a stream:
// its rows up to row `keepRows`, then everything from the end of its sheet data on (merged ranges, links),
// so the rows past the cut are inflated and dropped, never held; what is kept must fit the bound itself.
// With `tail`, what follows the sheet data is not kept but handed to it as it comes, opened by the start
// tags of the root and the sheet data so that it parses on its own (a million merged ranges need not fit
// the bound as text).
//
// With `prefixOnly` the reading stops at the cut, whatever the part's size: the text is the part's start
// up to row `keepRows`, closed so that it parses (what follows the sheet data is not read). This draws a
// first screen while the whole sheet is still on its way.
//
// With `beyond` (a prefix only), the part is also told to have rows past row `beyond` or not: from its
// <dimension> where it has one, else by scanning the row tags that follow the cut (not kept, not parsed)
// until one is past it.
//
// With `onEnd` (a prefix only), a scan of the rows after the cut that reaches the end of the sheet data
// goes on to the entry's end and hands it what follows the sheet data (its merged ranges), so that the
// entry is not inflated a second time for them.
export async function readSheetEntry(bytes: Uint8Array, entry: ZipEntry, keepRows: number, prefixOnly = false, beyond?: number, tail?: (text: string) => void, onEnd?: (text: string) => void): Promise<SheetText> {
  if (entry.size <= PART_LIMIT && !prefixOnly) return { text: new TextDecoder().decode(await readEntry(bytes, entry)), rowsCut: false };
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const at = entry.localOffset;
  if (at + 30 > bytes.length || view.getUint32(at, true) !== LOCAL) throw new PackageError(`部件 ${entry.name} 的文件头已损坏`);
  const start = at + 30 + view.getUint16(at + 26, true) + view.getUint16(at + 28, true);
  const end = start + entry.compressedSize;
  if (end > bytes.length) throw new PackageError(`部件 ${entry.name} 超出文件末尾`);
  const decoder = new TextDecoder();
  const kept: string[] = [];
  let keptLength = 0;
  const keep = (text: string) => {
    kept.push(text);
    keptLength += text.length;
    if (keptLength > PART_LIMIT) throw oversize(entry.name);
  };
  let phase: "rows" | "skip" | "tail" | "after" = "rows";
  // The start tags the tail is opened with, found in the text before the sheet data's rows.
  let opening: string | null = null;
  let head = "";
  let closing = "";
  const findOpening = (text: string) => {
    if (opening !== null || !tail) return;
    head += text;
    const [root, data] = rootAndData(head);
    if (root && data) {
      opening = `<${root}><${data}>`;
      closing = `</${data}></${root}>`;
      head = "";
    } else if (head.length > 1 << 20) head = head.slice(0, 1 << 20);
  };
  const toTail = (text: string) => {
    if (!tail) return keep(text);
    if (opening === null) throw new PackageError(`部件 ${entry.name} 不是完整的 XML（文件可能被截断）`);
    tail(text);
  };
  let upToCut = "";
  let afterCut = "";
  let pending = "";
  let lastRow = 0;
  let rowsCut = false;
  let cutBySize = false;
  let dataEnded = false;
  // A first screen's sheet data has ended: a short end is kept (the sheet is whole), a long one is not read.
  let afterLength = 0;
  const after = (text: string) => {
    afterLength += text.length;
    if (afterLength > AFTER_DATA) dataEnded = true;
    else keep(text);
  };
  const consume = (chunk: string) => {
    let text = pending + chunk;
    pending = "";
    if (phase === "after") return after(text);
    if (phase === "rows") {
      // Up to `safe` the text is scanned; from there a tag goes on in the next chunk.
      let safe = text.length;
      const lt = text.lastIndexOf("<");
      if (lt >= 0 && text.indexOf(">", lt) < 0) safe = lt;
      let cut = -1;
      let lastStart = -1;
      ROW_TAG.lastIndex = 0;
      for (let m = ROW_TAG.exec(text); m && m.index < safe; m = ROW_TAG.exec(text)) {
        const close = text.indexOf(">", m.index);
        const r = /\sr\s*=\s*["'](\d+)["']/.exec(text.slice(m.index, close));
        lastRow = r ? Number(r[1]) : lastRow + 1;
        if (lastRow > keepRows) {
          cut = m.index;
          break;
        }
        // Rows that would not fit the bound as text are cut off before the first of them, when the end of
        // the sheet file goes to a reader of its own (the rows before are drawn, with a notice).
        // (A row starting within a MiB of the bound still fits unless it is longer than that.)
        if (tail && keptLength + m.index > PART_LIMIT - (1 << 20)) {
          cut = m.index;
          cutBySize = true;
          break;
        }
        lastStart = m.index;
      }
      if (cut < 0 && tail && keptLength + safe > PART_LIMIT && lastStart >= 0) {
        cut = lastStart;
        cutBySize = true;
      }
      // The sheet data ends before any cut: what follows goes to the tail reader, or, for a first screen,
      // is left to the whole read (a million merged ranges need not hold up the rows).
      const end = tail || prefixOnly ? SHEET_DATA_END.exec(text.slice(0, cut < 0 ? safe : cut)) : null;
      if (end && !tail) {
        keep(text.slice(0, end.index));
        upToCut = kept.join("");
        phase = "after";
        after(text.slice(end.index));
        return;
      }
      if (end) {
        keep(text.slice(0, end.index));
        findOpening(text.slice(0, end.index));
        phase = "tail";
        if (opening !== null) tail?.(opening);
        toTail(text.slice(end.index));
        return;
      }
      if (cut < 0) {
        keep(text.slice(0, safe));
        findOpening(text.slice(0, safe));
        pending = text.slice(safe);
        return;
      }
      keep(text.slice(0, cut));
      findOpening(text.slice(0, cut));
      // The text up to the cut, which a first screen is made of (what follows may come in the same chunk).
      upToCut = kept.join("");
      afterCut = text.slice(cut);
      rowsCut = true;
      phase = "skip";
      text = text.slice(cut);
    }
    if (phase === "skip") {
      const m = SHEET_DATA_END.exec(text);
      if (!m) {
        pending = text.slice(-256);
        return;
      }
      phase = "tail";
      text = text.slice(m.index);
      if (tail && opening !== null) tail(opening);
    }
    toTail(text);
  };
  let prefix: string | null = null;
  let rowsBeyond: boolean | undefined;
  // The scan has passed the end of the sheet data: the rest goes to `onEnd`.
  let ending = false;
  let endLength = 0;
  let scanned = "";
  let chunkText = "";
  for await (const chunk of chunksOf(bytes.subarray(start, end), entry)) {
    if (prefix === null) {
      const text = decoder.decode(chunk, { stream: true });
      consume(text);
      if (!prefixOnly || phase === "rows" || (phase === "after" && !dataEnded)) continue;
      prefix = upToCut;
      // Every row is there, but not what follows them: the whole read still has more to give.
      if (dataEnded) return { text: prefix + closingTags(prefix), rowsCut: true, rowsBeyond: false };
      if (beyond === undefined || !rowsCut) return { text: prefix + closingTags(prefix), rowsCut };
      const last = dimensionLastRow(prefix);
      if (last !== null) return { text: prefix + closingTags(prefix), rowsCut, rowsBeyond: last > beyond };
      scanned = "";
      lastRow = keepRows;
      chunkText = afterCut;
    } else chunkText = decoder.decode(chunk, { stream: true });
    if (ending) {
      // A part that inflates past twice the bound, whatever its directory says, is not read further here.
      endLength += chunkText.length;
      if (endLength > 2 * PART_LIMIT) break;
      onEnd?.(chunkText);
      continue;
    }
    // Scanning the rows after the cut for one past `beyond`.
    scanned = scanned.slice(-256) + chunkText;
    ROW_TAG.lastIndex = 0;
    for (let m = ROW_TAG.exec(scanned); m && rowsBeyond === undefined; m = ROW_TAG.exec(scanned)) {
      const close = scanned.indexOf(">", m.index);
      if (close < 0) break;
      const r = /\sr\s*=\s*["'](\d+)["']/.exec(scanned.slice(m.index, close));
      lastRow = r ? Number(r[1]) : lastRow + 1;
      if (lastRow > (beyond ?? Infinity)) rowsBeyond = true;
    }
    const dataEnd = rowsBeyond === undefined ? SHEET_DATA_END.exec(scanned) : null;
    if (dataEnd) {
      rowsBeyond = false;
      if (onEnd) {
        ending = true;
        onEnd(scanned.slice(dataEnd.index));
        continue;
      }
    }
    if (rowsBeyond !== undefined) return { text: prefix + closingTags(prefix), rowsCut, rowsBeyond };
  }
  if (ending) onEnd?.(decoder.decode());
  if (prefix !== null) return { text: prefix + closingTags(prefix), rowsCut, rowsBeyond: false, ...(ending ? { endRead: true } : {}) };
  consume(decoder.decode());
  if ((phase as string) === "tail") toTail(pending);
  else if ((phase as string) === "rows") keep(pending);
  // The rows were kept without the end of their part, which went to the tail reader.
  return { text: kept.join("") + (tail && (phase as string) !== "rows" ? closing : ""), rowsCut, ...(cutBySize ? { cutBySize } : {}) };
}
