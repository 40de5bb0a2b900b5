// What this tab tells the server about its user, so that cloud sync never writes under the user's hands:
// a random client id per tab, an increasing sequence, a report at least every 15 s while the tab is
// visible and one at once when a flag or a busy resource changes. Parts of the page hold flags while they
// show something (a dialog, an approval, a running answer); a flag is set while anyone holds it.
import { accountHeaders } from "../api/account_binding";
import { apiRequest, REQUEST_ID_HEADER } from "../api/client";
import { newRequestId } from "../api/request_id";

export const ACTIVITY_FLAGS = [
  "isComposing",
  "draftPresent",
  "modelResponding",
  "toolOrTaskRunning",
  "awaitingApprovalOrClarification",
  "sharingRestoringOrChoosingFile",
  "currentContentEditing",
  "modalOpen",
] as const;
export type ActivityFlag = (typeof ACTIVITY_FLAGS)[number];

export interface BusyResource {
  category: string;
  logicalKey: string;
}

export interface ActivitySnapshot {
  clientActive: boolean;
  flags: Record<ActivityFlag, boolean>;
  lastInputAt: number | null;
  busyResources: BusyResource[];
}

export const REPORT_INTERVAL_MS = 15_000;

// The body of PUT /api/v1/cloud-storage/activity: its 13 keys in their order.
export function activityBody(clientId: string, sequence: number, snapshot: ActivitySnapshot) {
  const f = snapshot.flags;
  return {
    clientId,
    sequence,
    clientActive: snapshot.clientActive,
    isComposing: f.isComposing,
    draftPresent: f.draftPresent,
    lastInputAt: snapshot.lastInputAt === null ? null : Math.max(0, Math.floor(snapshot.lastInputAt)),
    modelResponding: f.modelResponding,
    toolOrTaskRunning: f.toolOrTaskRunning,
    awaitingApprovalOrClarification: f.awaitingApprovalOrClarification,
    sharingRestoringOrChoosingFile: f.sharingRestoringOrChoosingFile,
    currentContentEditing: f.currentContentEditing,
    modalOpen: f.modalOpen,
    busyResources: snapshot.busyResources.map((r) => ({ category: r.category, logicalKey: r.logicalKey })),
  };
}

// What makes a report due at once: another active state, a flag, or the busy resources (order counts);
// the time of the last input alone waits for the next regular report.
export function reportDueNow(before: ActivitySnapshot | null, now: ActivitySnapshot): boolean {
  if (before === null) return true;
  if (before.clientActive !== now.clientActive) return true;
  if (ACTIVITY_FLAGS.some((flag) => before.flags[flag] !== now.flags[flag])) return true;
  if (before.busyResources.length !== now.busyResources.length) return true;
  return before.busyResources.some((r, i) => r.category !== now.busyResources[i].category || r.logicalKey !== now.busyResources[i].logicalKey);
}

export function newClientId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  const bytes = new Uint8Array(16);
  c.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

type Send = (body: ReturnType<typeof activityBody>, options?: { leaving: boolean }) => Promise<unknown>;

export interface ReporterDeps {
  send: Send;
  now: () => number;
  // The tab is shown (regular reports run while it is).
  visible: () => boolean;
  // The tab is shown and its window has the focus: the user is at it.
  active: () => boolean;
  setInterval: (fn: () => void, ms: number) => unknown;
  clearInterval: (handle: unknown) => void;
  // Runs `fn` soon, once for a burst of changes.
  defer: (fn: () => void) => void;
}

export class ActivityReporter {
  readonly clientId: string;
  private sequence = 0;
  private holds = new Map<ActivityFlag, Set<symbol>>();
  private resources = new Map<symbol, BusyResource>();
  private lastInputAt: number | null = null;
  private lastSent: ActivitySnapshot | null = null;
  private timer: unknown = null;
  private pending = false;
  private running = false;

  constructor(
    private readonly deps: ReporterDeps,
    clientId: string = newClientId(),
  ) {
    this.clientId = clientId;
  }

  snapshot(): ActivitySnapshot {
    const flags = {} as Record<ActivityFlag, boolean>;
    for (const flag of ACTIVITY_FLAGS) flags[flag] = (this.holds.get(flag)?.size ?? 0) > 0;
    return { clientActive: this.deps.active(), flags, lastInputAt: this.lastInputAt, busyResources: [...this.resources.values()] };
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    this.lastSent = null;
    this.timer = this.deps.setInterval(() => {
      if (this.deps.visible()) this.report();
    }, REPORT_INTERVAL_MS);
    this.report();
  }

  stop(): void {
    if (!this.running) return;
    this.running = false;
    this.deps.clearInterval(this.timer);
    this.timer = null;
  }

  // Sets `flag` until the returned function is called.
  hold(flag: ActivityFlag): () => void {
    const token = Symbol(flag);
    let set = this.holds.get(flag);
    if (!set) this.holds.set(flag, (set = new Set()));
    set.add(token);
    this.changed();
    return () => {
      if (this.holds.get(flag)?.delete(token)) this.changed();
    };
  }

  // Claims a busy resource until the returned function is called; resources keep the order of their claims.
  busy(resource: BusyResource): () => void {
    const token = Symbol(resource.logicalKey);
    this.resources.set(token, { ...resource });
    this.changed();
    return () => {
      if (this.resources.delete(token)) this.changed();
    };
  }

  input(at: number = this.deps.now()): void {
    this.lastInputAt = at;
  }

  // Something that a report carries changed: a report soon, when it differs from the last one sent.
  changed(): void {
    if (!this.running || this.pending) return;
    this.pending = true;
    this.deps.defer(() => {
      this.pending = false;
      if (this.running && reportDueNow(this.lastSent, this.snapshot())) this.report();
    });
  }

  // The tab goes away: a last report that holds nothing, so that what it showed is free at once
  // instead of staying claimed until its report expires.
  farewell(): void {
    if (!this.running) return;
    const none = {} as Record<ActivityFlag, boolean>;
    for (const flag of ACTIVITY_FLAGS) none[flag] = false;
    this.sequence += 1;
    const body = activityBody(this.clientId, this.sequence, { clientActive: false, flags: none, lastInputAt: this.lastInputAt, busyResources: [] });
    void this.deps.send(body, { leaving: true }).catch(() => undefined);
  }

  report(): void {
    if (!this.running) return;
    const snapshot = this.snapshot();
    this.lastSent = snapshot;
    this.sequence += 1;
    // A lost report is made good by the next one; the server orders them by sequence, not by arrival.
    void this.deps.send(activityBody(this.clientId, this.sequence, snapshot)).catch(() => undefined);
  }
}

function browserDeps(): ReporterDeps {
  return {
    send: (body, options) =>
      options?.leaving
        ? // keepalive lets the request outlive the page
          fetch("/api/v1/cloud-storage/activity", {
            method: "PUT",
            keepalive: true,
            signal: AbortSignal.timeout(30_000),
            credentials: "same-origin",
            headers: { "content-type": "application/json", [REQUEST_ID_HEADER]: newRequestId(), ...accountHeaders() },
            body: JSON.stringify(body),
          })
        : apiRequest<unknown>("PUT", "/api/v1/cloud-storage/activity", body),
    now: () => Date.now(),
    visible: () => typeof document === "undefined" || document.visibilityState === "visible",
    active: () => typeof document === "undefined" || (document.visibilityState === "visible" && document.hasFocus()),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
    defer: (fn) => void setTimeout(fn, 50),
  };
}

// The tab's one reporter.
export const activity = new ActivityReporter(browserDeps());
