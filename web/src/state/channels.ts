// The channel views the server answers, the IM conversations, the registration records, and the small
// rules the Channels screen applies to them.

export const CHANNEL_PLATFORMS = ["dingtalk", "feishu", "wechat", "wecom", "telegram", "whatsapp"] as const;
export type ChannelPlatform = (typeof CHANNEL_PLATFORMS)[number];

export type ChannelConnection =
  | "unconfigured"
  | "disconnected"
  | "connecting"
  | "connected"
  | "reconnecting"
  | "configError"
  | "needsReauth";

export interface ChannelConfigView {
  platform: ChannelPlatform;
  appKey: string;
  appSecretMasked: string;
  robotCode: string;
  robotCodeSource: string;
  source: string;
  createdAt: string;
  updatedAt: string;
  [key: string]: unknown;
}

export interface ChannelView {
  platform: ChannelPlatform;
  capability: string;
  configured: boolean;
  enabled: boolean;
  connection: ChannelConnection;
  config: ChannelConfigView | null;
  lastConnectedAt: string | null;
  lastError: string | null;
}

export interface ChannelConversation {
  sessionId: string;
  platform: ChannelPlatform;
  conversationType: "private" | "group";
  externalId: string;
  displayName: string;
  unreadCount: number;
  robotCode: string;
  isActiveRobot: boolean;
}

export interface RegistrationStart {
  deviceCode: string;
  userCode: string;
  verificationUriComplete: string;
  verificationUri: string;
  intervalSeconds: number;
  expiresInSeconds: number;
  source: string;
}

export interface RegistrationStatus {
  state: "waiting" | "success" | "fail" | "expired" | "unknown";
  clientId: string | null;
  robotCode: string | null;
  config: ChannelConfigView | null;
  platformState: ChannelView | null;
  failReason: string | null;
}

export const PLATFORM_NAME: Record<ChannelPlatform, string> = {
  dingtalk: "钉钉",
  feishu: "飞书",
  wechat: "微信",
  wecom: "企业微信",
  telegram: "Telegram",
  whatsapp: "WhatsApp",
};

export const CONNECTION_TEXT: Record<ChannelConnection, string> = {
  unconfigured: "未配置",
  disconnected: "未连接",
  connecting: "连接中",
  connected: "已连接",
  reconnecting: "重新连接中",
  configError: "配置错误",
  needsReauth: "需要重新授权",
};

// The server's lastError of a channel that is connected but whose replies no longer reach the chat.
export const DELIVERY_FAILED_PREFIX = "消息发送失败：";

// Whether the card must show the channel as failing although it is connected: its last send failed.
export function sendsFailing(view: Pick<ChannelView, "connection" | "lastError">): boolean {
  return view.connection === "connected" && (view.lastError ?? "").trim().startsWith(DELIVERY_FAILED_PREFIX);
}

// What the card's status line says.
export function connectionLabel(view: Pick<ChannelView, "connection" | "lastError">): string {
  if (sendsFailing(view)) return "发送失败";
  return CONNECTION_TEXT[view.connection] ?? view.connection;
}

export function isChannelView(value: unknown): value is ChannelView {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.platform === "string" && (CHANNEL_PLATFORMS as readonly string[]).includes(v.platform) && typeof v.connection === "string";
}

// The list with one view replaced (or the list as it was when it holds no view of that platform).
export function replaceView(list: ChannelView[] | null, view: ChannelView): ChannelView[] | null {
  if (!list) return list;
  return list.map((v) => (v.platform === view.platform ? view : v));
}

// The channel states the page has heard of, numbered in the order their frames came, so that a list read
// while a state changed does not put back what the frame has already replaced: the server may read the
// list before the change and answer after its frame.
export class HeardStates {
  private count = 0;
  private readonly heard = new Map<ChannelPlatform, { view: ChannelView; at: number }>();

  // The mark a list read takes as it starts.
  mark(): number {
    return this.count;
  }

  hear(view: ChannelView): void {
    this.count += 1;
    this.heard.set(view.platform, { view, at: this.count });
  }

  // The list a read started at `mark` answered, with the states heard since then in place of its own.
  merge(list: ChannelView[], mark: number): ChannelView[] {
    return list.map((v) => {
      const heard = this.heard.get(v.platform);
      return heard && heard.at > mark ? heard.view : v;
    });
  }
}

// Platforms that register through the registration routes: Telegram takes a bot token instead, WeCom has
// its own scan routes, WeChat's panel follows its QR login (a replaced code, "scanned").
export function registersByCode(platform: ChannelPlatform): boolean {
  return platform !== "telegram" && platform !== "wecom" && platform !== "wechat";
}

export function hasSecret(platform: ChannelPlatform): boolean {
  return platform !== "wechat" && platform !== "whatsapp";
}

// What the registration dialog shows as a QR code: WhatsApp's code arrives in the poll's failReason.
export function registrationQrText(start: RegistrationStart, status: RegistrationStatus | null): string | null {
  if (status?.failReason && start.source === "whatsapp_web") {
    try {
      const reason = JSON.parse(status.failReason) as { kind?: string; qr_url?: string };
      if (reason.kind === "qr" && typeof reason.qr_url === "string") return reason.qr_url;
    } catch {
      return null;
    }
    return null;
  }
  return start.verificationUriComplete || null;
}

// Seconds the shown WhatsApp QR code stays valid, as the last poll reported them; null for other codes.
export function registrationQrSecondsLeft(start: RegistrationStart, status: RegistrationStatus | null): number | null {
  if (!status?.failReason || start.source !== "whatsapp_web") return null;
  try {
    const reason = JSON.parse(status.failReason) as { kind?: string; expires_in_seconds?: number };
    return reason.kind === "qr" && typeof reason.expires_in_seconds === "number" ? Math.max(0, reason.expires_in_seconds) : null;
  } catch {
    return null;
  }
}

// Seconds left of a registration started at `startedAt` (ms), never below 0.
export function secondsLeft(start: RegistrationStart, startedAt: number, now: number): number {
  return Math.max(0, Math.ceil(start.expiresInSeconds - (now - startedAt) / 1000));
}

export function groupConversations(list: ChannelConversation[]): [ChannelPlatform, ChannelConversation[]][] {
  const out: [ChannelPlatform, ChannelConversation[]][] = [];
  for (const c of list) {
    const last = out[out.length - 1];
    if (last && last[0] === c.platform) last[1].push(c);
    else out.push([c.platform, [c]]);
  }
  return out;
}

// The allow list as the editor shows it, one number per line, and back: blank lines dropped, each kept as
// typed otherwise (the server compares "+" and the digits).
export function allowListText(list: string[]): string {
  return list.join("\n");
}
export function parseAllowList(text: string): string[] {
  return text
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line.length > 0);
}
