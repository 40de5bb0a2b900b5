// The page's one event socket on /api/events. It offers "tarvo-web-v1", reads every message strictly,
// and reconnects with back-off after any close: capped at a second while the page is in view, so that a
// user looking at it sees the server again within moments of its return, and longer while it is hidden. The server keeps nothing for a socket that is not
// there, so each open is reported (with a new epoch) for the page to re-read what it shows.
import { Backoff, DEFAULT_BACKOFF, type BackoffOptions } from "./backoff";
import { readFrame, type BrowserEventFrame } from "./frame";

export const EVENT_SUBPROTOCOL = "tarvo-web-v1";

export type ConnectionState = "connected" | "reconnecting" | "disconnected";

export interface WebSocketLike {
  onopen: ((event: unknown) => void) | null;
  onclose: ((event: unknown) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  close(): void;
}

export interface SocketDeps {
  create(url: string, protocol: string): WebSocketLike;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  now(): number;
  random(): number;
  debug(message: string): void;
  // Whether the page is in view.
  visible(): boolean;
}

// The longest wait between two attempts while the page is in view.
export const VISIBLE_RETRY_CAP_MS = 1_000;

export interface SocketHandlers {
  onState(state: ConnectionState): void;
  onOpen(epoch: number): void;
  onFrame(epoch: number, frame: BrowserEventFrame): void;
  // A socket closed by the server (or the network), with its close code and the address it was opened at.
  onClosed?(code: number | undefined, url: string): void;
}

export function browserSocketDeps(): SocketDeps {
  return {
    create: (url, protocol) => new WebSocket(url, protocol) as unknown as WebSocketLike,
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    now: () => Date.now(),
    random: Math.random,
    debug: (message) => console.debug(message),
    visible: () => typeof document === "undefined" || document.visibilityState === "visible",
  };
}

// The socket's address; with the account the page shows, the server sends it that account's events only
// and closes it once another account is signed in.
export function eventSocketUrl(location: { protocol: string; host: string }, account?: string | null): string {
  const base = `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/api/events`;
  return account === undefined || account === null ? base : `${base}?account=${encodeURIComponent(account)}`;
}

// The account a socket address names, or null.
export function socketAccount(url: string): string | null {
  const at = url.indexOf("?");
  if (at < 0) return null;
  return new URLSearchParams(url.slice(at + 1)).get("account");
}

export class EventSocket {
  private socket: WebSocketLike | null = null;
  private socketUrl: string | null = null;
  private timer: unknown = null;
  private openedAt: number | null = null;
  private epoch = 0;
  private stopped = true;
  private everOpened = false;
  private readonly backoff: Backoff;
  droppedFrames = 0;
  state: ConnectionState = "disconnected";

  constructor(
    // Read again at every connect (the page's account may have changed meanwhile).
    private readonly url: string | (() => string),
    private readonly handlers: SocketHandlers,
    private readonly deps: SocketDeps,
    backoffOptions: BackoffOptions = DEFAULT_BACKOFF,
  ) {
    this.backoff = new Backoff(backoffOptions, deps.random);
  }

  start(): void {
    if (!this.stopped) return;
    this.stopped = false;
    this.connect();
  }

  stop(): void {
    this.stopped = true;
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.timer = null;
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      socket.onopen = socket.onclose = socket.onerror = null;
      socket.onmessage = null;
      socket.close();
    }
    this.setState("disconnected");
  }

  // The address changed (the page now shows another account): the socket opened at the old one is let go
  // and a new one opened at once.
  refresh(): void {
    if (this.stopped || typeof this.url !== "function") return;
    const url = this.url();
    const socket = this.socket;
    if (socket === null) {
      this.retryNow();
      return;
    }
    if (this.socketUrl === url) return;
    this.socket = null;
    socket.onopen = socket.onclose = socket.onerror = null;
    socket.onmessage = null;
    socket.close();
    this.openedAt = null;
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.connect();
  }

  // Connect now instead of waiting out the back-off (the browser came back online, say).
  retryNow(): void {
    if (this.stopped || this.socket) return;
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.timer = null;
    this.connect();
  }

  private setState(state: ConnectionState): void {
    if (this.state === state) return;
    this.state = state;
    this.handlers.onState(state);
  }

  private connect(): void {
    this.timer = null;
    let socket: WebSocketLike;
    const url = typeof this.url === "function" ? this.url() : this.url;
    try {
      socket = this.deps.create(url, EVENT_SUBPROTOCOL);
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.socket = socket;
    this.socketUrl = url;
    const epoch = ++this.epoch;
    socket.onopen = () => {
      if (this.socket !== socket) return;
      this.openedAt = this.deps.now();
      this.everOpened = true;
      this.setState("connected");
      this.handlers.onOpen(epoch);
    };
    socket.onmessage = (event) => {
      if (this.socket !== socket) return;
      const reading = readFrame(event.data);
      if (!reading.ok) {
        this.droppedFrames += 1;
        this.deps.debug(`[events] dropped frame (${reading.reason}); dropped so far: ${this.droppedFrames}`);
        return;
      }
      this.handlers.onFrame(epoch, reading.frame);
    };
    socket.onerror = () => {
      // A close always follows; the reconnect happens there.
    };
    socket.onclose = (event) => {
      if (this.socket !== socket) return;
      this.socket = null;
      if (this.openedAt !== null) this.backoff.closedAfter(this.deps.now() - this.openedAt);
      this.openedAt = null;
      if (!this.stopped) this.scheduleReconnect();
      const code = (event as { code?: unknown } | null)?.code;
      this.handlers.onClosed?.(typeof code === "number" ? code : undefined, url);
    };
  }

  private scheduleReconnect(): void {
    if (this.everOpened) this.setState("reconnecting");
    const wait = this.backoff.next(this.deps.visible() ? VISIBLE_RETRY_CAP_MS : undefined);
    this.timer = this.deps.setTimer(() => this.connect(), wait);
  }
}
