// The Channels screen draws every platform the server lists, also one it has no code of: its card named as
// the server names it, its switch, its secret and its registration offered as the server says, its live
// state frames applied, its conversations under its name. The server is a loopback stand-in over HTTP.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test } from "vitest";
import { setApiBase } from "../src/api/client";
import { publishFrame, socketEpoch } from "../src/events/bus";
import { isChannelView, replaceView, type ChannelView } from "../src/state/channels";
import { ChannelsScreen } from "../src/ui/ChannelsScreen";
import { startLoopbackApi, type LoopbackApi } from "./support/loopback_api";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// A view as a state frame or an action's answer carries it: without what the list adds.
function view(platform: string, over: Partial<ChannelView> = {}): ChannelView {
  return {
    platform,
    capability: "available",
    configured: false,
    enabled: false,
    connection: "unconfigured",
    config: null,
    lastConnectedAt: null,
    lastError: null,
    ...over,
  };
}

// Two platforms the page has never heard of (one whose id is a name every object has), beside one it has.
const LISTED: ChannelView[] = [
  { ...view("dingtalk"), displayName: "钉钉", revealsSecret: true, registersByCode: true },
  {
    ...view("loopim", {
      configured: true,
      connection: "disconnected",
      config: {
        platform: "loopim",
        appKey: "app-7",
        appSecretMasked: "••••••••••••1234",
        robotCode: "r",
        robotCodeSource: "registration",
        source: "LOOP_MANUAL",
        createdAt: "c",
        updatedAt: "u",
      },
    }),
    displayName: "环回",
    revealsSecret: true,
    registersByCode: true,
  },
  { ...view("constructor"), displayName: "构造", revealsSecret: false, registersByCode: false },
];

let server: LoopbackApi;
let root: Root;
let host: HTMLElement;
let seq = 0;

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
  server.routes.set("GET /api/v1/channels", () => ({ body: LISTED }));
  server.routes.set("GET /api/v1/channels/conversations", () => ({
    body: [
      {
        sessionId: "s-1",
        platform: "loopim",
        conversationType: "group",
        externalId: "g-1",
        displayName: "环回群",
        unreadCount: 0,
        robotCode: "r",
        isActiveRobot: true,
      },
    ],
  }));
  server.routes.set("POST /api/v1/channels/loopim/secret/reveal", () => ({ body: "loop-secret-1234" }));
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

const card = (platform: string) => host.querySelector<HTMLElement>(`[data-testid="channel-${platform}"]`);
const buttons = (element: HTMLElement | null) => Array.from(element?.querySelectorAll("button") ?? []).map((b) => b.textContent);

async function open() {
  await act(async () => root.render(createElement(ChannelsScreen, { onClose: () => undefined })));
  await until(() => card("constructor") !== null && host.textContent?.includes("环回群") === true, "the listed cards");
}

describe("a platform the page has never heard of", () => {
  test.each([
    { platform: "dingtalk", heading: "钉钉", secret: false, registration: "扫码注册" },
    { platform: "loopim", heading: "环回", secret: true, registration: "重新注册" },
    { platform: "constructor", heading: "构造", secret: false, registration: null },
  ])("$platform gets its card as the server describes it", async ({ platform, heading, secret, registration }) => {
    await open();
    const shown = card(platform);
    expect(shown?.querySelector("h3")?.textContent).toBe(heading);
    expect(buttons(shown).includes("查看密钥")).toBe(secret);
    expect(registration === null ? buttons(shown).some((b) => b?.includes("注册")) : buttons(shown).includes(registration)).toBe(registration !== null);
  });

  test("its switch, its secret and its conversations go by its name and through the shared routes", async () => {
    await open();
    const loop = card("loopim");
    expect(loop?.querySelector('[role="switch"]')?.getAttribute("aria-label")).toBe("启用环回");
    expect(loop?.querySelector('[data-testid="channel-secret"]')?.textContent).toBe("••••••••••••1234");
    const reveal = Array.from(loop?.querySelectorAll("button") ?? []).find((b) => b.textContent === "查看密钥");
    await act(async () => reveal?.click());
    await until(() => card("loopim")?.querySelector('[data-testid="channel-secret"]')?.textContent === "loop-secret-1234", "the revealed secret");
    expect(server.seen.some((r) => r.method === "POST" && r.path === "/api/v1/channels/loopim/secret/reveal")).toBe(true);
    expect(host.querySelector('[data-testid="channel-conversations-loopim"] h4')?.textContent).toBe("环回");
  });

  test("its live state frames are applied and keep what the list said of it", async () => {
    await open();
    seq += 1;
    const connected = view("loopim", { configured: true, enabled: true, connection: "connected" });
    await act(async () => {
      publishFrame(socketEpoch(), {
        version: "v1",
        eventId: `web-${seq}`,
        seq,
        type: "channel:platform-state",
        sessionId: null,
        runId: null,
        event: "channel:platform-state",
        payload: { platform: "loopim", state: connected },
      });
    });
    await until(() => card("loopim")?.getAttribute("data-connection") === "connected", "the frame's state");
    expect(card("loopim")?.querySelector("h3")?.textContent).toBe("环回");
    expect(card("loopim")?.querySelector('[role="switch"]')?.getAttribute("aria-label")).toBe("启用环回");
  });
});

describe("the channel views' rules", () => {
  test.each([
    { name: "a listed platform the page has no code of", value: view("loopim"), ok: true },
    { name: "an empty platform", value: view(""), ok: false },
    { name: "no connection", value: { platform: "loopim" }, ok: false },
    { name: "not an object", value: "loopim", ok: false },
  ])("isChannelView: $name", ({ value, ok }) => {
    expect(isChannelView(value)).toBe(ok);
  });

  test("a view that comes alone keeps the name the list gave its platform, and replaces only its own", () => {
    const list = [LISTED[0], LISTED[1]];
    const replaced = replaceView(list, view("loopim", { connection: "connected" }));
    expect(replaced?.map((v) => [v.platform, v.connection, v.displayName])).toEqual([
      ["dingtalk", "unconfigured", "钉钉"],
      ["loopim", "connected", "环回"],
    ]);
  });
});
