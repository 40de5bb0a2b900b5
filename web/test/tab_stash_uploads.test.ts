import { beforeEach, describe, expect, it } from "vitest";
import { noteUpload, stashForReload, takeStash, takeUnfinishedUploads, unfinishedUploadsNote } from "../src/state/tab_stash";

const ALICE = "t_1__u_1";
const BOB = "t_2__u_2";

describe("uploads on their way when a tab reloads for its account", () => {
  beforeEach(() => {
    sessionStorage.clear();
    takeUnfinishedUploads("c1");
    takeUnfinishedUploads("c2");
  });

  it("names to the same account, once and by conversation, only the uploads still on their way", () => {
    noteUpload("c1", "季度报告.txt", true);
    noteUpload("c1", "附录.pdf", true);
    noteUpload("c2", "done.png", true);
    noteUpload("c2", "done.png", false);
    noteUpload("c1", "附录.pdf", false);
    stashForReload(ALICE);
    noteUpload("c1", "季度报告.txt", false);
    expect(takeStash(ALICE)).toBe("restored");
    expect(takeUnfinishedUploads("c1")).toEqual(["季度报告.txt"]);
    expect(takeUnfinishedUploads("c1")).toEqual([]);
    expect(takeUnfinishedUploads("c2")).toEqual([]);
  });

  it("tells another account nothing of them, and leaves nothing of them in the tab's storage", () => {
    noteUpload("c1", "爱丽丝的私密文件.txt", true);
    stashForReload(ALICE);
    noteUpload("c1", "爱丽丝的私密文件.txt", false);
    expect(takeStash(BOB)).toBe("dropped");
    expect(takeUnfinishedUploads("c1")).toEqual([]);
    expect(JSON.stringify({ ...sessionStorage })).not.toContain("爱丽丝");
  });

  it("says which files to attach again, and nothing when there are none", () => {
    expect(unfinishedUploadsNote(["a.txt", "b.png"])).toBe("「a.txt」「b.png」在页面刷新时尚未上传完成，未能保留，请重新上传。");
    expect(unfinishedUploadsNote([])).toBeNull();
  });
});
