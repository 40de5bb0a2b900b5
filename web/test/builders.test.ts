import { describe, expect, test } from "vitest";
import {
  answerBody,
  approveBody,
  attachmentFor,
  attachmentFromPrepared,
  attachmentFromStored,
  denyBody,
  initialDestination,
  initialPermissionMode,
  newId,
  permissionButtons,
  runBody,
  settingsWithModel,
  workspaceEntryPath,
  type AnswerChoice,
  type Question,
} from "../src/chat/builders";

const questions: Question[] = [
  { question: "用哪种语言？", header: "语言", multiSelect: false, options: [{ label: "Python", description: "", preview: null }, { label: "Go", description: "", preview: null }] },
  { question: "要哪些平台？", header: "平台", multiSelect: true, options: [{ label: "Linux", description: "", preview: null }, { label: "Windows", description: "", preview: null }] },
];

describe("answers", () => {
  test.each<{ name: string; choices: Record<string, AnswerChoice>; answers: Record<string, unknown> }>([
    { name: "one label and a list of labels in option order", choices: { "用哪种语言？": { selected: ["Go"], typed: "" }, "要哪些平台？": { selected: ["Windows", "Linux"], typed: "" } }, answers: { "用哪种语言？": "Go", "要哪些平台？": ["Linux", "Windows"] } },
    { name: "typed text wins over a choice", choices: { "用哪种语言？": { selected: ["Go"], typed: " Rust " } }, answers: { "用哪种语言？": "Rust" } },
    { name: "nothing chosen leaves the question out", choices: { "要哪些平台？": { selected: [], typed: "  " } }, answers: {} },
  ])("$name", ({ choices, answers }) => {
    expect(answerBody(questions, choices)).toEqual({ value: { answers } });
  });
});

describe("permission buttons and bodies", () => {
  test.each([
    { suggestions: [], remember: ["session"], kinds: ["once", "always", "deny"] },
    { suggestions: [], remember: [], kinds: ["once", "deny"] },
    { suggestions: ["拒绝", "仅本次允许"], remember: ["user"], kinds: ["deny", "once"] },
    { suggestions: ["仅本次允许", "稍后再说"], remember: [], kinds: ["once", "text"] },
  ])("suggestions $suggestions with remember $remember", ({ suggestions, remember, kinds }) => {
    expect(permissionButtons(suggestions, remember).map((b) => b.kind)).toEqual(kinds);
  });
  test("bodies", () => {
    expect(approveBody(false, "session")).toEqual({});
    expect(approveBody(true, "workspace")).toEqual({ remember: true, destination: "workspace" });
    expect(denyBody("  ")).toEqual({});
    expect(denyBody(" 太危险 ")).toEqual({ message: "太危险" });
    expect(initialDestination(["session", "user"], "user")).toBe("user");
    expect(initialDestination(["session"], null)).toBe("session");
    expect(initialDestination(["session"], "workspace")).toBe("session");
  });
});

describe("runs, attachments and settings", () => {
  test("a client message id is a version 4 UUID, also without randomUUID", () => {
    const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
    expect(newId()).toMatch(uuid);
    const original = globalThis.crypto.randomUUID;
    Object.defineProperty(globalThis.crypto, "randomUUID", { value: undefined, configurable: true });
    try {
      expect(newId()).toMatch(uuid);
    } finally {
      Object.defineProperty(globalThis.crypto, "randomUUID", { value: original, configurable: true });
    }
  });
  test("the run body carries the modes only when chosen, content as typed", () => {
    expect(runBody(" 你好 ", [], "id-1", null, "off")).toEqual({ content: " 你好 ", attachments: [], clientMessageId: "id-1" });
    expect(runBody("x", [], "id-2", "plan", "deep")).toEqual({ content: "x", attachments: [], clientMessageId: "id-2", permissionMode: "plan", reasoningMode: "deep" });
  });
  // Settings not read (or failing) start at the asking mode; only a choice or the settings give full access.
  test.each([
    { settings: null, chosen: null, mode: "default" },
    { settings: {}, chosen: null, mode: "default" },
    { settings: { defaultPermissionMode: "default" }, chosen: null, mode: "default" },
    { settings: { defaultPermissionMode: "acceptEdits" }, chosen: null, mode: "default" },
    { settings: { defaultPermissionMode: "fullAccess" }, chosen: null, mode: "fullAccess" },
    { settings: null, chosen: "fullAccess", mode: "fullAccess" },
    { settings: { defaultPermissionMode: "fullAccess" }, chosen: "default", mode: "default" },
  ] as const)("permission mode from $settings and the choice $chosen", ({ settings, chosen, mode }) => {
    expect(initialPermissionMode(settings, chosen)).toBe(mode);
  });
  test("an attachment has the eight members", () => {
    const a = attachmentFor("/home/u/报告.pdf", { size: 10, id: "a1" });
    expect(a).toEqual({ id: "a1", fileName: "报告.pdf", filePath: "/home/u/报告.pdf", kind: "file", fileSize: 10, fileType: "pdf", mimeType: "application/pdf", compressionState: null });
    expect(Object.keys(attachmentFor("/d", { directory: true }))).toHaveLength(8);
    const img = attachmentFromPrepared({ path: "/data/chat_attachments/x.jpg", fileSize: 5, mimeType: "image/jpeg", compressionState: "compressed" }, "/src/x.png");
    expect(img).toMatchObject({ filePath: "/data/chat_attachments/x.jpg", kind: "image", compressionState: "compressed", fileSize: 5 });
  });
  test("a stored attachment, kept form or as sent, is sent again with the eight members", () => {
    expect(attachmentFromStored({ id: "a1", filePath: "/w/图.png", mime: "image/png", sizeBytes: 7, compressionState: "skipped" })).toEqual({
      id: "a1", fileName: "图.png", filePath: "/w/图.png", kind: "image", fileSize: 7, fileType: "png", mimeType: "image/png", compressionState: "skipped",
    });
    const sent = attachmentFor("/w/a.txt", { size: 3, id: "a2" });
    expect(attachmentFromStored(sent)).toEqual(sent);
    expect(attachmentFromStored({ id: "x" })).toBeNull();
  });
  test.each([
    { root: "/home/u/ws", rel: "docs\\a.txt", path: "/home/u/ws/docs/a.txt" },
    { root: "/home/u/ws/", rel: "a.txt", path: "/home/u/ws/a.txt" },
    { root: "C:\\ws", rel: "docs/a.txt", path: "C:\\ws\\docs\\a.txt" },
  ])("workspace path $root + $rel", ({ root, rel, path }) => {
    expect(workspaceEntryPath(root, rel)).toBe(path);
  });
  test("a model choice changes two members and passes the rest back as read", () => {
    const read = { primaryApiKey: "nonce:cipher", cloudModel: "", cloudModelType: "", theme: "dark" };
    expect(settingsWithModel(read, { id: "m-2", modelType: "reasoning" })).toEqual({ primaryApiKey: "nonce:cipher", cloudModel: "m-2", cloudModelType: "reasoning", theme: "dark" });
  });
});
