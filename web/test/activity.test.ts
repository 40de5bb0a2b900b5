import { describe, expect, test } from "vitest";
import { ActivityReporter, activityBody, reportDueNow, type ActivitySnapshot, type ReporterDeps } from "../src/state/activity";

const idle: ActivitySnapshot = {
  clientActive: true,
  flags: {
    isComposing: false,
    draftPresent: false,
    modelResponding: false,
    toolOrTaskRunning: false,
    awaitingApprovalOrClarification: false,
    sharingRestoringOrChoosingFile: false,
    currentContentEditing: false,
    modalOpen: false,
  },
  lastInputAt: null,
  busyResources: [],
};

describe("the activity body", () => {
  test("has the 13 keys in their order", () => {
    const body = activityBody("c1", 7, { ...idle, lastInputAt: 1234.7, busyResources: [{ category: "conversation", logicalKey: "x" }] });
    expect(Object.keys(body)).toEqual([
      "clientId",
      "sequence",
      "clientActive",
      "isComposing",
      "draftPresent",
      "lastInputAt",
      "modelResponding",
      "toolOrTaskRunning",
      "awaitingApprovalOrClarification",
      "sharingRestoringOrChoosingFile",
      "currentContentEditing",
      "modalOpen",
      "busyResources",
    ]);
    expect(body).toMatchObject({ clientId: "c1", sequence: 7, lastInputAt: 1234, busyResources: [{ category: "conversation", logicalKey: "x" }] });
    expect(activityBody("c1", 1, idle).lastInputAt).toBeNull();
  });

  const a = { category: "conversation", logicalKey: "a" };
  const b = { category: "conversation", logicalKey: "b" };
  test.each<{ name: string; before: ActivitySnapshot | null; now: ActivitySnapshot; due: boolean }>([
    { name: "the first report", before: null, now: idle, due: true },
    { name: "nothing changed", before: idle, now: idle, due: false },
    { name: "only the last input moved", before: idle, now: { ...idle, lastInputAt: 5 }, due: false },
    { name: "the tab was hidden", before: idle, now: { ...idle, clientActive: false }, due: true },
    { name: "a dialog opened", before: idle, now: { ...idle, flags: { ...idle.flags, modalOpen: true } }, due: true },
    { name: "a resource came", before: idle, now: { ...idle, busyResources: [a] }, due: true },
    { name: "resources reordered", before: { ...idle, busyResources: [a, b] }, now: { ...idle, busyResources: [b, a] }, due: true },
  ])("$name", ({ before, now, due }) => {
    expect(reportDueNow(before, now)).toBe(due);
  });
});

function fakeDeps() {
  const sent: ReturnType<typeof activityBody>[] = [];
  const deferred: (() => void)[] = [];
  let tick: (() => void) | null = null;
  const state = { visible: true, now: 1000 };
  const deps: ReporterDeps = {
    send: async (body) => void sent.push(body),
    now: () => state.now,
    visible: () => state.visible,
    active: () => state.visible,
    setInterval: (fn) => ((tick = fn), 1),
    clearInterval: () => (tick = null),
    defer: (fn) => void deferred.push(fn),
  };
  const flush = () => {
    while (deferred.length) deferred.shift()!();
  };
  return { deps, sent, state, flush, tick: () => tick?.() };
}

describe("the reporter", () => {
  test("reports at start, on a change once for a burst, and on every tick while visible, with an increasing sequence", () => {
    const f = fakeDeps();
    const reporter = new ActivityReporter(f.deps, "tab-1");
    reporter.start();
    expect(f.sent.map((b) => b.sequence)).toEqual([1]);

    const release = reporter.hold("modalOpen");
    const unbusy = reporter.busy({ category: "conversation", logicalKey: "c1" });
    f.flush();
    expect(f.sent).toHaveLength(2);
    expect(f.sent[1]).toMatchObject({ sequence: 2, modalOpen: true, busyResources: [{ category: "conversation", logicalKey: "c1" }] });

    // A flag held twice stays set until both let go.
    const again = reporter.hold("modalOpen");
    release();
    f.flush();
    expect(f.sent).toHaveLength(2);
    again();
    unbusy();
    f.flush();
    expect(f.sent[2]).toMatchObject({ sequence: 3, modalOpen: false, busyResources: [] });

    reporter.input(4321);
    f.flush();
    f.tick();
    expect(f.sent[3]).toMatchObject({ sequence: 4, lastInputAt: 4321, clientId: "tab-1" });
    f.state.visible = false;
    f.tick();
    expect(f.sent).toHaveLength(4);

    reporter.stop();
    reporter.hold("isComposing");
    f.flush();
    f.tick();
    expect(f.sent).toHaveLength(4);
  });

  test("a tab that goes away frees what it held with one last report", () => {
    const f = fakeDeps();
    const reporter = new ActivityReporter(f.deps, "tab-2");
    reporter.start();
    reporter.hold("modelResponding");
    reporter.busy({ category: "conversation", logicalKey: "c1" });
    f.flush();
    reporter.farewell();
    expect(f.sent.at(-1)).toMatchObject({ sequence: 3, clientActive: false, modelResponding: false, busyResources: [] });
  });

  test("each tab has its own client id", () => {
    expect(new ActivityReporter(fakeDeps().deps).clientId).not.toBe(new ActivityReporter(fakeDeps().deps).clientId);
  });
});
