import { describe, expect, test } from "vitest";
import type { BrowserEventFrame } from "../src/events/frame";
import { initialChat, reduceChat, type ChatSnapshot, type ChatState } from "../src/chat/state";
import { joinAfter, StreamKeeper, type KeeperStorage } from "../src/chat/stream_keeper";

// Every way the page loses sight of an answer that is still streaming (a reload, a switch to another
// conversation and back, the conversation opened in a second tab, a socket that came back) ends with the
// same view: the whole answer so far, going on with the stream.
const C = "c-1";
const RUN = "r1";
const STALE_MS = 24 * 60 * 60 * 1000;
const SENTENCES = ["第一句话说明背景。", "第二句话给出数据。", "第三句话做出比较。", "第四句话指出问题。", "第五句话提出办法。", "第六句话总结要点。"];

class MemoryStorage implements KeeperStorage {
  private readonly map = new Map<string, string>();
  // A browser's quota: a value longer than this is refused as a full storage refuses it.
  constructor(private readonly most = Infinity) {}
  get length(): number {
    return this.map.size;
  }
  key(index: number): string | null {
    return [...this.map.keys()][index] ?? null;
  }
  getItem(key: string): string | null {
    return this.map.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    if (value.length > this.most) throw new DOMException("quota", "QuotaExceededError");
    this.map.set(key, value);
  }
  removeItem(key: string): void {
    this.map.delete(key);
  }
}

// One page: its socket (an epoch and its own frame numbers), its keeper and, while it shows the
// conversation, the chat view's state, fed the way the view feeds it.
class Page {
  keeper: StreamKeeper;
  epoch = 0;
  seq = 0;
  view: ChatState | null = null;
  constructor(storage: KeeperStorage, id: string, seqStart = 0) {
    this.keeper = new StreamKeeper(storage, () => 1_000, id, 0);
    this.seq = seqStart;
    // As the chat view takes what the keeper found more of.
    this.keeper.onReplaced((_id, stream) => {
      if (this.view) this.view = reduceChat(this.view, { type: "kept-stream", stream });
    });
  }
  openSocket(): void {
    this.epoch += 1;
    this.seq = 0;
    if (this.view) this.view = reduceChat(this.view, { type: "socket-open", epoch: this.epoch });
  }
  frame(type: string, payload: Record<string, unknown>): BrowserEventFrame {
    this.seq += 1;
    return { version: "v1", eventId: `web-${this.seq}`, seq: this.seq, type, event: type, sessionId: C, runId: RUN, payload: { conversationId: C, runId: RUN, ...payload } };
  }
  // A frame from the server: the keeper has it at once, the view with the next animation frame.
  deliver(type: string, payload: Record<string, unknown>): void {
    const f = this.frame(type, payload);
    this.keeper.apply(this.epoch, f);
    if (this.view) this.view = reduceChat(this.view, { type: "frames", epoch: this.epoch, frames: [f] });
  }
  // The view opens and reads the conversation; frames that arrive meanwhile wait for the read.
  show(during: () => void = () => undefined): void {
    let view = initialChat(C, { partials: [], live: this.keeper.streams(C) });
    view = reduceChat(view, { type: "socket-open", epoch: this.epoch });
    this.view = reduceChat(view, { type: "sync-start", gen: 1 });
    during();
    const snapshot: ChatSnapshot = { messages: [{ id: "u", role: "user", content: { text: "请分六句话分析" }, createdAt: "" }], active: true, stage: null, permissions: [], interactions: [], pending: [], kept: this.keeper.streams(C) };
    this.view = reduceChat(this.view, { type: "snapshot", gen: 1, snapshot });
  }
  shown(): string {
    return (this.view?.live ?? []).map((r) => r.text).join("|");
  }
}

const delta = (page: Page, i: number) => page.deliver("streaming:delta", { delta: SENTENCES[i] });

describe("a running answer the page lost sight of", () => {
  test.each([
    {
      name: "a reload: the text kept before it, and what streams after",
      run: (storage: MemoryStorage) => {
        const before = new Page(storage, "p1");
        before.openSocket();
        before.show();
        delta(before, 0);
        delta(before, 1);
        before.keeper.flush(); // the page goes
        // What streams while the page loads again reaches no page.
        const after = new Page(storage, "p2");
        after.openSocket();
        after.show(() => delta(after, 3));
        delta(after, 4);
        return after;
      },
      shown: SENTENCES[0] + SENTENCES[1] + SENTENCES[3] + SENTENCES[4],
      gap: true,
    },
    {
      name: "a reload while the answer holds: the kept text at once, and the gap noted when the stream goes on",
      run: (storage: MemoryStorage) => {
        const before = new Page(storage, "p1");
        before.openSocket();
        before.show();
        delta(before, 0);
        before.keeper.flush();
        const after = new Page(storage, "p2");
        after.openSocket();
        after.show();
        expect(after.shown()).toBe(SENTENCES[0]);
        delta(after, 2);
        return after;
      },
      shown: SENTENCES[0] + SENTENCES[2],
      gap: true,
    },
    {
      name: "a switch to another conversation and back: nothing streamed meanwhile is missing or twice",
      run: (storage: MemoryStorage) => {
        const page = new Page(storage, "p1");
        page.openSocket();
        page.show();
        delta(page, 0);
        page.view = null; // another conversation
        delta(page, 1);
        delta(page, 2);
        page.show(() => delta(page, 3)); // a frame on its way while the view reads
        delta(page, 4);
        return page;
      },
      shown: SENTENCES.slice(0, 5).join(""),
      gap: false,
    },
    {
      name: "a second tab: the first tab's text, joined where the second one's stream began",
      run: (storage: MemoryStorage) => {
        const first = new Page(storage, "p1");
        first.openSocket();
        first.show();
        delta(first, 0);
        first.keeper.flush();
        delta(first, 1); // written a moment later
        const second = new Page(storage, "p2", 100);
        second.openSocket();
        const both = (i: number) => {
          delta(first, i);
          delta(second, i);
        };
        both(2);
        second.show(() => both(3));
        first.keeper.flush();
        second.keeper.storageChanged(`tarvo.liveStreams:${C}:p1`);
        both(4);
        return second;
      },
      shown: SENTENCES.slice(0, 5).join(""),
      gap: false,
    },
    {
      name: "the second tab while the first one's last write already holds what it saw first",
      run: (storage: MemoryStorage) => {
        const first = new Page(storage, "p1");
        first.openSocket();
        first.show();
        delta(first, 0);
        const second = new Page(storage, "p2");
        second.openSocket();
        delta(first, 1);
        first.keeper.flush();
        delta(second, 1);
        second.show();
        delta(first, 2);
        delta(second, 2);
        return second;
      },
      shown: SENTENCES.slice(0, 3).join(""),
      gap: false,
    },
    {
      name: "the socket came back: what the view showed stays, and the stream goes on after it",
      run: (storage: MemoryStorage) => {
        const page = new Page(storage, "p1");
        page.openSocket();
        page.show();
        delta(page, 0);
        page.openSocket();
        page.show(() => delta(page, 2));
        delta(page, 3);
        return page;
      },
      shown: SENTENCES[0] + SENTENCES[2] + SENTENCES[3],
      gap: false,
    },
  ])("$name", ({ run, shown, gap }) => {
    const page = run(new MemoryStorage());
    expect(page.view?.running).toBe(true);
    expect(page.view?.live).toHaveLength(1);
    expect(page.shown()).toBe(shown);
    expect(page.view?.live[0].gap === true).toBe(gap);
    expect(page.view?.recovered).toEqual([]);
    // It goes on.
    delta(page, 5);
    expect(page.shown()).toBe(shown + SENTENCES[5]);
  });

  // The server's text of the answer so far, the first frame of a socket opened mid-answer.
  const resume = (page: Page, upTo: number, missing?: number) =>
    page.deliver("streaming:resume", { text: SENTENCES.slice(0, upTo).join(""), ...(missing === undefined ? {} : { missing }) });

  test.each([
    {
      name: "the same account signed out and in again: the whole answer from its beginning",
      run: (storage: MemoryStorage) => {
        const before = new Page(storage, "p1");
        before.openSocket();
        before.show();
        delta(before, 0);
        delta(before, 1);
        before.keeper.forgetAll(); // the sign-out
        const after = new Page(storage, "p2");
        after.openSocket();
        after.show(() => resume(after, 4));
        delta(after, 4);
        return after;
      },
    },
    {
      name: "the socket came back: the deltas it missed are in the resume, none twice",
      run: (storage: MemoryStorage) => {
        const page = new Page(storage, "p1");
        page.openSocket();
        page.show();
        delta(page, 0);
        delta(page, 1);
        page.openSocket();
        page.show(() => resume(page, 3));
        delta(page, 3);
        delta(page, 4);
        return page;
      },
    },
    {
      name: "the resume came while another conversation was shown",
      run: (storage: MemoryStorage) => {
        const page = new Page(storage, "p1");
        page.openSocket();
        page.show();
        delta(page, 0);
        page.view = null;
        page.openSocket();
        resume(page, 2);
        delta(page, 2);
        page.show();
        delta(page, 3);
        delta(page, 4);
        return page;
      },
    },
    {
      name: "a reload: the resume replaces the kept text with a gap",
      run: (storage: MemoryStorage) => {
        const before = new Page(storage, "p1");
        before.openSocket();
        before.show();
        delta(before, 0);
        before.keeper.flush();
        const after = new Page(storage, "p2");
        after.openSocket();
        after.show(() => resume(after, 3));
        delta(after, 3);
        delta(after, 4);
        return after;
      },
    },
  ])("$name", ({ run }) => {
    const page = run(new MemoryStorage());
    expect(page.view?.running).toBe(true);
    expect(page.view?.live).toHaveLength(1);
    expect(page.shown()).toBe(SENTENCES.slice(0, 5).join(""));
    expect(page.view?.live[0].gap).toBe(false);
    expect(page.view?.live[0].interrupted).toBe(false);
    expect(page.view?.live[0].missing).toBeUndefined();
    delta(page, 5);
    expect(page.shown()).toBe(SENTENCES.join(""));
  });

  test("a resume that could not hold all of the step says how many characters are missing", () => {
    const page = new Page(new MemoryStorage(), "p1");
    page.openSocket();
    page.show(() => resume(page, 2, 17));
    delta(page, 2);
    expect(page.shown()).toBe(SENTENCES.slice(0, 3).join(""));
    expect(page.view?.live[0].gap).toBe(true);
    expect(page.view?.live[0].missing).toBe(17);
    // A later socket's whole resume ends the note.
    page.openSocket();
    page.show(() => resume(page, 4));
    expect(page.view?.live[0].gap).toBe(false);
    expect(page.view?.live[0].missing).toBeUndefined();
  });

  test.each([
    { name: "an answer longer than the stored bound", storage: () => new MemoryStorage(), length: 210_000, kept: 200_000 },
    { name: "a storage too full for the whole text", storage: () => new MemoryStorage(6_000), length: 10_000, kept: 4_000 },
  ])("$name: a reload shows the beginning and says a part is missing, not a few characters", ({ storage: make, length, kept }) => {
    const storage = make();
    const before = new Page(storage, "p1");
    before.openSocket();
    before.show();
    const long = "长".repeat(length);
    before.deliver("streaming:delta", { delta: long });
    before.keeper.flush();
    const after = new Page(storage, "p2");
    after.openSocket();
    after.show();
    expect(after.shown()).toBe(long.slice(0, kept));
    delta(after, 2);
    expect(after.shown()).toBe(long.slice(0, kept) + SENTENCES[2]);
    expect(after.view?.live[0].gap).toBe(true);
    expect(after.view?.live[0].cut).toBe(true);
    // A reload of the reload still knows the middle is missing.
    after.keeper.flush();
    const again = new Page(storage, "p3");
    again.openSocket();
    again.show();
    delta(again, 3);
    expect(again.view?.live[0].cut).toBe(true);
  });

  test("reloads keep one stored copy of a running answer, not one more each", () => {
    const storage = new MemoryStorage();
    let page = new Page(storage, "p0");
    page.openSocket();
    delta(page, 0);
    page.keeper.flush();
    for (let i = 1; i <= 4; i += 1) {
      page = new Page(storage, `p${i}`);
      page.openSocket();
      page.show();
      delta(page, i);
      page.keeper.flush();
      expect(storage.length).toBe(1);
    }
    expect(page.shown()).toBe(SENTENCES.slice(0, 5).join(""));
  });

  test("a stored step ends what the keeper holds of it; a later step of the run starts afresh", () => {
    const storage = new MemoryStorage();
    const before = new Page(storage, "p1");
    before.openSocket();
    delta(before, 0);
    before.keeper.flush();
    const after = new Page(storage, "p2");
    after.openSocket();
    delta(after, 1);
    after.deliver("message:updated", { id: "a1", role: "assistant", content: { text: SENTENCES[0] + SENTENCES[1] }, toolCalls: [{ id: "t1" }], createdAt: "" });
    expect(after.keeper.streams(C)).toEqual([]);
    delta(after, 2);
    expect(after.keeper.streams(C).map((s) => s.text)).toEqual([SENTENCES[2]]);
  });

  test("a turn that succeeded leaves nothing of its streams in any page's storage; a long-gone page's are swept", () => {
    const storage = new MemoryStorage();
    const before = new Page(storage, "p1");
    before.openSocket();
    delta(before, 0);
    before.keeper.flush();
    const after = new Page(storage, "p2");
    after.openSocket();
    delta(after, 1);
    after.keeper.flush();
    // The reload's copy took the place of the one before it; a second tab keeps one of its own.
    expect(storage.length).toBe(1);
    storage.setItem(`tarvo.liveStreams:${C}:tab2`, JSON.stringify({ savedAt: 1_000, streams: [{ runId: RUN, text: SENTENCES[0] }] }));
    expect(storage.length).toBe(2);
    after.deliver("turn:completed", { outcome: "Success" });
    expect(storage.length).toBe(0);
    expect(after.keeper.streams(C)).toEqual([]);
    storage.setItem(`tarvo.liveStreams:c-9:old`, JSON.stringify({ savedAt: -STALE_MS, streams: [{ runId: "r", text: "旧的" }] }));
    new StreamKeeper(storage, () => 1_000, "p3", 0).sweep();
    expect(storage.length).toBe(0);
  });

  test("a failure stored in place of the answer leaves what streamed for the view to keep", () => {
    const page = new Page(new MemoryStorage(), "p1");
    page.openSocket();
    delta(page, 0);
    page.deliver("message:updated", { id: "f", role: "assistant", content: { text: "抱歉，AI 服务暂时无法响应。" }, error: { kind: "x", message: "抱歉" }, createdAt: "" });
    expect(page.keeper.streams(C).map((s) => s.text)).toEqual([SENTENCES[0]]);
    page.keeper.forget(C);
    expect(page.keeper.streams(C)).toEqual([]);
  });

  test.each([
    { base: "甲乙丙", deltas: ["丙", "丁"], joined: "甲乙丙丁" },
    { base: "甲乙", deltas: ["丙", "丁"], joined: null },
    { base: "甲乙丙丁", deltas: ["丙", "丁", "戊"], joined: "甲乙丙丁戊" },
    { base: "", deltas: ["甲"], joined: null },
  ])("joining $base with $deltas", ({ base, deltas, joined }) => {
    expect(joinAfter(base, deltas)).toBe(joined);
  });
});
