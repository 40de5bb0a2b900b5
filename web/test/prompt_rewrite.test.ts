// The composer's draft rewrite: the route it posts to, the busy state, the replaced draft with its one
// undo step, and a failure that keeps the draft.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { Composer } from "../src/chat/Composer";
import { writeDraft } from "../src/state/drafts";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLElement;
let answer: (url: string) => Promise<Response>;
const posted: { url: string; body: unknown }[] = [];

const json = (status: number, body: unknown) =>
  Promise.resolve(new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } }));

async function render(conversationId: string, draft: string) {
  writeDraft("composer", conversationId, draft);
  await act(async () => {
    root.render(createElement(Composer, { conversationId, running: false, stopping: false, modelPickerWanted: 0, onSend: () => Promise.resolve(true), onStop: () => undefined }));
  });
}
const box = () => host.querySelector("textarea") as HTMLTextAreaElement;
const button = (testId: string) => host.querySelector(`[data-testid="${testId}"]`) as HTMLButtonElement | null;
async function click(testId: string) {
  await act(async () => {
    button(testId)?.click();
  });
}

beforeEach(() => {
  posted.length = 0;
  answer = () => json(200, { markdown: "请检查这段代码。" });
  vi.stubGlobal(
    "fetch",
    vi.fn((url: string, init?: RequestInit) => {
      if (init?.method === "POST" && url.includes("prompt-optimizations")) {
        posted.push({ url, body: JSON.parse(String(init.body)) });
        return answer(url);
      }
      return Promise.reject(new TypeError("offline"));
    }),
  );
  localStorage.clear();
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});

afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
  vi.unstubAllGlobals();
});

describe("the draft rewrite", () => {
  test.each([
    { name: "inside a conversation it posts to the conversation's route", id: "c-1", url: "/api/v1/conversations/c-1/prompt-optimizations" },
    { name: "before the conversation exists it posts to the draft route", id: "", url: "/api/v1/prompt-optimizations" },
  ])("$name", async ({ id, url }) => {
    await render(id, "  帮我看看这段代码 ");
    await click("optimize-input");
    expect(posted).toEqual([{ url, body: { markdown: "  帮我看看这段代码 " } }]);
    expect(box().value).toBe("请检查这段代码。");
    expect(localStorage.getItem(`tarvo.draft.composer.${id}`)).toBe("请检查这段代码。");
  });

  test("the button waits for a draft that is not blank", async () => {
    await render("c-1", "  \n");
    expect(button("optimize-input")?.disabled).toBe(true);
  });

  test("the box is busy while the model answers, and one undo brings the typed draft back", async () => {
    let release: () => void = () => undefined;
    answer = () => new Promise((resolve) => (release = () => resolve(json(200, { markdown: "请检查这段代码。" }))));
    await render("c-1", "帮我看看");
    await click("optimize-input");
    expect(button("optimize-input")?.disabled).toBe(true);
    expect(button("optimize-input")?.textContent).toBe("正在优化…");
    expect(box().readOnly).toBe(true);
    await act(async () => release());
    expect(box().value).toBe("请检查这段代码。");
    expect(box().readOnly).toBe(false);
    await click("undo-optimize");
    expect(box().value).toBe("帮我看看");
    expect(localStorage.getItem("tarvo.draft.composer.c-1")).toBe("帮我看看");
    expect(button("undo-optimize")).toBeNull();
  });

  test("Ctrl+Z right after the rewrite is the same undo", async () => {
    await render("c-1", "帮我看看");
    await click("optimize-input");
    await act(async () => {
      box().dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, key: "z", ctrlKey: true }));
    });
    expect(box().value).toBe("帮我看看");
  });

  test("a failure shows its text beside the composer and keeps the draft", async () => {
    answer = () => json(502, { error: "输入优化失败", code: "prompt_optimization_failed" });
    await render("c-1", "帮我看看");
    await click("optimize-input");
    expect(box().value).toBe("帮我看看");
    expect(host.querySelector('[data-testid="optimize-note"]')?.textContent).toBe("输入优化失败");
    expect(button("undo-optimize")).toBeNull();
  });
});
