// What a user reads for a server's text: the text itself when it was written for users (Chinese, no
// developer's details), a plain sentence for the developers' texts the screens meet, a general one else.
import { bannerText, plainCloudText } from "./errors";

// The developers' texts the detailed screens meet (MCP, skills, uploads, diagnostics), in plain words.
const KNOWN: [RegExp, string][] = [
  [/Upload API error/i, "上传到云端没有成功，请稍后重试。"],
  [/MCP (?:connection failed|server exited)|exited with code/i, "MCP 服务没有启动成功：请检查启动命令、参数和环境变量，然后重新连接。"],
  [/Invalid plugin_id/i, "技能包的标识无效，无法安装。"],
  [/SKILL\.md/i, "技能包里没有可用的 SKILL.md，无法使用这个技能。"],
  [/timed? ?out|timeout/i, "操作超时，请稍后重试。"],
  [/connection refused|could not connect|failed to connect/i, "无法连接到目标服务，请确认它在运行后重试。"],
];
const STATUS = /(?:状态|status)\s*[=:：]\s*(\d{3})\b|\bHTTP\s+(\d{3})\b/i;

function known(message: string): string | null {
  for (const [pattern, text] of KNOWN) if (pattern.test(message)) return text;
  const status = STATUS.exec(message);
  return status ? plainCloudText(`HTTP error (${status[1] ?? status[2]})`) : null;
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

