// The chat view's file viewer: a file opened from a link in an answer that is still streaming stays open,
// on the same dialog, when the live answer is replaced by the stored one and the list renders again, and
// goes only when the user closes it or leaves the conversation.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { ChatView } from "../src/chat/ChatView";
import { publishFrame, socketEpoch } from "../src/events/bus";
import type { BrowserEventFrame } from "../src/events/frame";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const CONVERSATION = "c-viewer";
const RUN = "run-1";
const FILE = "/home/alice/报告.md";
const ANSWER = `报告在 [报告.md](${FILE})\n\n`;
const NOTES = "/home/alice/附注.md";

let root: Root;
let host: HTMLElement;
let seq = 0;
let previewsAsked: unknown[];

function json(body: unknown): Response {
  return new Response(JSON.stringify(body), { status: 200, headers: { "content-type": "application/json" } });
}

// The server as the chat view reads it: an empty conversation, nothing running, and the local file's
// Markdown preview.
function answer(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  const path = String(input);
  if (path === "/api/v1/local-files/preview") {
    const asked = JSON.parse(String(init?.body)) as { path: string };
    previewsAsked.push(asked);
    if (asked.path === NOTES) return Promise.resolve(json({ kind: "text", fileName: "附注.md", mimeType: "text/plain", content: "附注正文" }));
    return Promise.resolve(json({ kind: "markdown", fileName: "报告.md", mimeType: "text/markdown", content: `# 生成的报告\n\n见 [附注](${NOTES})\n` }));
  }
  if (path.endsWith("/workspace") || path.endsWith("/turn-stage")) return Promise.resolve(json(null));
  return Promise.resolve(json([]));
}

function frame(type: string, payload: Record<string, unknown>): BrowserEventFrame {
  seq += 1;
  return { version: "v1", eventId: `web-${seq}`, seq, type, sessionId: CONVERSATION, runId: RUN, event: type, payload };
}

// Frames are applied once per animation frame: one is let pass after they are published.
async function deliver(...frames: BrowserEventFrame[]) {
  await act(async () => {
    for (const f of frames) publishFrame(socketEpoch(), f);
    await new Promise((r) => requestAnimationFrame(() => r(null)));
  });
}

async function until(check: () => boolean, what: string) {
  for (let i = 0; i < 200 && !check(); i += 1) {
    await act(async () => {
      await new Promise((r) => setTimeout(r, 10));
    });
  }
  if (!check()) throw new Error(`never saw ${what}`);
}

const viewer = () => document.querySelector<HTMLElement>('[data-testid="file-preview"]');
const openDialogs = () => Array.from(document.querySelectorAll("dialog")).filter((d) => d.open);

beforeEach(async () => {
  previewsAsked = [];
  vi.stubGlobal("fetch", vi.fn(answer));
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => {
    root.render(createElement(ChatView, { conversationId: CONVERSATION }));
  });
  await until(() => !host.textContent?.includes("正在加载消息"), "the history loaded");
});

afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
  vi.unstubAllGlobals();
});

// Opens the file from the link of the answer while it still streams, and answers the viewer shown.
async function openFromLiveAnswer(): Promise<HTMLElement> {
  await deliver(frame("turn:stage", { stage: { kind: "streaming" } }), frame("streaming:delta", { delta: ANSWER }));
  // The renderer comes with the first text to render: the link is there once it has.
  const liveLink = () => host.querySelector<HTMLElement>('[data-testid="msg-live"] a.local-file-link');
  await until(() => liveLink() !== null, "the answer's link");
  const link = liveLink();
  expect(link?.getAttribute("data-local-path")).toBe(FILE);
  await act(async () => link!.click());
  await until(() => viewer()?.getAttribute("data-state") === "ready", "the viewer ready");
  return viewer()!;
}

describe("the chat view's file viewer", () => {
  test("stays open on the same file when the live answer is replaced by the stored one", async () => {
    const shown = await openFromLiveAnswer();
    expect(shown.querySelector("h1")?.textContent).toBe("生成的报告");

    // The run ends: its stored answer replaces the live one, the turn completes and the history is read again.
    const stored = { id: "m-2", role: "assistant", content: { text: ANSWER }, createdAt: "2026-12-30T02:00:00Z" };
    await deliver(frame("message:updated", stored), frame("turn:completed", { outcome: "Success" }));
    await until(() => host.querySelector('[data-testid="msg-live"]') === null, "the live answer replaced");

    expect(viewer()).toBe(shown);
    expect(viewer()?.getAttribute("data-state")).toBe("ready");
    expect(viewer()?.querySelector("h1")?.textContent).toBe("生成的报告");
    expect(openDialogs().map((d) => d.getAttribute("aria-label"))).toEqual(["预览 · 报告.md"]);
    // The file was read once: the viewer was not opened again behind the user's back.
    expect(previewsAsked).toEqual([{ path: FILE }]);
  });

  test("closes when the user closes it, and a link opens it again", async () => {
    await openFromLiveAnswer();
    const close = Array.from(openDialogs()[0].querySelectorAll("button")).find((b) => b.textContent === "关闭")!;
    await act(async () => close.click());
    expect(viewer()).toBeNull();
    expect(openDialogs()).toEqual([]);

    await act(async () => host.querySelector<HTMLElement>('[data-testid="msg-live"] a.local-file-link')!.click());
    await until(() => viewer()?.getAttribute("data-state") === "ready", "the viewer open again");
    expect(previewsAsked).toEqual([{ path: FILE }, { path: FILE }]);
  });

  test("a file linked from the file shown opens over it, and closing that one leaves the first as it was", async () => {
    const shown = await openFromLiveAnswer();
    await act(async () => shown.querySelector<HTMLElement>(`a.local-file-link[data-local-path="${NOTES}"]`)!.click());
    await until(() => openDialogs().length === 2 && !!document.querySelector('[data-testid="preview-text"]'), "the linked file over the first");
    expect(openDialogs().map((d) => d.getAttribute("aria-label"))).toEqual(["预览 · 报告.md", "预览 · 附注.md"]);
    const inner = Array.from(openDialogs()[1].querySelectorAll("button")).find((b) => b.textContent === "关闭")!;
    await act(async () => inner.click());
    expect(openDialogs().map((d) => d.getAttribute("aria-label"))).toEqual(["预览 · 报告.md"]);
    expect(viewer()).toBe(shown);
  });

  test("goes when the view turns to another conversation", async () => {
    await openFromLiveAnswer();
    await act(async () => {
      root.render(createElement(ChatView, { conversationId: "c-other" }));
    });
    expect(viewer()).toBeNull();
    expect(openDialogs()).toEqual([]);
  });
});
