import { describe, expect, it } from "vitest";
import type { ShareDraft } from "../src/share/api";
import type { ClientMessage } from "../src/chat/state";
import { initialSelection, limitsText, newShareRequestId, progressView, selectionProblem, titleProblem, unavailableText, withoutRetriedTurns } from "../src/share/draft";

function draft(candidates: Partial<ShareDraft["candidates"][number]>[]): ShareDraft {
  return {
    conversationId: "c1",
    title: "t",
    messageCount: 2,
    messages: [
      { id: "u1", role: "user", createdAt: "a", preview: "q" },
      { id: "a1", role: "assistant", createdAt: "b", preview: "r" },
    ],
    candidates: candidates.map((c, i) => ({
      candidateId: `file:generated:${i}:x`,
      source: "generated",
      fileName: `f${i}.png`,
      fileType: "png",
      sizeBytes: 10,
      messageId: null,
      selectedByDefault: true,
      selectable: true,
      unavailableReason: null,
      ...c,
    })),
    totalLimitBytes: 25,
    singleFileLimitBytes: 15,
    maxFiles: 2,
  };
}

describe("the share draft", () => {
  it("selects every turn and only the selectable default files", () => {
    const d = draft([{}, { selectedByDefault: false }, { selectable: false, selectedByDefault: true, unavailableReason: "emptyFile" }]);
    const s = initialSelection(d);
    expect([...s.messages]).toEqual(["u1", "a1"]);
    expect([...s.files]).toEqual(["file:generated:0:x"]);
  });

  it("names the reasons and the limits", () => {
    expect(unavailableText("unsupportedType")).toBe("该文件类型不允许公开分享");
    expect(unavailableText("somethingNew")).toBe("不可用");
    expect(unavailableText(null)).toBeNull();
    expect(limitsText(draft([]))).toContain("最多 2 个文件");
  });

  it("checks the selection against the limits", () => {
    const d = draft([{}, {}, { sizeBytes: 16 }]);
    const ids = d.candidates.map((c) => c.candidateId);
    expect(selectionProblem(d, new Set(ids.slice(0, 2)))).toBeNull();
    expect(selectionProblem(d, new Set(ids))).toBe("选择的文件数量超过上限 2");
    expect(selectionProblem(d, new Set([ids[2]]))).toBe("文件超过单文件上限：f2.png");
  });
});

describe("the creation half of the share dialog", () => {
  it("takes titles of 1 to 120 characters once trimmed", () => {
    const cases: [string, boolean][] = [
      ["  周报  ", true],
      ["   ", false],
      ["", false],
      ["字".repeat(120), true],
      [` ${"字".repeat(120)} `, true],
      ["字".repeat(121), false],
    ];
    for (const [title, ok] of cases) expect(titleProblem(title) === null, title).toBe(ok);
  });

  it("shows each stage with the uploaded bytes and the bar's fraction", () => {
    expect(progressView({ stage: "packaging", bytesSent: 0, totalBytes: 0 })).toEqual({ text: "正在打包…", fraction: 0 });
    expect(progressView({ stage: "uploading", bytesSent: 512, totalBytes: 2048 }).fraction).toBe(0.25);
    expect(progressView({ stage: "uploading", bytesSent: 0, totalBytes: 0 }).fraction).toBe(1);
    expect(progressView({ stage: "publishing", bytesSent: 9, totalBytes: 9 })).toEqual({ text: "正在发布…", fraction: 1 });
  });

  it("makes request ids the server's id rule accepts", () => {
    for (let i = 0; i < 20; i++) expect(newShareRequestId()).toMatch(/^[A-Za-z0-9_-]{1,128}$/);
  });
});

describe("retried turns", () => {
  const user = (id: string, text: string): ClientMessage => ({ id, role: "user", content: { text }, createdAt: "t" });
  const failed = (id: string): ClientMessage => ({ id, role: "assistant", content: {}, createdAt: "t", error: { kind: "llm", message: "AI 服务暂时无法响应", raw: null } });
  const answer = (id: string, text: string): ClientMessage => ({ id, role: "assistant", content: { text }, createdAt: "t" });
  const entries = (...ids: [string, string][]): ShareDraft => ({
    ...draft([]),
    messageCount: ids.length,
    messages: ids.map(([id, role]) => ({ id, role, createdAt: "t", preview: id })),
  });

  it("lists a failed turn that was sent again once, as the chat shows it", () => {
    const messages = [user("u1", "问"), failed("e1"), user("u2", "问"), answer("a2", "答")];
    const shown = withoutRetriedTurns(entries(["u1", "user"], ["e1", "assistant"], ["u2", "user"], ["a2", "assistant"]), messages);
    expect(shown.messages.map((m) => m.id)).toEqual(["u2", "a2"]);
    expect(shown.messageCount).toBe(2);
    expect([...initialSelection(shown).messages]).toEqual(["u2", "a2"]);
  });

  it("keeps the same question asked again after an answer, and the draft as served without the messages", () => {
    const messages = [user("u1", "问"), answer("a1", "答"), user("u2", "问"), answer("a2", "答")];
    const served = entries(["u1", "user"], ["a1", "assistant"], ["u2", "user"], ["a2", "assistant"]);
    expect(withoutRetriedTurns(served, messages)).toBe(served);
    expect(withoutRetriedTurns(served, null)).toBe(served);
  });
});
