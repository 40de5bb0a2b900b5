// The WeChat QR login as the card follows it: what each poll answer means for the screen.
export interface WechatRegistrationStart {
  deviceCode: string;
  verificationUriComplete: string;
  intervalSeconds: number;
  expiresInSeconds: number;
}

export interface RegistrationPollAnswer {
  state: string;
  clientId: string | null;
  robotCode: string | null;
  failReason: string | null;
}

export type WechatLoginStep =
  | { kind: "waiting" }
  | { kind: "scanned" }
  | { kind: "refresh"; deviceCode: string; qrUrl: string }
  | { kind: "expired" }
  | { kind: "failed"; message: string }
  | { kind: "success"; botId: string; userId: string };

function reason(text: string | null): Record<string, unknown> | null {
  if (!text) return null;
  try {
    const value: unknown = JSON.parse(text);
    return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export function wechatLoginStep(answer: RegistrationPollAnswer): WechatLoginStep {
  switch (answer.state) {
    case "success":
      return { kind: "success", botId: answer.robotCode ?? "", userId: answer.clientId ?? "" };
    case "expired":
      return { kind: "expired" };
    case "failed":
    case "fail":
      return { kind: "failed", message: answer.failReason ?? "登录失败" };
    default: {
      const r = reason(answer.failReason);
      if (r?.kind === "scanned") return { kind: "scanned" };
      if (r?.kind === "qr_refresh" && typeof r.device_code === "string" && typeof r.qr_url === "string")
        return { kind: "refresh", deviceCode: r.device_code, qrUrl: r.qr_url };
      return { kind: "waiting" };
    }
  }
}
