// The bench page of the spreadsheet viewer: times DOMParser alone over a sheet's XML, and the viewer's
// whole way from the workbook's bytes to its first drawn grid.
import { createRoot, type Root } from "react-dom/client";
import { SpreadsheetView } from "../src/preview/xlsx/SpreadsheetView";

declare global {
  interface Window {
    benchXml: () => Promise<number>;
    benchView: (name?: string, whole?: boolean) => Promise<{ ms: number; cells: number; cellsScrolled: number }>;
  }
}

const frame = () => new Promise((r) => requestAnimationFrame(() => r(null)));
let root: Root | null = null;

window.benchXml = async () => {
  const text = await (await fetch("/bench-data/sheet.xml")).text();
  const t0 = performance.now();
  const doc = new DOMParser().parseFromString(text, "application/xml");
  const ms = performance.now() - t0;
  if (doc.getElementsByTagName("parsererror").length > 0) throw new Error("the sheet XML did not parse");
  return ms;
};

// Until the first drawn grid, or with `whole` until the whole sheet is read and drawn.
window.benchView = async (name = "book.xlsx", whole = false) => {
  const bytes = await (await fetch(`/bench-data/${name}`)).arrayBuffer();
  const url = URL.createObjectURL(new Blob([bytes]));
  root?.unmount();
  const host = document.getElementById("root")!;
  root = createRoot(host);
  const t0 = performance.now();
  root.render(<SpreadsheetView payload={{ fileName: "book.xlsx", resourceUrl: url }} />);
  const drawn = () => host.querySelector(whole ? '[data-complete="true"] [data-cell="A1"]' : '[data-cell="A1"]');
  for (let i = 0; !drawn(); i++) {
    if (i > 6000) throw new Error("the grid was not drawn within 6,000 frames");
    await frame();
  }
  await frame();
  const ms = performance.now() - t0;
  const cells = host.querySelectorAll("[data-cell]").length;
  const grid = host.querySelector<HTMLElement>('[data-testid="xl-grid"]')!;
  grid.scrollTop = grid.scrollHeight / 2;
  grid.scrollLeft = grid.scrollWidth / 2;
  await frame();
  await frame();
  const cellsScrolled = host.querySelectorAll("[data-cell]").length;
  URL.revokeObjectURL(url);
  return { ms, cells, cellsScrolled };
};
