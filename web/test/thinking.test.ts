import { describe, expect, test } from "vitest";
import { storedThinkingBlocks, thinkingText } from "../src/chat/MessageView";

describe("stored thinking blocks", () => {
  test.each([
    { name: "chat runtime key", content: { text: "a", _thinking_blocks: [{ thinking: "想" }] }, shown: ["想"] },
    { name: "client key", content: { text: "a", thinkingBlocks: [{ text: "想" }] }, shown: ["想"] },
    { name: "runtime key wins", content: { _thinking_blocks: [{ thinking: "一" }], thinkingBlocks: [{ thinking: "二" }] }, shown: ["一"] },
    { name: "not a list", content: { _thinking_blocks: "x", thinkingBlocks: { thinking: "y" } }, shown: [] },
    { name: "opaque block shows nothing raw", content: { _thinking_blocks: [{ signature: "s" }, 3] }, shown: [] },
    { name: "no content", content: null, shown: [] },
  ])("$name", ({ content, shown }) => {
    expect(storedThinkingBlocks(content).map(thinkingText).filter((t) => !!t)).toEqual(shown);
  });
});
