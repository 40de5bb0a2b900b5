import { describe, expect, test } from "vitest";
import { attachmentsOf } from "../src/chat/MessageView";
import { collapseRetries } from "../src/chat/view_rules";
import { rememberSentNames, resetSentNames } from "../src/chat/sent_names";

// A sent message shows its attachments as the chat runtime stores them ("files"), as other writers did
// ("attachments") and as the page sends them: names, absolute paths only, and which are pictures.
describe("a sent message's attachments", () => {
  const png = { id: "a1", fileName: "红色方块.png", filePath: "/tmp/u/红色方块.png", kind: "image", fileSize: 120, fileType: "png", mimeType: "image/png", status: "uploaded" };
  const doc = { id: "a2", fileName: "报告.pdf", filePath: "/tmp/u/报告.pdf", kind: "file", fileSize: 2048, fileType: "pdf", mimeType: null, status: "uploaded" };
  test.each([
    ["stored under files", { text: "看图", files: [png, doc] }, [["红色方块.png", "/tmp/u/红色方块.png", true], ["报告.pdf", "/tmp/u/报告.pdf", false]]],
    ["stored under attachments", { text: "看图", attachments: [{ path: "/tmp/u/a.jpg" }] }, [["/tmp/u/a.jpg", "/tmp/u/a.jpg", true]]],
    ["a relative path is only a name", { files: [{ fileName: "x.txt", filePath: "x.txt" }] }, [["x.txt", null, false]]],
    ["none", { text: "没有附件" }, []],
  ])("%s", (_name, content, expected) => {
    expect(attachmentsOf(content).map((a) => [a.name, a.path, a.image])).toEqual(expected);
  });

  // The stored record of a picture keeps the path of its prepared copy: the name the composer showed is
  // what the sent message shows, in this page and in one loaded afterwards.
  test.each([
    ["the copy's path only", { files: [{ filePath: "/d/chat_attachments/chat-image-1798-ab12cd34.png" }] }],
    ["the copy's own name stored", { files: [{ fileName: "chat-image-1798-ab12cd34.png", filePath: "/d/chat_attachments/chat-image-1798-ab12cd34.png" }] }],
  ])("a sent picture under the name the user saw: %s", (_name, content) => {
    rememberSentNames([{ filePath: "/d/chat_attachments/chat-image-1798-ab12cd34.png", fileName: "粘贴的图片-20270101-204700.png" }]);
    expect(attachmentsOf(content).map((a) => a.name)).toEqual(["粘贴的图片-20270101-204700.png"]);
    resetSentNames();
    expect(attachmentsOf(content).map((a) => a.name)).toEqual(["粘贴的图片-20270101-204700.png"]);
  });

  test("a failed turn sent again with the same files shows once", () => {
    const user = (id: string) => ({ id, role: "user", content: { text: "看图", files: [png] }, createdAt: "" });
    const failed = { id: "f", role: "assistant", content: { text: "" }, createdAt: "", error: { kind: "x", message: "失败" } };
    expect(collapseRetries([user("u1"), failed, user("u2")]).map((m) => m.id)).toEqual(["u2"]);
    const other = { id: "u3", role: "user", content: { text: "看图", files: [doc] }, createdAt: "" };
    expect(collapseRetries([user("u1"), failed, other]).map((m) => m.id)).toEqual(["u1", "f", "u3"]);
  });
});
