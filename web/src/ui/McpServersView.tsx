// The MCP servers screen: the configured servers with their status, last error and tools; add, edit and
// remove a server (its command, arguments and environment values, typed masked); connect and disconnect.
// Status changes arrive as "mcp:status" frames, so a server that stops shows it without a reload. After a
// start the configured servers are listed once the connector restore has run (its "job:updated" frame);
// none is connected until the user connects it.
import { useCallback, useEffect, useState, type FormEvent } from "react";
import { apiRequest, segment } from "../api/client";
import { subscribeSocket } from "../events/bus";
import { canConnect, configBody, draftOf, isMcpServer, STATUS_TEXT, toolLabel, type McpDraft, type McpServer } from "../state/mcp";
import { ConfirmDelete, FormFoot } from "./Dialog";
import { FailureLine, failureOf, shownText, type ShownFailure } from "./FailureLine";
import "../styles/mcp.css";

const EMPTY: McpDraft = { name: "", command: "", args: "", env: [] };

function message(error: unknown, action: string): ShownFailure {
  return failureOf(error, action);
}

export function McpServersView(props: { onClose: () => void }) {
  const [servers, setServers] = useState<McpServer[] | null>(null);
  const [listError, setListError] = useState<ShownFailure | null>(null);
  const [editing, setEditing] = useState<string | null>(null); // a server name, "new", or none
  const [draft, setDraft] = useState<McpDraft>(EMPTY);
  const [formError, setFormError] = useState<ShownFailure | null>(null);
  const [saving, setSaving] = useState(false);
  const [busy, setBusy] = useState<Set<string>>(new Set());
  const [removing, setRemoving] = useState<McpServer | null>(null);

  const load = useCallback(async () => {
    try {
      setServers(await apiRequest<McpServer[]>("GET", "/api/v1/mcp-servers"));
      setListError(null);
    } catch (e) {
      setListError(message(e, "读取 MCP 服务失败"));
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  // One server's record replaced as the server reports it.
  const apply = useCallback((record: McpServer) => {
    setServers((list) => (list ? list.map((s) => (s.name === record.name ? record : s)) : list));
  }, []);

  useEffect(
    () =>
      subscribeSocket({
        onOpen: () => void load(),
        onFrame: (_epoch, frame) => {
          if (frame.type === "mcp:status" && isMcpServer(frame.payload)) apply(frame.payload);
          const payload = frame.payload as Record<string, unknown> | null;
          if (frame.type === "job:updated" && payload && payload.kind === "connector-restore" &&
              (payload.status === "succeeded" || payload.status === "failed"))
            void load();
        },
      }),
    [apply, load],
  );

  async function act(name: string, action: string, work: () => Promise<void>) {
    setBusy((b) => new Set(b).add(name));
    setListError(null);
    try {
      await work();
    } catch (e) {
      setListError(message(e, action));
    } finally {
      setBusy((b) => {
        const next = new Set(b);
        next.delete(name);
        return next;
      });
      await load();
    }
  }

  const connect = (name: string) =>
    act(name, `连接「${name}」失败`, async () => {
      const record = await apiRequest<McpServer>("POST", `/api/v1/mcp-servers/${segment(name)}/connection`);
      if (isMcpServer(record)) apply(record);
    });
  const disconnect = (name: string) => act(name, `断开「${name}」失败`, () => apiRequest<null>("DELETE", `/api/v1/mcp-servers/${segment(name)}/connection`).then(() => undefined));

  async function remove(server: McpServer) {
    setRemoving(null);
    if (editing === server.name) setEditing(null);
    await act(server.name, `删除「${server.name}」失败`, () => apiRequest<null>("DELETE", `/api/v1/mcp-servers/${segment(server.name)}`).then(() => undefined));
  }

  function edit(name: string | null, from: McpDraft) {
    setEditing(name);
    setDraft(from);
    setFormError(null);
  }

  // An edit replaces the server: the old one goes (stopping it), the new one is added unconnected.
  async function save(event: FormEvent) {
    event.preventDefault();
    const body = configBody(draft);
    if (!body.ok) {
      setFormError({ text: body.error, raw: null });
      return;
    }
    // A name another server has is refused before anything goes: the edited server is not removed for an
    // add that cannot succeed.
    const name = draft.name.trim();
    if (name !== editing && servers?.some((s) => s.name === name)) {
      setFormError(shownText(`MCP server '${name}' already exists`, "保存 MCP 服务失败"));
      return;
    }
    setSaving(true);
    setFormError(null);
    const replaced = editing && editing !== "new" ? (servers?.find((s) => s.name === editing) ?? null) : null;
    let removed = false;
    try {
      if (editing && editing !== "new") {
        await apiRequest<null>("DELETE", `/api/v1/mcp-servers/${segment(editing)}`);
        removed = true;
      }
      await apiRequest<null>("POST", "/api/v1/mcp-servers", body.value);
      setEditing(null);
    } catch (e) {
      setFormError(message(e, "保存 MCP 服务失败"));
      // The add was refused after the old server went: it is put back as it was listed.
      if (removed && replaced) {
        const back = configBody(draftOf(replaced));
        if (back.ok) await apiRequest<null>("POST", "/api/v1/mcp-servers", back.value).catch(() => undefined);
      }
    } finally {
      setSaving(false);
      await load();
    }
  }

  const setEnv = (index: number, part: "key" | "value", text: string) =>
    setDraft((d) => ({ ...d, env: d.env.map((row, i) => (i === index ? { ...row, [part]: text } : row)) }));

  return (
    <main className="main settings" aria-label="MCP 服务" data-testid="mcp-view">
      <div className="settings-head">
        <h2>MCP 服务</h2>
        <button type="button" className="btn" onClick={props.onClose}>
          返回对话
        </button>
      </div>
      <section className="settings-section" aria-label="已配置的服务">
        <h3>已配置的服务</h3>
        <p className="muted">连接后，服务提供的工具会交给模型使用；程序重启后服务保持未连接，需要时再点“连接”。</p>
        {listError ? <FailureLine failure={listError} onDismiss={() => setListError(null)} /> : null}
        {servers === null ? <p className="muted">正在加载…</p> : null}
        {servers && servers.length === 0 ? <p className="muted">还没有配置 MCP 服务。</p> : null}
        {servers && servers.length > 0 ? (
          <ul className="gallery mcp-servers">
            {servers.map((s) => {
              const working = busy.has(s.name) || s.status === "connecting";
              return (
                <li key={s.name} data-testid="mcp-server" data-name={s.name} data-status={s.status} aria-label={s.name}>
                  <strong>{s.name}</strong>{" "}
                  <span className="badge" role="status" data-testid="mcp-status">
                    {working && s.status !== "connecting" ? "处理中" : STATUS_TEXT[s.status]}
                  </span>
                  <div className="muted mcp-endpoint">{s.endpoint}</div>
                  {s.lastError ? <FailureLine failure={shownText(s.lastError, "连接失败")} testId="mcp-last-error" /> : null}
                  {s.registeredToolIds.length > 0 ? (
                    <ul className="mcp-tools" aria-label={`${s.name} 的工具`}>
                      {s.registeredToolIds.map((id) => (
                        <li key={id} title={id} data-testid="mcp-tool">
                          {toolLabel(id)}
                        </li>
                      ))}
                    </ul>
                  ) : null}
                  <div className="settings-actions">
                    {canConnect(s.status) ? (
                      <button type="button" className="btn btn-primary" disabled={working} onClick={() => void connect(s.name)}>
                        {s.status === "configured" ? "连接" : "重新连接"}
                      </button>
                    ) : (
                      <button type="button" className="btn" disabled={working} onClick={() => void disconnect(s.name)}>
                        断开
                      </button>
                    )}
                    <button type="button" className="btn" disabled={working} onClick={() => edit(s.name, draftOf(s))}>
                      编辑
                    </button>
                    <button type="button" className="btn btn-danger" disabled={working} onClick={() => setRemoving(s)}>
                      删除
                    </button>
                  </div>
                </li>
              );
            })}
          </ul>
        ) : null}
        <div className="settings-actions">
          <button type="button" className="btn btn-primary" onClick={() => edit("new", EMPTY)}>
            添加服务
          </button>
        </div>
        {editing ? (
          <form className="settings-form" aria-label={editing === "new" ? "添加 MCP 服务" : "编辑 MCP 服务"} onSubmit={(e) => void save(e)}>
            <label className="field">
              <span>名称</span>
              <input value={draft.name} required onChange={(e) => setDraft((d) => ({ ...d, name: e.target.value }))} />
            </label>
            <label className="field">
              <span>启动命令</span>
              <input value={draft.command} required placeholder="例如 npx" onChange={(e) => setDraft((d) => ({ ...d, command: e.target.value }))} />
            </label>
            <label className="field">
              <span>参数（每行一个）</span>
              <textarea rows={3} value={draft.args} onChange={(e) => setDraft((d) => ({ ...d, args: e.target.value }))} />
            </label>
            <fieldset className="field mcp-env">
              <legend>环境变量</legend>
              {editing !== "new" ? <p className="muted">已保存的值不会显示；保存时使用这里填写的环境变量。</p> : null}
              {draft.env.map((row, i) => (
                <div key={i} className="mcp-env-row">
                  <input aria-label={`环境变量 ${i + 1} 名称`} value={row.key} onChange={(e) => setEnv(i, "key", e.target.value)} />
                  <input aria-label={`环境变量 ${i + 1} 的值`} type="password" autoComplete="off" value={row.value} onChange={(e) => setEnv(i, "value", e.target.value)} />
                  <button type="button" className="btn" onClick={() => setDraft((d) => ({ ...d, env: d.env.filter((_, j) => j !== i) }))}>
                    移除
                  </button>
                </div>
              ))}
              <button type="button" className="btn" onClick={() => setDraft((d) => ({ ...d, env: [...d.env, { key: "", value: "" }] }))}>
                添加环境变量
              </button>
            </fieldset>
            {formError ? <FailureLine failure={formError} /> : null}
            <FormFoot error={null} saving={saving} saveLabel="保存服务" onCancel={() => setEditing(null)} />
          </form>
        ) : null}
      </section>
      <ConfirmDelete
        title="删除 MCP 服务"
        what="删除后服务会停止，它的工具不再提供给模型。"
        name={removing?.name ?? null}
        onCancel={() => setRemoving(null)}
        onConfirm={() => removing && void remove(removing)}
      />
    </main>
  );
}
