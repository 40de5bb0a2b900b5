// 「同步的内容」 offers every item kind the server lists, also one the page has never heard of, under the
// server's label and in its order, and saves the choice through the preferences; the cloud storage filter
// offers the same kinds and names items by them. The server is a loopback stand-in over HTTP.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test } from "vitest";
import { kindLabel, offeredKinds, readItemKinds } from "../src/api/cloud";
import { setApiBase } from "../src/api/client";
import { CloudStorageScreen } from "../src/ui/CloudStorageScreen";
import { CloudSyncScreen } from "../src/ui/CloudSyncScreen";
import { startLoopbackApi, type LoopbackApi } from "./support/loopback_api";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const KINDS = [
  { category: "employee", label: "数字员工" },
  { category: "notebook", label: "笔记本" },
  { category: "skill", label: "技能" },
];

let server: LoopbackApi;
let root: Root;
let host: HTMLElement;

beforeAll(async () => {
  server = await startLoopbackApi();
  setApiBase(server.base);
});
afterAll(async () => {
  setApiBase("");
  await server.close();
});

beforeEach(() => {
  server.seen.length = 0;
  server.routes.clear();
  server.routes.set("GET /api/v1/cloud-storage/local-state", () => ({
    body: { changeCursor: null, ignoredRevision: null, itemKinds: KINDS, unlinkedMemoryProjectIds: [] },
  }));
  // "retired" is chosen but no longer listed.
  server.routes.set("GET /api/v1/cloud-storage/preferences", () => ({ body: { mode: "manual", selectedTypes: ["skill", "retired"] } }));
  server.routes.set("PUT /api/v1/cloud-storage/preferences", (request) => ({ body: request.body }));
  server.routes.set("GET /api/v1/cloud-storage/status", () => ({
    body: { consecutiveFailures: 0, lastError: null, mode: "manual", result: null, updatedAt: null },
  }));
  server.routes.set("GET /api/v1/cloud-storage/devices", () => ({ body: { devices: [] } }));
  server.routes.set("GET /api/v1/legal/requirements/pending", () => ({ body: [] }));
  server.routes.set("GET /api/v1/cloud-storage/items/page", () => ({
    body: { items: [{ id: "i-1", category: "notebook", logicalKey: "n/1", displayName: "周记" }], nextCursor: null },
  }));
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});
afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
});

async function until(check: () => boolean, what: string) {
  for (let i = 0; i < 500 && !check(); i += 1) {
    await act(async () => {
      await new Promise((r) => setTimeout(r, 10));
    });
  }
  if (!check()) throw new Error(`never saw ${what}; the page shows: ${host.textContent ?? ""}`);
}

const boxes = () => Array.from(host.querySelectorAll<HTMLInputElement>('input[name="sync-type"]'));

describe("the kinds the server lists", () => {
  test("「同步的内容」 offers them all in the server's order, a kind the page has never heard of too, and saves it chosen", async () => {
    await act(async () => root.render(createElement(CloudSyncScreen, { onClose: () => undefined })));
    await until(() => boxes().length === 4, "the offered kinds");
    expect(boxes().map((b) => [b.value, b.parentElement?.textContent, b.checked])).toEqual([
      ["employee", "数字员工", false],
      ["notebook", "笔记本", false],
      ["skill", "技能", true],
      ["retired", "retired", true],
    ]);
    const notebook = boxes().find((b) => b.value === "notebook");
    await act(async () => notebook?.click());
    const form = host.querySelector<HTMLFormElement>('[data-testid="sync-preferences"]');
    await act(async () => form?.requestSubmit());
    await until(() => server.seen.some((r) => r.method === "PUT"), "the saved preferences");
    const put = server.seen.find((r) => r.method === "PUT");
    expect(put?.path).toBe("/api/v1/cloud-storage/preferences");
    expect(put?.body).toEqual({ mode: "manual", selectedTypes: ["skill", "retired", "notebook"] });
  });

  test("the cloud storage filter offers them and names an item by its kind's label", async () => {
    await act(async () => root.render(createElement(CloudStorageScreen, { onClose: () => undefined })));
    const options = () => Array.from(host.querySelectorAll<HTMLOptionElement>("#cloud-category option"));
    await until(() => options().length === 4 && host.textContent?.includes("周记") === true, "the filter and the items");
    expect(options().map((o) => [o.value, o.textContent])).toEqual([
      ["", "全部"],
      ["employee", "数字员工"],
      ["notebook", "笔记本"],
      ["skill", "技能"],
    ]);
    const row = Array.from(host.querySelectorAll("tr")).find((tr) => tr.textContent?.includes("周记"));
    expect(row?.textContent).toContain("笔记本");
  });
});

describe("reading the kinds", () => {
  test.each([
    { name: "as listed", value: { itemKinds: KINDS }, kinds: KINDS },
    { name: "no label: its category", value: { itemKinds: [{ category: "memo" }] }, kinds: [{ category: "memo", label: "memo" }] },
    { name: "no category: left out", value: { itemKinds: [{ label: "无名" }, { category: " " }] }, kinds: [] },
    {
      name: "twice: once",
      value: { itemKinds: [{ category: "memo", label: "备忘" }, { category: "memo", label: "又一个" }] },
      kinds: [{ category: "memo", label: "备忘" }],
    },
    { name: "no list", value: { changeCursor: null }, kinds: [] },
    { name: "not an object", value: "itemKinds", kinds: [] },
  ])("$name", ({ value, kinds }) => {
    expect(readItemKinds(value)).toEqual(kinds);
  });

  test("an item's category is named by its kind, else by itself; a chosen kind no longer listed stays offered", () => {
    expect(kindLabel(KINDS, "notebook")).toBe("笔记本");
    expect(kindLabel(KINDS, "constructor")).toBe("constructor");
    expect(offeredKinds(KINDS, ["retired", "skill", "retired"]).map((k) => k.category)).toEqual(["employee", "notebook", "skill", "retired"]);
  });
});
