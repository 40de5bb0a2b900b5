import { describe, expect, it } from "vitest";
import { dropRemovedUploads, removedUploadPaths } from "../src/chat/removed_uploads";

const chip = (filePath: string, fileName: string) => ({ attachment: { filePath, fileName }, error: null });

describe("uploads the start removed", () => {
  it("drops exactly the chips of the removed files and names them", () => {
    const chips = [chip("/d/uploads/a.png", "a.png"), chip("/home/me/b.txt", "b.txt"), chip("/d/uploads/c.pdf", "c.pdf")];
    const { kept, note } = dropRemovedUploads(chips, removedUploadPaths({ paths: ["/d/uploads/a.png", "/d/uploads/c.pdf", "/d/uploads/x"] }));
    expect(kept.map((c) => c.attachment.fileName)).toEqual(["b.txt"]);
    expect(note).toBe("「a.png」「c.pdf」已在程序重启时清理，请重新添加");
  });
  it("leaves the chips and says nothing when none of them went", () => {
    const chips = [chip("/home/me/b.txt", "b.txt")];
    const out = dropRemovedUploads(chips, removedUploadPaths({ paths: ["/d/uploads/a.png"] }));
    expect(out.kept).toBe(chips);
    expect(out.note).toBeNull();
  });
  it.each([null, {}, { paths: "x" }, { paths: [1, "", null] }])("reads no path from %j", (payload) => {
    expect(removedUploadPaths(payload).size).toBe(0);
  });
});
