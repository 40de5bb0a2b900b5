// The workplace directory browser: the cloud's employee and expert-team templates of one language, by
// category, with the featured ones first. The server answers from its cache while that is fresh (and
// refreshes a stale one in the background); the refresh button asks the cloud now. Picking an entry shows
// its details and lets the user create from it: an employee from an employee template, a conversation
// with the team from an expert-team template. The server's answer to the create call is shown as it comes.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api } from "../api/client";
import { ApiRequestError, type ApiFailure } from "../api/errors";
import type { DirectoryItem, WorkplaceDirectory } from "../api/types";
import {
  directoryLanguages,
  EMPLOYEE_TEMPLATE,
  EXPERT_TEAM_TEMPLATE,
  featuredItems,
  itemCount,
  itemKey,
  itemName,
  itemsOf,
  kindLabel,
  sortedCategories,
} from "../state/directory";
import { ErrorBanner } from "./ErrorBanner";
import "../styles/directory.css";

function failureOf(error: unknown): ApiFailure | null {
  return error instanceof ApiRequestError ? error.failure : null;
}

type CreateOutcome = { state: "busy" } | { state: "done"; text: string } | { state: "failed"; failure: ApiFailure | null };

export function WorkplaceDirectoryView(props: {
  onClose: () => void;
  // Starts a conversation for an expert team; its id, or null when it could not be made.
  onStartTeam: (teamName: string) => Promise<string | null>;
}) {
  const [lang, setLang] = useState("zh-CN");
  const [catalog, setCatalog] = useState<WorkplaceDirectory | null>(null);
  const [failure, setFailure] = useState<ApiFailure | null>(null);
  const [loading, setLoading] = useState(true);
  const [category, setCategory] = useState<string | null>(null);
  const [picked, setPicked] = useState<DirectoryItem | null>(null);
  const generation = useRef(0);

  const load = useCallback((language: string, force: boolean) => {
    const gen = ++generation.current;
    setLoading(true);
    setFailure(null);
    api.workplaceDirectory(language, force).then(
      (value) => {
        if (gen !== generation.current) return;
        setCatalog(value);
        setLoading(false);
      },
      (error) => {
        if (gen !== generation.current) return;
        setFailure(failureOf(error));
        setLoading(false);
      },
    );
  }, []);
  useEffect(() => load(lang, false), [lang, load]);

  // A category that the new catalog no longer has falls back to all items; so does a picked entry.
  useEffect(() => {
    if (!catalog) return;
    if (category !== null && !catalog.categories.some((c) => c.categoryId === category)) setCategory(null);
    if (picked && !catalog.items.some((i) => itemKey(i) === itemKey(picked))) setPicked(null);
  }, [catalog, category, picked]);

  const categories = useMemo(() => (catalog ? sortedCategories(catalog) : []), [catalog]);
  const featured = useMemo(() => (catalog ? featuredItems(catalog, category) : []), [catalog, category]);
  const items = useMemo(() => (catalog ? itemsOf(catalog, category) : []), [catalog, category]);

  return (
    <main className="main directory-screen" id="main" aria-labelledby="directory-title" data-testid="directory-screen">
      <header className="account-head">
        <h1 id="directory-title">工作台目录</h1>
        <div className="directory-tools">
          <label className="directory-lang">
            <span>语言</span>
            <select value={lang} onChange={(e) => setLang(e.target.value)} aria-label="目录语言">
              {directoryLanguages.map((l) => (
                <option key={l.code} value={l.code}>
                  {l.label}
                </option>
              ))}
            </select>
          </label>
          <button type="button" className="btn" onClick={() => load(lang, true)} disabled={loading}>
            {loading ? "正在刷新…" : "从云端刷新"}
          </button>
          <button type="button" className="btn" onClick={props.onClose}>
            返回对话
          </button>
        </div>
      </header>
      {failure ? <ErrorBanner failure={failure} prefix="目录加载失败：" /> : null}
      {!catalog && loading ? <p className="muted">正在加载…</p> : null}
      {catalog ? (
        <div className="directory-body">
          <nav className="directory-categories" aria-label="目录分类">
            <button type="button" className="btn" aria-pressed={category === null} onClick={() => setCategory(null)}>
              全部 <span className="count">{catalog.items.length}</span>
            </button>
            {categories.map((c) => (
              <button
                key={c.categoryId}
                type="button"
                className="btn"
                aria-pressed={category === c.categoryId}
                onClick={() => setCategory(c.categoryId)}
                title={c.display.description || undefined}
                style={c.color ? { borderLeft: `4px solid ${c.color}` } : undefined}
              >
                {c.display.name || c.categoryId} <span className="count">{itemCount(catalog, c.categoryId)}</span>
              </button>
            ))}
          </nav>
          <div className="directory-lists">
            {featured.length > 0 ? (
              <section aria-labelledby="featured-title">
                <h2 id="featured-title">精选</h2>
                <ItemGrid items={featured} picked={picked} onPick={setPicked} testId="featured-items" />
              </section>
            ) : null}
            <section aria-labelledby="items-title">
              <h2 id="items-title">全部模板</h2>
              {items.length === 0 ? <p className="muted">这个分类下还没有模板</p> : null}
              <ItemGrid items={items} picked={picked} onPick={setPicked} testId="directory-items" />
            </section>
          </div>
          {picked ? <ItemDetails key={itemKey(picked)} item={picked} onClose={() => setPicked(null)} onStartTeam={props.onStartTeam} /> : null}
        </div>
      ) : null}
    </main>
  );
}

function ItemGrid(props: { items: DirectoryItem[]; picked: DirectoryItem | null; onPick: (item: DirectoryItem) => void; testId: string }) {
  return (
    <ul className="directory-grid" data-testid={props.testId}>
      {props.items.map((item) => (
        <li key={itemKey(item)}>
          <button
            type="button"
            className="directory-card"
            aria-pressed={props.picked !== null && itemKey(props.picked) === itemKey(item)}
            onClick={() => props.onPick(item)}
          >
            <span className="directory-kind">{kindLabel(item.resourceType)}</span>
            <strong>{itemName(item)}</strong>
            {item.display.tagline ? <span className="muted">{item.display.tagline}</span> : null}
          </button>
        </li>
      ))}
    </ul>
  );
}

function ItemDetails(props: { item: DirectoryItem; onClose: () => void; onStartTeam: (teamName: string) => Promise<string | null> }) {
  const { item } = props;
  const [outcome, setOutcome] = useState<CreateOutcome | null>(null);
  const name = itemName(item);

  const create = async () => {
    setOutcome({ state: "busy" });
    try {
      if (item.resourceType === EMPLOYEE_TEMPLATE) {
        const created = await api.createEmployee({
          name,
          role: item.display.tagline,
          description: item.display.description,
          avatar: item.icon,
          templateId: item.resourceId,
        });
        setOutcome({ state: "done", text: `已创建员工 ${created.id ?? ""}`.trim() });
      } else {
        const id = await props.onStartTeam(name);
        setOutcome(id ? { state: "done", text: "已创建专家团对话" } : { state: "failed", failure: null });
      }
    } catch (error) {
      setOutcome({ state: "failed", failure: failureOf(error) });
    }
  };
  const creatable = item.resourceType === EMPLOYEE_TEMPLATE || item.resourceType === EXPERT_TEAM_TEMPLATE;

  return (
    <aside className="directory-details" aria-labelledby="details-title" data-testid="directory-details">
      <header className="account-head">
        <h2 id="details-title">{name}</h2>
        <button type="button" className="btn" onClick={props.onClose}>
          关闭
        </button>
      </header>
      <p className="directory-kind">{kindLabel(item.resourceType)}</p>
      {item.display.description ? <p>{item.display.description}</p> : null}
      {item.display.examples.length > 0 ? (
        <>
          <h3>示例</h3>
          <ul>
            {item.display.examples.map((example, i) => (
              <li key={i}>{example}</li>
            ))}
          </ul>
        </>
      ) : null}
      <dl className="account-facts">
        <dt>模板 ID</dt>
        <dd>{item.resourceId}</dd>
        <dt>版本</dt>
        <dd>{item.version || "—"}</dd>
        {item.minDesktopVersion ? (
          <>
            <dt>最低客户端版本</dt>
            <dd>{item.minDesktopVersion}</dd>
          </>
        ) : null}
        {item.requiredSkills.length > 0 ? (
          <>
            <dt>需要的技能</dt>
            <dd>{item.requiredSkills.map((s) => s.display.name || s.skillId).join("、")}</dd>
          </>
        ) : null}
      </dl>
      {creatable ? (
        <button type="button" className="btn btn-primary" onClick={() => void create()} disabled={outcome?.state === "busy"}>
          {item.resourceType === EMPLOYEE_TEMPLATE ? "用此模板创建员工" : "用此专家团开始对话"}
        </button>
      ) : null}
      <div role="status" className="directory-outcome" data-testid="create-outcome">
        {outcome?.state === "busy" ? <p className="muted">正在创建…</p> : null}
        {outcome?.state === "done" ? <p>{outcome.text}</p> : null}
        {outcome?.state === "failed" ? (
          outcome.failure ? <ErrorBanner failure={outcome.failure} prefix="创建失败：" /> : <p>创建失败</p>
        ) : null}
      </div>
    </aside>
  );
}
