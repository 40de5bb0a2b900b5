// The worker that reads a sheet off the page's thread: it inflates the sheet (streamed past the size
// bound) and the shared strings its rows use, reads it and formats its values, and hands back the sheet, so
// that the page stays responsive while a large workbook loads.
import { answerSheetMessage, type SheetMessage } from "./sheet_jobs";

self.onmessage = async (e: MessageEvent<SheetMessage>) => {
  self.postMessage(await answerSheetMessage(e.data, (reply) => self.postMessage(reply)));
};
