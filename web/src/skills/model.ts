// The skills as the page lists them: the installed list (user, tenant, built-in and agent-global skills),
// a workspace's read-only skills and the marketplace's packages, read leniently from the server's answers.
import { record, text } from "../api/lenient";

export interface SkillItem {
  id: string;
  // The skill folder's own name: what export and sharing name a skill by.
  packageId: string;
  displayName: string;
  description: string;
  source: string;
  enabled: boolean;
  toggleable: boolean;
  readOnly: boolean;
  version: string;
  category: string;
  updatedAt: string;
  triggerText: string;
}

export interface MarketItem {
  id: number;
  pluginId: string;
  name: string;
  description: string;
  category: string;
  version: string;
  downloads: number;
  tenantName: string;
}

export interface MarketPage {
  items: MarketItem[];
  page: number;
  size: number;
  total: number;
}

export interface SkillShare {
  storageId: string;
  skillName: string;
  skillVersion: string;
  shareUrl: string;
  createdAt: string;
}

// Where a skill comes from, in the user's words.
export const SOURCE_TEXT: Record<string, string> = {
  user: "我的技能",
  tenant: "团队技能",
  global: "内置技能",
  agentGlobal: "Agent 全局技能",
  workspace: "工作区技能",
};

export function sourceText(source: string): string {
  return SOURCE_TEXT[source] ?? "其他来源";
}

export function readSkill(value: unknown): SkillItem | null {
  const r = record(value);
  const id = text(r?.id);
  if (!r || !id) return null;
  return {
    id,
    packageId: text(r.packageId) || id,
    displayName: text(r.displayName) || id,
    description: text(r.description),
    source: text(r.source),
    enabled: r.enabled !== false,
    toggleable: r.toggleable === true,
    readOnly: r.readOnly === true,
    version: text(r.version),
    category: text(r.category),
    updatedAt: text(r.updatedAt),
    triggerText: text(r.triggerText),
  };
}

export function readSkills(value: unknown): SkillItem[] {
  return Array.isArray(value) ? value.map(readSkill).filter((s): s is SkillItem => s !== null) : [];
}

function int(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? Math.trunc(value) : 0;
}

export function readMarketPage(value: unknown): MarketPage {
  const r = record(value);
  const items: MarketItem[] = [];
  for (const entry of Array.isArray(r?.items) ? (r.items as unknown[]) : []) {
    const e = record(entry);
    const pluginId = text(e?.pluginId);
    if (!e || !pluginId || typeof e.id !== "number") continue;
    items.push({
      id: int(e.id),
      pluginId,
      name: text(e.name) || pluginId,
      description: text(e.description),
      category: text(e.category),
      version: text(e.version),
      downloads: int(e.downloads),
      tenantName: text(e.tenantName),
    });
  }
  return { items, page: int(r?.page) || 1, size: int(r?.size) || items.length, total: int(r?.total) || items.length };
}

export function readShares(value: unknown): SkillShare[] {
  if (!Array.isArray(value)) return [];
  const out: SkillShare[] = [];
  for (const entry of value) {
    const e = record(entry);
    const storageId = text(e?.storageId);
    if (!e || !storageId) continue;
    out.push({ storageId, skillName: text(e.skillName), skillVersion: text(e.skillVersion), shareUrl: text(e.shareUrl), createdAt: text(e.createdAt) });
  }
  return out;
}

// The skills a filter text matches: by name, id or description, case-insensitively.
export function filterSkills(skills: SkillItem[], query: string): SkillItem[] {
  const q = query.trim().toLowerCase();
  if (!q) return skills;
  return skills.filter((s) => s.displayName.toLowerCase().includes(q) || s.id.toLowerCase().includes(q) || s.description.toLowerCase().includes(q));
}

// An import refusal carries a JSON text: the kind of refusal with its detail (the skill already installed,
// no SKILL.md, a name that cannot be a folder, a package that cannot be read, a failed copy), or a code and a
// message. What the user reads says what to do; the JSON text itself stays for the details.
export function importRefusalText(message: string): string {
  let parsed: Record<string, unknown> | null = null;
  try {
    parsed = record(JSON.parse(message));
  } catch {
    return message;
  }
  const detail = record(parsed?.detail);
  switch (text(parsed?.kind)) {
    case "alreadyExists": {
      const id = text(detail?.skillId);
      const versions = [text(detail?.existingVersion) && `已安装版本 ${text(detail?.existingVersion)}`, text(detail?.incomingVersion) && `导入版本 ${text(detail?.incomingVersion)}`].filter(Boolean).join("，");
      return `已有同名技能${id ? `「${id}」` : ""}${versions ? `（${versions}）` : ""}。要用新的替换它，请勾选「已有同名技能时替换」后再导入。`;
    }
    case "missingSkillMd":
      return "所选的位置里没有 SKILL.md：请选择含有 SKILL.md 的技能文件夹、zip 压缩包或 SKILL.md 文件本身。";
    case "invalidName":
      return `技能名称${typeof parsed?.detail === "string" && parsed.detail ? `「${parsed.detail}」` : ""}不能用作文件夹名：请在 SKILL.md 开头的 name 中改用字母、数字或短横线，再导入。`;
    case "parseFailed":
      return "读不懂这个技能：请检查 SKILL.md 开头的名称和说明是否完整，或压缩包是否完好，然后再导入。";
    case "io":
      return "读写技能文件时出错：请确认文件还在、磁盘有空间，然后重试。";
  }
  return text(parsed?.message) || message;
}
