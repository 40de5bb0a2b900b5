// The shared strings part read as a stream: parsed as it is inflated, only the strings a sheet's shown
// rows use are kept, and the reading stops after the last of them, so that a part of any size costs no more
// memory than what is drawn.
import { SaxesParser } from "saxes";
import { PackageError, entitiesRefused, entryText, type ZipEntry } from "./zip";

const local = (name: string) => name.slice(name.indexOf(":") + 1);

// The shared-string indices a worksheet's text uses in its rows up to `keepRows` (cells of type "s"),
// read before the sheet itself.
export function sharedIndices(sheetXml: string, keepRows: number): Set<number> {
  const out = new Set<number>();
  const tag = /<(?:[A-Za-z_][\w.-]*:)?row[\s>/][^>]*|<(?:[A-Za-z_][\w.-]*:)?c\s[^>]*?\bt\s*=\s*["']s["'][^>]*>\s*<(?:[A-Za-z_][\w.-]*:)?v>\s*(\d+)/g;
  let row = 0;
  for (let m = tag.exec(sheetXml); m; m = tag.exec(sheetXml)) {
    if (m[1] === undefined) {
      const r = /\sr\s*=\s*["'](\d+)["']/.exec(m[0]);
      row = r ? Number(r[1]) : row + 1;
      if (row > keepRows) break;
    } else out.add(Number(m[1]));
  }
  return out;
}

// The plain text of the wanted string items (their own <t>, or their runs' texts joined; phonetic runs
// are not shown), by index.
export async function readSharedStrings(bytes: Uint8Array, entry: ZipEntry, wanted: Set<number>): Promise<Map<number, string>> {
  const strings = new Map<number, string>();
  if (wanted.size === 0) return strings;
  let last = -1;
  for (const i of wanted) if (i > last) last = i;
  let depth = 0;
  let index = -1;
  let text = "";
  // Collecting: inside a <t> of the item itself or of one of its runs.
  let collect = false;
  let inRun = false;
  const parser = new SaxesParser({ position: false });
  let failed = false;
  parser.on("error", () => {
    failed = true;
  });
  let doctype = false;
  parser.on("doctype", () => {
    doctype = true;
    failed = true;
  });
  parser.on("opentag", (tag) => {
    const el = local(tag.name);
    depth++;
    if (depth === 2 && el === "si") {
      index++;
      text = "";
    } else if (depth === 3 && el === "t") collect = true;
    else if (depth === 3 && el === "r") inRun = true;
    else if (depth === 4 && inRun && el === "t") collect = true;
  });
  const onText = (t: string) => {
    if (collect) text += t;
  };
  parser.on("text", onText);
  parser.on("cdata", onText);
  parser.on("closetag", (tag) => {
    const el = local(tag.name);
    if (el === "t") collect = false;
    else if (depth === 3 && el === "r") inRun = false;
    else if (depth === 2 && el === "si" && wanted.has(index)) strings.set(index, text);
    depth--;
  });
  const broken = () => (doctype ? entitiesRefused(entry.name) : new PackageError(`部件 ${entry.name} 不是完整的 XML（文件可能被截断）`));
  const chunks = entryText(bytes, entry);
  try {
    for await (const chunk of chunks) {
      parser.write(chunk);
      if (failed) throw broken();
      // Past the last string wanted, the rest of the file is never inflated.
      if (index > last || (index === last && depth < 2)) return strings;
    }
    parser.close();
  } finally {
    await chunks.return(undefined);
  }
  if (failed || depth !== 0) throw broken();
  return strings;
}
