// A PDF drawn by the page itself, page by page on canvases, with pdf.js: the browser's own PDF viewer (a
// plug-in that runs a document's scripts, its open actions and alerts among them) never opens it, and no
// script engine of the document is set up here, so no script of the document runs. Pages are drawn as they
// come into view.
import { useEffect, useRef, useState } from "react";
import { GlobalWorkerOptions, getDocument, type PDFDocumentProxy } from "pdfjs-dist";
import workerUrl from "pdfjs-dist/build/pdf.worker.min.mjs?url";
import { ExplainedText } from "./xlsx/Explained";

GlobalWorkerOptions.workerSrc = workerUrl;

// What the drawer reads beside its code (laid there by the build).
const ASSETS = `${import.meta.env.BASE_URL}pdfjs/`;

// The width pages are drawn to fit, at most: wider is no easier to read in the viewer; and a small page is
// drawn at most at one and a half times its size at 96 dpi (a PDF point is 4/3 px).
const MOST_WIDTH = 1000;
const MOST_SCALE = 2;

type Load = { status: "loading" } | { status: "failed"; message: string } | { status: "ready"; pdf: PDFDocumentProxy; sizes: { width: number; height: number }[] };

function Page(props: { pdf: PDFDocumentProxy; number: number; width: number; height: number; scale: number }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [drawn, setDrawn] = useState(false);
  const [visible, setVisible] = useState(props.number === 1);
  useEffect(() => {
    const el = canvas.current;
    if (!el || visible) return;
    const observer = new IntersectionObserver((entries) => entries.some((e) => e.isIntersecting) && setVisible(true), { rootMargin: "600px 0px" });
    observer.observe(el);
    return () => observer.disconnect();
  }, [visible]);
  useEffect(() => {
    const el = canvas.current;
    if (!el || !visible) return;
    let live = true;
    let task: { cancel(): void; promise: Promise<void> } | null = null;
    void (async () => {
      const page = await props.pdf.getPage(props.number);
      if (!live) return;
      const ratio = window.devicePixelRatio || 1;
      const viewport = page.getViewport({ scale: props.scale * ratio });
      el.width = Math.floor(viewport.width);
      el.height = Math.floor(viewport.height);
      task = page.render({ canvas: el, viewport });
      await task.promise;
      if (live) setDrawn(true);
    })().catch(() => undefined);
    return () => {
      live = false;
      task?.cancel();
    };
  }, [visible, props.pdf, props.number, props.scale]);
  return (
    <canvas
      ref={canvas}
      className="preview-pdf-page"
      data-testid="preview-pdf-page"
      data-page={props.number}
      data-drawn={drawn ? "true" : undefined}
      style={{ width: props.width * props.scale, height: props.height * props.scale }}
    />
  );
}

const widest = (sizes: { width: number }[]) => sizes.reduce((w, s) => Math.max(w, s.width), 1);

export function PdfView(props: { url: string; fileName: string }) {
  const box = useRef<HTMLDivElement>(null);
  const [load, setLoad] = useState<Load>({ status: "loading" });
  const [room, setRoom] = useState(MOST_WIDTH);
  useEffect(() => {
    let live = true;
    setLoad({ status: "loading" });
    const task = getDocument({
      url: props.url,
      withCredentials: true,
      enableXfa: false,
      cMapUrl: `${ASSETS}cmaps/`,
      cMapPacked: true,
      standardFontDataUrl: `${ASSETS}standard_fonts/`,
      wasmUrl: `${ASSETS}wasm/`,
    });
    void (async () => {
      const pdf = await task.promise;
      const size = async (n: number) => {
        const viewport = (await pdf.getPage(n)).getViewport({ scale: 1 });
        return { width: viewport.width, height: viewport.height };
      };
      // The pages are shown at once in the first one's size, then each in its own as it is read, so that the
      // pages not drawn yet take their room.
      const first = await size(1);
      const sizes = Array.from({ length: pdf.numPages }, () => first);
      if (!live) return;
      setLoad({ status: "ready", pdf, sizes });
      for (let n = 2; n <= pdf.numPages && live; n++) {
        const own = await size(n);
        if (live && (own.width !== sizes[n - 1].width || own.height !== sizes[n - 1].height)) {
          sizes[n - 1] = own;
          setLoad({ status: "ready", pdf, sizes: sizes.slice() });
        }
      }
    })().catch((error: unknown) => live && setLoad({ status: "failed", message: error instanceof Error ? error.message : String(error) }));
    return () => {
      live = false;
      void task.destroy();
    };
  }, [props.url]);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const observer = new ResizeObserver(() => setRoom(Math.max(200, Math.min(MOST_WIDTH, el.clientWidth - 24))));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  return (
    <div ref={box} className="preview-frame preview-pdf" data-testid="preview-pdf" data-src={props.url} data-pages={load.status === "ready" ? load.sizes.length : undefined} role="document" aria-label={props.fileName}>
      {load.status === "loading" ? <p className="muted">正在读取 PDF…</p> : null}
      {load.status === "failed" ? (
        <p className="form-error" role="alert" data-testid="preview-pdf-failed">
          <ExplainedText explained={{ text: "无法显示此 PDF：文件可能已损坏，或不是 PDF 文件", details: load.message }} />
        </p>
      ) : null}
      {load.status === "ready" ? load.sizes.map((size, i) => <Page key={i} pdf={load.pdf} number={i + 1} width={size.width} height={size.height} scale={Math.min(MOST_SCALE, room / widest(load.sizes))} />) : null}
    </div>
  );
}
