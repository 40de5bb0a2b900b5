// The conversation list, virtualised so that ten thousand entries cost what a screenful costs. Rows are
// buttons; the arrow keys move between them.
import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, useEffect, useRef, type KeyboardEvent } from "react";
import { t } from "../i18n";

export interface ListRow {
  id: string;
  title: string;
  isPinned?: boolean;
}

// Rows are taller where fingers tap them (the narrow layout).
const ROW_HEIGHT = typeof matchMedia === "function" && matchMedia("(max-width: 760px)").matches ? 48 : 40;

export const ConversationList = memo(function ConversationList(props: {
  rows: readonly ListRow[];
  openId: string | null;
  archived: boolean;
  emptyText: string;
  onOpen: (id: string) => void;
  onRestore?: (id: string) => void;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: props.rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 8,
  });
  const painted = useRef(false);
  useEffect(() => {
    if (painted.current || props.rows.length === 0) return;
    painted.current = true;
    // The benchmark reads this mark: the first frame that shows rows.
    requestAnimationFrame(() => performance.mark("tarvo:list-painted"));
  }, [props.rows.length]);

  function focusRow(index: number) {
    if (index < 0 || index >= props.rows.length) return;
    virtualizer.scrollToIndex(index);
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
      focusRow(index + 1);
    } else if (event.key === "ArrowUp") {
      event.preventDefault();
      focusRow(index - 1);
    } else if (event.key === "Home") {
      event.preventDefault();
      focusRow(0);
    } else if (event.key === "End") {
      event.preventDefault();
      focusRow(props.rows.length - 1);
    }
  }

  if (props.rows.length === 0) {
    return <p className="list-empty">{props.emptyText}</p>;
  }
  return (
    <div className="list" ref={scroller} onKeyDown={onKeyDown}>
      <ul
        role="list"
        aria-label={props.archived ? t("archived") : t("conversations")}
        data-testid={props.archived ? "archived-list" : "conversation-list"}
        style={{ height: virtualizer.getTotalSize(), margin: 0, padding: 0, listStyle: "none", position: "relative" }}
      >
        {virtualizer.getVirtualItems().map((item) => {
          const row = props.rows[item.index];
          return (
            // Keyed by place, so a new filter result rewrites a screenful of rows instead of replacing them.
            <li
              key={item.index}
              className="row"
              data-index={item.index}
              data-id={row.id}
              style={{ top: item.start, height: ROW_HEIGHT }}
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
