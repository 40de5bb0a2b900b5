import { describe, expect, it } from "vitest";
import type { ShareDraft } from "../src/share/api";
import { initialSelection, limitsText, newShareRequestId, progressView, selectionProblem, titleProblem, unavailableText } from "../src/share/draft";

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
