// The skills screen: the installed skills with their switches, a workspace's read-only skills, one skill's
// SKILL.md, import from a local folder or zip, export as a zip, sharing by link, and the marketplace with
// its preview and install. Loaded on demand: most sessions never open it.
import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, useCallback, useEffect, useMemo, useRef, useState, type FormEvent } from "react";
import { apiRequest, apiUrl, segment } from "../api/client";
import { ApiRequestError } from "../api/errors";
import { subscribeSocket } from "../events/bus";
import { Dialog } from "../ui/Dialog";
import { FailureLine, failureOf, type ShownFailure } from "../ui/FailureLine";
import { readableTime } from "../ui/time_text";
import { filterSkills, importRefusalText, readMarketPage, readShares, readSkills, sourceText, type MarketItem, type MarketPage, type SkillItem, type SkillShare } from "./model";
import "../styles/skills.css";

type Tab = "installed" | "workspace" | "market";

// An install refused with the import's own record reads as its sentence (what to do), the record behind
// the details; any other failure as usual.
function importFailure(error: unknown, action: string): ShownFailure {
  const raw = error instanceof ApiRequestError && (error.failure.kind === "api" || error.failure.kind === "rejection") ? error.failure.message : null;
  const said = raw === null ? null : importRefusalText(raw);
  if (raw !== null && said !== null && said !== raw) return { text: `${action}：${said}`, raw };
  return failureOf(error, action);
}

const ROW_HEIGHT = 76;

// The folder each source was last imported into (the import answers its path), for the page's life: a
// second import of the same source while that skill is still installed is refused here, in the words the
// server would use, without a request the server can only refuse.
const importedFrom = new Map<string, string>();

export function reimportRefusal(sourcePath: string, replace: boolean, installed: SkillItem[] | null): string | null {
  const folder = importedFrom.get(sourcePath);
  if (replace || folder === undefined) return null;
  const skill = installed?.find((s) => s.packageId === folder);
  if (!skill) return null;
  return importRefusalText(JSON.stringify({ kind: "alreadyExists", detail: { skillId: folder, existingVersion: skill.version || null } }));
}

export function rememberImport(sourcePath: string, answer: unknown): void {
  const folder = typeof answer === "string" ? answer.split(/[\\/]/).filter(Boolean).pop() : undefined;
  if (folder) importedFrom.set(sourcePath, folder);
}

export function SkillsScreen(props: { onClose: () => void }) {
  const [tab, setTab] = useState<Tab>("installed");
  const [skills, setSkills] = useState<SkillItem[] | null>(null);
  const [failure, setFailure] = useState<ShownFailure | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const [detail, setDetail] = useState<{ skill: SkillItem; text: string | null } | null>(null);
  const [sharing, setSharing] = useState<SkillItem | null>(null);
  const [importOpen, setImportOpen] = useState(false);
  const [busy, setBusy] = useState<Set<string>>(new Set());
  const [removing, setRemoving] = useState<SkillItem | null>(null);
  const [removeFailure, setRemoveFailure] = useState<ShownFailure | null>(null);
  const [removeBusy, setRemoveBusy] = useState(false);

  const load = useCallback(async () => {
    try {
      setSkills(readSkills(await apiRequest<unknown>("GET", "/api/v1/skills")));
      setFailure(null);
    } catch (error) {
      setFailure(failureOf(error, "读取技能列表失败"));
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  useEffect(
    () =>
      subscribeSocket({
        onOpen: () => void load(),
        onFrame: (_epoch, frame) => {
          if (frame.type === "skill:registry-refreshed" || frame.type === "skill:enablement-changed") void load();
        },
      }),
    [load],
  );

  const toggle = useCallback(async (skill: SkillItem, enabled: boolean) => {
    setBusy((b) => new Set(b).add(skill.id));
    setFailure(null);
    try {
      const changed = readSkills([await apiRequest<unknown>("PATCH", `/api/v1/skills/${segment(skill.id)}`, { enabled })])[0];
      if (changed) setSkills((list) => list?.map((s) => (s.id === changed.id ? changed : s)) ?? list);
    } catch (error) {
      setFailure(failureOf(error, enabled ? "启用技能失败" : "停用技能失败"));
    } finally {
      setBusy((b) => {
        const next = new Set(b);
        next.delete(skill.id);
        return next;
      });
    }
  }, []);

  const openDetail = useCallback(async (skill: SkillItem) => {
    setDetail({ skill, text: null });
    try {
      const answer = await apiRequest<{ rawContent?: unknown; body?: unknown } | null>("GET", `/api/v1/skills/${segment(skill.id)}`);
      const text = typeof answer?.rawContent === "string" ? answer.rawContent : typeof answer?.body === "string" ? answer.body : "";
      setDetail({ skill, text: answer === null ? "这个技能已不存在，请刷新列表。" : text });
    } catch (error) {
      setDetail(null);
      setFailure(failureOf(error, "读取技能内容失败"));
    }
  }, []);

  const shown = useMemo(() => filterSkills(skills ?? [], query), [skills, query]);

  const askRemove = useCallback((skill: SkillItem) => {
    setRemoveFailure(null);
    setRemoving(skill);
  }, []);
  // A skill of the user's own folder goes with its folder, through the custom skill route.
  async function remove(skill: SkillItem) {
    setRemoveBusy(true);
    setRemoveFailure(null);
    try {
      await apiRequest<unknown>("DELETE", `/api/v1/skills/custom/${segment(skill.packageId)}`);
      setRemoving(null);
      setNotice(`已删除「${skill.displayName}」`);
      await load();
    } catch (error) {
      setRemoveFailure(failureOf(error, "删除技能失败"));
    } finally {
      setRemoveBusy(false);
    }
  }

  return (
    <main className="main settings skills-screen" aria-label="技能" data-testid="skills-view">
      <div className="settings-head">
        <h2>技能</h2>
        <button type="button" className="btn" onClick={props.onClose}>
          返回对话
        </button>
      </div>
      <div className="tabs" role="tablist" aria-label="技能分类">
        {(
          [
            ["installed", "已安装"],
            ["workspace", "工作区技能"],
            ["market", "技能市场"],
          ] as [Tab, string][]
        ).map(([which, label]) => (
          <button key={which} type="button" role="tab" className="btn" aria-selected={tab === which} onClick={() => setTab(which)}>
            {label}
          </button>
        ))}
      </div>
      {failure ? <FailureLine failure={failure} onDismiss={() => setFailure(null)} /> : null}
      {notice ? (
        <p className="notice notice-info" role="status" data-testid="skills-notice">
          {notice}
        </p>
      ) : null}
      {tab === "installed" ? (
        <section className="settings-section" aria-label="已安装的技能">
          <div className="skills-toolbar">
            <input type="search" aria-label="筛选技能" placeholder="按名称或说明筛选" value={query} onChange={(e) => setQuery(e.target.value)} />
            <button type="button" className="btn" onClick={() => setImportOpen(true)}>
              导入技能
            </button>
            <button type="button" className="btn" onClick={() => void load()}>
              刷新
            </button>
          </div>
          {skills === null && !failure ? <p className="muted">正在加载…</p> : null}
          {skills && skills.length === 0 ? <p className="muted">还没有安装技能。可以从技能市场安装，或导入本机的技能文件夹。</p> : null}
          {skills && skills.length > 0 && shown.length === 0 ? <p className="muted">没有匹配的技能。</p> : null}
          <SkillList skills={shown} busy={busy} onToggle={toggle} onDetail={openDetail} onShare={setSharing} onRemove={askRemove} />
        </section>
      ) : null}
      {tab === "workspace" ? <WorkspaceSkills onDetail={openDetail} /> : null}
      {tab === "market" ? (
        <Marketplace
          installed={skills ?? []}
          onInstalled={(name) => {
            setNotice(`已安装「${name}」`);
            void load();
          }}
        />
      ) : null}
      <Dialog open={detail !== null} title={detail ? detail.skill.displayName : ""} onClose={() => setDetail(null)}>
        {detail?.text === null ? <p className="muted">正在加载…</p> : <pre className="skill-body" data-testid="skill-body">{detail?.text}</pre>}
        <div className="dialog-buttons">
          <button type="button" className="btn" onClick={() => setDetail(null)} autoFocus>
            关闭
          </button>
        </div>
      </Dialog>
      <ImportDialog
        open={importOpen}
        installed={skills}
        onClose={() => setImportOpen(false)}
        onImported={(name) => {
          setImportOpen(false);
          setNotice(`已导入「${name}」`);
          void load();
        }}
      />
      <SkillShareDialog skill={sharing} onClose={() => setSharing(null)} />
      <Dialog open={removing !== null} title="删除技能" onClose={() => setRemoving(null)}>
        <p data-testid="skill-remove-question">
          删除「{removing?.displayName}」？这个技能的文件夹会从本机删除，之后用到它的对话和数字员工将不再能使用它。
        </p>
        {removeFailure ? <FailureLine failure={removeFailure} /> : null}
        <div className="dialog-buttons">
          <button type="button" className="btn btn-danger" disabled={removeBusy} onClick={() => removing && void remove(removing)} data-testid="skill-remove-confirm">
            {removeBusy ? "正在删除…" : "删除"}
          </button>
          <button type="button" className="btn" onClick={() => setRemoving(null)} autoFocus>
            取消
          </button>
        </div>
      </Dialog>
    </main>
  );
}

// The installed list, virtualised: a user with hundreds of skills gets the first screenful at once.
const SkillList = memo(function SkillList(props: {
  skills: SkillItem[];
  busy: Set<string>;
  onToggle: (skill: SkillItem, enabled: boolean) => void;
  onDetail: (skill: SkillItem) => void;
  onShare: (skill: SkillItem) => void;
  onRemove: (skill: SkillItem) => void;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: props.skills.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 8,
    getItemKey: (i) => props.skills[i]?.id ?? i,
    initialRect: { width: 800, height: 600 },
  });
  useEffect(() => {
    if (props.skills.length > 0) requestAnimationFrame(() => performance.mark("tarvo:skills-painted"));
  }, [props.skills.length > 0]); // eslint-disable-line react-hooks/exhaustive-deps
  if (props.skills.length === 0) return null;
  return (
    <div className="skills-scroll" ref={scroller} data-testid="skills-list">
      <ul style={{ height: virtualizer.getTotalSize(), position: "relative" }} className="skills-rows">
        {virtualizer.getVirtualItems().map((item) => {
          const skill = props.skills[item.index];
          if (!skill) return null;
          return (
            <li
              key={item.key}
              className="skill-row"
              data-testid="skill-row"
              data-skill-id={skill.id}
              data-index={item.index}
              ref={virtualizer.measureElement}
              style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${item.start}px)` }}
            >
              <SkillRow skill={skill} busy={props.busy.has(skill.id)} onToggle={props.onToggle} onDetail={props.onDetail} onShare={props.onShare} onRemove={props.onRemove} />
            </li>
          );
        })}
      </ul>
    </div>
  );
});

function SkillRow(props: {
  skill: SkillItem;
  busy: boolean;
  onToggle: (skill: SkillItem, enabled: boolean) => void;
  onDetail: (skill: SkillItem) => void;
  onShare: (skill: SkillItem) => void;
  onRemove: (skill: SkillItem) => void;
}) {
  const { skill } = props;
  const exportable = skill.source === "user" || skill.source === "global" || skill.source === "tenant";
  // The user's own skills (imported or installed into the user's folder) can be deleted.
  const removable = skill.source === "user";
  return (
    <div className="skill-card">
      <div className="skill-main">
        <div className="skill-head">
          <strong className="skill-name">{skill.displayName}</strong>
          <span className="badge">{sourceText(skill.source)}</span>
          {skill.version ? <span className="muted small">版本 {skill.version}</span> : null}
          {skill.updatedAt ? <span className="muted small">更新于 {readableTime(skill.updatedAt)}</span> : null}
        </div>
        <p className="muted skill-desc">{skill.description || "（没有说明）"}</p>
      </div>
      <div className="skill-actions">
        <label className="switch" title={skill.toggleable ? undefined : "这个技能不能停用"}>
          <input
            type="checkbox"
            role="switch"
            aria-label={`启用 ${skill.displayName}`}
            checked={skill.enabled}
            disabled={!skill.toggleable || props.busy}
            onChange={(e) => props.onToggle(skill, e.target.checked)}
            data-testid="skill-enabled"
          />
          <span>{skill.enabled ? "已启用" : "已停用"}</span>
        </label>
        <button type="button" className="btn btn-small" onClick={() => props.onDetail(skill)}>
          查看
        </button>
        {exportable ? (
          <a className="btn btn-small" href={apiUrl(`/api/v1/skills/${segment(skill.packageId)}/export`)} download data-testid="skill-export">
            导出
          </a>
        ) : null}
        {exportable ? (
          <button type="button" className="btn btn-small" onClick={() => props.onShare(skill)}>
            分享
          </button>
        ) : null}
        {removable ? (
          <button type="button" className="btn btn-small" onClick={() => props.onRemove(skill)} data-testid="skill-remove">
            删除
          </button>
        ) : null}
      </div>
    </div>
  );
}

function WorkspaceSkills(props: { onDetail: (skill: SkillItem) => void }) {
  const [path, setPath] = useState("");
  const [skills, setSkills] = useState<SkillItem[] | null>(null);
  const [failure, setFailure] = useState<ShownFailure | null>(null);
  const read = useCallback(async (folder: string) => {
    setFailure(null);
    try {
      const query = folder.trim() ? `?workspacePath=${encodeURIComponent(folder)}` : "";
      setSkills(readSkills(await apiRequest<unknown>("GET", `/api/v1/skills/workspace${query}`)));
    } catch (error) {
      setFailure(failureOf(error, "读取工作区技能失败"));
    }
  }, []);
  useEffect(() => {
    void read("");
  }, [read]);
  return (
    <section className="settings-section" aria-label="工作区技能">
      <p className="muted">工作区文件夹里 skills 与 .agents/skills 下的技能，只读，随工作区一起使用。</p>
      <form
        className="skills-toolbar"
        onSubmit={(e) => {
          e.preventDefault();
          void read(path);
        }}
      >
        <input aria-label="工作区文件夹" placeholder="工作区文件夹的完整路径（留空为默认文件夹）" value={path} onChange={(e) => setPath(e.target.value)} />
        <button type="submit" className="btn">
          查看
        </button>
      </form>
      {failure ? <FailureLine failure={failure} /> : null}
      {skills === null && !failure ? <p className="muted">正在加载…</p> : null}
      {skills && skills.length === 0 ? <p className="muted">这个工作区没有技能。</p> : null}
      <ul className="skills-plain">
        {skills?.map((s) => (
          <li key={s.id} className="skill-card" data-testid="workspace-skill">
            <div className="skill-main">
              <div className="skill-head">
                <strong className="skill-name">{s.displayName}</strong>
                <span className="badge">{sourceText(s.source)}</span>
              </div>
              <p className="muted skill-desc">{s.description || "（没有说明）"}</p>
            </div>
            <button type="button" className="btn btn-small" onClick={() => props.onDetail(s)}>
              查看
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

function Marketplace(props: { installed: SkillItem[]; onInstalled: (name: string) => void }) {
  const [search, setSearch] = useState("");
  const [page, setPage] = useState<MarketPage | null>(null);
  const [failure, setFailure] = useState<ShownFailure | null>(null);
  const [preview, setPreview] = useState<{ item: MarketItem; text: string | null } | null>(null);
  const [installing, setInstalling] = useState<string | null>(null);
  const [pageNo, setPageNo] = useState(1);
  const read = useCallback(async (text: string, n: number) => {
    setFailure(null);
    try {
      const params = new URLSearchParams({ page: String(n), size: "30" });
      if (text.trim()) params.set("search", text.trim());
      setPage(readMarketPage(await apiRequest<unknown>("GET", `/api/v1/skills/marketplace?${params.toString()}`)));
    } catch (error) {
      setFailure(failureOf(error, "读取技能市场失败"));
    }
  }, []);
  useEffect(() => {
    void read("", 1);
  }, [read]);
  const installedIds = useMemo(() => new Set(props.installed.map((s) => s.packageId)), [props.installed]);

  async function showPreview(item: MarketItem) {
    setPreview({ item, text: null });
    try {
      const answer = await apiRequest<{ rawContent?: unknown }>("GET", `/api/v1/skills/marketplace/${item.id}/preview?pluginId=${encodeURIComponent(item.pluginId)}`);
      setPreview({ item, text: typeof answer?.rawContent === "string" ? answer.rawContent : "" });
    } catch (error) {
      setPreview(null);
      setFailure(failureOf(error, "预览技能失败"));
    }
  }

  async function install(item: MarketItem) {
    setInstalling(item.pluginId);
    setFailure(null);
    try {
      await apiRequest<unknown>("POST", `/api/v1/skills/marketplace/${item.id}/install`, { pluginId: item.pluginId });
      setPreview(null);
      props.onInstalled(item.name);
    } catch (error) {
      setFailure(importFailure(error, "安装技能失败"));
    } finally {
      setInstalling(null);
    }
  }

  const pages = page ? Math.max(1, Math.ceil(page.total / Math.max(1, page.size))) : 1;
  return (
    <section className="settings-section" aria-label="技能市场">
      <form
        className="skills-toolbar"
        onSubmit={(e) => {
          e.preventDefault();
          setPageNo(1);
          void read(search, 1);
        }}
      >
        <input type="search" aria-label="搜索技能市场" placeholder="搜索技能" value={search} onChange={(e) => setSearch(e.target.value)} />
        <button type="submit" className="btn">
          搜索
        </button>
      </form>
      {failure ? <FailureLine failure={failure} onDismiss={() => setFailure(null)} /> : null}
      {page === null && !failure ? <p className="muted">正在加载…</p> : null}
      {page && page.items.length === 0 ? <p className="muted">没有找到技能。</p> : null}
      <ul className="skills-plain">
        {page?.items.map((item) => {
          const installed = installedIds.has(item.pluginId);
          return (
            <li key={item.id} className="skill-card" data-testid="market-item" data-plugin-id={item.pluginId}>
              <div className="skill-main">
                <div className="skill-head">
                  <strong className="skill-name">{item.name}</strong>
                  {item.version ? <span className="muted small">版本 {item.version}</span> : null}
                  <span className="muted small">下载 {item.downloads} 次</span>
                </div>
                <p className="muted skill-desc">{item.description || "（没有说明）"}</p>
              </div>
              <div className="skill-actions">
                <button type="button" className="btn btn-small" onClick={() => void showPreview(item)}>
                  预览
                </button>
                <button type="button" className="btn btn-small btn-primary" disabled={installing !== null} onClick={() => void install(item)} data-testid="market-install">
                  {installing === item.pluginId ? "正在安装…" : installed ? "重新安装" : "安装"}
                </button>
              </div>
            </li>
          );
        })}
      </ul>
      {page && pages > 1 ? (
        <div className="settings-actions">
          <button type="button" className="btn" disabled={pageNo <= 1} onClick={() => { setPageNo(pageNo - 1); void read(search, pageNo - 1); }}>
            上一页
          </button>
          <span className="muted">
            第 {pageNo} / {pages} 页
          </span>
          <button type="button" className="btn" disabled={pageNo >= pages} onClick={() => { setPageNo(pageNo + 1); void read(search, pageNo + 1); }}>
            下一页
          </button>
        </div>
      ) : null}
      <Dialog open={preview !== null} title={preview ? `预览：${preview.item.name}` : ""} onClose={() => setPreview(null)}>
        {preview?.text === null ? <p className="muted">正在下载预览…</p> : <pre className="skill-body" data-testid="market-preview">{preview?.text}</pre>}
        <div className="dialog-buttons">
          {preview ? (
            <button type="button" className="btn btn-primary" disabled={installing !== null} onClick={() => void install(preview.item)}>
              安装
            </button>
          ) : null}
          <button type="button" className="btn" onClick={() => setPreview(null)}>
            关闭
          </button>
        </div>
      </Dialog>
    </section>
  );
}

// A skill imported from a path on this machine (a folder, a zip or a SKILL.md), or from a zip or SKILL.md the
// browser hands over (picked or dropped): that file goes to the server's disk through the upload route
// first, then the same import takes its path.
function ImportDialog(props: { open: boolean; installed: SkillItem[] | null; onClose: () => void; onImported: (name: string) => void }) {
  const [path, setPath] = useState("");
  const [failure, setFailure] = useState<ShownFailure | null>(null);
  const [saving, setSaving] = useState<string | null>(null);
  const [replace, setReplace] = useState(false);
  const [over, setOver] = useState(false);
  const picker = useRef<HTMLInputElement>(null);
  async function importFrom(sourcePath: string, name: string, source = sourcePath) {
    rememberImport(source, await apiRequest<unknown>("POST", "/api/v1/skills/custom", { sourcePath, force: replace }));
    props.onImported(name.replace(/\.(zip|md)$/i, ""));
  }
  async function submit(event: FormEvent) {
    event.preventDefault();
    const typed = path.trim();
    if (!typed || saving) return;
    const refused = reimportRefusal(typed, replace, props.installed);
    if (refused) {
      setFailure({ text: `导入技能失败：${refused}`, raw: null });
      return;
    }
    setSaving("正在导入…");
    setFailure(null);
    try {
      await importFrom(typed, typed.split(/[\\/]/).filter(Boolean).pop() ?? typed);
      setPath("");
    } catch (error) {
      setFailure(importFailure(error, "导入技能失败"));
    } finally {
      setSaving(null);
    }
  }
  async function upload(files: File[]) {
    const file = files[0];
    if (!file || saving) return;
    setFailure(null);
    if (!/\.(zip|md)$/i.test(file.name)) {
      setFailure({ text: "请选择技能的 zip 压缩包或 SKILL.md 文件。", raw: null });
      return;
    }
    // Each upload lands under a path of its own: a file picked again is known by its name, size and time.
    const source = `picked:${file.name}:${file.size}:${file.lastModified}`;
    const refused = reimportRefusal(source, replace, props.installed);
    if (refused) {
      setFailure({ text: `导入技能失败：${refused}`, raw: null });
      if (picker.current) picker.current.value = "";
      return;
    }
    setSaving(`正在上传 ${file.name}…`);
    try {
      const { uploadFile } = await import("../chat/upload");
      const stored = await uploadFile(file, file.name);
      setSaving("正在导入…");
      // A SKILL.md is installed under the name its front matter gives; a zip by its file's name.
      const named = /\.md$/i.test(file.name) ? /^name:\s*(.+)$/m.exec(await file.text())?.[1]?.trim() : null;
      await importFrom(stored, named || file.name, source);
    } catch (error) {
      setFailure(importFailure(error, "导入技能失败"));
    } finally {
      setSaving(null);
      if (picker.current) picker.current.value = "";
    }
  }
  return (
    <Dialog open={props.open} title="导入技能" onClose={props.onClose}>
      <div
        className={`skill-drop${over ? " skill-drop-over" : ""}`}
        data-testid="skill-drop"
        onDragOver={(e) => {
          if (!e.dataTransfer.types.includes("Files")) return;
          e.preventDefault();
          setOver(true);
        }}
        onDragLeave={() => setOver(false)}
        onDrop={(e) => {
          if (!e.dataTransfer.types.includes("Files")) return;
          e.preventDefault();
          setOver(false);
          void upload(Array.from(e.dataTransfer.files));
        }}
      >
        <p>把技能的 zip 压缩包或 SKILL.md 拖到这里，或</p>
        <button type="button" className="btn" disabled={saving !== null} onClick={() => picker.current?.click()}>
          选择文件…
        </button>
        <input
          ref={picker}
          type="file"
          accept=".zip,.md,application/zip"
          hidden
          aria-label="选择技能文件"
          data-testid="skill-file"
          onChange={(e) => void upload(Array.from(e.target.files ?? []))}
        />
      </div>
      <form onSubmit={(e) => void submit(e)} aria-label="导入技能">
        <label className="field">
          <span>或填写本机上技能文件夹、zip 文件的完整路径</span>
          <input value={path} onChange={(e) => setPath(e.target.value)} placeholder="例如 /home/me/skills/report-writer" autoFocus />
        </label>
        <label className="field-inline">
          <input type="checkbox" checked={replace} onChange={(e) => setReplace(e.target.checked)} /> 已有同名技能时替换
        </label>
        {saving ? (
          <p className="muted" role="status" data-testid="skill-import-progress">
            {saving}
          </p>
        ) : null}
        {failure ? <FailureLine failure={failure} /> : null}
        <div className="dialog-buttons">
          <button type="submit" className="btn btn-primary" disabled={saving !== null || !path.trim()}>
            {saving ? "正在导入…" : "导入"}
          </button>
          <button type="button" className="btn" onClick={props.onClose}>
            取消
          </button>
        </div>
      </form>
    </Dialog>
  );
}

// Sharing a skill by link: the new link to copy, and the user's shares of it with their revocation.
function SkillShareDialog(props: { skill: SkillItem | null; onClose: () => void }) {
  const { skill } = props;
  const [shares, setShares] = useState<SkillShare[] | null>(null);
  const [failure, setFailure] = useState<ShownFailure | null>(null);
  const [made, setMade] = useState<string | null>(null);
  const [working, setWorking] = useState(false);
  const [copied, setCopied] = useState<string | null>(null);
  const loadShares = useCallback(async () => {
    try {
      setShares(readShares(await apiRequest<unknown>("GET", "/api/v1/skills/shares")));
    } catch (error) {
      setShares([]);
      setFailure(failureOf(error, "读取分享记录失败"));
    }
  }, []);
  useEffect(() => {
    if (!skill) return;
    setMade(null);
    setFailure(null);
    setCopied(null);
    void loadShares();
  }, [skill, loadShares]);
  async function share() {
    if (!skill) return;
    setWorking(true);
    setFailure(null);
    try {
      const answer = await apiRequest<{ shareUrl?: unknown }>("POST", `/api/v1/skills/${segment(skill.packageId)}/shares`);
      setMade(typeof answer?.shareUrl === "string" ? answer.shareUrl : "");
      await loadShares();
    } catch (error) {
      setFailure(failureOf(error, "创建分享链接失败"));
    } finally {
      setWorking(false);
    }
  }
  async function revoke(storageId: string) {
    setFailure(null);
    try {
      await apiRequest<unknown>("DELETE", `/api/v1/skills/shares/${segment(storageId)}`);
      await loadShares();
    } catch (error) {
      setFailure(failureOf(error, "取消分享失败"));
    }
  }
  const own = skill ? (shares ?? []).filter((s) => s.skillName === skill.displayName || s.skillName === skill.packageId) : [];
  return (
    <Dialog open={skill !== null} title={skill ? `分享技能：${skill.displayName}` : ""} onClose={props.onClose}>
      <p className="muted">分享后，得到链接的人可以安装这个技能的当前版本。</p>
      {made !== null ? (
        <p className="skill-share-link">
          <input readOnly aria-label="分享链接" value={made} data-testid="skill-share-url" />
          <button
            type="button"
            className="btn btn-small"
            onClick={() => void navigator.clipboard?.writeText(made).then(() => setCopied("已复制"), () => setCopied("复制失败"))}
          >
            {copied ?? "复制链接"}
          </button>
        </p>
      ) : null}
      {failure ? <FailureLine failure={failure} /> : null}
      {own.length > 0 ? (
        <ul className="skills-plain" aria-label="已有的分享">
          {own.map((s) => (
            <li key={s.storageId} className="skill-card">
              <span className="skill-main">
                {s.skillVersion ? `版本 ${s.skillVersion} · ` : ""}
                {readableTime(s.createdAt)}
              </span>
              <button type="button" className="btn btn-small" onClick={() => void revoke(s.storageId)}>
                取消分享
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      <div className="dialog-buttons">
        <button type="button" className="btn btn-primary" disabled={working} onClick={() => void share()}>
          {working ? "正在创建…" : "创建分享链接"}
        </button>
        <button type="button" className="btn" onClick={props.onClose}>
          关闭
        </button>
      </div>
    </Dialog>
  );
}
