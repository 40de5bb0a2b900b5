// The channel views the server answers, the IM conversations, the registration records, and the small
// rules the Channels screen applies to them.

// A platform's id text as the server lists it: the page knows the platforms only from GET /channels, so a
// platform the server adds gets its card without a change here.
export type ChannelPlatform = string;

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
  // How many answers wait for the platform to take sends again (absent from an older server).
  answersWaiting?: number;
  // What GET /channels adds to each view (a state frame or an action's answer carries the view alone): the
  // name the page gives the platform, whether its secret can be shown, whether it registers by code.
  displayName?: string;
  revealsSecret?: boolean;
  registersByCode?: boolean;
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

// The name the server gives the platform, from the view or else from the list; its id when none does.
export function platformName(platform: ChannelPlatform, views: readonly ChannelView[] | null): string {
  const name = views?.find((v) => v.platform === platform)?.displayName;
  return typeof name === "string" && name.trim() ? name : platform;
}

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

// Any platform the server names: one the page has no code of is drawn all the same.
export function isChannelView(value: unknown): value is ChannelView {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.platform === "string" && v.platform.trim() !== "" && typeof v.connection === "string";
}

// A view that came alone, with what the list said of its platform kept (its name, its secret, its
// registration).
function withListed(old: ChannelView, view: ChannelView): ChannelView {
  return {
    ...view,
    displayName: view.displayName ?? old.displayName,
    revealsSecret: view.revealsSecret ?? old.revealsSecret,
    registersByCode: view.registersByCode ?? old.registersByCode,
  };
}

// The list with one view replaced (or the list as it was when it holds no view of that platform).
export function replaceView(list: ChannelView[] | null, view: ChannelView): ChannelView[] | null {
  if (!list) return list;
  return list.map((v) => (v.platform === view.platform ? withListed(v, view) : v));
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
      return heard && heard.at > mark ? withListed(v, heard.view) : v;
    });
  }
}

// Whether the card offers the registration dialog: the server says the platform registers through the
// registration routes (Telegram takes a bot token instead, WeCom has its own scan routes), unless the
// platform's own panel follows its registration itself (WeChat's QR login: a replaced code, "scanned").
export function registersByCode(view: Pick<ChannelView, "registersByCode">, panelRegisters = false): boolean {
  return view.registersByCode === true && !panelRegisters;
}

// Whether the card shows the masked secret and offers to reveal it, as the server says.
export function hasSecret(view: Pick<ChannelView, "revealsSecret">): boolean {
  return view.revealsSecret === true;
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
