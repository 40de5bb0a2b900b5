import { describe, expect, test } from "vitest";
import type { ClientMessage } from "../src/chat/state";
import { CLOUD_UNREACHABLE, collapseRetries, foldedPreview, isEmployeeBrief, unansweredTurns, userFacingError, visibleUserText } from "../src/chat/view_rules";

const user = (id: string, text: string): ClientMessage => ({ id, role: "user", content: { text }, createdAt: "" });
const failed = (id: string): ClientMessage => ({ id, role: "assistant", content: { text: "抱歉" }, createdAt: "", error: { kind: "llm", message: "抱歉" } });
const reply = (id: string): ClientMessage => ({ id, role: "assistant", content: { text: "好" }, createdAt: "" });

describe("the view's rules", () => {
  test.each([
    { name: "a refusal retried", list: [user("u1", "试试"), failed("a1"), user("u2", "试试"), reply("a2")], ids: ["u2", "a2"] },
    { name: "an interrupted turn retried", list: [user("u1", "试试"), user("u2", "试试")], ids: ["u2"] },
    { name: "a message asked twice on purpose after an answer", list: [user("u1", "再来"), reply("a1"), user("u2", "再来")], ids: ["u1", "a1", "u2"] },
    { name: "a different message after a failure", list: [user("u1", "甲"), failed("a1"), user("u2", "乙")], ids: ["u1", "a1", "u2"] },
    { name: "a failure not retried", list: [user("u1", "甲"), failed("a1")], ids: ["u1", "a1"] },
  ])("$name", ({ list, ids }) => {
    expect(collapseRetries(list).map((m) => m.id)).toEqual(ids);
  });

  test.each([
    ["你好", "你好"],
    ["<context>摘要……</context>\n<latest-real-user-request>\n继续写\n</latest-real-user-request>", "继续写"],
    ["<context>摘要<latest-real-user-request>没有结尾", "没有结尾"],
    ["我想讨论 <latest-real-user-request> 这个标签", "我想讨论 <latest-real-user-request> 这个标签"],
  ])("the user's own words of %j", (stored, shown) => {
    expect(visibleUserText(stored)).toBe(shown);
  });

  test.each([
    { raw: "LLM error: 服务异常：error sending request。请重试。", retried: false, shown: CLOUD_UNREACHABLE },
    { raw: "服务异常：request or response body error。请重试。", retried: false, shown: CLOUD_UNREACHABLE },
    { raw: "error reading a body from connection: end of file before message length reached", retried: false, shown: CLOUD_UNREACHABLE },
    { raw: "抱歉，AI 服务暂时无法响应（已自动尝试多次）", retried: false, shown: "抱歉，AI 服务暂时无法响应" },
    { raw: "抱歉，AI 服务暂时无法响应（已自动尝试多次）", retried: true, shown: "抱歉，AI 服务暂时无法响应（已自动尝试多次）" },
    { raw: "LLM error: 模型暂不可用", retried: false, shown: "模型暂不可用" },
    { raw: "模型暂不可用", retried: false, shown: "模型暂不可用" },
  ])("the failure $raw reads as $shown", ({ raw, retried, shown }) => {
    expect(userFacingError(raw, retried)).toBe(shown);
  });

  const tool = (id: string): ClientMessage => ({ id, role: "tool", content: {}, createdAt: "", toolResult: { toolCallId: "t", name: "Bash", content: "ok", isError: false } });
  const meta = (id: string): ClientMessage => ({ id, role: "user", subtype: "meta", content: { text: "系统" }, createdAt: "" });
  test.each([
    { name: "a turn whose run died unstored, then a later one answered", list: [user("u1", "甲"), user("u2", "乙"), reply("a2")], settled: true, marks: { u1: "lost:u1" } },
    { name: "the last turn unstored once settled", list: [reply("a0"), user("u1", "甲")], settled: true, marks: { u1: "lost:u1" } },
    { name: "the last turn still going", list: [user("u1", "甲")], settled: false, marks: {} },
    { name: "a turn still going with another stored behind it", list: [reply("a0"), user("u1", "甲"), user("u2", "乙")], settled: false, marks: {} },
    { name: "a lost turn before a later answer while another runs", list: [user("u1", "甲"), user("u2", "乙"), reply("a2"), user("u3", "丙")], settled: false, marks: { u1: "lost:u1" } },
    { name: "a failure stored in place of the answer", list: [user("u1", "甲"), failed("a1"), user("u2", "乙"), reply("a2")], settled: true, marks: { a1: "failed:u1" } },
    { name: "a failure and then an answer in the same turn", list: [user("u1", "甲"), failed("a1"), reply("a2")], settled: true, marks: {} },
    { name: "a turn answered by a tool result and a meta message between", list: [user("u1", "甲"), meta("m1"), tool("t1")], settled: true, marks: {} },
  ])("the turns without a stored answer: $name", ({ list, settled, marks }) => {
    const found = Object.fromEntries([...unansweredTurns(list, settled)].map(([id, u]) => [id, `${u.kind}:${u.userMessageId}`]));
    expect(found).toEqual(marks);
  });

  test.each([
    { text: "你现在是「日报员」（助理）。\n整理日报\n[按需派活]", name: "日报员", brief: true },
    { text: "你现在是「日报员」（助理）。", name: null, brief: false },
    { text: "你现在是「周报员」（助理）。", name: "日报员", brief: false },
    { text: "请问你现在是「日报员」吗", name: "日报员", brief: false },
  ])("an employee's brief: $text for $name", ({ text, name, brief }) => {
    expect(isEmployeeBrief(text, name)).toBe(brief);
  });

  test("a long message folds after 20 lines or 3,000 characters, a short one not at all", () => {
    expect(foldedPreview("一\n二\n三")).toBeNull();
    const lines = Array.from({ length: 30 }, (_, i) => `行${i}`).join("\n");
    expect(foldedPreview(lines)?.split("\n")).toHaveLength(20);
    const big = "字".repeat(5_000_000);
    expect(foldedPreview(big)).toHaveLength(3_000);
  });
});
