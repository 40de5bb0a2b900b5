// The preview viewer: one dialog over the chat that loads a file's preview answer and shows it by kind
// (text, Markdown, CSV as a table, highlighted code, images, PDFs drawn by the page, HTML pages sandboxed on
// their capability URL), and otherwise says why there is no preview and offers the download.
import { accountHeaders } from "../api/account_binding";
import { lazy, Suspense, useEffect, useMemo, useState } from "react";
import { apiUrl } from "../api/client";
import { ApiRequestError } from "../api/errors";
import type { StylesDocument } from "../preview/xlsx/styles";
import { DamageNotice, TooLargeNotice, imageIsDamaged, imageSize, imageTooLarge, usePdfDamaged } from "../preview/damage";
import { ExplainedText } from "../preview/xlsx/Explained";
import { explainReason } from "../preview/xlsx/messages";
import { Dialog } from "../ui/Dialog";
import { failureText } from "../ui/ErrorBanner";
import { fileDownloadUrl, workspaceDownloadUrl } from "./api";
import { MarkdownView, useGrammarsVersion } from "./Markdown";
import { highlightCode } from "./markdown";
import { LocalFileActions } from "./LocalFileActions";
import { fetchPreview, isConverted, OFFICE_CONVERSION_LIMIT_S, parseCsv, type PreviewPayload, type PreviewSource } from "./preview";
import { ConversationViewerProvider, NestedPreviewDialogProvider } from "./preview_viewer_context";
import "../styles/file_preview.css";

// An image, with a notice when its file is cut short or cannot be drawn.
function ImagePreview(props: { dataUrl: string; fileName: string }) {
  const [failed, setFailed] = useState(false);
  const damaged = useMemo(() => imageIsDamaged(props.dataUrl), [props.dataUrl]);
  // An image larger than a browser draws is said to be so, not handed to it (nor called damaged).
  const size = useMemo(() => imageSize(props.dataUrl), [props.dataUrl]);
  if (imageTooLarge(size)) return <TooLargeNotice size={size!} />;
  return (
    <>
      {damaged || failed ? <DamageNotice kind="image" /> : null}
      <img className="preview-image" data-testid="preview-image" src={props.dataUrl} alt={props.fileName} onError={() => setFailed(true)} />
    </>
  );
}

// The notice of a PDF cut short; a whole one leaves a mark that it was checked.
function PdfDamage(props: { url: string }) {
  const damaged = usePdfDamaged(props.url);
  if (damaged === null) return null;
  return damaged ? <DamageNotice kind="pdf" /> : <span hidden data-testid="preview-whole" />;
}

// PDFs are drawn by the page (no document script runs), by a chunk of its own loaded with the first one.
const PdfView = lazy(() => import("../preview/PdfView").then((m) => ({ default: m.PdfView })));

// Workbooks are read and drawn by a chunk of their own, loaded with the first one opened.
const loadSpreadsheetView = () => import("../preview/xlsx/SpreadsheetView");
const SpreadsheetView = lazy(() => loadSpreadsheetView().then((m) => ({ default: m.SpreadsheetView })));

// Code up to the server's own bound (2 MiB) is highlighted.
const CODE_HIGHLIGHT_LIMIT = 2 * 1024 * 1024;
// The server's reason for a document preview without a signed-in account; the page's start offers sign-in.
const SIGN_IN_FOR_DOCUMENT_PREVIEW = "请先登录后再使用 Office/PDF 预览";
// A table shows this many rows; the rest is one line saying how many more there are.
const CSV_ROW_LIMIT = 2000;

// `workbook`: a workbook's bytes, fetched beside the preview answer (see earlyWorkbook).
type State = ({ status: "loading" } | { status: "failed"; error: string } | { status: "ready"; payload: PreviewPayload }) & { workbook?: Promise<ArrayBuffer> };

// Where the file can be downloaded; a local file is on this machine already.
function downloadUrl(source: PreviewSource): string | null {
  switch (source.type) {
    case "file":
      return fileDownloadUrl(source.conversationId, source.fileId, source.fileName);
    case "workspace":
      return workspaceDownloadUrl(source.conversationId, source.relativePath);
    case "local":
      return null;
  }
}

function failure(error: unknown): string {
  return error instanceof ApiRequestError ? failureText(error.failure) : String(error);
}

// The server previews Office files up to 50 MiB: a larger download is not worth holding.
const PREVIEW_SIZE_LIMIT = 52_428_800;

async function fetchBytes(url: string, signal?: AbortSignal): Promise<ArrayBuffer> {
  // The API's own path names the page's account; a capability address elsewhere needs none.
  const headers = url.startsWith("/") ? accountHeaders() : {};
  const response = await fetch(apiUrl(url), { cache: "no-store", credentials: "same-origin", signal, headers });
  if (!response.ok) throw new Error(`无法获取工作簿（HTTP ${response.status}）`);
  if (Number(response.headers.get("content-length") ?? 0) > PREVIEW_SIZE_LIMIT) {
    void response.body?.cancel().catch(() => undefined);
    throw new Error("工作簿超过 50 MB，无法预览");
  }
  return response.arrayBuffer();
}

// A workbook's bytes, fetched at once beside its preview answer (its download address), so that its values
// are drawn while the server still resolves its styles; the answer's own copy when the download fails.
// The download stops when the answer is no workbook, or `signal` says the preview closed.
function earlyWorkbook(source: PreviewSource, answer: Promise<PreviewPayload>, signal: AbortSignal): Promise<ArrayBuffer> | undefined {
  const download = /\.xlsx$/i.test(source.fileName) ? downloadUrl(source) : null;
  if (!download) return undefined;
  // The viewer's code loads meanwhile too.
  void loadSpreadsheetView().catch(() => undefined);
  const stop = new AbortController();
  signal.addEventListener("abort", () => stop.abort());
  answer.then(
    (payload) => payload.kind !== "spreadsheet" && stop.abort(),
    () => stop.abort(),
  );
  const bytes = fetchBytes(download, stop.signal).catch(async (error: unknown) => {
    const payload = await answer;
    if (payload.kind === "spreadsheet" && !stop.signal.aborted) return fetchBytes((payload as { resourceUrl: string }).resourceUrl, stop.signal);
    throw error;
  });
  bytes.catch(() => undefined);
  return bytes;
}

// The preview answer for `source` (none: nothing asked), read again when the source changes; an answer
// that comes after the source changed is dropped.
export function usePreview(source: PreviewSource | null): State | null {
  const [state, setState] = useState<State | null>(null);
  useEffect(() => {
    if (!source) {
      setState(null);
      return;
    }
    let live = true;
    const closed = new AbortController();
    // Where a preview's timings start (the bench reads it).
    performance.mark("tarvo:preview-open");
    const answer = fetchPreview(source, closed.signal);
    const workbook = earlyWorkbook(source, answer, closed.signal);
    setState({ status: "loading", workbook });
    answer.then(
      (payload) => live && setState({ status: "ready", payload, workbook }),
      (error) => live && !closed.signal.aborted && setState({ status: "failed", error: failure(error) }),
    );
    return () => {
      live = false;
      closed.abort();
    };
  }, [source]);
  return state;
}

function CsvTable(props: { content: string }) {
  const rows = useMemo(() => parseCsv(props.content), [props.content]);
  if (rows.length === 0) return <p className="muted">空表格</p>;
  const [head, ...body] = rows;
  const shown = body.slice(0, CSV_ROW_LIMIT);
  return (
    <div className="preview-table-wrap">
      <table className="preview-table" data-testid="preview-csv">
        <thead>
          <tr>
            {head.map((cell, i) => (
              <th key={i}>{cell}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {shown.map((row, r) => (
            <tr key={r}>
              {row.map((cell, i) => (
                <td key={i}>{cell}</td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
      {body.length > shown.length ? <p className="muted small">还有 {body.length - shown.length} 行未显示</p> : null}
    </div>
  );
}

function CodeView(props: { content: string; language: string }) {
  const grammars = useGrammarsVersion();
  const html = useMemo(() => highlightCode(props.content, props.language, CODE_HIGHLIGHT_LIMIT), [props.content, props.language, grammars]);
  return (
    <pre className="preview-code" data-testid="preview-code" data-language={props.language}>
      <code className={`hljs language-${props.language}`} dangerouslySetInnerHTML={{ __html: html }} />
    </pre>
  );
}

function Body(props: { payload: PreviewPayload; download: string | null; workbook?: Promise<ArrayBuffer> }) {
  const p = props.payload;
  switch (p.kind) {
    case "text":
      return <pre className="preview-text" data-testid="preview-text">{(p as { content: string }).content}</pre>;
    case "markdown":
      return (
        <div data-testid="preview-markdown">
          <MarkdownView text={(p as { content: string }).content} />
        </div>
      );
    case "csv":
      return <CsvTable content={(p as { content: string }).content} />;
    case "code": {
      const code = p as { content: string; language: string };
      return <CodeView content={code.content} language={code.language} />;
    }
    case "image":
      return <ImagePreview dataUrl={(p as { dataUrl: string }).dataUrl} fileName={p.fileName} />;
    case "html":
      return <iframe className="preview-frame" data-testid="preview-html" title={p.fileName} sandbox="allow-scripts" src={(p as { url: string }).url} />;
    case "spreadsheet": {
      const sheet = p as { resourceUrl: string; styles?: StylesDocument };
      return (
        <Suspense fallback={<p className="muted">正在读取工作簿…</p>}>
          <SpreadsheetView payload={{ fileName: p.fileName, resourceUrl: apiUrl(sheet.resourceUrl), styles: sheet.styles, bytes: props.workbook }} />
        </Suspense>
      );
    }
    case "pdf": {
      const pdf = p as { resourceUrl: string; warnings?: string[] };
      return (
        <div>
          <PdfDamage url={pdf.resourceUrl} />
          <Suspense fallback={<p className="muted">正在读取 PDF…</p>}>
            <PdfView url={pdf.resourceUrl} fileName={p.fileName} />
          </Suspense>
          {(pdf.warnings ?? []).length > 0 ? (
            <ul className="preview-warnings">
              {(pdf.warnings ?? []).map((w, i) => (
                <li key={i}>{w}</li>
              ))}
            </ul>
          ) : null}
        </div>
      );
    }
    default: {
      const reason = p.kind === "unsupported" ? (p as { reason: string }).reason : "暂不支持此格式的预览，请下载后查看";
      return (
        <div className="preview-unsupported" data-testid="preview-unsupported">
          <p>
            <ExplainedText explained={explainReason(reason)} />
          </p>
          {reason === SIGN_IN_FOR_DOCUMENT_PREVIEW ? (
            <a className="btn btn-primary" href="/" data-testid="preview-sign-in">
              登录
            </a>
          ) : null}
          {props.download ? (
            <a className="btn btn-primary" href={props.download} download={p.fileName}>
              下载
            </a>
          ) : null}
        </div>
      );
    }
  }
}

// How long the preview has been on its way: the server converts an Office document (up to a minute, one
// document at a time) before it answers, and the viewer waits for it as long as it works.
function PreviewWaiting(props: { fileName: string }) {
  const [seconds, setSeconds] = useState(0);
  useEffect(() => {
    const started = Date.now();
    const timer = setInterval(() => setSeconds(Math.floor((Date.now() - started) / 1000)), 1000);
    return () => clearInterval(timer);
  }, []);
  const converted = isConverted(props.fileName);
  return (
    <div className="preview-waiting" role="status" data-testid="preview-waiting">
      <p className="muted">{converted ? "正在把文档转换为 PDF…" : "正在加载预览…"}</p>
      {seconds >= 2 ? (
        <>
          <progress className="preview-waiting-bar" max={converted ? OFFICE_CONVERSION_LIMIT_S : undefined} value={converted ? Math.min(seconds, OFFICE_CONVERSION_LIMIT_S) : undefined} />
          <p className="muted small" data-testid="preview-waited">
            已等待 {seconds} 秒
            {converted
              ? seconds < OFFICE_CONVERSION_LIMIT_S
                ? `，一份文档最多转换 ${OFFICE_CONVERSION_LIMIT_S} 秒`
                : "，前面还有文档在转换，轮到它时会接着转换，请稍候"
              : ""}
          </p>
        </>
      ) : null}
    </div>
  );
}

export function FilePreviewDialog(props: { source: PreviewSource | null; onClose: () => void }) {
  const state = usePreview(props.source);
  const title = props.source ? `预览 · ${props.source.fileName}` : "预览";
  const download = props.source ? downloadUrl(props.source) : null;
  const local = props.source?.type === "local" ? props.source.path : null;
  // A file linked from the file shown opens in a viewer of its own over this one, which stays as it was.
  return (
    <ConversationViewerProvider value={null}>
      <NestedPreviewDialogProvider value={FilePreviewDialog}>
        <Dialog open={props.source !== null} title={title} onClose={props.onClose}>
          <div className="file-preview" data-testid="file-preview" data-state={state?.status ?? "idle"}>
            {state?.status === "loading" && !state.workbook && props.source ? <PreviewWaiting fileName={props.source.fileName} /> : null}
            {/* A workbook fetched at once is drawn while the answer is on its way, by the same viewer that
                takes the answer's styles when they come. */}
            {state?.workbook && (state.status === "loading" || (state.status === "ready" && state.payload.kind === "spreadsheet")) && props.source ? (
              <Body
                payload={state.status === "ready" ? state.payload : { kind: "spreadsheet", fileName: props.source.fileName, resourceUrl: "" }}
                download={download}
                workbook={state.workbook}
              />
            ) : null}
            {state?.status === "failed" ? (
              <p className="form-error" role="alert" data-testid="preview-error">
                <ExplainedText explained={explainReason(state.error)} />
              </p>
            ) : null}
            {state?.status === "ready" && props.source && !(state.workbook && state.payload.kind === "spreadsheet") ? <Body payload={state.payload} download={download} /> : null}
          </div>
          <div className="dialog-buttons">
            {download && props.source ? (
              <a className="btn" href={download} download={props.source.fileName}>
                下载
              </a>
            ) : null}
            {local !== null ? <LocalFileActions path={local} /> : null}
            <button type="button" className="btn" onClick={props.onClose}>
              关闭
            </button>
          </div>
        </Dialog>
      </NestedPreviewDialogProvider>
    </ConversationViewerProvider>
  );
}
