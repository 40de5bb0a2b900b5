// The 云同步 screen: the account's sync mode and categories, the status line kept live by the server's
// events, the account's devices, the cloud-storage consent, and the memory projects that wait on this
// computer for a local folder.
import { useCallback, useEffect, useState, type FormEvent } from "react";
import { offeredKinds } from "../api/cloud";
import {
  cloudSyncApi,
  STORAGE_CONSENT_KEY,
  SYNC_MODES,
  type BindOutcome,
  type CloudDevice,
  type SyncPreferences,
} from "../api/cloud_sync";
import { ApiRequestError, type ApiFailure } from "../api/errors";
import { heldItems, heldText, type CloudSyncStatus } from "../api/sync_status";
import { Conflicts } from "./CloudStorageScreen";
import { useSyncItemKinds } from "../state/use_sync_item_kinds";
import { useSyncStatus } from "../state/use_sync_status";
import { subscribeSocket } from "../events/bus";
import { ErrorBanner } from "./ErrorBanner";

const MODE_LABELS: Record<string, string> = { off: "关闭", manual: "手动同步", ask: "询问后应用", automatic: "自动同步" };

function pad(n: number): string {
  return String(n).padStart(2, "0");
}

// "2026/12/30 18:40" in the user's own time zone; the text as it came when it is no time.
export function localTimeText(iso: string): string {
  // Fractions beyond milliseconds are cut, since not every engine reads nanoseconds.
  const time = new Date(iso.replace(/(\.\d{3})\d+/, "$1"));
  if (Number.isNaN(time.getTime())) return iso;
  return `${time.getFullYear()}/${pad(time.getMonth() + 1)}/${pad(time.getDate())} ${pad(time.getHours())}:${pad(time.getMinutes())}`;
}

function failureOf(error: unknown): ApiFailure | null {
  return error instanceof ApiRequestError ? error.failure : null;
}

// "当前模式：询问后应用 · 上次同步 …" from the status the server last published.
export function statusLine(status: CloudSyncStatus | null): string {
  if (!status || status.mode === null) return "尚未同步";
  const parts = [`当前模式：${MODE_LABELS[status.mode] ?? "未知模式"}`];
  if (status.lastRunFailure) parts.push(status.lastRunFailure.message);
  else if (status.lastError) parts.push(`上次同步失败：${status.lastError}`);
  const at = status.lastRunFailure?.at ?? status.updatedAt;
  if (at) parts.push(`更新于 ${localTimeText(at)}`);
  return parts.join(" · ");
}

export function CloudSyncScreen(props: { onClose: () => void }) {
  const { status } = useSyncStatus();
  return (
    <main className="main account-screen cloud-screen" id="main" aria-labelledby="cloud-sync-title" data-testid="cloud-sync-screen">
      <header className="account-head">
        <h1 id="cloud-sync-title">云同步</h1>
        <button type="button" className="btn" onClick={props.onClose}>
          返回对话
        </button>
      </header>
      <p className="muted" role="status" data-testid="cloud-sync-status" data-mode={status?.mode ?? ""}>
        {statusLine(status)}
      </p>
      {status?.lastRunFailure?.details ? (
        <details className="sync-details" data-testid="cloud-sync-failure-details">
          <summary>详细信息</summary>
          <pre className="tool-pre">{status.lastRunFailure.details}</pre>
        </details>
      ) : null}
      <HeldChanges status={status} />
      <Preferences />
      <Consent />
      <Devices />
      <UnlinkedMemories />
    </main>
  );
}

// The changes the last run kept on this device, each with why; a conflict copy's edit waits for its
// conflict, which can be settled right here.
function HeldChanges(props: { status: CloudSyncStatus | null }) {
  const items = heldItems(props.status?.result ?? null);
  if (items.length === 0) return null;
  const conflicts = items.some((item) => item.reason === "conflict-copy");
  return (
    <section aria-labelledby="sync-held-title" data-testid="sync-held">
      <h2 id="sync-held-title">未同步的更改</h2>
      <p className="form-error" role="alert" data-testid="sync-held-notice">
        {heldText(items)}
      </p>
      {items.length > 1 ? (
        <ul>
          {items.map((item) => (
            <li key={`${item.category}/${item.logicalKey}`} data-testid="sync-held-item">
              {item.displayName || item.logicalKey}：{item.text}
            </li>
          ))}
        </ul>
      ) : null}
      {conflicts ? (
        <details data-testid="sync-held-conflicts">
          <summary>处理冲突</summary>
          <Conflicts />
        </details>
      ) : null}
    </section>
  );
}

function Preferences() {
  const [draft, setDraft] = useState<SyncPreferences | null>(null);
  const [failure, setFailure] = useState<ApiFailure | null>(null);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const kinds = useSyncItemKinds();
  useEffect(() => {
    cloudSyncApi.preferences().then(setDraft, (error) => setFailure(failureOf(error)));
  }, []);
  function toggle(category: string, on: boolean) {
    if (!draft) return;
    const types = on ? [...draft.selectedTypes.filter((t) => t !== category), category] : draft.selectedTypes.filter((t) => t !== category);
    setDraft({ ...draft, selectedTypes: types });
  }
  async function save(event: FormEvent) {
    event.preventDefault();
    if (!draft) return;
    setBusy(true);
    setFailure(null);
    setNote(null);
    try {
      setDraft(await cloudSyncApi.savePreferences(draft));
      setNote("已保存同步设置");
    } catch (error) {
      setFailure(failureOf(error));
    } finally {
      setBusy(false);
    }
  }
  return (
    <section aria-labelledby="sync-preferences-title">
      <h2 id="sync-preferences-title">同步设置</h2>
      {failure ? <ErrorBanner failure={failure} /> : null}
      {kinds.failure && !failure ? <ErrorBanner failure={kinds.failure} /> : null}
      {draft ? (
        <form onSubmit={save} data-testid="sync-preferences">
          <fieldset>
            <legend>同步模式</legend>
            {SYNC_MODES.map((mode) => (
              <label key={mode} className="field-check">
                <input type="radio" name="sync-mode" value={mode} checked={draft.mode === mode} onChange={() => setDraft({ ...draft, mode })} />
                {MODE_LABELS[mode]}
              </label>
            ))}
          </fieldset>
          <fieldset>
            <legend>同步的内容</legend>
            {kinds.kinds === null && !kinds.failure ? <p className="muted">正在加载…</p> : null}
            {offeredKinds(kinds.kinds ?? [], draft.selectedTypes).map(({ category, label }) => (
              <label key={category} className="field-check">
                <input
                  type="checkbox"
                  name="sync-type"
                  value={category}
                  checked={draft.selectedTypes.includes(category)}
                  onChange={(e) => toggle(category, e.target.checked)}
                />
                {label}
              </label>
            ))}
          </fieldset>
          <button type="submit" className="btn btn-primary" disabled={busy}>
            保存
          </button>
          {note ? <span className="muted"> {note}</span> : null}
        </form>
      ) : failure ? null : (
        <p className="muted">正在加载…</p>
      )}
    </section>
  );
}

function Consent() {
  const [failure, setFailure] = useState<ApiFailure | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  async function withdraw() {
    setBusy(true);
    setFailure(null);
    setNote(null);
    try {
      await cloudSyncApi.decide(STORAGE_CONSENT_KEY, "withdrawn");
      setNote("已撤回云端存储授权，云同步已关闭");
    } catch (error) {
      setFailure(failureOf(error));
    } finally {
      setBusy(false);
    }
  }
  return (
    <section aria-labelledby="sync-consent-title">
      <h2 id="sync-consent-title">云端存储授权</h2>
      {failure ? <ErrorBanner failure={failure} /> : null}
      <button type="button" className="btn" disabled={busy} onClick={() => void withdraw()}>
        撤回授权
      </button>
      {note ? (
        <span className="muted" role="status">
          {" "}
          {note}
        </span>
      ) : null}
    </section>
  );
}

function Devices() {
  const [devices, setDevices] = useState<CloudDevice[] | null>(null);
  const [failure, setFailure] = useState<ApiFailure | null>(null);
  const [names, setNames] = useState<Record<string, string>>({});
  const load = useCallback(() => {
    cloudSyncApi.devices().then(
      (list) => {
        setDevices(list);
        setFailure(null);
      },
      (error) => setFailure(failureOf(error)),
    );
  }, []);
  useEffect(load, [load]);
  // A finished sync may have made this computer known to the cloud: the list is read again after each.
  useEffect(
    () =>
      subscribeSocket({
        onOpen: () => load(),
        onFrame: (_epoch, frame) => {
          if (frame.type === "cloud-sync:status" || frame.type === "cloud-sync:applied") load();
        },
      }),
    [load],
  );
  async function act(work: () => Promise<unknown>) {
    setFailure(null);
    try {
      await work();
      load();
    } catch (error) {
      setFailure(failureOf(error));
    }
  }
  return (
    <section aria-labelledby="sync-devices-title">
      <h2 id="sync-devices-title">设备</h2>
      {failure ? <ErrorBanner failure={failure} /> : null}
      {devices && devices.length === 0 ? <p className="muted">没有设备</p> : null}
      {devices && devices.length > 0 ? (
        <table className="account-table" data-testid="sync-devices">
          <thead>
            <tr>
              <th>名称</th>
              <th>最近活动</th>
              <th>操作</th>
            </tr>
          </thead>
          <tbody>
            {devices.map((d) => (
              <tr key={d.id} data-testid="sync-device" data-id={d.id}>
                <td>
                  <input
                    aria-label={`设备 ${d.name} 的名称`}
                    value={names[d.id] ?? d.name}
                    onChange={(e) => setNames({ ...names, [d.id]: e.target.value })}
                  />
                  {d.current ? <span className="badge">本机</span> : null}
                </td>
                <td>{d.lastSeenAt ? localTimeText(d.lastSeenAt) : ""}</td>
                <td>
                  <button type="button" className="btn btn-small" onClick={() => void act(() => cloudSyncApi.renameDevice(d.id, (names[d.id] ?? d.name).trim()))}>
                    重命名
                  </button>
                  <button type="button" className="btn btn-small" onClick={() => void act(() => cloudSyncApi.removeDevice(d.id))}>
                    移除
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
    </section>
  );
}

function UnlinkedMemories() {
  const [ids, setIds] = useState<string[] | null>(null);
  const [paths, setPaths] = useState<Record<string, string>>({});
  const [failure, setFailure] = useState<ApiFailure | null>(null);
  const [done, setDone] = useState<BindOutcome | null>(null);
  const load = useCallback(() => {
    cloudSyncApi.unlinkedProjects().then(setIds, (error) => setFailure(failureOf(error)));
  }, []);
  useEffect(load, [load]);
  async function bind(id: string) {
    setFailure(null);
    setDone(null);
    try {
      setDone(await cloudSyncApi.bind(id, paths[id] ?? ""));
      load();
    } catch (error) {
      setFailure(failureOf(error));
    }
  }
  return (
    <section aria-labelledby="sync-memories-title">
      <h2 id="sync-memories-title">待关联的云端记忆</h2>
      {failure ? <ErrorBanner failure={failure} /> : null}
      {done ? (
        <p className="muted" role="status" data-testid="sync-bind-result">
          已关联到 {done.displayName}，合并 {done.mergedMemoryCount} 条记忆
        </p>
      ) : null}
      {ids && ids.length === 0 ? <p className="muted">没有待关联的记忆项目</p> : null}
      {ids?.map((id) => (
        <form
          key={id}
          className="usage-filter"
          data-testid="sync-unlinked"
          onSubmit={(e) => {
            e.preventDefault();
            void bind(id);
          }}
        >
          <span>{id}</span>
          <div className="field">
            <label htmlFor={`bind-${id}`}>本机文件夹</label>
            <input id={`bind-${id}`} value={paths[id] ?? ""} onChange={(e) => setPaths({ ...paths, [id]: e.target.value })} />
          </div>
          <button type="submit" className="btn btn-primary">
            关联
          </button>
        </form>
      ))}
    </section>
  );
}
