import { describe, expect, it } from "vitest";
import { wechatLoginStep } from "../src/ui/channels/wechat_login";

const answer = (state: string, failReason: string | null = null, extra: Partial<{ clientId: string; robotCode: string }> = {}) => ({
  state,
  clientId: extra.clientId ?? null,
  robotCode: extra.robotCode ?? null,
  failReason,
});

describe("wechatLoginStep", () => {
  it.each([
    [answer("waiting"), { kind: "waiting" }],
    [answer("waiting", '{"kind":"scanned"}'), { kind: "scanned" }],
    [answer("waiting", '{"kind":"qr_refresh","device_code":"n1","qr_url":"img"}'), { kind: "refresh", deviceCode: "n1", qrUrl: "img" }],
    [answer("waiting", '{"kind":"qr_refresh"}'), { kind: "waiting" }],
    [answer("waiting", "not json"), { kind: "waiting" }],
    [answer("expired"), { kind: "expired" }],
    [answer("failed", "未知 QR 状态：x"), { kind: "failed", message: "未知 QR 状态：x" }],
    [answer("success", "{}", { clientId: "owner", robotCode: "bot9" }), { kind: "success", botId: "bot9", userId: "owner" }],
  ])("%j", (given, want) => expect(wechatLoginStep(given)).toEqual(want));
});
