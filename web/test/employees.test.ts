import { describe, expect, it } from "vitest";
import {
  busyText,
  configFromForm,
  configFromJsonText,
  createBody,
  initialValues,
  nextRunText,
  runBody,
  schemaFields,
  teamCard,
  updateBody,
  type EmployeeDraft,
} from "../src/state/employees";

const schema = {
  type: "object",
  required: ["sheetUrl"],
  properties: {
    sheetUrl: { type: "string", title: "表格链接", description: "分享链接" },
    notes: { type: "string", format: "textarea" },
    maxGroups: { type: "integer", default: 50 },
    ratio: { type: "number" },
    dryRun: { type: "boolean", default: true },
    scope: { type: "string", enum: ["all", "mine"] },
    knowledgeSources: { type: "array" },
  },
};

describe("schema fields", () => {
  it("reads each property as the input its type asks for", () => {
    expect(schemaFields(schema)?.map((f) => [f.key, f.kind, f.label, f.required])).toEqual([
      ["sheetUrl", "text", "表格链接", true],
      ["notes", "textarea", "notes", false],
      ["maxGroups", "integer", "maxGroups", false],
      ["ratio", "number", "ratio", false],
      ["dryRun", "boolean", "dryRun", false],
      ["scope", "select", "scope", false],
      ["knowledgeSources", "json", "knowledgeSources", false],
    ]);
  });

  it.each([
    [{ order: ["scope", "dryRun"] }, ["scope", "dryRun", "sheetUrl", "notes", "maxGroups", "ratio", "knowledgeSources"]],
    [{ "ui:order": ["knowledgeSources", 7, "missing"] }, ["knowledgeSources", "sheetUrl", "notes", "maxGroups", "ratio", "dryRun", "scope"]],
    [{ order: "scope" }, ["sheetUrl", "notes", "maxGroups", "ratio", "dryRun", "scope", "knowledgeSources"]],
  ])("the presentation's order %j", (ui, keys) => {
    expect(schemaFields(schema, null, "zh", ui)?.map((f) => f.key)).toEqual(keys);
  });

  it.each([[null], ["x"], [[]], [{ type: "object" }], [{ properties: [] }]])("%j asks nothing of a form", (s) => {
    expect(schemaFields(s)).toBeNull();
  });

  it.each([
    [{ zh: { notes: "备注" } }, "备注"],
    [{ zh: { notes: { label: "备注" } } }, "备注"],
    [{ notes: { zh: "备注" } }, "备注"],
    [{ en: { notes: "Notes" } }, "notes"],
  ])("labels from the template's texts %j", (i18n, label) => {
    expect(schemaFields(schema, i18n, "zh")?.find((f) => f.key === "notes")?.label).toBe(label);
  });
});

describe("configuration form", () => {
  const fields = schemaFields(schema)!;

  it("starts from the stored answers, then the schema's defaults", () => {
    expect(initialValues(fields, schema, { sheetUrl: "https://s/1", knowledgeSources: [1], dryRun: false })).toEqual({
      sheetUrl: "https://s/1",
      notes: "",
      maxGroups: "50",
      ratio: "",
      dryRun: "false",
      scope: "",
      knowledgeSources: "[\n  1\n]",
    });
  });

  it.each([
    [
      "typed values, empty optional fields left out, unknown stored keys kept",
      { sheetUrl: "u", notes: "", maxGroups: "7", ratio: "0.5", dryRun: "true", scope: "mine", knowledgeSources: '[{"id":"k"}]' },
      { extra: 1, maxGroups: 99 },
      { ok: true, value: { extra: 1, sheetUrl: "u", maxGroups: 7, ratio: 0.5, dryRun: true, scope: "mine", knowledgeSources: [{ id: "k" }] } },
    ],
    ["a required field left blank", { sheetUrl: "  ", dryRun: "false" }, {}, { ok: false, error: "请填写「表格链接」" }],
    ["a fraction where an integer is asked", { sheetUrl: "u", maxGroups: "1.5" }, {}, { ok: false, error: "「maxGroups」需要整数" }],
    ["a word where a number is asked", { sheetUrl: "u", ratio: "abc" }, {}, { ok: false, error: "「ratio」需要数字" }],
    ["broken JSON", { sheetUrl: "u", knowledgeSources: "[1," }, {}, { ok: false, error: "「knowledgeSources」不是有效的 JSON" }],
  ])("%s", (_name, values, stored, expected) => {
    expect(configFromForm(fields, values, stored)).toEqual(expected);
  });

  it.each([
    ["", { ok: true, value: {} }],
    ['{"a":1}', { ok: true, value: { a: 1 } }],
    ["null", { ok: true, value: null }],
    ["{", { ok: false, error: "资源配置不是有效的 JSON" }],
  ])("JSON text %j", (raw, expected) => {
    expect(configFromJsonText(raw)).toEqual(expected);
  });
});

describe("request bodies", () => {
  const draft: EmployeeDraft = { name: "写手", role: "撰稿", description: "周报", avatar: "", cron: "  ", cronEnabled: true, templateId: "" };

  it.each([
    [draft, { templateId: null, cron: null }],
    [{ ...draft, cron: " 0 9 * * 1 ", templateId: "writer" }, { templateId: "writer", cron: "0 9 * * 1" }],
  ])("create %#", (d, expected) => {
    expect(createBody(d, { a: 1 })).toEqual({ name: d.name, role: d.role, description: d.description, avatar: "", cronEnabled: true, resourceConfig: { a: 1 }, ...expected });
  });

  it("an update clears the schedule with an empty text and never sends the template", () => {
    const body = updateBody({ ...draft, templateId: "writer", cronEnabled: false }, {});
    expect(body).toEqual({ name: "写手", role: "撰稿", description: "周报", avatar: "", cron: "", cronEnabled: false, resourceConfig: {} });
    expect("templateId" in body).toBe(false);
  });

  it.each([
    ["", "", { promptOverride: null, attachments: [] }],
    ["  写周报 ", "\n /home/a/b.pdf \n\nrel.txt\r\nC:\\docs\\x.docx\n", {
      promptOverride: "写周报",
      attachments: [
        { id: "a1", kind: "file", fileName: "b.pdf", filePath: "/home/a/b.pdf", fileType: "", fileSize: 0, mimeType: null, compressionState: null },
        { id: "a2", kind: "file", fileName: "rel.txt", filePath: "rel.txt", fileType: "", fileSize: 0, mimeType: null, compressionState: null },
        { id: "a3", kind: "file", fileName: "x.docx", filePath: "C:\\docs\\x.docx", fileType: "", fileSize: 0, mimeType: null, compressionState: null },
      ],
    }],
  ])("run %j %j", (prompt, lines, expected) => {
    let n = 0;
    expect(runBody(prompt, lines, () => `a${++n}`)).toEqual(expected);
  });
});

describe("schedule and busy texts", () => {
  const base = { cron: "5 9 * * *", cronEnabled: true, lifecycle: "active", nextRunAt: "2025-03-04T01:05:00Z" };
  it.each([
    [base, "Asia/Shanghai", "2025/03/04 09:05（Asia/Shanghai）"],
    [base, "UTC", "2025/03/04 01:05（UTC）"],
    [base, "America/New_York", "2025/03/03 20:05（America/New_York）"],
    [{ ...base, cron: null }, "UTC", "未设定时"],
    [{ ...base, cron: " " }, "UTC", "未设定时"],
    [{ ...base, lifecycle: "archived" }, "UTC", "已解雇，不再定时运行"],
    [{ ...base, cronEnabled: false }, "UTC", "定时已关闭"],
    [{ ...base, nextRunAt: null }, "UTC", "无下次运行（cron 无效或暂停）"],
    [{ ...base, nextRunAt: "soon" }, "UTC", "无下次运行（cron 无效或暂停）"],
  ])("%j in %s", (employee, zone, shown) => {
    expect(nextRunText(employee, zone, "zh-CN")).toBe(shown);
  });

  it.each([
    [null, "空闲"],
    [{ employeeId: "e", conversationId: "c", startedAt: "t", triggerKind: "on_demand" as const }, "处理中"],
    [{ employeeId: "e", conversationId: "c", startedAt: "t", triggerKind: "cron" as const }, "定时任务处理中"],
  ])("busy %j", (run, shown) => {
    expect(busyText(run)).toBe(shown);
  });
});

describe("expert team cards", () => {
  it.each([
    [{ teamId: "expert-team-42", version: "1.0", displayI18n: { zh: { name: "市场分析", description: "三位分析师" } }, experts: [{}, {}, {}] }, "市场分析", "expert-team-42 · 1.0 · 3 位专家", "三位分析师"],
    [{ teamId: "t", version: "2", displayI18n: { name: { zh: "团" } } }, "团", "t · 2 · 0 位专家", ""],
    [{ teamId: "t", version: "2", displayI18n: { name: "Team" } }, "Team", "t · 2 · 0 位专家", ""],
    [{ teamId: "t", version: "2", displayI18n: null, experts: [] }, "t", "t · 2 · 0 位专家", ""],
  ])("%j", (team, title, detail, description) => {
    expect(teamCard(team)).toEqual({ key: `${team.teamId}@${team.version}`, title, detail, description });
  });
});
