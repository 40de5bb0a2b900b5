// The Cloud storage screen: what the signed-in account keeps in the cloud, filtered and paged as the
// cloud pages it, each item downloadable; the cloud's change list; and the conflicts, each settled here.
// Every list comes from the cloud through the server; nothing is kept locally.
import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { ApiRequestError, type ApiFailure } from "../api/errors";
import {
  appendCloudPage,
  cloudApi,
  cloudDownloadPath,
  emptyCloudFilter,
  kindLabel,
  sizeText,
  type CloudChangePage,
  type CloudConflict,
  type CloudItem,
  type CloudItemFilter,
  type CloudPage,
  type ConflictChoice,
  type SyncItemKind,
} from "../api/cloud";
import { useSyncItemKinds } from "../state/use_sync_item_kinds";
import { desktopBridge } from "../desktop/bridge";
import { cloudSyncApi } from "../api/cloud_sync";
import { ErrorBanner, failureText } from "./ErrorBanner";


function failureOf(error: unknown): ApiFailure | null {
  return error instanceof ApiRequestError ? error.failure : null;
}

type Tab = "items" | "changes" | "conflicts";

export function CloudStorageScreen(props: { onClose: () => void }) {
  const [tab, setTab] = useState<Tab>("items");
  return (
    <main className="main account-screen cloud-screen" id="main" aria-labelledby="cloud-title" data-testid="cloud-screen">
      <header className="account-head">
        <h1 id="cloud-title">云端存储</h1>
        <button type="button" className="btn" onClick={props.onClose}>
          返回对话
        </button>
      </header>
      <div className="tabs" role="group" aria-label="云端存储视图">
        <button type="button" className="btn" aria-pressed={tab === "items"} onClick={() => setTab("items")}>
          项目
        </button>
        <button type="button" className="btn" aria-pressed={tab === "changes"} onClick={() => setTab("changes")}>
          变更
        </button>
        <button type="button" className="btn" aria-pressed={tab === "conflicts"} onClick={() => setTab("conflicts")}>
          冲突
        </button>
      </div>
      {tab === "items" ? <Items /> : tab === "changes" ? <Changes /> : <Conflicts />}
    </main>
  );
}

// A category's name as the server's kinds give it; the category itself until they are read.
function useCategoryText(): { kinds: SyncItemKind[]; categoryText: (category: string) => string } {
  const kinds = useSyncItemKinds().kinds ?? [];
  return { kinds, categoryText: (category) => kindLabel(kinds, category) };
}

// Answers that come back after a newer request was made are dropped, so a slow first page cannot
// overwrite the filtered one.
function useLatest() {
  const gen = useRef(0);
  return useCallback(() => {
    const mine = ++gen.current;
    return () => mine === gen.current;
  }, []);
}

// Downloads go through a hidden frame: content that the server sends as an attachment is saved by the
// browser and the frame stays empty, while a refusal (nobody signed in, the item gone) loads into the
// frame as the server's error text, which the screen shows instead of saving it as the file.
const DOWNLOAD_FRAME = "cloud-download";

function useDownloadFrame(onFailure: (message: string | null) => void) {
  const frame = useRef<HTMLIFrameElement>(null);
  const waiting = useRef<CloudItem | null>(null);
  const started = useCallback(
    (item: CloudItem) => {
      waiting.current = item;
      onFailure(null);
    },
    [onFailure],
  );
  const loaded = useCallback(() => {
    const item = waiting.current;
    const doc = frame.current?.contentDocument;
    if (!item || !doc || doc.location.href === "about:blank") return;
    waiting.current = null;
    const text = doc.body?.textContent ?? "";
    let message = text.trim();
    try {
      const body = JSON.parse(text) as { error?: unknown };
      if (typeof body.error === "string") message = body.error;
    } catch {
      // a plain-text refusal is shown as it came
    }
    onFailure(`下载 ${item.displayName} 失败：${message || "服务器没有返回内容"}`);
  }, [onFailure]);
  return { frame, started, loaded };
}

type SaveAs = { state: "asking"; item: CloudItem } | { state: "saving"; item: CloudItem; token: string; cancelling: boolean };

function errorText(error: unknown): string {
  const failure = failureOf(error);
  if (failure) return failureText(failure);
  return typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
}

// "另存为…" inside the desktop window: the window's save dialog picks the place and grants it; the server
// then writes only there. A dialog closed without a choice does nothing.
function useSaveAs() {
  const [running, setRunning] = useState<SaveAs | null>(null);
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);

  async function start(item: CloudItem) {
    const bridge = desktopBridge();
    if (!bridge || running) return;
    setNote(null);
    setRunning({ state: "asking", item });
    let token: unknown;
    try {
      token = await bridge.invoke<string | null>("authorize_cloud_storage_save_path", { itemId: item.id, defaultFileName: item.displayName });
    } catch (error) {
      setRunning(null);
      setNote({ ok: false, text: errorText(error) });
      return;
    }
    if (typeof token !== "string") {
      setRunning(null);
      return;
    }
    setRunning({ state: "saving", item, token, cancelling: false });
    try {
      await cloudApi.saveAs(item.id, token);
      setNote({ ok: true, text: `已保存：${item.displayName}` });
    } catch (error) {
      setNote({ ok: false, text: errorText(error) });
    } finally {
      setRunning(null);
    }
  }

  async function cancel() {
    if (running?.state !== "saving") return;
    setRunning({ ...running, cancelling: true });
    try {
      await cloudApi.cancelSaveAs(running.item.id, running.token);
    } catch (error) {
      setNote({ ok: false, text: errorText(error) });
    }
  }

  return { available: desktopBridge() !== null, running, note, start, cancel };
}

function Items() {
  const { kinds, categoryText } = useCategoryText();
  const [draft, setDraft] = useState<CloudItemFilter>(emptyCloudFilter);
  const [filter, setFilter] = useState<CloudItemFilter>(emptyCloudFilter);
  const [page, setPage] = useState<CloudPage<CloudItem> | null>(null);
  const [failure, setFailure] = useState<ApiFailure | null>(null);
  const [loading, setLoading] = useState(false);
  const latest = useLatest();
  const [downloadFailure, setDownloadFailure] = useState<string | null>(null);
  const download = useDownloadFrame(setDownloadFailure);
  const saveAs = useSaveAs();
  const [deleteNote, setDeleteNote] = useState<string | null>(null);

  // The cloud copy goes and this computer keeps its own; while a sync runs the server refuses with its text.
  async function deleteKeepingLocal(item: CloudItem) {
    setDeleteNote(null);
    try {
      await cloudSyncApi.deleteKeepingLocal(item);
      setDeleteNote(`已从云端删除 ${item.displayName}，本机保留`);
      setPage((p) => (p ? { ...p, items: p.items.filter((i) => i.id !== item.id) } : p));
    } catch (error) {
      const failure = failureOf(error);
      setDeleteNote(failure ? failureText(failure) : String(error));
    }
  }

  const load = useCallback(
    (after: string | null, shown: CloudPage<CloudItem> | null) => {
      const current = latest();
      setLoading(true);
      setFailure(null);
      cloudApi.items(filter, after).then(
        (next) => {
          if (!current()) return;
          setPage(appendCloudPage(shown, next));
          setLoading(false);
        },
        (error) => {
          if (!current()) return;
          setFailure(failureOf(error));
          setLoading(false);
        },
      );
    },
    [filter, latest],
  );
  useEffect(() => {
    setPage(null);
    load(null, null);
  }, [load]);

  function apply(event: FormEvent) {
    event.preventDefault();
    setFilter({ ...draft });
  }

  return (
    <section aria-labelledby="cloud-items-title">
      <h2 id="cloud-items-title">云端项目</h2>
      <form className="usage-filter" onSubmit={apply} data-testid="cloud-filter">
        <div className="field">
          <label htmlFor="cloud-category">类别</label>
          <select id="cloud-category" value={draft.category} onChange={(e) => setDraft({ ...draft, category: e.target.value })}>
            <option value="">全部</option>
            {kinds.map((k) => (
              <option key={k.category} value={k.category}>
                {k.label}
              </option>
            ))}
          </select>
        </div>
        <div className="field">
          <label htmlFor="cloud-group">分组</label>
          <select id="cloud-group" value={draft.group} onChange={(e) => setDraft({ ...draft, group: e.target.value as CloudItemFilter["group"] })}>
            <option value="">不分组</option>
            <option value="content">按内容</option>
            <option value="conversation">按对话</option>
          </select>
        </div>
        <div className="field">
          <label htmlFor="cloud-sort">排序</label>
          <select id="cloud-sort" value={draft.sort} disabled={draft.deleted} onChange={(e) => setDraft({ ...draft, sort: e.target.value as CloudItemFilter["sort"] })}>
            <option value="">默认</option>
            <option value="updated">最近更新</option>
          </select>
        </div>
        <div className="field field-check">
          <input id="cloud-deleted" type="checkbox" checked={draft.deleted} onChange={(e) => setDraft({ ...draft, deleted: e.target.checked })} />
          <label htmlFor="cloud-deleted">已删除的项目</label>
        </div>
        <button type="submit" className="btn btn-primary">
          筛选
        </button>
      </form>
      {failure ? <ErrorBanner failure={failure} /> : null}
      {downloadFailure ? (
        <p className="form-error" role="alert" data-testid="cloud-download-failure">
          {downloadFailure}
        </p>
      ) : null}
      {saveAs.note ? (
        <p className={saveAs.note.ok ? "muted" : "form-error"} role={saveAs.note.ok ? "status" : "alert"} data-testid="cloud-save-as-note">
          {saveAs.note.text}
        </p>
      ) : null}
      {saveAs.running?.state === "saving" ? (
        <p className="muted" role="status" data-testid="cloud-save-as-progress">
          正在另存为：{saveAs.running.item.displayName}{" "}
          <button type="button" className="btn btn-small" disabled={saveAs.running.cancelling} onClick={() => void saveAs.cancel()} data-testid="cloud-save-as-cancel">
            {saveAs.running.cancelling ? "正在取消…" : "取消"}
          </button>
        </p>
      ) : null}
      {deleteNote ? (
        <p className="muted" role="status" data-testid="cloud-delete-note">
          {deleteNote}
        </p>
      ) : null}
      {page && page.items.length === 0 ? <p className="muted">云端没有符合条件的项目</p> : null}
      {page && page.items.length > 0 ? (
        <table className="account-table" data-testid="cloud-items">
          <thead>
            <tr>
              <th>名称</th>
              <th>类别</th>
              <th>大小</th>
              <th>版本</th>
              <th>操作</th>
            </tr>
          </thead>
          <tbody>
            {page.items.map((item) => (
              <tr key={item.id} data-testid="cloud-item" data-id={item.id}>
                <td>
                  {item.displayName}
                  {item.hasConflict ? <span className="badge">有冲突</span> : null}
                  {item.copyKind === "conflict" ? <span className="badge">冲突副本</span> : item.copyKind === "restore" ? <span className="badge">恢复副本</span> : null}
                </td>
                <td>{categoryText(item.category)}</td>
                <td>{sizeText(item.sizeBytes)}</td>
                <td>{item.revision}</td>
                <td>
                  <a className="btn btn-small" href={cloudDownloadPath(item)} target={DOWNLOAD_FRAME} onClick={() => download.started(item)} aria-label={`下载 ${item.displayName}`}>
                    下载
                  </a>
                  {saveAs.available ? (
                    <button
                      type="button"
                      className="btn btn-small"
                      disabled={saveAs.running !== null}
                      onClick={() => void saveAs.start(item)}
                      aria-label={`另存为 ${item.displayName}`}
                      data-testid="cloud-save-as"
                    >
                      另存为…
                    </button>
                  ) : null}
                  {!filter.deleted ? (
                    <button type="button" className="btn btn-small" onClick={() => void deleteKeepingLocal(item)} aria-label={`仅删除云端 ${item.displayName}`}>
                      仅删除云端，保留本机
                    </button>
                  ) : null}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      {loading ? <p className="muted">正在加载…</p> : null}
      <iframe name={DOWNLOAD_FRAME} title="下载" hidden ref={download.frame} onLoad={download.loaded} />
      {page?.nextCursor && !loading ? (
        <button type="button" className="btn" onClick={() => load(page.nextCursor, page)} data-testid="cloud-more">
          加载更多
        </button>
      ) : null}
    </section>
  );
}

function Changes() {
  const { categoryText } = useCategoryText();
  const [after, setAfter] = useState("");
  const [asked, setAsked] = useState<string | null>(null);
  const [page, setPage] = useState<CloudChangePage | null>(null);
  const [failure, setFailure] = useState<ApiFailure | null>(null);
  const latest = useLatest();

  useEffect(() => {
    const current = latest();
    setFailure(null);
    setPage(null);
    cloudApi.changes(asked).then(
      (p) => current() && setPage(p),
      (error) => current() && setFailure(failureOf(error)),
    );
  }, [asked, latest]);

  return (
    <section aria-labelledby="cloud-changes-title">
      <h2 id="cloud-changes-title">云端变更</h2>
      <form
        className="usage-filter"
        onSubmit={(e) => {
          e.preventDefault();
          setAsked(after.trim() ? after.trim() : null);
        }}
      >
        <div className="field">
          <label htmlFor="cloud-after-revision">起始版本之后</label>
          <input id="cloud-after-revision" type="text" inputMode="numeric" placeholder="留空为全部" value={after} onChange={(e) => setAfter(e.target.value)} />
        </div>
        <button type="submit" className="btn btn-primary">
          查询
        </button>
      </form>
      {failure ? <ErrorBanner failure={failure} /> : null}
      {page ? (
        <>
          {page.latestRevision ? <p className="muted">最新版本：{page.latestRevision}</p> : null}
          {page.changes.length === 0 ? <p className="muted">没有变更</p> : null}
          {page.changes.length > 0 ? (
            <table className="account-table" data-testid="cloud-changes">
              <thead>
                <tr>
                  <th>名称</th>
                  <th>类别</th>
                  <th>变更</th>
                  <th>版本</th>
                </tr>
              </thead>
              <tbody>
                {page.changes.map((c) => (
                  <tr key={`${c.kind}:${c.id}`} data-testid="cloud-change">
                    <td>{c.displayName}</td>
                    <td>{categoryText(c.category)}</td>
                    <td>{c.kind === "deleted" ? "已删除" : "已更新"}</td>
                    <td>{c.revision}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          ) : null}
          {page.hasMore && page.latestRevision && page.latestRevision !== asked ? (
            <button type="button" className="btn" onClick={() => setAsked(page.latestRevision)}>
              之后的变更
            </button>
          ) : null}
        </>
      ) : failure ? null : (
        <p className="muted">正在加载…</p>
      )}
    </section>
  );
}

// The cloud's conflicts, each settled here; the 云同步 screen offers the same list beside the changes a
// conflict holds on this device.
export function Conflicts() {
  const { categoryText } = useCategoryText();
  const [page, setPage] = useState<CloudPage<CloudConflict> | null>(null);
  const [failure, setFailure] = useState<ApiFailure | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const latest = useLatest();

  const load = useCallback(
    (after: string | null, shown: CloudPage<CloudConflict> | null) => {
      const current = latest();
      setFailure(null);
      cloudApi.conflicts(after).then(
        (next) => current() && setPage(appendCloudPage(shown, next)),
        (error) => current() && setFailure(failureOf(error)),
      );
    },
    [latest],
  );
  useEffect(() => load(null, null), [load]);

  async function resolve(conflict: CloudConflict, choice: ConflictChoice) {
    setBusy(conflict.id);
    setFailure(null);
    setNote(null);
    try {
      await cloudApi.resolve(conflict.id, choice);
      setNote(`已解决：${conflict.displayName}`);
      setPage((p) => (p ? { ...p, items: p.items.filter((c) => c.id !== conflict.id) } : p));
    } catch (error) {
      setFailure(failureOf(error));
    } finally {
      setBusy(null);
    }
  }

  return (
    <section aria-labelledby="cloud-conflicts-title">
      <h2 id="cloud-conflicts-title">同步冲突</h2>
      {failure ? <ErrorBanner failure={failure} /> : null}
      {note ? (
        <p className="muted" role="status">
          {note}
        </p>
      ) : null}
      {page && page.items.length === 0 ? <p className="muted">没有冲突</p> : null}
      {page && page.items.length > 0 ? (
        <table className="account-table" data-testid="cloud-conflicts">
          <thead>
            <tr>
              <th>名称</th>
              <th>类别</th>
              <th>说明</th>
              <th>解决</th>
            </tr>
          </thead>
          <tbody>
            {page.items.map((c) => (
              <tr key={c.id} data-testid="cloud-conflict" data-id={c.id}>
                <td>{c.displayName}</td>
                <td>{categoryText(c.category)}</td>
                <td>{c.detail}</td>
                <td>
                  <button type="button" className="btn btn-small" disabled={busy !== null} onClick={() => void resolve(c, "local")}>
                    保留本机
                  </button>
                  <button type="button" className="btn btn-small" disabled={busy !== null} onClick={() => void resolve(c, "remote")}>
                    保留云端
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      {page?.nextCursor ? (
        <button type="button" className="btn" onClick={() => load(page.nextCursor, page)}>
          加载更多
        </button>
      ) : null}
    </section>
  );
}
