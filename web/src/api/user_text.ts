// What a user reads for a server's text: the text itself when it was written for users (Chinese, no
// developer's details), a plain sentence for the developers' texts the screens meet, a general one else.
import { bannerText, plainCloudText } from "./errors";

// The developers' texts the detailed screens meet (MCP, skills, uploads, diagnostics, runtimes), in plain
// words that say what to do; a name the text carries is kept in the sentence.
type Sentence = string | ((match: RegExpExecArray) => string);
const KNOWN: [RegExp, Sentence][] = [
  [/MCP server '(.*)' already exists/i, (m) => `已有名为“${m[1]}”的 MCP 服务：请换一个名称，或编辑已有的那一个。`],
  [/MCP server '(.*)' not found/i, (m) => `找不到名为“${m[1]}”的 MCP 服务，它可能已被删除：请刷新列表后再试。`],
  [/MCP servers are unavailable|managed runtimes are unavailable/i, "服务还没有准备好：请稍等片刻后重试，一直如此请重新启动程序。"],
  [/untrusted runtime artifact url/i, "运行环境的下载地址不可信（只接受加密的、不在本机上的地址），没有重新安装，现有的运行环境照常可用：请检查运行环境清单地址的设置，或联系管理员。"],
  [/runtime manifest is not configured/i, "没有配置运行环境清单地址，无法下载运行环境，现有的运行环境照常可用：请设置清单地址后重试。"],
  [/managed runtime operation is already in progress/i, "运行环境正在安装或修复：请等这次操作结束后再试。"],
  [/runtime artifact fetch network error/i, "下载运行环境时网络出错，现有的运行环境照常可用：请检查网络后重试。"],
  [/checksum mismatch|invalid expected sha256|invalid sha256 for runtime/i, "下载的运行环境文件校验不通过，没有安装：请稍后重试，一直如此请联系管理员。"],
  [/runtime artifact manifest error|invalid runtime manifest json|runtime manifest must include|missing runtime artifact for|unsupported archive format for runtime|invalid artifact size for runtime/i, "运行环境清单有误，无法安装：请联系管理员检查清单。"],
  [/runtime (?:artifact fetch|install) io error|checksum io error/i, "保存运行环境文件时出错：请检查磁盘空间和文件夹权限后重试。"],
  [/runtime (?:health check|install smoke test) failed/i, "新的运行环境没有通过启动检查，已保留原来的版本：请稍后重试，一直如此请联系管理员。"],
  [/Upload API error/i, "上传到云端没有成功，请稍后重试。"],
  [/MCP (?:connection failed|server exited)|exited with code/i, "MCP 服务没有启动成功：请检查启动命令、参数和环境变量，然后重新连接。"],
  [/^技能不存在$/, "这个共享技能不存在或已取消分享：请向分享者要一个新的链接。"],
  [/Invalid plugin_id/i, "技能包的标识无效，无法安装。"],
  [/SKILL\.md/i, "技能包里没有可用的 SKILL.md，无法使用这个技能。"],
  [/error sending request/i, "连接账户服务时出错：请检查网络后重试。"],
  [/error decoding response body/i, "账户服务的回答无法读取：请稍后重试。"],
  [/timed? ?out|timeout/i, "操作超时，请稍后重试。"],
  [/connection refused|could not connect|failed to connect/i, "无法连接到目标服务，请确认它在运行后重试。"],
];
const STATUS = /(?:状态|status)\s*[=:：]\s*(\d{3})\b|\bHTTP\s+(\d{3})\b/i;

function known(message: string): string | null {
  for (const [pattern, text] of KNOWN) {
    const match = pattern.exec(message);
    if (match) return typeof text === "string" ? text : text(match);
  }
  const status = STATUS.exec(message);
  return status ? plainCloudText(`HTTP error (${status[1] ?? status[2]})`) : null;
}

// The program masks a secret in every text it stores or shows as "[REDACTED]" or "REDACTED": the page says
// there that a secret was hidden, not a word of English the user cannot place.
const MASKED = /\[REDACTED\]|\bREDACTED\b/g;
export const HIDDEN_SECRET = "（密钥已隐藏）";
export function withHiddenSecrets(text: string): string {
  return text.replace(MASKED, HIDDEN_SECRET);
}

const CJK = /[\u3400-\u9fff\uf900-\ufaff]/;
// A text for users that still carries a developer's details: key=value pairs, a JSON body, a status line.
const TECHNICAL = /[A-Za-z_]+=\S|[{[]"|\bHTTP\/?\s*\d|\b\d{3} [A-Z][a-z]+/;
export const GENERIC_FAILURE = "操作没有成功，请稍后重试。";

// What the user reads for a server text: a sentence for a developer's text, the text itself when it was
// written for users.
export function userText(message: string): string {
  const banner = bannerText(message);
  if (banner !== message) return banner;
  const plain = known(message);
  if (plain) return plain;
  if ((CJK.test(message) && !TECHNICAL.test(message)) || message.trim() === "") return message;
  return GENERIC_FAILURE;
}

