import { describe, expect, test } from "vitest";
import { onNetworkFailure, requestTimeout, UNTIL_DONE } from "../src/api/client";
import { fetchPreview } from "../src/chat/preview";
import { isTimeout } from "../src/api/errors";
import { pastedName, pieceQuery } from "../src/chat/upload";
import { filterSkills, importRefusalText, readMarketPage, readSkills, sourceText } from "../src/skills/model";
import { shownText, userText } from "../src/ui/FailureLine";
import { failureReading, partialReason } from "../src/chat/view_rules";
import { orderStatusText, resourceKindText } from "../src/ui/state_text";
import { readableTime } from "../src/ui/time_text";
import { phaseText, progressPhaseText, tunnelText, versionText } from "../src/ui/RuntimePanel";

// Done when a failure shows no ASCII word of four letters or more outside its details.
const machineWords = (text: string) => text.match(/[A-Za-z]{4,}/g) ?? [];

describe("what a failure says", () => {
  test.each([
    ["MCP connection failed: MCP server exited with code 1; last stderr lines: Traceback", /^MCP 服务没有启动成功/],
    ["上传失败 chunk=0 状态=404 Not Found: {\"error\":\"missing\"}", /^云端暂不提供这项服务/],
    ["HTTP 404 Not Found", /^云端暂不提供这项服务/],
    ["Network error: Couldn't connect to server", /^无法连接到云端服务/],
    ["API error (503 Service Unavailable): busy", /^云端服务暂时不可用/],
    ["Upload API error: {\"message\":\"no\"}", /^上传到云端没有成功/],
    ["Invalid plugin_id: ../x", /^技能包的标识无效/],
    ["skill package 'x' missing SKILL.md after extraction", /SKILL\.md/],
    ["operation timed out after 15000 ms", /^操作超时/],
    ["MCP server 'weather' already exists", /^已有名为“weather”的 MCP 服务：请换一个名称/],
    ["MCP server 'weather' not found", /^找不到名为“weather”的 MCP 服务.*请刷新列表/],
    ["untrusted runtime artifact url: http://mirror.example/runtime.json", /^运行环境的下载地址不可信.*现有的运行环境照常可用/],
    ["untrusted runtime artifact url for node on linux-x64: http://x/node.tar.gz", /^运行环境的下载地址不可信/],
    ["runtime artifact fetch network error: connection reset", /^下载运行环境时网络出错/],
    ["checksum mismatch: expected ab, got cd", /^下载的运行环境文件校验不通过/],
    ["runtime artifact manifest error: runtime manifest must include runtimes", /^运行环境清单有误/],
    ["managed runtime operation is already in progress: reinstall", /^运行环境正在安装或修复/],
    ["something nobody mapped went wrong", /^操作没有成功/],
    ["已安装技能 'report' 不存在", /^已安装技能 'report' 不存在$/],
    ["未登录", /^未登录$/],
  ])("%s", (raw, shown) => {
    const text = userText(raw);
    expect(text).toMatch(shown);
    // SKILL.md is the file's own name, which the user sees in their folder; a quoted name is the user's.
    expect(machineWords(text.replace("SKILL.md", "").replace(/'[^']*'|“[^”]*”/g, ""))).toEqual([]);
    const failure = shownText(raw, "连接失败");
    expect(failure.text.startsWith("连接失败：")).toBe(true);
    expect(failure.raw).toBe(text === raw ? null : raw);
  });
});

describe("states, kinds and times in the user's words", () => {
  test.each([
    ["1.4.2", "1.4.2"],
    ["t1", "t1"],
    ["local-cloud", "本机提供（无版本号）"],
    ["unknown", "未知"],
    ["", "未知"],
  ])("runtime version %j", (version, text) => expect(versionText(version)).toBe(text));

  test.each([
    ["failed", true, "可用（上次操作没有成功）"],
    ["failed", false, "失败"],
    ["ready", true, "已就绪"],
    ["completed", true, "已就绪"],
    ["completed", false, "已完成"],
  ] as const)("runtime phase %s with the core ready %s", (phase, ready, text) => expect(phaseText(phase, ready)).toBe(text));

  test.each([
    ["cloudflared version 2024.8.2 (built 2024-08-05-1450 UTC)", "隧道程序 2024.8.2"],
    ["cloudflared", "隧道程序（版本未知）"],
  ])("the tunnel program's line %j", (line, text) => expect(tunnelText(line)).toBe(text));

  test.each([
    ["completed", true, "已就绪"],
    ["completed", false, "已完成"],
    ["failed", true, "没有完成，原来的运行环境照常可用"],
    ["failed", false, "失败"],
    ["downloading", true, "正在下载"],
  ] as const)("the progress line of %s with the core ready %s", (phase, ready, text) => expect(progressPhaseText(phase, ready)).toBe(text));

  test.each([
    ["pending", "待支付"],
    ["PAID", "已支付"],
    ["closed", "已关闭"],
    ["expired", "已过期"],
    ["refunded", "已退款"],
    ["weird_new_state", "未知状态"],
    ["", "未知状态"],
  ])("order %s", (status, text) => expect(orderStatusText(status)).toBe(text));

  test.each([
    ["skill_pack", "技能包"],
    ["plugin", "插件"],
    ["brand_new_kind", "其他资源"],
  ])("kind %s", (kind, text) => expect(resourceKindText(kind)).toBe(text));

  test("times read in the user's zone as 2026/12/30 18:40, nanoseconds and offsets included", () => {
    const zoned = (iso: string) => {
      const d = new Date(Date.parse(iso));
      const p = (n: number) => String(n).padStart(2, "0");
      return `${d.getFullYear()}/${p(d.getMonth() + 1)}/${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
    };
    expect(readableTime("2026-12-30T18:40:27.918037566+00:00")).toBe(zoned("2026-12-30T18:40:27.918+00:00"));
    expect(readableTime("2026-12-01T08:00:00Z")).toBe(zoned("2026-12-01T08:00:00Z"));
    expect(readableTime("2026-12-01T08:00:00Z")).toMatch(/^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}$/);
    expect(readableTime("")).toBe("");
    expect(readableTime("not a time")).toBe("not a time");
  });
});

describe("skills as the screen reads them", () => {
  test("list items keep their folder name for export and share; odd entries are skipped", () => {
    const skills = readSkills([
      { id: "/u/skills/report", packageId: "report", displayName: "周报", description: "写周报", source: "user", enabled: false, toggleable: true, readOnly: false },
      { id: "/g/skills/pdf", displayName: "", source: "agentGlobal", toggleable: false },
      { displayName: "no id" },
      "text",
    ]);
    expect(skills.map((s) => [s.id, s.packageId, s.displayName, s.enabled, s.toggleable])).toEqual([
      ["/u/skills/report", "report", "周报", false, true],
      ["/g/skills/pdf", "/g/skills/pdf", "/g/skills/pdf", true, false],
    ]);
    expect(skills.map((s) => sourceText(s.source))).toEqual(["我的技能", "Agent 全局技能"]);
    expect(filterSkills(skills, "周").map((s) => s.id)).toEqual(["/u/skills/report"]);
    expect(filterSkills(skills, "  ")).toHaveLength(2);
  });

  test("a marketplace page without a usable id or plugin id skips the item; a blank name shows the plugin id", () => {
    const page = readMarketPage({ items: [{ id: 12, pluginId: "report", name: "" }, { id: "13", pluginId: "x" }, { id: 14 }], page: 2, size: 30, total: 31 });
    expect(page.items.map((i) => [i.id, i.name])).toEqual([[12, "report"]]);
    expect([page.page, page.size, page.total]).toEqual([2, 30, 31]);
  });

  test("an import refusal's JSON text reads as its message", () => {
    expect(importRefusalText(JSON.stringify({ code: "too_large", message: "技能文件夹太大" }))).toBe("技能文件夹太大");
    expect(importRefusalText("技能目录不存在")).toBe("技能目录不存在");
  });

  // Each refusal the import explains reads as a sentence saying what to do; the replace switch is named
  // where the skill exists already.
  test.each([
    [{ kind: "alreadyExists", detail: { skillId: "report", existingVersion: "1.0.0", incomingVersion: "1.1.0" } }, /^已有同名技能「report」（已安装版本 1\.0\.0，导入版本 1\.1\.0）。.*「已有同名技能时替换」/],
    [{ kind: "alreadyExists", detail: { skillId: "report" } }, /^已有同名技能「report」。要用新的替换它，请勾选「已有同名技能时替换」后再导入。$/],
    [{ kind: "missingSkillMd" }, /没有 SKILL\.md：请选择/],
    [{ kind: "invalidName", detail: "../x" }, /技能名称「\.\.\/x」不能用作文件夹名/],
    [{ kind: "parseFailed", detail: "bad yaml at line 2" }, /^读不懂这个技能：/],
    [{ kind: "io", detail: "No space left on device" }, /^读写技能文件时出错：/],
  ])("the refusal %j", (refusal, reading) => {
    const shown = importRefusalText(JSON.stringify(refusal));
    expect(shown).toMatch(reading);
    expect(shown).not.toMatch(/yaml|space|device|kind|detail/);
  });
});

describe("requests and uploads", () => {
  test("no read gives up before the server's cloud call has, changes may work longer, a caller may say otherwise", () => {
    expect(requestTimeout("GET")).toBe(120_000);
    expect(requestTimeout("POST")).toBe(180_000);
    expect(requestTimeout("GET", { timeoutMs: 5 })).toBe(5);
    expect(requestTimeout("POST", UNTIL_DONE)).toBeNull();
    expect(isTimeout(new DOMException("late", "TimeoutError"))).toBe(true);
    expect(isTimeout(new DOMException("gone", "AbortError"))).toBe(false);
  });

  // A preview waits while the server converts (60 s a document, one document at a time): no time limit of
  // the page's own ends it, only the viewer closing.
  test.each([
    { source: { type: "file" as const, conversationId: "c", fileId: "f", fileName: "报告.docx" }, method: "GET" },
    { source: { type: "workspace" as const, conversationId: "c", relativePath: "a/讲稿.pptx", fileName: "讲稿.pptx" }, method: "GET" },
    { source: { type: "local" as const, path: "/home/u/表.xlsx", fileName: "表.xlsx" }, method: "POST" },
  ])("a $source.type preview waits as long as the server works and ends when the viewer closes", async ({ source, method }) => {
    const seen: RequestInit[] = [];
    const real = globalThis.fetch;
    globalThis.fetch = ((_url: string, init: RequestInit) => {
      seen.push(init);
      return new Promise((_resolve, reject) => init.signal?.addEventListener("abort", () => reject(new DOMException("closed", "AbortError"))));
    }) as typeof fetch;
    const reached: string[] = [];
    const off = onNetworkFailure(() => reached.push("network"));
    try {
      const closed = new AbortController();
      const answer = fetchPreview(source, closed.signal);
      expect(seen[0].method).toBe(method);
      expect(seen[0].signal).toBe(closed.signal);
      closed.abort();
      await expect(answer).rejects.toThrow();
      expect(reached).toEqual([]);
      void fetchPreview(source);
      expect(seen[1].signal).toBeUndefined();
    } finally {
      off();
      globalThis.fetch = real;
    }
  });

  test("a piece's query names the upload, the file, where it starts and whether it is the last", () => {
    expect(pieceQuery("ab".repeat(16), "笔记 1.txt", 0, false)).toBe(`upload=${"ab".repeat(16)}&name=%E7%AC%94%E8%AE%B0+1.txt&offset=0`);
    expect(pieceQuery("ab".repeat(16), "a.png", 1048576, true)).toBe(`upload=${"ab".repeat(16)}&name=a.png&offset=1048576&last=1`);
  });

  test("a pasted image gets a name of its own; a named file keeps its name", () => {
    const at = new Date(2026, 11, 30, 18, 40, 5);
    expect(pastedName(new File([], "image.png", { type: "image/png" }), at)).toBe("粘贴的图片-20261230-184005.png");
    expect(pastedName(new File([], "", { type: "image/jpeg" }), at)).toBe("粘贴的图片-20261230-184005.jpg");
    expect(pastedName(new File([], "截图.png", { type: "image/png" }), at)).toBe("截图.png");
  });
});

describe("one failure, one reading", () => {
  test("a stream cut reads the same live (the transport's words) and stored (a sentence, the words in its raw text)", () => {
    const live = failureReading("LLM error: 服务异常：request or response body error。请重试。", null, false);
    const stored = failureReading("抱歉，AI 服务暂时无法响应（已自动尝试多次）。请稍后再试，或换个方式提问。", "LLM error: 服务异常：request or response body error。请重试。", false);
    expect(live).toBe("无法连接到云端服务，请检查网络后重试。");
    expect(stored).toBe(live);
  });

  test("tried several times only when the retries were seen or recorded", () => {
    const text = "抱歉，AI 服务暂时无法响应（已自动尝试多次）。请稍后再试。";
    expect(failureReading(text, null, false)).toBe("抱歉，AI 服务暂时无法响应。请稍后再试。");
    expect(failureReading(text, null, true)).toBe(text);
  });
});

describe("a masked secret in a failure", () => {
  test.each([
    ["could not read REDACTED/input.csv (LANG en_US.UTF-8)", "could not read （密钥已隐藏）/input.csv (LANG en_US.UTF-8)"],
    ["invalid x-api-key [REDACTED] for server fx", "invalid x-api-key （密钥已隐藏） for server fx"],
    ["token=REDACTED&next=1 and REDACTED", "token=（密钥已隐藏）&next=1 and （密钥已隐藏）"],
    ["UNREDACTED words stay", "UNREDACTED words stay"],
  ])("%s", (stored, shown) => {
    expect(failureReading(stored, null, false)).toBe(shown);
    expect(failureReading(stored, null, false)).not.toMatch(/\bREDACTED\b/);
    // Behind 详细信息 of an unsaved partial answer, the raw text says the same.
    expect(partialReason({ text: "抱歉，AI 服务暂时无法响应。", raw: `LLM error: ${stored}`, retried: false }).raw).toBe(`LLM error: ${shown}`);
  });
});
