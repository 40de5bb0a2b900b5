// The top bar: what its banners read, and the avatar's letter.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import type { ApiFailure } from "../src/api/errors";
import { ErrorBanner } from "../src/ui/ErrorBanner";
import { initialOf } from "../src/ui/AccountAvatar";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLElement;
beforeEach(() => {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});
afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
});

async function banner(message: string, kind: ApiFailure["kind"] = "api") {
  await act(async () => root.render(createElement(ErrorBanner, { failure: { kind, status: 422, message, requestId: "rq-1" } })));
  const shown = host.querySelector("[role=alert] > span")?.textContent ?? "";
  const details = host.querySelector("details")?.textContent ?? null;
  return { shown, details };
}

describe("the top bar's banners", () => {
  test.each([
    { name: "a developer's text reads as a sentence, the text behind 详细信息", message: "failed to open conversation index: No such file or directory (os error 2)", details: true },
    { name: "a cloud status line reads as the cloud's state", message: "API error (503 Service Unavailable): busy", details: true },
    { name: "a server text written for users stands as it is", message: "该对话正在处理中", details: false },
  ])("$name", async ({ message, details }) => {
    const got = await banner(message);
    expect(got.shown).toMatch(/[\u4e00-\u9fff]/);
    expect(got.shown).not.toMatch(/[A-Za-z]{4,}/);
    if (details) expect(got.details).toBe(`详细信息${message}`);
    else expect(got.details).toBeNull();
  });
});

describe("the avatar", () => {
  test("its letter is the name's first, upper case", () => {
    expect(initialOf(" alice")).toBe("A");
    expect(initialOf("王小明")).toBe("王");
    expect(initialOf("")).toBe("");
  });
});
