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

// The channel view's members the card shows.
export interface ChannelStatusView {
  platform: string;
  configured: boolean;
  enabled: boolean;
  connection: string;
  lastError: string | null;
  config: { robotCode?: string; appKey?: string } | null;
}

export const CONNECTION_TEXT: Record<string, string> = {
  unconfigured: "未配置",
  disconnected: "已断开",
  connecting: "连接中",
  connected: "已连接",
  reconnecting: "重连中",
  configError: "配置错误",
  needsReauth: "需要重新扫码",
};

export function readChannelStatus(value: unknown, platform: string): ChannelStatusView | null {
  if (value === null || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (v.platform !== platform || typeof v.connection !== "string") return null;
  return {
    platform,
    configured: v.configured === true,
    enabled: v.enabled === true,
    connection: v.connection,
    lastError: typeof v.lastError === "string" ? v.lastError : null,
    config: v.config !== null && typeof v.config === "object" ? (v.config as ChannelStatusView["config"]) : null,
  };
}
