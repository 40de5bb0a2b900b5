import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EVENT_SUBPROTOCOL, EventSocket, eventSocketUrl, socketAccount, type ConnectionState, type SocketDeps, type WebSocketLike } from "../src/events/socket";
import { Backoff } from "../src/events/backoff";

class FakeSocket implements WebSocketLike {
  onopen: ((event: unknown) => void) | null = null;
  onclose: ((event: unknown) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  closed = false;
  constructor(readonly url: string, readonly protocol: string) {}
  close() {
    this.closed = true;
  }
  open() {
    this.onopen?.({});
  }
  drop() {
    this.onclose?.({});
  }
  send(data: unknown) {
    this.onmessage?.({ data });
  }
}

describe("Backoff", () => {
  it.each([
    [0, [250, 500, 1000, 2000, 4000, 7500, 7500]],
    [1, [500, 1000, 2000, 4000, 8000, 15000, 15000]],
  ])("with jitter %d waits %j", (jitter, waits) => {
    const backoff = new Backoff(undefined, () => jitter);
    expect(waits.map(() => backoff.next())).toEqual(waits);
  });

  it("starts again only after a socket stayed open for 30 s", () => {
    const backoff = new Backoff(undefined, () => 1);
    backoff.next();
    backoff.next();
    backoff.closedAfter(29_999);
    expect(backoff.next()).toBe(2000);
    backoff.closedAfter(30_000);
    expect(backoff.next()).toBe(500);
  });
});

describe("EventSocket", () => {
  let sockets: FakeSocket[];
  let states: ConnectionState[];
  let opens: number[];
  let frames: [number, string][];
  let debug: string[];
  let deps: SocketDeps;
  let visible: boolean;

  beforeEach(() => {
    vi.useFakeTimers();
    sockets = [];
    states = [];
    opens = [];
    frames = [];
    debug = [];
    visible = false;
    deps = {
      create: (url, protocol) => {
        const socket = new FakeSocket(url, protocol);
        sockets.push(socket);
        return socket;
      },
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
      now: () => Date.now(),
      random: () => 1,
      debug: (m) => debug.push(m),
      visible: () => visible,
    };
  });
  afterEach(() => vi.useRealTimers());

  function start() {
    const socket = new EventSocket("ws://127.0.0.1:1/api/events", {
      onState: (s) => states.push(s),
      onOpen: (e) => opens.push(e),
      onFrame: (e, f) => frames.push([e, f.eventId]),
    }, deps);
    socket.start();
    return socket;
  }

  it("offers the subprotocol and reports each open with a new epoch", () => {
    start();
    expect(sockets[0].protocol).toBe(EVENT_SUBPROTOCOL);
    expect(sockets[0].url).toBe("ws://127.0.0.1:1/api/events");
    sockets[0].open();
    sockets[0].drop();
    vi.advanceTimersByTime(500);
    sockets[1].open();
    expect(opens).toEqual([1, 2]);
    expect(states).toEqual(["connected", "reconnecting", "connected"]);
  });

  // In view the waits stop growing at a second, so the page is back within moments of the server; hidden
  // they grow to 15 s, and a retry now (the page came into view) connects at once.
  it.each([
    [true, [500, 1000, 1000, 1000, 1000]],
    [false, [500, 1000, 2000, 4000, 8000]],
  ])("in view %s, the waits after failed attempts are %j", (inView, expected) => {
    visible = inView;
    const socket = start();
    sockets[0].open();
    sockets[0].drop();
    const waits: number[] = [];
    for (const _ of expected) {
      const count = sockets.length;
      let waited = 0;
      while (sockets.length === count) {
        vi.advanceTimersByTime(100);
        waited += 100;
      }
      waits.push(waited);
      sockets[sockets.length - 1].drop();
    }
    expect(waits).toEqual(expected);
    const count = sockets.length;
    socket.retryNow();
    expect(sockets.length).toBe(count + 1);
  });

  it("waits longer after each failed attempt, up to 15 s, and starts again after 30 s connected", () => {
    start();
    sockets[0].open();
    sockets[0].drop();
    const waits: number[] = [];
    for (let attempt = 0; attempt < 7; attempt += 1) {
      const count = sockets.length;
      let waited = 0;
      while (sockets.length === count) {
        vi.advanceTimersByTime(100);
        waited += 100;
      }
      waits.push(waited);
      sockets[sockets.length - 1].drop(); // the server is still down
    }
    expect(waits).toEqual([500, 1000, 2000, 4000, 8000, 15000, 15000]);
    vi.advanceTimersByTime(15000);
    const last = sockets[sockets.length - 1];
    last.open();
    vi.advanceTimersByTime(30_000);
    last.drop();
    const count = sockets.length;
    vi.advanceTimersByTime(499);
    expect(sockets.length).toBe(count);
    vi.advanceTimersByTime(1);
    expect(sockets.length).toBe(count + 1);
  });

  it("drops malformed frames with a debug line and passes good ones on", () => {
    start();
    sockets[0].open();
    sockets[0].send("not json");
    sockets[0].send(JSON.stringify({ version: "v1", eventId: "web-3", type: "x", sessionId: null, runId: null, event: "x" }));
    sockets[0].send(JSON.stringify({ version: "v1", eventId: "web-4", type: "x", sessionId: null, runId: null, event: "x", payload: {} }));
    expect(frames).toEqual([[1, "web-4"]]);
    expect(debug).toHaveLength(2);
    expect(debug[1]).toContain("dropped so far: 2");
  });

  it("stays quiet after stop", () => {
    const socket = start();
    sockets[0].open();
    socket.stop();
    expect(sockets[0].closed).toBe(true);
    vi.advanceTimersByTime(60_000);
    expect(sockets).toHaveLength(1);
    expect(states[states.length - 1]).toBe("disconnected");
  });

  it("shows disconnected, not reconnecting, until a first socket opened", () => {
    start();
    sockets[0].drop();
    expect(states).toEqual([]);
    vi.advanceTimersByTime(500);
    sockets[1].open();
    expect(states).toEqual(["connected"]);
  });
  it("opens again for the account the page shows, and tells which address a server close ended", () => {
    let account = "none";
    const closed: [number | undefined, string][] = [];
    const socket = new EventSocket(() => eventSocketUrl({ protocol: "http:", host: "127.0.0.1:1" }, account), {
      onState: (s) => states.push(s),
      onOpen: (e) => opens.push(e),
      onFrame: (e, f) => frames.push([e, f.eventId]),
      onClosed: (code, url) => closed.push([code, url]),
    }, deps);
    socket.start();
    sockets[0].open();
    socket.refresh();
    expect(sockets).toHaveLength(1);
    account = "t_2001__u_1001";
    socket.refresh();
    expect(sockets[0].closed).toBe(true);
    expect(sockets[1].url).toBe("ws://127.0.0.1:1/api/events?account=t_2001__u_1001");
    expect(socketAccount(sockets[1].url)).toBe("t_2001__u_1001");
    sockets[1].open();
    sockets[1].onclose?.({ code: 4003 });
    expect(closed).toEqual([[4003, "ws://127.0.0.1:1/api/events?account=t_2001__u_1001"]]);
    expect(opens).toEqual([1, 2]);
  });
});
