// The worker that reads a sheet off the page's thread: it inflates the sheet part (streamed past the part
// bound), reads it and formats its values, and hands back the sheet, so that the page stays responsive while
// a large workbook loads.
import { readSheetXml } from "./sheet_xml";
import type { SheetJob } from "./sheet_jobs";
import { readSheetEntry } from "./zip";

self.onmessage = async (e: MessageEvent<SheetJob & { id: number }>) => {
  const { id, bytes, entry, keepRows, prefixOnly, part, name, shared, rels } = e.data;
  try {
    const { text, rowsCut } = await readSheetEntry(bytes, entry, keepRows, prefixOnly);
    const sheet = readSheetXml(text, part, name, shared, rels);
    sheet.rowsCut ||= rowsCut;
    self.postMessage({ id, sheet });
  } catch (error) {
    self.postMessage({ id, error: error instanceof Error ? error.message : String(error) });
  }
};
