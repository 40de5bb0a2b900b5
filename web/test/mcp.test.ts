import { describe, expect, it } from "vitest";
import { configBody, draftOf, endpointOf, splitEndpoint, toolLabel, type McpServer } from "../src/state/mcp";

describe("the endpoint's command line", () => {
  const cases: { words: string[]; endpoint: string }[] = [
    { words: ["npx", "-y", "@modelcontextprotocol/server-everything"], endpoint: "npx -y @modelcontextprotocol/server-everything" },
    { words: ["node", "/home/me/My Servers/index.js"], endpoint: "node '/home/me/My Servers/index.js'" },
    { words: ["python3", "it's.py"], endpoint: `python3 'it'"'"'s.py'` },
    { words: ["sh", "-c", "echo $HOME"], endpoint: "sh -c 'echo $HOME'" },
    { words: ["run", ""], endpoint: "run ''" },
  ];
  for (const c of cases) {
    it(`writes and reads back ${JSON.stringify(c.words)}`, () => {
      expect(endpointOf(c.words[0], c.words.slice(1))).toBe(c.endpoint);
      expect(splitEndpoint(c.endpoint)).toEqual(c.words);
    });
  }
  it("reads double quotes and backslashes as the server does", () => {
    expect(splitEndpoint(`node "a \\"b\\"" c\\ d`)).toEqual(["node", 'a "b"', "c d"]);
  });
});

describe("the add body", () => {
  it("keeps environment values and drops blank rows and argument lines", () => {
    const body = configBody({ name: " fs ", command: "node", args: "server.js\n\n/tmp/x y\n", env: [{ key: "TOKEN", value: "s3cret" }, { key: "", value: "" }] });
    expect(body).toEqual({ ok: true, value: { name: "fs", transport_type: "stdio", endpoint: "node server.js '/tmp/x y'", env_vars: { TOKEN: "s3cret" } } });
  });
  it("names what is missing", () => {
    expect(configBody({ name: "", command: "node", args: "", env: [] })).toEqual({ ok: false, error: "请填写名称。" });
    expect(configBody({ name: "a", command: " ", args: "", env: [] })).toEqual({ ok: false, error: "请填写启动命令。" });
    expect(configBody({ name: "a", command: "x", args: "", env: [{ key: "", value: "v" }] })).toEqual({ ok: false, error: "环境变量需要名称。" });
  });
  it("an edit starts from the listed command line, with no environment values", () => {
    const server: McpServer = { name: "fs", transportType: "stdio", endpoint: "node '/a b/s.js' --root /tmp", status: "ready", registeredToolIds: [], lastError: null };
    expect(draftOf(server)).toEqual({ name: "fs", command: "node", args: "/a b/s.js\n--root\n/tmp", env: [] });
  });
});

describe("tool labels", () => {
  it("shows the server's own tool name", () => {
    expect(toolLabel("mcp__fx__echo")).toBe("echo");
    expect(toolLabel("mcp__my_server__read_file")).toBe("read_file");
  });
});
