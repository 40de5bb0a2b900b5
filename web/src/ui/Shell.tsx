// The signed-in shell: top bar, the conversation lists in the navigation, the open conversation in the
// main region, and the keyboard shortcuts.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { AccountView } from "../api/types";
import { t } from "../i18n";
import { filterByTitle } from "../state/search";
import type { ViewState } from "../state/reducer";
import { usableLogoUrl } from "./branding";
import { ConversationList } from "./ConversationList";
import { ConversationPane } from "./ConversationPane";
import { Dialog } from "./Dialog";
import type { ConversationOps } from "./operations";

const isMac = typeof navigator !== "undefined" && /Mac|iPhone|iPad/.test(navigator.platform);

export function Shell(props: {
  account: AccountView;
  productName: string;
  view: ViewState;
  openId: string | null;
  onOpen: (id: string | null) => void;
  ops: ConversationOps;
  onSignOut: () => void;
}) {
  const { view, ops } = props;
  const [tab, setTab] = useState<"active" | "archived">("active");
  const [query, setQuery] = useState("");
  const [help, setHelp] = useState(false);
  const search = useRef<HTMLInputElement>(null);

  const activeRows = useMemo(() => filterByTitle(view.active, query), [view.active, query]);
  const archivedRows = useMemo(() => filterByTitle(view.archived, query), [view.archived, query]);

  const create = useCallback(() => {
    setTab("active");
    void ops.create().then((id) => {
      if (id) props.onOpen(id);
    });
  }, [ops, props]);

  useEffect(() => {
    function onKey(event: KeyboardEvent) {
      const mod = event.ctrlKey || event.metaKey;
      if (mod && !event.altKey && event.key.toLowerCase() === "k") {
        event.preventDefault();
        search.current?.focus();
        search.current?.select();
      } else if (event.altKey && !mod && event.code === "KeyN") {
        event.preventDefault();
        create();
      } else if (event.key === "F1" || (event.key === "?" && !isTyping(event.target))) {
        event.preventDefault();
        setHelp(true);
      }
    }
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [create]);

  const open = props.openId;
  const openActive = open ? (view.active.find((c) => c.id === open) ?? null) : null;
  const openArchived = open && !openActive ? (view.archived.find((c) => c.id === open) ?? null) : null;
  const logo = usableLogoUrl(props.account.tenant?.logoUrl ?? null, location.origin);
  const emptyText = query.trim() ? t("noMatches") : t("noConversations");

  return (
    <div className="shell">
      <header className="topbar">
        <p className="brand">
          {logo ? <img src={logo} alt="" /> : null}
          <span>{props.productName}</span>
        </p>
        <span className="spacer" />
        <span data-testid="account-name" aria-label={t("account")}>
          {props.account.user?.name ?? ""}
        </span>
        <button type="button" className="btn" onClick={() => setHelp(true)}>
          {t("help")}
        </button>
        <button type="button" className="btn" onClick={props.onSignOut}>
          {t("signOut")}
        </button>
      </header>
      <nav className="sidebar" aria-label={t("mainNav")}>
        <button type="button" className="btn btn-primary" onClick={create}>
          {t("newConversation")}
        </button>
        <div className="field">
          <label htmlFor="search-input" className="sr-only">
            {t("search")}
          </label>
          <input
            id="search-input"
            ref={search}
            type="search"
            placeholder={t("searchPlaceholder")}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
        </div>
        <div className="tabs" role="group" aria-label={t("listViews")}>
          <button type="button" className="btn" aria-pressed={tab === "active"} onClick={() => setTab("active")}>
            {t("conversations")}
          </button>
          <button type="button" className="btn" aria-pressed={tab === "archived"} onClick={() => setTab("archived")}>
            {t("archive")}
          </button>
        </div>
        {tab === "active" ? (
          <ConversationList rows={activeRows} openId={open} archived={false} emptyText={emptyText} onOpen={props.onOpen} />
        ) : (
          <ConversationList
            rows={archivedRows}
            openId={open}
            archived
            emptyText={emptyText}
            onOpen={props.onOpen}
            onRestore={(id) => void ops.restore(id)}
          />
        )}
      </nav>
      <ConversationPane
        id={open}
        active={openActive}
        archived={openArchived}
        loaded={view.loaded}
        onRename={ops.rename}
        onPin={(id, pinned) => void ops.pin(id, pinned)}
        onArchive={(id) => void ops.archive(id)}
        onRestore={(id) => void ops.restore(id)}
        onDelete={(id) => {
          void ops.remove(id).then((ok) => {
            if (ok && props.openId === id) props.onOpen(null);
          });
        }}
      />
      <Dialog open={help} title={t("shortcuts")} onClose={() => setHelp(false)}>
        <table className="shortcuts">
          <tbody>
            <tr>
              <td>
                <kbd>{isMac ? "⌘" : "Ctrl"}</kbd> + <kbd>K</kbd>
              </td>
              <td>{t("shortcutSearch")}</td>
            </tr>
            <tr>
              <td>
                <kbd>{isMac ? "⌥" : "Alt"}</kbd> + <kbd>N</kbd>
              </td>
              <td>{t("shortcutNew")}</td>
            </tr>
            <tr>
              <td>
                <kbd>?</kbd> / <kbd>F1</kbd>
              </td>
              <td>{t("shortcutHelp")}</td>
            </tr>
            <tr>
              <td>
                <kbd>Esc</kbd>
              </td>
              <td>{t("shortcutClose")}</td>
            </tr>
          </tbody>
        </table>
        <div className="dialog-buttons">
          <button type="button" className="btn" onClick={() => setHelp(false)} autoFocus>
            {t("close")}
          </button>
        </div>
      </Dialog>
    </div>
  );
}

function isTyping(target: EventTarget | null): boolean {
  const element = target as HTMLElement | null;
  return !!element && (element.tagName === "INPUT" || element.tagName === "TEXTAREA" || element.isContentEditable);
}
