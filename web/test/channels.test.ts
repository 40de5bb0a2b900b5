import { describe, expect, it } from "vitest";
import { allowListText, connectionLabel, groupConversations, sendsFailing, parseAllowList, registrationQrSecondsLeft, registrationQrText, replaceView, HeardStates, secondsLeft, type ChannelConversation, type ChannelView, type RegistrationStart } from "../src/state/channels";
import { channelErrorView } from "../src/ui/channels/channel_errors";

const view = (platform: ChannelView["platform"], connection: ChannelView["connection"]): ChannelView => ({
  platform,
  capability: "available",
  configured: true,
  enabled: true,
  connection,
  config: null,
  lastConnectedAt: null,
  lastError: null,
});

const start = (source: string, uri: string, expires = 60): RegistrationStart => ({
  deviceCode: "d",
  userCode: "",
  verificationUriComplete: uri,
  verificationUri: uri,
  intervalSeconds: 2,
  expiresInSeconds: expires,
  source,
});

describe("channel state", () => {
  it("replaces only the view of the announced platform", () => {
    const list = [view("dingtalk", "unconfigured"), view("telegram", "connecting")];
    expect(replaceView(list, view("telegram", "connected"))?.map((v) => v.connection)).toEqual(["unconfigured", "connected"]);
    expect(replaceView(null, view("telegram", "connected"))).toBeNull();
  });

  // A list read that the server answered with what it held before a change keeps the change its frame
  // brought while the read was on its way (or before the first list came); a frame older than the read
  // gives way to it.
  it.each([
    { name: "a frame while the read is on its way", before: [], during: ["connected"], read: "connecting", shown: "connected" },
    { name: "a frame before the read", before: ["connected"], during: [], read: "disconnected", shown: "disconnected" },
    { name: "two frames while the read is on its way", before: [], during: ["connecting", "connected"], read: "unconfigured", shown: "connected" },
    { name: "no frame", before: [], during: [], read: "connecting", shown: "connecting" },
  ] as const)("keeps the newest channel state: $name", ({ before, during, read, shown }) => {
    const heard = new HeardStates();
    for (const c of before) heard.hear(view("telegram", c));
    const mark = heard.mark();
    for (const c of during) heard.hear(view("telegram", c));
    const merged = heard.merge([view("dingtalk", "unconfigured"), view("telegram", read)], mark);
    expect(merged.map((v) => v.connection)).toEqual(["unconfigured", shown]);
  });

  it("shows WhatsApp's code from the poll and the others' verification link", () => {
    const wa = start("whatsapp_web", "");
    const waiting = (failReason: string | null) => ({ state: "waiting" as const, clientId: null, robotCode: null, config: null, platformState: null, failReason });
    expect(registrationQrText(wa, null)).toBeNull();
    expect(registrationQrText(wa, waiting(JSON.stringify({ expires_in_seconds: 30, kind: "qr", qr_url: "2@abc" })))).toBe("2@abc");
    expect(registrationQrText(wa, waiting("QR code expired"))).toBeNull();
    expect(registrationQrText(start("FEISHU_DEVICE_CODE", "https://x.test/v?a=1"), null)).toBe("https://x.test/v?a=1");
  });

  it("gives the validity of a WhatsApp QR code only", () => {
    const wa = start("whatsapp_web", "");
    const waiting = (failReason: string) => ({ state: "waiting" as const, clientId: null, robotCode: null, config: null, platformState: null, failReason });
    expect(registrationQrSecondsLeft(wa, waiting(JSON.stringify({ expires_in_seconds: 17, kind: "qr", qr_url: "2@abc" })))).toBe(17);
    expect(registrationQrSecondsLeft(wa, waiting(JSON.stringify({ expires_in_seconds: -3, kind: "qr", qr_url: "2@abc" })))).toBe(0);
    expect(registrationQrSecondsLeft(wa, waiting("QR code expired"))).toBeNull();
    expect(registrationQrSecondsLeft(wa, null)).toBeNull();
    expect(registrationQrSecondsLeft(start("FEISHU_DEVICE_CODE", "u"), waiting(JSON.stringify({ expires_in_seconds: 5, kind: "qr" })))).toBeNull();
  });

  it("counts the registration down to zero and no further", () => {
    const s = start("wechat-ilink", "u", 10);
    expect(secondsLeft(s, 1000, 1000)).toBe(10);
    expect(secondsLeft(s, 1000, 5500)).toBe(6);
    expect(secondsLeft(s, 1000, 60_000)).toBe(0);
  });

  it("groups conversations by platform keeping their order", () => {
    const c = (id: string, platform: ChannelConversation["platform"]): ChannelConversation => ({
      sessionId: id, platform, conversationType: "private", externalId: "e", displayName: id, unreadCount: 0, robotCode: "", isActiveRobot: true,
    });
    const grouped = groupConversations([c("a", "dingtalk"), c("b", "dingtalk"), c("c", "wecom")]);
    expect(grouped.map(([p, list]) => [p, list.map((x) => x.sessionId)])).toEqual([["dingtalk", ["a", "b"]], ["wecom", ["c"]]]);
  });

  it("edits the allow list one number per line", () => {
    expect(parseAllowList(" +1 555 \n\n+44 20\n")).toEqual(["+1 555", "+44 20"]);
    expect(allowListText(["+1", "+2"])).toBe("+1\n+2");
    expect(parseAllowList("")).toEqual([]);
  });
});

describe("channel error texts", () => {
  const cjk = /[\u4e00-\u9fff]/;
  const rows: Array<[string, string, RegExp]> = [
    ["error sending request for url (http://127.0.0.1:9/x): tcp connect error: Connection refused", "无法连接到平台服务器", /网络/],
    ["Telegram channel is not configured", "频道尚未配置", /配置/],
    ["Failed to POST feishu app registration (begin)", "注册请求未能完成", /注册/],
    ["wechat fetch_qrcode: network error", "获取登录二维码失败", /二维码/],
    ["token 验证失败：http connected-then-broke: builder error: the URL is not usable", "token 验证失败：平台返回了无法识别的应答", /稍后/],
    ["token 验证失败：invalid token / unauthorized: Unauthorized", "token 验证失败：平台拒绝了凭证", /Token/],
    ["http connected-then-broke: parse telegram envelope status=502 Bad Gateway bytes=40", "平台服务暂时不可用", /重试/],
    ["http connected-then-broke: parse telegram envelope status=200 OK err=x bytes=9", "平台返回了无法识别的应答", /重试/],
    ["server error: Internal Server Error", "平台服务暂时不可用", /重试/],
    ["watchdog: long-poll stalled", "与平台的连接中断了", /重新连接/],
    ["消息发送失败：http connected-then-broke: parse telegram envelope status=502", "最近一条回复未能送达", /重发/],
    ["something nobody foresaw", "频道出错了", /详细信息/],
  ];
  it.each(rows)("%s reads as Chinese with the raw text behind the toggle", (raw, starts, says) => {
    const view = channelErrorView(raw);
    expect(view.text.startsWith(starts)).toBe(true);
    expect(view.text).toMatch(says);
    expect(view.text).toMatch(cjk);
    // No English sentence: at most a short name ("token", "Token") in the Chinese.
    expect(view.text).not.toMatch(/[A-Za-z]{6,}/);
    expect(view.details).toBe(raw);
  });
  it("shows WhatsApp's logout in Chinese alone, its client's reason behind the toggle", () => {
    for (const raw of ["WhatsApp 已登出: LoggedOut", "WhatsApp 已登出: Unknown(999)", "WhatsApp 已登出：TempBanned"]) {
      const view = channelErrorView(raw);
      expect(view.text).toBe("WhatsApp 已登出，请重新扫码配对。");
      expect(view.details).toBe(raw);
    }
  });
  it("passes plain Chinese through without a toggle", () => {
    for (const raw of ["钉钉频道已停用，请先启用后再发送问候", "请输入 Bot Token（在 BotFather 里创建机器人后获得）"]) {
      expect(channelErrorView(raw)).toEqual({ text: raw, details: null });
    }
  });
});

describe("a channel whose sends fail", () => {
  const failing = (connection: ChannelView["connection"], lastError: string | null): ChannelView => ({
    ...view("telegram", connection),
    lastError,
  });
  it("shows as failing in Chinese while connected, with the raw text behind the details", () => {
    const raw = "消息发送失败：http connected-then-broke: parse telegram envelope status=502 Bad Gateway bytes=41";
    const card = failing("connected", raw);
    expect(sendsFailing(card)).toBe(true);
    expect(connectionLabel(card)).toBe("发送失败");
    const error = channelErrorView(raw);
    expect(error.text).toMatch(/[\u4e00-\u9fff]/);
    expect(error.text).not.toContain("http");
    expect(error.details).toBe(raw);
  });
  it("reads as its connection otherwise", () => {
    const rows: Array<[ChannelView["connection"], string | null, string]> = [
      ["connected", null, "已连接"],
      ["connected", "socket closed", "已连接"],
      ["reconnecting", "消息发送失败：x", "重新连接中"],
      ["needsReauth", null, "需要重新授权"],
    ];
    for (const [connection, lastError, label] of rows) {
      const card = failing(connection, lastError);
      expect(sendsFailing(card)).toBe(false);
      expect(connectionLabel(card)).toBe(label);
    }
  });
});
