import { describe, expect, test } from "vitest";
import type { BrowserEventFrame } from "../src/events/frame";
import { initialChat, reduceChat, type ChatAction, type ChatSnapshot, type ChatState } from "../src/chat/state";
import { outcomeText, stageText, turnLineText, type TurnLine } from "../src/chat/status";
import { unansweredTurns } from "../src/chat/view_rules";

const C = "c-1";
let seq = 0;
function frame(type: string, payload: Record<string, unknown>, over: Partial<BrowserEventFrame> = {}): BrowserEventFrame {
  seq += 1;
  const runId = (payload.runId as string | undefined) ?? null;
  return { version: "v1", eventId: `web-${seq}`, seq, type, event: type, sessionId: C, runId, payload: { conversationId: C, ...payload }, ...over };
}
const delta = (text: string, runId = "r1") => frame("streaming:delta", { runId, delta: text });
const thinking = (text: string, runId = "r1") => frame("streaming:thinking-delta", { runId, delta: text });

function open(): ChatState {
  seq = 0;
  return reduceChat(initialChat(C), { type: "socket-open", epoch: 1 });
}
function apply(state: ChatState, ...frames: BrowserEventFrame[]): ChatState {
  return reduceChat(state, { type: "frames", epoch: 1, frames });
}
function snapshot(over: Partial<ChatSnapshot> = {}): ChatSnapshot {
  return { messages: [], active: false, stage: null, permissions: [], interactions: [], pending: [], ...over };
}

describe("streamed text", () => {
  const cases: { name: string; frames: () => BrowserEventFrame[]; text: string; thinking: string; live: number }[] = [
    { name: "deltas grow the live bubble", frames: () => [delta("# 标"), delta("题\n")], text: "# 标题\n", thinking: "", live: 1 },
    { name: "thinking grows its own block", frames: () => [thinking("想"), thinking("想"), delta("答")], text: "答", thinking: "想想", live: 1 },
    { name: "retry-reset drops what the step showed", frames: () => [delta("半"), thinking("思"), frame("streaming:retry-reset", { runId: "r1", reason: "network_flap" }), delta("全")], text: "全", thinking: "", live: 1 },
    {
      name: "message:updated replaces the live text",
      frames: () => [delta("流"), frame("message:updated", { runId: "r1", id: "m1", messageId: "m1", role: "assistant", content: { text: "存" }, createdAt: "t" })],
      text: "",
      thinking: "",
      live: 0,
    },
    { name: "frames of other conversations change nothing", frames: () => [delta("x", "r9")].map((f) => ({ ...f, sessionId: "c-2", payload: { conversationId: "c-2", runId: "r9", delta: "x" } })), text: "", thinking: "", live: 0 },
  ];
  test.each(cases)("$name", ({ frames, text, thinking: th, live }) => {
    const state = apply(open(), ...frames());
    expect(state.live.length).toBe(live);
    expect(state.live[0]?.text ?? "").toBe(text);
    expect(state.live[0]?.thinking ?? "").toBe(th);
  });

  test("a duplicate eventId is applied once; a frame of a gone socket not at all", () => {
    let state = open();
    const once = delta("一");
    state = apply(state, once, once);
    expect(state.live[0].text).toBe("一");
    state = reduceChat(state, { type: "frames", epoch: 0, frames: [delta("二")] });
    expect(state.live[0].text).toBe("一");
  });

  test("retry-reset keeps its reason for the note; done ends the thinking mark", () => {
    let state = apply(open(), thinking("a"), frame("streaming:retry-reset", { runId: "r1", reason: "rate_limited" }));
    expect(state.live[0].retryReason).toBe("rate_limited");
    state = apply(state, thinking("b"));
    expect(state.live[0].thinkingActive).toBe(true);
    state = apply(state, frame("streaming:done", { runId: "r1" }));
    expect(state.live[0].thinkingActive).toBe(false);
  });
});

describe("retry count", () => {
  const line = (state: ChatState) =>
    turnLineText({ stopping: false, running: state.running, stage: state.stage, outcome: null, streamed: !!state.live[0]?.text, retries: state.live[0]?.retries ?? 0, retryReason: state.live[0]?.retryReason ?? null });
  const waiting = { kind: "waitingLlm", iteration: 0 };

  test("the page shows the server's number live and after a reload alike", () => {
    let live = apply(open(), frame("turn:stage", { runId: "r1", stage: waiting, stageStartedAtMs: 1 }));
    for (const attempt of [1, 2, 3, 4]) live = apply(live, frame("streaming:retry-reset", { runId: "r1", reason: "upstream_busy", attempt }));
    expect(line(live)).toBe("等待模型响应 · 上游繁忙，正在重试（第 4 次）");

    const stored = { runId: "r1", stage: waiting, stageStartedAtMs: 1, retry: { attempt: 4, reason: "upstream_busy" } };
    const reloaded = reduceChat(reduceChat(open(), { type: "sync-start", gen: 1 }), { type: "snapshot", gen: 1, snapshot: snapshot({ active: true, stage: stored }) });
    expect(line(reloaded)).toBe(line(live));
    expect(reloaded.retriedRuns).toEqual(["r1"]);
  });

  test("a stored retry neither lowers a count the page saw nor outlives the text that came after", () => {
    let state = apply(open(), frame("streaming:retry-reset", { runId: "r1", reason: "rate_limited", attempt: 5 }));
    const stale = { runId: "r1", stage: waiting, stageStartedAtMs: 1, retry: { attempt: 3, reason: "upstream_busy" } };
    state = reduceChat(reduceChat(state, { type: "sync-start", gen: 1 }), { type: "snapshot", gen: 1, snapshot: snapshot({ active: true, stage: stale }) });
    expect(state.live[0].retries).toBe(5);
    state = apply(state, delta("答"));
    expect(line(state)).not.toContain("正在重试");
    // Without the server's number the page counts the resets itself.
    const counted = apply(open(), frame("streaming:retry-reset", { runId: "r1", reason: "network_flap" }), frame("streaming:retry-reset", { runId: "r1", reason: "network_flap" }));
    expect(counted.live[0].retries).toBe(2);
  });
});

describe("snapshots and frames", () => {
  test("frames during a re-read wait for its snapshot and then apply once", () => {
    let state = reduceChat(open(), { type: "sync-start", gen: 1 });
    state = apply(state, delta("后"));
    expect(state.live).toEqual([]);
    state = reduceChat(state, { type: "snapshot", gen: 1, snapshot: snapshot({ active: true, messages: [{ id: "u1", role: "user", content: { text: "你好" }, createdAt: "t" }] }) });
    expect(state.messages.map((m) => m.id)).toEqual(["u1"]);
    expect(state.live[0].text).toBe("后");
  });

  test("a running turn's re-read that already holds the streamed step shows it once, and a stream it lacks stays", () => {
    let state = apply(open(), delta("从首页开始的回答"), delta("", "r2"), delta("下一步", "r2"));
    state = reduceChat(state, { type: "sync-start", gen: 1 });
    const messages = [
      { id: "u1", role: "user", content: { text: "从首页开始的回答" }, createdAt: "t" },
      { id: "a1", role: "assistant", content: { text: "从首页开始的回答" }, createdAt: "t" },
    ];
    state = reduceChat(state, { type: "snapshot", gen: 1, snapshot: snapshot({ active: true, messages }) });
    expect(state.messages.map((m) => m.id)).toEqual(["u1", "a1"]);
    expect(state.live.map((r) => r.text)).toEqual(["下一步"]);
  });

  test("a reconnect marks the live bubble until the stored message replaces it, with no text doubled", () => {
    let state = apply(open(), delta("前半"));
    state = reduceChat(state, { type: "socket-open", epoch: 2 });
    expect(state.live[0].interrupted).toBe(true);
    const stored = { version: "v1" as const, eventId: "web-1", seq: 1, type: "message:updated", event: "message:updated", sessionId: C, runId: "r1", payload: { conversationId: C, runId: "r1", id: "m1", messageId: "m1", role: "assistant", content: { text: "前半后半" }, createdAt: "t" } };
    state = reduceChat(state, { type: "frames", epoch: 2, frames: [stored] });
    expect(state.live).toEqual([]);
    expect(state.messages).toHaveLength(1);
    expect(state.messages[0].content).toEqual({ text: "前半后半" });
  });

  test("a re-read right after turn:completed that still lists the run as active ends it all the same", () => {
    let state = apply(open(), delta("部分"), frame("turn:completed", { runId: "r1", outcome: "Cancelled", permissionDenialCount: 0 }));
    state = reduceChat(state, { type: "sync-start", gen: 1 });
    state = reduceChat(state, { type: "snapshot", gen: 1, snapshot: snapshot({ active: true }) });
    expect(state).toMatchObject({ running: false, live: [] });
  });

  test("a snapshot of an ended run drops the live streams; an older re-read answering late changes nothing", () => {
    let state = apply(open(), delta("x"));
    state = reduceChat(state, { type: "sync-start", gen: 1 });
    state = reduceChat(state, { type: "sync-start", gen: 2 });
    const late = reduceChat(state, { type: "snapshot", gen: 1, snapshot: snapshot() });
    expect(late.live).toHaveLength(1);
    state = reduceChat(state, { type: "snapshot", gen: 2, snapshot: snapshot({ messages: [{ id: "m", role: "assistant", content: { text: "x" }, createdAt: "" }] }) });
    expect(state.live).toEqual([]);
    expect(state.running).toBe(false);
  });

  // The server went away mid-stream and its run with it: the text it streamed was never stored, so it
  // stays on screen as an unsaved partial answer until the user sends again, and the stored history marks
  // the turn as lost until an answer is stored; a later re-read leaves both where they are. When the
  // answer was stored after all, the stream's copy goes.
  test.each([
    { name: "no answer stored after the user's message", messages: [{ id: "u", role: "user", content: { text: "问" }, createdAt: "" }], lost: ["u"], partial: "半截回答" },
    { name: "only a failure stored", messages: [{ id: "u", role: "user", content: { text: "问" }, createdAt: "" }, { id: "f", role: "assistant", content: { text: "" }, createdAt: "", error: { kind: "stream", message: "cut" } }], lost: ["f"], partial: "半截回答" },
    { name: "the answer stored", messages: [{ id: "u", role: "user", content: { text: "问" }, createdAt: "" }, { id: "a", role: "assistant", content: { text: "全" }, createdAt: "" }], lost: [], partial: null },
  ])("an ended run's re-read when $name", ({ messages, lost, partial }) => {
    let state = apply(open(), delta("半截"), delta("回答"));
    state = reduceChat(state, { type: "sync-start", gen: 1 });
    state = reduceChat(state, { type: "snapshot", gen: 1, snapshot: snapshot({ messages }) });
    expect(state.live).toEqual([]);
    expect([...unansweredTurns(state.messages, !state.running).keys()]).toEqual(lost);
    expect(state.running).toBe(false);
    state = reduceChat(state, { type: "sync-start", gen: 2 });
    state = reduceChat(state, { type: "snapshot", gen: 2, snapshot: snapshot({ messages }) });
    expect(state.partials.map((p) => p.text)).toEqual(partial === null ? [] : [partial]);
    if (partial === null) expect(JSON.stringify(state)).not.toContain("半截");
    const later = [...messages, { id: "u2", role: "user", content: { text: "再问" }, createdAt: "" }, { id: "a2", role: "assistant", content: { text: "好" }, createdAt: "" }];
    expect([...unansweredTurns(later, true).keys()]).toEqual(lost);
    state = reduceChat(state, { type: "send", outgoing: { clientMessageId: "k", content: "再问", attachments: [], state: "sending", runId: null, error: null } });
    expect(state.partials).toEqual([]);
  });

  test("a partial answer goes when the user opens another conversation, and a second broken run adds its own", () => {
    let state = apply(open(), delta("第一"));
    const user = [{ id: "u", role: "user", content: { text: "问" }, createdAt: "" }];
    state = reduceChat(state, { type: "snapshot", gen: 0, snapshot: snapshot({ messages: user }) });
    state = apply(state, delta("第二", "r2"));
    state = reduceChat(state, { type: "snapshot", gen: 0, snapshot: snapshot({ messages: user }) });
    expect(state.partials.map((p) => [p.runId, p.text])).toEqual([["r1", "第一"], ["r2", "第二"]]);
    state = reduceChat(state, { type: "open", conversationId: "c-2" });
    expect(state.partials).toEqual([]);
  });

  test("live tool cards go with the re-read of an ended run; a running one keeps them", () => {
    const executing = () => frame("tool:executing", { runId: "r1", toolId: "t1", toolName: "Bash", input: {} });
    const ended = reduceChat(reduceChat(apply(open(), executing()), { type: "sync-start", gen: 1 }), { type: "snapshot", gen: 1, snapshot: snapshot() });
    expect(ended.tools).toEqual({});
    const running = reduceChat(reduceChat(apply(open(), executing()), { type: "sync-start", gen: 1 }), { type: "snapshot", gen: 1, snapshot: snapshot({ active: true }) });
    expect(Object.keys(running.tools)).toEqual(["t1"]);
  });
});

// Every order in which a run's frames and a re-read of the conversation may meet. The server sends a run's
// frames in one order and stores each message just before its "message:updated"; the page may open (and
// start listening) at any frame, read the conversation at any point after that, and get each frame of the
// run before the read, while it runs, or after it has been applied. A stored answer is never shown a
// second time by its stream, and the run ends with its stored messages alone on screen.
describe("a run's frames against a re-read, in every order", () => {
  type Step = { frame: BrowserEventFrame; stores?: ChatSnapshot["messages"][number] };
  const user = { id: "u1", role: "user", content: { text: "从首页发起" }, createdAt: "t" };
  const step = { id: "a0", role: "assistant", content: { text: "先看文件：" }, createdAt: "t", toolCalls: [{ id: "t1", name: "Read", arguments: {} }] };
  const result = { id: "tm1", role: "tool", content: {}, createdAt: "t", toolResult: { toolCallId: "t1", name: "Read", content: "两行", isError: false } };
  const answer = { id: "a1", role: "assistant", content: { text: "从首页开始的回答" }, createdAt: "t" };
  const updated = (m: { id: string; role: string; content: unknown; toolCalls?: unknown[] }) =>
    frame("message:updated", { runId: "r1", id: m.id, messageId: m.id, role: m.role, content: m.content, createdAt: "t", ...(m.toolCalls ? { toolCalls: m.toolCalls } : {}) });
  const end = (): Step[] => [
    { frame: updated(answer), stores: answer },
    { frame: frame("streaming:done", { runId: "r1" }) },
    { frame: frame("turn:completed", { runId: "r1", outcome: "Success", permissionDenialCount: 0 }) },
    { frame: frame("agent:idle", { runId: "r1", agentId: "agent-r1", scope: "primary" }) },
  ];
  const runs: Record<string, () => Step[]> = {
    "an answer": () => [
      { frame: frame("turn:stage", { runId: "r1", stage: { kind: "waitingLlm", iteration: 0 }, stageStartedAtMs: 1 }) },
      { frame: updated(user), stores: user },
      { frame: thinking("想一想") },
      { frame: delta("从首页") },
      { frame: delta("开始的回答") },
      ...end(),
    ],
    "a tool step, then the answer": () => [
      { frame: updated(user), stores: user },
      { frame: delta("先看") },
      { frame: delta("文件：") },
      { frame: updated(step), stores: step },
      { frame: frame("tool:executing", { runId: "r1", toolId: "t1", toolName: "Read", input: {} }) },
      { frame: frame("tool:completed", { runId: "r1", id: result.id, role: "tool", content: {}, createdAt: "t", toolResult: result.toolResult }), stores: result as ChatSnapshot["messages"][number] },
      { frame: delta("从首页开始") },
      { frame: delta("的回答") },
      ...end(),
    ],
  };

  // What the page shows twice: a live stream beside a stored answer that already holds its text, or any
  // stream of the run once its final answer is stored.
  function doubled(state: ChatState): string | null {
    const stored = state.messages.filter((m) => m.role === "assistant").map((m) => (m.content as { text: string }).text);
    for (const run of state.live) {
      if (state.messages.some((m) => m.id === answer.id)) return `a live stream ("${run.text}") under the stored answer`;
      if (run.text.trim() !== "" && stored.some((t) => t.includes(run.text.trim()))) return `"${run.text}" live and stored`;
    }
    return null;
  }

  test.each(Object.keys(runs))("%s", (name) => {
    let checked = 0;
    const n = runs[name]().length;
    // opens: the first frame the page hears; applied: frames applied before the read starts; read: how many
    // frames the server had sent when it read (with the next message already stored or not); during: the
    // frames that come while the read runs.
    for (let opens = 0; opens <= n; opens += 1)
      for (let applied = opens; applied <= n; applied += 1)
        for (let read = applied; read <= n; read += 1)
          for (const storedNext of [false, true])
            for (const stillActive of [false, true])
              for (let during = applied; during <= n; during += 1) {
                let state = open();
                const steps = runs[name]();
                const stored = steps.slice(0, read + (storedNext ? 1 : 0)).flatMap((s) => (s.stores ? [s.stores] : []));
                const completedAt = steps.findIndex((s) => s.frame.type === "turn:completed");
                // The run is listed as active until its turn has completed, and up to its last frame.
                const active = read <= completedAt || (stillActive && read <= completedAt + 1);
                if (!active && stillActive) continue;
                const where = () => `${name}: opens ${opens}, applied ${applied}, read ${read}${storedNext ? "+" : ""}, during ${during}, active ${active}`;
                const check = () => {
                  const fault = doubled(state);
                  if (fault) throw new Error(`${where()}: ${fault}`);
                };
                for (const s of steps.slice(opens, applied)) {
                  state = apply(state, s.frame);
                  check();
                }
                state = reduceChat(state, { type: "sync-start", gen: 1 });
                state = apply(state, ...steps.slice(applied, during).map((s) => s.frame));
                state = reduceChat(state, { type: "snapshot", gen: 1, snapshot: snapshot({ messages: stored, active }) });
                check();
                for (const s of steps.slice(during)) {
                  state = apply(state, s.frame);
                  check();
                }
                expect(state.live, where()).toEqual([]);
                expect(state.running, where()).toBe(false);
                expect(state.messages.filter((m) => m.id === answer.id), where()).toHaveLength(1);
                checked += 1;
              }
    expect(checked).toBeGreaterThan(100);
  });

  test("the stream of a run after the re-read shows once it says what the store does not hold", () => {
    let state = reduceChat(open(), { type: "sync-start", gen: 1 });
    state = reduceChat(state, { type: "snapshot", gen: 1, snapshot: snapshot({ messages: [user, answer], active: true }) });
    // A run that goes on from the stored answer without a new message of its own (a resumed turn).
    state = apply(state, delta("从首页", "r2"));
    expect(state.live).toEqual([]);
    state = apply(state, delta("之后的新内容", "r2"));
    expect(state.live.map((r) => [r.runId, r.text])).toEqual([["r2", "从首页之后的新内容"]]);
    expect(state.running).toBe(true);
  });

  test("a new stored message ends the wait for the re-read's frames: a new turn's stream shows at once", () => {
    let state = reduceChat(open(), { type: "sync-start", gen: 1 });
    state = reduceChat(state, { type: "snapshot", gen: 1, snapshot: snapshot({ messages: [user, answer] }) });
    state = apply(state, frame("message:updated", { runId: "r2", id: "u2", messageId: "u2", role: "user", content: { text: "从首页" }, createdAt: "t" }), delta("从首页", "r2"));
    expect(state.live.map((r) => r.text)).toEqual(["从首页"]);
  });

  test("a re-read that could not list the active runs ends no stream", () => {
    let state = apply(open(), delta("进行中"));
    state = reduceChat(state, { type: "sync-start", gen: 1 });
    state = reduceChat(state, { type: "snapshot", gen: 1, snapshot: snapshot({ messages: [user], activeUnknown: true }) });
    state = apply(state, delta("的回答"));
    expect(state.live.map((r) => r.text)).toEqual(["的回答"]);
  });
});

describe("sends, tools, asks and the end of a turn", () => {
  const outgoing = { clientMessageId: "cm1", content: "你好", attachments: [], state: "sending" as const, runId: null, error: null };
  test("a send is matched to its stored message by clientMessageId", () => {
    let state = reduceChat(open(), { type: "send", outgoing });
    state = reduceChat(state, { type: "sent", clientMessageId: "cm1", runId: "r1", status: "running" });
    expect(state.outgoing[0].state).toBe("running");
    state = apply(state, frame("message:updated", { runId: "r1", id: "u1", messageId: "u1", role: "user", content: { text: "你好" }, createdAt: "t", clientMessageId: "cm1" }));
    expect(state.outgoing).toEqual([]);
    expect(state.messages.map((m) => m.role)).toEqual(["user"]);
  });

  test("a queued send leaves the bubbles for the queue strip; a refusal keeps the server's text", () => {
    const actions: ChatAction[] = [{ type: "send", outgoing }, { type: "sent", clientMessageId: "cm1", runId: "r2", status: "queued" }];
    const queued = actions.reduce(reduceChat, open());
    expect(queued.outgoing).toEqual([]);
    const refused = reduceChat(reduceChat(open(), { type: "send", outgoing }), { type: "refused", clientMessageId: "cm1", error: "消息内容不能为空" });
    expect(refused.outgoing[0]).toMatchObject({ state: "refused", error: "消息内容不能为空" });
    const again = reduceChat(refused, { type: "send", outgoing: { ...outgoing, clientMessageId: "cm2" } });
    expect(again.outgoing.map((o) => o.clientMessageId)).toEqual(["cm2"]);
  });

  test("a tool card is keyed by toolId and gets progress then its result", () => {
    const state = apply(
      open(),
      frame("tool:executing", { runId: "r1", toolId: "t1", toolName: "Bash", input: { command: "ls" } }),
      frame("tool:progress", { runId: "r1", toolId: "t1", stdoutTail: "a\nb", totalBytes: 4 }),
      frame("tool:completed", { runId: "r1", id: "tm1", role: "tool", content: {}, createdAt: "t", success: false, toolResult: { toolCallId: "t1", name: "Bash", content: "denied", isError: true, durationMs: 12 } }),
    );
    expect(state.tools.t1).toMatchObject({ toolName: "Bash", input: { command: "ls" }, stdoutTail: "a\nb", totalBytes: 4, result: { content: "denied", isError: true, durationMs: 12 } });
    expect(state.messages[0].toolResult?.toolCallId).toBe("t1");
  });

  test("asks come and go by their ids, whoever answered", () => {
    let state = apply(
      open(),
      frame("permission:ask", { runId: "r1", toolCallId: "t1", toolName: "Write", message: "写文件", mode: "default", suggestions: [], rememberOptions: ["session"], defaultDestination: null }),
      frame("interaction:required", { runId: "r1", interactionId: "i1", toolCallId: "t2", toolName: "AskUserQuestion", kind: "askUserQuestion", payload: { questions: [] } }),
    );
    expect(state.permissions.map((p) => p.toolCallId)).toEqual(["t1"]);
    expect(state.interactions.map((i) => i.interactionId)).toEqual(["i1"]);
    state = apply(state, frame("permission:resolved", { runId: "r1", toolCallId: "t1" }), frame("interaction:resolved", { runId: "r1", interactionId: "i1" }));
    expect(state.permissions).toEqual([]);
    expect(state.interactions).toEqual([]);
  });

  test("the pending queue follows its frames", () => {
    const state = apply(
      open(),
      frame("pending:snapshot", { sessionId: C, items: [{ id: "a", text: "1" }] }, { runId: null }),
      frame("pending:queued", { sessionId: C, item: { id: "b", text: "2" } }),
      frame("pending:drained", { sessionId: C, drainedIds: ["a"] }),
    );
    expect(state.pending).toEqual([{ id: "b", text: "2" }]);
    expect(apply(state, frame("pending:removed", { sessionId: C, itemId: "b" })).pending).toEqual([]);
  });

  test.each([
    { outcome: "Cancelled", error: false },
    { outcome: "ExecutionError", error: true },
    { outcome: "Success", error: false },
  ])("turn:completed $outcome ends the run and stopping", ({ outcome, error }) => {
    let state = apply(open(), frame("turn:stage", { runId: "r1", stage: { kind: "streaming", iteration: 1 }, stageStartedAtMs: 5 }));
    expect(state.stage?.kind).toBe("streaming");
    state = reduceChat(state, { type: "stopping", on: true });
    state = apply(state, frame("turn:completed", { runId: "r1", outcome, message: "炸了", permissionDenialCount: 0 }));
    expect(state).toMatchObject({ running: false, stopping: false, stage: null });
    expect(state.outcome?.outcome).toBe(outcome);
    expect(state.error !== null).toBe(error);
  });

  test("streaming:error shows as sent, with its raw text and handling", () => {
    const state = apply(open(), frame("streaming:error", { runId: "r1", error: "模型不可用", rawError: "{\"x\":1}", handling: "manual_decision_required", code: null, retryable: false }));
    expect(state.error).toMatchObject({ error: "模型不可用", rawError: "{\"x\":1}", handling: "manual_decision_required", retryable: false });
  });
});

describe("status line", () => {
  test.each([
    { kind: "submitted", value: {}, text: "已提交" },
    { kind: "waitingLlm", value: { iteration: 1 }, text: "等待模型响应" },
    { kind: "streaming", value: { iteration: 1 }, text: "正在生成回答" },
    { kind: "tools", value: { running: [{ toolName: "Bash" }, { toolName: "Read" }] }, text: "正在执行工具：Bash、Read" },
    { kind: "waitingPermission", value: { toolName: "Write" }, text: "等待权限确认：Write" },
    { kind: "waitingInteraction", value: {}, text: "等待你的回答" },
    { kind: "compacting", value: {}, text: "正在压缩上下文" },
    { kind: "completing", value: {}, text: "正在收尾" },
  ])("stage $kind", ({ kind, value, text }) => {
    expect(stageText({ kind, value: { kind, ...value } })).toBe(text);
  });
  test.each([
    { outcome: "Cancelled", text: "已停止" },
    { outcome: "MaxIterationsReached", iterations: 25, text: "已达到最大轮数（25）" },
    { outcome: "BudgetExceeded", reason: "余额不足", text: "超出预算：余额不足" },
    { outcome: "ExecutionError", message: "连接失败", text: "执行出错：连接失败" },
  ])("outcome $outcome", ({ text, ...o }) => {
    expect(outcomeText({ runId: "r", iterations: null, reason: null, message: null, ...o })).toBe(text);
  });
  const waiting = { kind: "waitingLlm", value: { kind: "waitingLlm", iteration: 1 } };
  const line = (over: Partial<TurnLine>): TurnLine => ({ stopping: false, running: true, stage: waiting, outcome: null, streamed: false, retries: 0, retryReason: null, ...over });
  test.each([
    { name: "waiting for the first text", over: {}, text: "等待模型响应" },
    { name: "text already streaming in a stage that still says waiting", over: { streamed: true }, text: "正在生成回答" },
    { name: "asked again after refusals", over: { retries: 3, retryReason: "rate_limited" }, text: "等待模型响应 · 请求受限，正在重试（第 3 次）" },
    { name: "stopping", over: { stopping: true, retries: 2 }, text: "正在停止…" },
    { name: "ended", over: { running: false, outcome: { runId: "r", outcome: "Success", iterations: 1, reason: null, message: null } }, text: "已完成" },
  ])("the status line when $name", ({ over, text }) => {
    expect(turnLineText(line(over))).toBe(text);
  });
});

// Every way an answer breaks keeps what the user saw, with the reason it broke: the cloud's stream cut (a
// stored failure in place of the answer), a failure on the stream, the server gone (no reason), and a
// stream a reload found in the tab's storage. What was stored after all is not kept twice.
describe("broken answers", () => {
  const user = { id: "u", role: "user", content: { text: "问" }, createdAt: "" };
  const failure = (over: Record<string, unknown> = {}) => ({
    runId: "r1",
    id: "f",
    role: "assistant",
    content: { text: "抱歉，AI 服务暂时无法响应（已自动尝试多次）。" },
    createdAt: "t",
    error: { kind: "unknown", message: "抱歉，AI 服务暂时无法响应（已自动尝试多次）。", raw: "LLM error: request or response body error" },
    ...over,
  });
  const ended = (state: ChatState, messages: unknown[]) =>
    reduceChat(reduceChat(state, { type: "sync-start", gen: 9 }), { type: "snapshot", gen: 9, snapshot: snapshot({ messages: messages as ChatSnapshot["messages"] }) });

  test.each([
    {
      name: "the cloud cut the stream: its stored failure takes the stream's place",
      run: (s: ChatState) => apply(s, frame("message:updated", { ...user, runId: "r1" }), delta("一百多个字的回答"), frame("message:updated", failure())),
      text: "一百多个字的回答",
      reason: { text: "抱歉，AI 服务暂时无法响应（已自动尝试多次）。", raw: "LLM error: request or response body error", retried: false },
    },
    {
      name: "a failure on the stream, then the re-read",
      run: (s: ChatState) => ended(apply(s, delta("说到一半"), frame("streaming:error", { runId: "r1", error: "模型出错了", rawError: "boom" })), [user]),
      text: "说到一半",
      reason: { text: "模型出错了", raw: "boom", retried: false },
    },
    {
      name: "the server went with the run",
      run: (s: ChatState) => ended(apply(s, delta("半截")), [user]),
      text: "半截",
      reason: null,
    },
    {
      name: "a new attempt broke off before it showed anything",
      run: (s: ChatState) => ended(apply(s, delta("第一次的"), frame("streaming:retry-reset", { runId: "r1", reason: "network_flap", attempt: 1 })), [user]),
      text: "第一次的",
      reason: null,
    },
    {
      name: "a reload found the stream in the tab's storage",
      run: () => ended(reduceChat(initialChat(C, { partials: [], live: [{ runId: "r1", text: "重新加载前的" }] }), { type: "socket-open", epoch: 1 }), [user, failure({ id: "f2" })]),
      text: "重新加载前的",
      reason: { text: "抱歉，AI 服务暂时无法响应（已自动尝试多次）。", raw: "LLM error: request or response body error", retried: false },
    },
  ])("$name", ({ run, text, reason }) => {
    const state = run(open());
    expect(state.live).toEqual([]);
    expect(state.partials.map((p) => ({ runId: p.runId, text: p.text, reason: p.reason }))).toEqual([{ runId: "r1", text, reason }]);
    const dismissed = reduceChat(state, { type: "dismiss-partial", runId: "r1" });
    expect(dismissed.partials).toEqual([]);
  });

  test.each([
    { name: "the answer was stored after all", messages: [user, { id: "a", role: "assistant", content: { text: "重新加载前的全部回答" }, createdAt: "" }] },
    { name: "a later turn has begun", messages: [user, failure(), { id: "u2", role: "user", content: { text: "另一个问题" }, createdAt: "" }, { id: "a2", role: "assistant", content: { text: "好" }, createdAt: "" }] },
  ])("what a reload found goes when $name", ({ messages }) => {
    const kept = { partials: [{ runId: "r0", text: "旧的部分回答", reason: null, turnId: "u" }], live: [{ runId: "r1", text: "重新加载前的" }] };
    const state = ended(reduceChat(initialChat(C, kept), { type: "socket-open", epoch: 1 }), messages);
    expect(state.partials).toEqual([]);
  });

  test("a run still going after the reload goes on from the stream found, and a stored failure that holds the text keeps nothing", () => {
    const kept = { partials: [], live: [{ runId: "r1", text: "重新加载前的" }] };
    let state = reduceChat(initialChat(C, kept), { type: "sync-start", gen: 1 });
    state = reduceChat(state, { type: "snapshot", gen: 1, snapshot: snapshot({ messages: [user] as ChatSnapshot["messages"], active: true }) });
    expect(state.recovered).toEqual([]);
    expect(state.live.map((r) => r.text)).toEqual(["重新加载前的"]);
    state = apply(open(), delta("原文"), frame("message:updated", failure({ content: { text: "原文\n\n（出错）" } })));
    expect(state.partials).toEqual([]);
  });
});
