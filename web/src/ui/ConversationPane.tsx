// The open conversation: a calm header (the title, edited in place by a click or F2, and one menu with
// the actions on it), then the chat. A title being typed is kept per conversation across reloads.
import { lazy, memo, Suspense, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { api, apiDownload } from "../api/client";
import { ApiRequestError } from "../api/errors";
import type { ArchivedBrief, ConversationSummary } from "../api/types";
import { t } from "../i18n";
import { clearDraft, readDraft, writeDraft } from "../state/drafts";
import { Dialog } from "./Dialog";
import { failureText } from "./ErrorBanner";
import { useActivityFlag } from "../state/use_activity";
import { byteSize } from "./byte_size";

// The chat (with the Markdown renderer and the highlighter) is its own chunk: the sign-in page and the
// list do not wait for it.
const ChatView = lazy(() => import("../chat/ChatView").then((m) => ({ default: m.ChatView })));
const StartView = lazy(() => import("../chat/StartView").then((m) => ({ default: m.StartView })));
// The share dialog's code loads when the user first shares; it then stays, so a share it is making
// keeps its progress while the dialog is closed.
const ShareDialog = lazy(() => import("../share/ShareDialog").then((m) => ({ default: m.ShareDialog })));

export const ConversationPane = memo(function ConversationPane(props: {
  id: string | null;
  active: ConversationSummary | null;
  archived: ArchivedBrief | null;
  loaded: boolean;
  onRename: (id: string, title: string) => Promise<boolean>;
  onPin: (id: string, pinned: boolean) => void;
  onArchive: (id: string) => void;
  onRestore: (id: string) => void;
  onDelete: (id: string) => void;
  onOpenList?: () => void;
  // A new conversation from the pane's own bar (on a phone, where the list is a drawer).
  onNew?: () => void;
  // With none open, the first message makes a conversation (`create`) and opens it.
  start?: { create: () => Promise<string | null>; open: (id: string) => void };
}) {
  const { id } = props;
  const item = props.active ?? props.archived;
  const [draft, setDraft] = useState("");
  const [editing, setEditing] = useState(false);
  const [blank, setBlank] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [sharing, setSharing] = useState(false);
  const [shareMounted, setShareMounted] = useState(false);
  if (sharing && !shareMounted) setShareMounted(true);
  const [menu, setMenu] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  // The export under way, or the archive it made (named by the server, kept in its exports folder).
  const [exported, setExported] = useState<{ busy: true } | { busy: false; fileName: string; sizeBytes: number } | null>(null);
  const exportFor = useRef(id);
  exportFor.current = id;
  const menuButton = useRef<HTMLButtonElement>(null);
  useActivityFlag("currentContentEditing", editing && id !== null);

  useEffect(() => {
    setBlank(false);
    setMenu(false);
    setSharing(false);
    setNote(null);
    setExported(null);
    if (!id) return;
    const saved = readDraft("rename", id);
    setDraft(saved ?? item?.title ?? "");
    setEditing(saved !== null);
    // The draft is re-read when another conversation opens, not when its title changes.
  }, [id, item === null]);

  // A title set elsewhere (the automatic title, another tab) shows in the field unless the user is editing it.
  const title = item?.title;
  useEffect(() => {
    if (!id || title === undefined || readDraft("rename", id) !== null) return;
    setDraft(title);
  }, [id, title]);

  // F2 edits the title, as it renames elsewhere on the desktop.
  useEffect(() => {
    if (!id || !item) return;
    function onKey(event: globalThis.KeyboardEvent) {
      if (event.key !== "F2" || document.querySelector("dialog[open]")) return;
      event.preventDefault();
      setEditing(true);
    }
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [id, item]);

  if (!id) {
    return (
      <main className="main" id="main" aria-label={t("openConversation")}>
        {props.onOpenList ? <ListButton onClick={props.onOpenList} /> : null}
        {props.onNew ? <NewButton onClick={props.onNew} /> : null}
        <p className="muted">{t("noOpenConversation")}</p>
        {props.start ? (
          <Suspense fallback={null}>
            <StartView create={props.start.create} open={props.start.open} />
          </Suspense>
        ) : null}
      </main>
    );
  }
  if (!item) {
    return (
      <main className="main" id="main" aria-label={t("openConversation")}>
        {props.onOpenList ? <ListButton onClick={props.onOpenList} /> : null}
        <p className="muted">{props.loaded ? t("conversationMissing") : t("loading")}</p>
      </main>
    );
  }

  async function submitRename() {
    if (!id) return;
    if (draft.trim() === "") {
      setBlank(true);
      return;
    }
    setBlank(false);
    setEditing(false);
    if (draft === item?.title) {
      clearDraft("rename", id);
      return;
    }
    if (await props.onRename(id, draft)) clearDraft("rename", id);
  }

  function cancelRename() {
    if (!id) return;
    clearDraft("rename", id);
    setDraft(item?.title ?? "");
    setBlank(false);
    setEditing(false);
  }

  function onTitleKey(event: KeyboardEvent<HTMLInputElement>) {
    if (event.key === "Enter" && !event.nativeEvent.isComposing) {
      event.preventDefault();
      void submitRename();
    } else if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      cancelRename();
    }
  }

  async function exportArchive() {
    if (!id || exported?.busy) return;
    const asked = id;
    setNote(null);
    setExported({ busy: true });
    try {
      const { fileName, sizeBytes } = await api.exportConversation(asked);
      if (exportFor.current === asked) setExported({ busy: false, fileName, sizeBytes });
    } catch (error) {
      if (exportFor.current !== asked) return;
      setExported(null);
      setNote(error instanceof ApiRequestError ? failureText(error.failure) : String(error));
    }
  }

  // The archive is its account's: fetched with the page's account, then saved from the browser's copy.
  async function downloadExport(fileName: string) {
    if (!id) return;
    setNote(null);
    try {
      const blob = await apiDownload(api.exportDownloadUrl(id, fileName));
      const url = URL.createObjectURL(blob);
      const link = document.createElement("a");
      link.href = url;
      link.download = fileName;
      document.body.appendChild(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60_000);
    } catch (error) {
      setNote(error instanceof ApiRequestError ? failureText(error.failure) : String(error));
    }
  }

  async function revealExport(fileName: string) {
    if (!id) return;
    setNote(null);
    try {
      await api.revealExport(id, fileName);
    } catch (error) {
      setNote(error instanceof ApiRequestError ? failureText(error.failure) : String(error));
    }
  }

  const act = (what: () => void) => () => {
    setMenu(false);
    what();
  };

  return (
    <main className="main main-chat" id="main" aria-label={t("openConversation")}>
      <div className="conversation-head">
        {props.onOpenList ? <ListButton onClick={props.onOpenList} /> : null}
        {editing ? (
          <div className="title-edit">
            <label htmlFor="rename-input" className="sr-only">
              {t("title")}
            </label>
            <input
              id="rename-input"
              type="text"
              value={draft}
              autoFocus
              onFocus={(e) => e.currentTarget.select()}
              aria-invalid={blank || undefined}
              aria-describedby={blank ? "rename-error" : undefined}
              onChange={(e) => {
                setDraft(e.target.value);
                writeDraft("rename", id, e.target.value);
              }}
              onKeyDown={onTitleKey}
            />
            <button type="button" className="btn btn-small" onClick={() => void submitRename()}>
              {t("rename")}
            </button>
          </div>
        ) : (
          <h2 className="title">
            <button type="button" className="title-button" onClick={() => setEditing(true)} title={`${item.title}（点击或按 F2 修改标题）`} data-testid="open-title">
              {item.title}
            </button>
          </h2>
        )}
        {props.onNew ? <NewButton onClick={props.onNew} /> : null}
        <div className="head-menu">
          <button
            ref={menuButton}
            type="button"
            className="btn btn-icon"
            aria-haspopup="menu"
            aria-expanded={menu}
            aria-label="对话操作"
            title="对话操作"
            onClick={() => setMenu((m) => !m)}
            data-testid="conversation-menu"
          >
            <span aria-hidden="true">⋯</span>
          </button>
          {menu ? (
            <div
              className="menu menu-right"
              role="menu"
              aria-label="对话操作"
              onKeyDown={(e) => {
                if (e.key === "Escape") {
                  e.stopPropagation();
                  setMenu(false);
                  menuButton.current?.focus();
                }
              }}
            >
              {props.active ? (
                <>
                  <button type="button" role="menuitem" className="menu-item" autoFocus onClick={act(() => props.onPin(id, !props.active?.isPinned))}>
                    {props.active.isPinned ? t("unpin") : t("pin")}
                  </button>
                  <button type="button" role="menuitem" className="menu-item" onClick={act(() => props.onArchive(id))}>
                    {t("archiveAction")}
                  </button>
                </>
              ) : (
                <button type="button" role="menuitem" className="menu-item" autoFocus onClick={act(() => props.onRestore(id))}>
                  {t("restore")}
                </button>
              )}
              <button type="button" role="menuitem" className="menu-item" onClick={act(() => void exportArchive())} disabled={exported?.busy === true}>
                导出对话
              </button>
              <button type="button" role="menuitem" className="menu-item" onClick={act(() => setSharing(true))}>
                公开分享
              </button>
              <button type="button" role="menuitem" className="menu-item menu-danger" onClick={act(() => setConfirming(true))}>
                {t("delete")}
              </button>
            </div>
          ) : null}
        </div>
      </div>
      {blank ? (
        <p id="rename-error" className="form-error" role="alert">
          {t("titleBlank")}
        </p>
      ) : null}
      {note ? (
        <p className="form-error" role="alert">
          {note}
        </p>
      ) : null}
      {exported?.busy ? (
        <p className="export-line" role="status" data-testid="export-status">
          <span className="spinner" aria-hidden="true" />
          正在导出对话…
        </p>
      ) : exported ? (
        <p className="export-line" role="status" data-testid="export-status">
          <span>
            已导出 {exported.fileName}（{byteSize(exported.sizeBytes)}）
          </span>
          <a
            className="btn btn-small"
            href={api.exportDownloadUrl(id, exported.fileName)}
            download={exported.fileName}
            onClick={(event) => {
              event.preventDefault();
              void downloadExport(exported.fileName);
            }}
          >
            下载
          </a>
          <button type="button" className="btn btn-small" onClick={() => void revealExport(exported.fileName)}>
            在文件夹中显示
          </button>
          <button type="button" className="btn btn-icon btn-small" aria-label="关闭" title="关闭" onClick={() => setExported(null)}>
            <span aria-hidden="true">×</span>
          </button>
        </p>
      ) : null}
      <Suspense fallback={<p className="muted">{t("loading")}</p>}>
        <ChatView key={id} conversationId={id} employeeName={props.active?.kind === "employee" ? (props.active.sourceLabel ?? null) : null} />
      </Suspense>
      {shareMounted ? (
        <Suspense fallback={null}>
          <ShareDialog conversationId={sharing ? id : null} onClose={() => setSharing(false)} />
        </Suspense>
      ) : null}
      <Dialog open={confirming} title={t("deleteTitle")} onClose={() => setConfirming(false)}>
        <p>{t("confirmDelete")}</p>
        <p>
          <strong>{item.title}</strong>
        </p>
        <div className="dialog-buttons">
          <button type="button" className="btn" onClick={() => setConfirming(false)} autoFocus>
            {t("cancel")}
          </button>
          <button
            type="button"
            className="btn btn-danger"
            onClick={() => {
              setConfirming(false);
              props.onDelete(id);
            }}
          >
            {t("delete")}
          </button>
        </div>
      </Dialog>
    </main>
  );
});

function NewButton(props: { onClick: () => void }) {
  return (
    <button type="button" className="btn btn-icon new-toggle" aria-label={t("newConversation")} title={t("newConversation")} onClick={props.onClick} data-testid="new-from-bar">
      <span aria-hidden="true">✎</span>
    </button>
  );
}

function ListButton(props: { onClick: () => void }) {
  return (
    <button type="button" className="btn btn-icon list-toggle" aria-label="对话列表" title="对话列表" onClick={props.onClick} data-testid="open-drawer">
      <span aria-hidden="true">☰</span>
    </button>
  );
}
