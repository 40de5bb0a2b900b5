// A preview the server is slow to answer (an Office document converted to PDF, behind another one) is
// waited for as long as the server works: the viewer shows how long it has waited and never gives up by a
// limit of its own; closing it lets the request go.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { FilePreviewDialog } from "../src/chat/FilePreview";
import type { PreviewSource } from "../src/chat/preview";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLElement;
let asked: RequestInit[];
let answerNow: ((r: Response) => void) | null;

beforeEach(() => {
  vi.useFakeTimers();
  asked = [];
  answerNow = null;
  vi.stubGlobal("fetch", (_input: RequestInfo | URL, init: RequestInit) => {
    asked.push(init);
    return new Promise<Response>((resolve, reject) => {
      answerNow = resolve;
      init.signal?.addEventListener("abort", () => reject(new DOMException("closed", "AbortError")));
    });
  });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const source = (fileName: string): PreviewSource => ({ type: "file", conversationId: "c", fileId: "f", fileName });
const shown = () => host.ownerDocument.body.textContent ?? "";

describe("a slow preview", () => {
  test.each([
    { fileName: "年度报告.docx", at: [[1, "正在把文档转换为 PDF"], [30, "已等待 30 秒，一份文档最多转换 60 秒"], [95, "已等待 95 秒，前面还有文档在转换"]] },
    { fileName: "很大的日志.txt", at: [[1, "正在加载预览"], [150, "已等待 150 秒"]] },
  ] as const)("$fileName: waits, saying how long, until the server answers", async ({ fileName, at }) => {
    const onClose = vi.fn();
    await act(async () => root.render(createElement(FilePreviewDialog, { source: source(fileName), onClose })));
    let elapsed = 0;
    for (const [seconds, text] of at) {
      await act(async () => vi.advanceTimersByTime((seconds - elapsed) * 1000));
      elapsed = seconds;
      expect(shown()).toContain(text);
      expect(host.ownerDocument.querySelector('[data-testid="preview-error"]')).toBeNull();
    }
    expect(asked).toHaveLength(1);
    // The answer after all that time is shown.
    await act(async () => answerNow?.(new Response(JSON.stringify({ kind: "text", fileName, mimeType: "text/plain", content: "终于好了" }), { status: 200, headers: { "content-type": "application/json" } })));
    await act(async () => vi.advanceTimersByTime(0));
    expect(shown()).toContain("终于好了");
    expect(onClose).not.toHaveBeenCalled();
  });

  test("closing the viewer lets the request go and shows no failure", async () => {
    await act(async () => root.render(createElement(FilePreviewDialog, { source: source("讲稿.pptx"), onClose: () => undefined })));
    const signal = asked[0].signal;
    expect(signal?.aborted).toBe(false);
    await act(async () => root.render(createElement(FilePreviewDialog, { source: null, onClose: () => undefined })));
    expect(signal?.aborted).toBe(true);
    expect(shown()).not.toContain("无法连接");
  });
});
