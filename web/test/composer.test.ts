import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { Composer } from "../src/chat/Composer";
import { writeDraft } from "../src/state/drafts";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLElement;
type Send = (content: string, ...rest: unknown[]) => Promise<boolean | string>;
let onSend: ReturnType<typeof vi.fn<Send>>;

beforeEach(async () => {
  vi.stubGlobal("fetch", vi.fn(() => Promise.reject(new TypeError("offline"))));
  localStorage.clear();
  writeDraft("composer", "c-1", "你好");
  host = document.createElement("div");
  document.body.appendChild(host);
  onSend = vi.fn<Send>(() => Promise.resolve(true));
  root = createRoot(host);
  await act(async () => {
    root.render(createElement(Composer, { conversationId: "c-1", running: false, stopping: false, modelPickerWanted: 0, onSend, onStop: () => undefined }));
  });
});

afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
  vi.unstubAllGlobals();
});

describe("the composer's Enter", () => {
  test.each([
    { name: "Enter sends the draft as typed", init: { key: "Enter" }, sends: true },
    { name: "Shift+Enter does not send", init: { key: "Enter", shiftKey: true }, sends: false },
    { name: "Enter while an input method composes does not send", init: { key: "Enter", isComposing: true }, sends: false },
    { name: "Enter that an input method took (key code 229) does not send", init: { key: "Enter", keyCode: 229 }, sends: false },
  ])("$name", async ({ init, sends }) => {
    const box = host.querySelector("textarea") as HTMLTextAreaElement;
    expect(box.value).toBe("你好");
    await act(async () => {
      box.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
    });
    expect(onSend.mock.calls.length).toBe(sends ? 1 : 0);
    if (sends) expect(onSend.mock.calls[0][0]).toBe("你好");
  });

  test("a refusal brings the draft back", async () => {
    onSend.mockImplementation(() => Promise.resolve("消息内容不能为空"));
    const box = host.querySelector("textarea") as HTMLTextAreaElement;
    await act(async () => {
      box.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, key: "Enter" }));
    });
    expect((host.querySelector("textarea") as HTMLTextAreaElement).value).toBe("你好");
    expect(localStorage.getItem("tarvo.draft.composer.c-1")).toBe("你好");
  });
});
