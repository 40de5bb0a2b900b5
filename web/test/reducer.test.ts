import { describe, expect, it } from "vitest";
import type { ArchivedBrief, ConversationSummary } from "../src/api/types";
import type { BrowserEventFrame } from "../src/events/frame";
import { initialState, reduce, routeFrame, type Action, type ViewState } from "../src/state/reducer";

function frame(seq: number, type: string, payload: unknown, sessionId: string | null = null, runId: string | null = null): BrowserEventFrame {
  return { version: "v1", eventId: `web-${seq}`, seq, type, event: type, sessionId, runId, payload };
}
const titled = (seq: number, id: string, title: string) =>
  frame(seq, "conversation:title-updated", { conversationId: id, title }, id);
const created = (seq: number, id: string) => frame(seq, "conversation:created", { conversationId: id }, id);
const delta = (seq: number, id: string, run: string, text: string) =>
  frame(seq, "streaming:delta", { conversationId: id, runId: run, delta: text }, id, run);

function summary(id: string, title: string, pinned = false): ConversationSummary {
  return { id, title, updatedAt: "2025-01-01T00:00:00+00:00", createdAt: "2025-01-01T00:00:00+00:00", isArchived: false, isPinned: pinned, kind: "user" };
}
function brief(id: string, title: string): ArchivedBrief {
  return { id, title, updatedAt: "2025-01-01T00:00:00+00:00", isArchived: true };
}

function run(actions: Action[], from: ViewState = initialState()): ViewState {
  return actions.reduce(reduce, from);
}
function opened(active: ConversationSummary[], archived: ArchivedBrief[] = []): Action[] {
  return [
    { type: "socket-open", epoch: 1 },
    { type: "sync-start", gen: 1 },
    { type: "snapshot", gen: 1, active, archived },
  ];
}

describe("routeFrame", () => {
  it.each([
    [titled(1, "a", "x"), "list"],
    [created(1, "a"), "list"],
    [frame(1, "auth:expired", { message: "登录已过期，请重新登录" }), "auth"],
    [delta(1, "a", "r", "x"), "session"],
    [frame(1, "pending:queued", { sessionId: "a", item: {} }, "a"), "session"],
    [frame(1, "pending:queued", { item: {} }, null), "ignored"],
    [frame(1, "future:kind", { conversationId: "a" }, "a"), "ignored"],
    [frame(1, "turn:heartbeat", { conversationId: "a", runId: "r" }, "a", "r"), "ignored"],
  ] as const)("%#: %s goes to %s", (f, route) => {
    expect(routeFrame(f)).toBe(route);
  });
});

describe("reduce", () => {
  const base = opened([summary("p", "置顶", true), summary("a", "新对话"), summary("b", "旧的")], [brief("z", "归档的")]);

  it("applies a title update to either list without moving the entry", () => {
    const state = run([...base, { type: "frame", epoch: 1, frame: titled(5, "a", "季度报告") }, { type: "frame", epoch: 1, frame: titled(6, "z", "<b>x</b>") }]);
    expect(state.active.map((c) => [c.id, c.title])).toEqual([["p", "置顶"], ["a", "季度报告"], ["b", "旧的"]]);
    expect(state.archived[0].title).toBe("<b>x</b>");
  });

  it("lists a created conversation after the pinned ones, once", () => {
    const state = run([...base, { type: "frame", epoch: 1, frame: created(5, "n") }, { type: "frame", epoch: 1, frame: created(6, "n") }]);
    expect(state.active.map((c) => c.id)).toEqual(["p", "n", "a", "b"]);
    expect(state.active[1].title).toBe("新对话");
  });

  it.each([
    ["the same frame twice", [titled(5, "a", "一"), titled(5, "a", "二")], "一"],
    ["an older frame after a newer one", [titled(7, "a", "一"), titled(6, "a", "二")], "一"],
    ["frames with gaps", [titled(3, "a", "一"), titled(9, "a", "二")], "二"],
  ])("drops duplicates: %s", (_name, frames, title) => {
    const state = run([...base, ...frames.map((f) => ({ type: "frame", epoch: 1, frame: f }) as Action)]);
    expect(state.active.find((c) => c.id === "a")?.title).toBe(title);
  });

  it("a duplicate changes nothing at all", () => {
    const once = run([...base, { type: "frame", epoch: 1, frame: delta(5, "a", "r", "Hi") }]);
    expect(reduce(once, { type: "frame", epoch: 1, frame: delta(5, "a", "r", "Hi") })).toBe(once);
  });

  it("counts afresh on every socket and ignores frames of a socket that is gone", () => {
    const state = run([
      ...base,
      { type: "frame", epoch: 1, frame: titled(50, "a", "一") },
      { type: "socket-open", epoch: 2 },
      { type: "frame", epoch: 1, frame: titled(60, "a", "旧连接") },
      { type: "frame", epoch: 2, frame: titled(3, "a", "二") },
    ]);
    expect(state.active.find((c) => c.id === "a")?.title).toBe("二");
  });

  it("ignores unknown types and malformed payloads", () => {
    const before = run(base);
    const after = run(
      [
        { type: "frame", epoch: 1, frame: frame(5, "future:thing", { conversationId: "a", title: "x" }, "a") },
        { type: "frame", epoch: 1, frame: frame(6, "conversation:title-updated", { conversationId: "a", title: 5 }, "a") },
        { type: "frame", epoch: 1, frame: frame(7, "conversation:title-updated", "a string", "a") },
        { type: "frame", epoch: 1, frame: frame(8, "streaming:delta", { delta: 1 }, "a", "r") },
      ],
      before,
    );
    expect(after.active).toBe(before.active);
    expect(after.archived).toBe(before.archived);
    expect(after.sessions).toEqual(before.sessions);
  });

  it("holds list frames during a re-read and applies them after its snapshot", () => {
    const state = run([
      ...base,
      { type: "sync-start", gen: 2 },
      { type: "frame", epoch: 1, frame: titled(5, "c", "新的标题") },
      { type: "snapshot", gen: 2, active: [summary("c", "新对话"), ...run(base).active], archived: [] },
    ]);
    expect(state.active[0]).toMatchObject({ id: "c", title: "新的标题" });
    expect(state.held).toEqual([]);
    expect(state.syncing).toBe(false);
  });

  it("ignores the snapshot of an older re-read that answers late", () => {
    const state = run([
      ...base,
      { type: "sync-start", gen: 2 },
      { type: "sync-start", gen: 3 },
      { type: "snapshot", gen: 3, active: [summary("new", "三")], archived: [] },
      { type: "snapshot", gen: 2, active: [summary("old", "二")], archived: [] },
    ]);
    expect(state.active.map((c) => c.id)).toEqual(["new"]);
  });

  it("a snapshot plus the later frames equals the unbroken stream", () => {
    // The server's lists after each frame, as a re-read would answer them.
    const frames = [created(2, "n1"), titled(3, "n1", "第一"), delta(4, "n1", "r1", "你"), created(6, "n2"), titled(8, "n2", "第二"), delta(9, "n1", "r1", "好"), titled(11, "n1", "第一改")];
    const start = [summary("a", "旧的")];
    const unbroken = run([...opened(start), ...frames.map((f) => ({ type: "frame", epoch: 1, frame: f }) as Action)]);
    for (let k = 0; k <= frames.length; k += 1) {
      // What the server lists after frame k, re-read after a reconnect; frames from k on arrive again.
      const server = run([...opened(start), ...frames.slice(0, k).map((f) => ({ type: "frame", epoch: 1, frame: f }) as Action)]);
      const resumed = run([
        ...opened(start),
        ...frames.slice(0, k).map((f) => ({ type: "frame", epoch: 1, frame: f }) as Action),
        { type: "socket-open", epoch: 2 },
        { type: "sync-start", gen: 2 },
        ...frames.slice(Math.max(0, k - 2)).map((f, i) => ({ type: "frame", epoch: 2, frame: { ...f, seq: 100 + i } }) as Action),
        { type: "snapshot", gen: 2, active: server.active, archived: server.archived },
      ]);
      expect(resumed.active, `after frame ${k}`).toEqual(unbroken.active);
    }
  });

  it("accumulates streamed text per run and follows the pending queue by sessionId", () => {
    const state = run([
      ...base,
      { type: "frame", epoch: 1, frame: delta(2, "a", "r1", "你") },
      { type: "frame", epoch: 1, frame: delta(3, "a", "r1", "好") },
      { type: "frame", epoch: 1, frame: frame(4, "streaming:done", { conversationId: "a", runId: "r1" }, "a", "r1") },
      { type: "frame", epoch: 1, frame: frame(5, "pending:snapshot", { sessionId: "a", items: [{ id: "i1" }, { id: "i2" }] }, "a") },
      { type: "frame", epoch: 1, frame: frame(6, "pending:queued", { sessionId: "a", item: { id: "i3" } }, "a") },
      { type: "frame", epoch: 1, frame: frame(7, "pending:drained", { sessionId: "a", drainedIds: ["i1"] }, "a") },
      { type: "frame", epoch: 1, frame: frame(8, "pending:removed", { sessionId: "a", itemId: "i3" }, "a") },
    ]);
    expect(state.sessions.a.runs.r1).toEqual({ text: "你好", thinking: "", done: true });
    expect(state.sessions.a.pending).toEqual([{ id: "i2" }]);
  });

  it("keeps the auth notice's text for the page", () => {
    const state = run([...base, { type: "frame", epoch: 1, frame: frame(4, "auth:expired", { message: "登录已过期，请重新登录" }) }]);
    expect(state.authExpired).toBe("登录已过期，请重新登录");
  });

  it.each([
    ["pin", { kind: "pin", id: "b", pinned: true }, ["b", "p", "a"], ["z"]],
    ["unpin", { kind: "pin", id: "p", pinned: false }, ["p", "a", "b"], ["z"]],
    ["archive", { kind: "archive", id: "a" }, ["p", "b"], ["a", "z"]],
    ["restore", { kind: "restore", id: "z" }, ["p", "z", "a", "b"], []],
    ["delete", { kind: "delete", id: "a" }, ["p", "b"], ["z"]],
    ["insert", { kind: "insert", id: "n", at: "2026-01-01T00:00:00Z" }, ["p", "n", "a", "b"], ["z"]],
  ] as const)("shows a %s at once", (_name, change, active, archived) => {
    const state = run([...base, { type: "local", change }]);
    expect(state.active.map((c) => c.id)).toEqual(active);
    expect(state.archived.map((c) => c.id)).toEqual(archived);
  });

  it("a sign-out forgets the account's lists and sessions", () => {
    const state = run([...base, { type: "frame", epoch: 1, frame: delta(2, "a", "r1", "x") }, { type: "reset" }]);
    expect(state.active).toEqual([]);
    expect(state.archived).toEqual([]);
    expect(state.sessions).toEqual({});
    expect(state.loaded).toBe(false);
  });
});
