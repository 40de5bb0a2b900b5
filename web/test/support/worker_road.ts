// The sheet worker's road in a test: jobs and answers cross a structured-clone channel, as postMessage
// copies them into and out of the viewer's worker (formats, maps and typed arrays arrive as copies, the
// bytes transferred), and the worker's own message handler answers them.
import { answerSheetMessage, sheetRunnerOver, type SheetMessage, type SheetPort, type SheetReply, type SheetRunner } from "../../src/preview/xlsx/sheet_jobs";

export function workerRoad(): { run: SheetRunner; close: () => void } {
  let closed = false;
  const port: SheetPort = {
    onmessage: null,
    onerror: null,
    postMessage(message: SheetMessage, transfer: Transferable[]) {
      const copy = structuredClone(message, { transfer });
      const answer = (reply: SheetReply) => {
        if (!closed) port.onmessage?.(new MessageEvent("message", { data: structuredClone(reply) }));
      };
      void answerSheetMessage(copy, answer).then(answer);
    },
    terminate() {
      closed = true;
    },
  };
  return sheetRunnerOver(port);
}
