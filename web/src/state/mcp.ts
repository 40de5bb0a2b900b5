// The MCP servers as the page shows and edits them: the record the server lists, the status words, and the
// command line written as the server's endpoint (words split as the server splits them: single quotes
// keep everything, double quotes and a backslash outside quotes escape one character).

export type McpStatus = "configured" | "connecting" | "ready" | "failed" | "disconnected";

export interface McpServer {
  name: string;
  transportType: string;
  endpoint: string;
  status: McpStatus;
  registeredToolIds: string[];
  lastError: string | null;
}

export const STATUS_TEXT: Record<McpStatus, string> = {
  configured: "未连接",
  connecting: "连接中",
  ready: "已连接",
  failed: "连接失败",
  disconnected: "已断开",
};

export function isMcpServer(value: unknown): value is McpServer {
  const v = value as McpServer | null;
  return !!v && typeof v === "object" && typeof v.name === "string" && typeof v.status === "string" && Array.isArray(v.registeredToolIds);
}

// A server that is not connected (or whose attempt failed) can be connected; a ready one disconnected.
export function canConnect(status: McpStatus): boolean {
  return status !== "ready" && status !== "connecting";
}

// The tool's own name, without the "mcp__<server>__" the model sees.
export function toolLabel(toolId: string): string {
  const rest = toolId.startsWith("mcp__") ? toolId.slice(5) : toolId;
  const cut = rest.indexOf("__");
  return cut >= 0 ? rest.slice(cut + 2) : rest;
}

const PLAIN_WORD = /^[A-Za-z0-9_@%+=:,./-]+$/;

// One word as the endpoint holds it: bare when nothing in it needs quoting, else in single quotes (a
// single quote inside becomes '"'"').
export function quoteWord(word: string): string {
  if (PLAIN_WORD.test(word)) return word;
  return `'${word.replaceAll("'", `'"'"'`)}'`;
}

export function endpointOf(command: string, args: string[]): string {
  return [command, ...args].map(quoteWord).join(" ");
}

// The endpoint's words; an unterminated quote keeps what it holds.
export function splitEndpoint(endpoint: string): string[] {
  const words: string[] = [];
  let word = "";
  let started = false;
  let mode: "plain" | "single" | "double" = "plain";
  for (let i = 0; i < endpoint.length; i++) {
    const c = endpoint[i];
    if (mode === "single") {
      if (c === "'") mode = "plain";
      else word += c;
    } else if (mode === "double") {
      if (c === '"') mode = "plain";
      else if (c === "\\" && i + 1 < endpoint.length) word += endpoint[++i];
      else word += c;
    } else if (c === "'") {
      mode = "single";
      started = true;
    } else if (c === '"') {
      mode = "double";
      started = true;
    } else if (c === "\\" && i + 1 < endpoint.length) {
      word += endpoint[++i];
      started = true;
    } else if (/\s/.test(c)) {
      if (started) words.push(word);
      word = "";
      started = false;
    } else {
      word += c;
      started = true;
    }
  }
  if (started) words.push(word);
  return words;
}

export interface McpDraft {
  name: string;
  command: string;
  args: string; // one argument a line
  env: { key: string; value: string }[];
}

export function draftOf(server: McpServer): McpDraft {
  const [command = "", ...args] = splitEndpoint(server.endpoint);
  return { name: server.name, command, args: args.join("\n"), env: [] };
}

// The add route's body, or what is missing.
export function configBody(draft: McpDraft): { ok: true; value: unknown } | { ok: false; error: string } {
  const name = draft.name.trim();
  const command = draft.command.trim();
  if (!name) return { ok: false, error: "请填写名称。" };
  if (!command) return { ok: false, error: "请填写启动命令。" };
  const args = draft.args.split("\n").filter((line) => line.trim() !== "");
  const env: Record<string, string> = {};
  for (const { key, value } of draft.env) {
    const k = key.trim();
    if (!k && !value) continue;
    if (!k) return { ok: false, error: "环境变量需要名称。" };
    env[k] = value;
  }
  return {
    ok: true,
    value: { name, transport_type: "stdio", endpoint: endpointOf(command, args), env_vars: Object.keys(env).length > 0 ? env : null },
  };
}
