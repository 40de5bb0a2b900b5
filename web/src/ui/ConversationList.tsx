// The conversation list, windowed so that ten thousand entries cost what a screenful costs: rows have
// one height, so the rows in view follow from the scroll position alone, with nothing measured per row.
// Rows are buttons; the arrow keys move between them.
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { t } from "../i18n";
import { withDayHeadings, type ListEntry } from "../state/day_groups";

export interface ListRow {
  id: string;
  title: string;
  isPinned?: boolean;
  updatedAt?: string;
  // An employee's run conversation names its employee.
  kind?: string;
  sourceLabel?: string;
}

// Rows are taller where fingers tap them (the narrow layout).
const ROW_HEIGHT = typeof matchMedia === "function" && matchMedia("(max-width: 760px)").matches ? 48 : 40;
const OVERSCAN = 8;

export const ConversationList = memo(function ConversationList(props: {
  rows: readonly ListRow[];
  openId: string | null;
  archived: boolean;
  emptyText: string;
  onOpen: (id: string) => void;
  onRestore?: (id: string) => void;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  // The active list reads by day; a heading is one more entry of the row height.
  const entries: ListEntry<ListRow>[] = useMemo(
    () => (props.archived ? props.rows.map((row) => ({ row })) : withDayHeadings(props.rows, Date.now())),
    [props.rows, props.archived],
  );
  const [scrollTop, setScrollTop] = useState(0);
  const [viewHeight, setViewHeight] = useState(() => (typeof window === "undefined" ? 800 : window.innerHeight));
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    setViewHeight(el.clientHeight || viewHeight);
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setViewHeight(el.clientHeight));
    observer.observe(el);
    return () => observer.disconnect();
  }, [props.rows.length === 0]);
  const count = entries.length;
  // A shorter list (a new filter) may leave the old offset past its end; the browser clamps it.
  const top = Math.min(scrollTop, Math.max(0, count * ROW_HEIGHT - viewHeight));
  const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(count, Math.ceil((top + viewHeight) / ROW_HEIGHT) + OVERSCAN);
  const onScroll = () => {
    const el = scroller.current;
    if (el) setScrollTop(el.scrollTop);
  };
  const painted = useRef(false);
  useEffect(() => {
    if (painted.current || props.rows.length === 0) return;
    painted.current = true;
    // The benchmark reads this mark: the first frame that shows rows.
    requestAnimationFrame(() => performance.mark("tarvo:list-painted"));
  }, [props.rows.length]);

  function focusRow(wanted: number, step: 1 | -1) {
    let index = wanted;
    while (index >= 0 && index < count && "head" in entries[index]) index += step;
    if (index < 0 || index >= count) return;
    const el = scroller.current;
    if (el) {
      const rowTop = index * ROW_HEIGHT;
      if (rowTop < el.scrollTop) el.scrollTop = rowTop;
      else if (rowTop + ROW_HEIGHT > el.scrollTop + el.clientHeight) el.scrollTop = rowTop + ROW_HEIGHT - el.clientHeight;
      setScrollTop(el.scrollTop);
    }
    requestAnimationFrame(() => {
      scroller.current?.querySelector<HTMLButtonElement>(`[data-index="${index}"] .row-open`)?.focus();
    });
  }

  function onKeyDown(event: KeyboardEvent<HTMLDivElement>) {
    const row = (event.target as HTMLElement).closest<HTMLElement>("[data-index]");
    if (!row) return;
    const index = Number(row.dataset.index);
    if (event.key === "ArrowDown") {
      event.preventDefault();
      focusRow(index + 1, 1);
    } else if (event.key === "ArrowUp") {
      event.preventDefault();
      focusRow(index - 1, -1);
    } else if (event.key === "Home") {
      event.preventDefault();
      focusRow(0, 1);
    } else if (event.key === "End") {
      event.preventDefault();
      focusRow(count - 1, -1);
    }
  }

  if (props.rows.length === 0) {
    return <p className="list-empty">{props.emptyText}</p>;
  }
  return (
    <div className="list" ref={scroller} onKeyDown={onKeyDown} onScroll={onScroll}>
      <ul
        role="list"
        aria-label={props.archived ? t("archived") : t("conversations")}
        data-testid={props.archived ? "archived-list" : "conversation-list"}
        style={{ height: count * ROW_HEIGHT, margin: 0, padding: 0, listStyle: "none", position: "relative" }}
      >
        {entries.slice(first, last).map((entry, offset) => {
          const index = first + offset;
          if ("head" in entry) {
            return (
              <li key={index} className="row row-head" data-index={index} style={{ top: index * ROW_HEIGHT, height: ROW_HEIGHT }}>
                <span className="list-head">{entry.head}</span>
              </li>
            );
          }
          const row = entry.row;
          return (
            // Keyed by place, so a new filter result rewrites a screenful of rows instead of replacing them.
            <li
              key={index}
              className="row"
              data-index={index}
              data-id={row.id}
              style={{ top: index * ROW_HEIGHT, height: ROW_HEIGHT }}
            >
              <button
                type="button"
                className="row-open"
                aria-current={row.id === props.openId ? "page" : undefined}
                onClick={() => props.onOpen(row.id)}
                title={row.title}
              >
                {row.isPinned ? <span className="pin-mark">{t("pinned")}</span> : null}
                <span className="row-title">{row.title}</span>
                {row.kind === "employee" && row.sourceLabel ? <span className="source-mark">{row.sourceLabel}</span> : null}
              </button>
              {props.onRestore ? (
                <button type="button" className="btn" onClick={() => props.onRestore?.(row.id)} aria-label={`${t("restore")} ${row.title}`}>
                  {t("restore")}
                </button>
              ) : null}
            </li>
          );
        })}
      </ul>
    </div>
  );
});
