import { describe, expect, test } from "vitest";
import { permissionSubject } from "../src/chat/permission_subject";

describe("what a permission card shows of its call", () => {
  test.each([
    { name: "a shell command, as the step stored it (JSON text)", input: JSON.stringify({ command: "Remove-Item -Path C:\\x.txt" }), shown: [["命令", "Remove-Item -Path C:\\x.txt"]] },
    { name: "a command with its folder", input: { command: "ls -la", cwd: "/tmp/w" }, shown: [["命令", "ls -la"], ["目录", "/tmp/w"]] },
    { name: "a write: its path and content with its size", input: { file_path: "/a/b.txt", content: "乙" }, shown: [["路径", "/a/b.txt"], ["内容（3 字节）", "乙"]] },
    { name: "an edit: the lines out and in", input: { file_path: "/a.c", old_string: "x = 1;", new_string: "x = 2;\ny = 3;" }, shown: [["路径", "/a.c"], ["修改", "- x = 1;\n+ x = 2;\n+ y = 3;"]] },
    { name: "no input known", input: null, shown: [] },
    { name: "input that is not JSON", input: "{oops", shown: [] },
  ])("$name", ({ input, shown }) => {
    expect(permissionSubject(input).map((s) => [s.label, s.text])).toEqual(shown);
  });

  test("a long write shows its first lines and its whole size", () => {
    const content = Array.from({ length: 400 }, (_, i) => `第${i}行`).join("\n");
    const [, body] = permissionSubject({ file_path: "/big.txt", content });
    expect(body.label).toMatch(/^内容（\d+\.\d KB）$/);
    expect(body.text.split("\n")).toHaveLength(13);
    expect(body.text.endsWith("…")).toBe(true);
  });
});
