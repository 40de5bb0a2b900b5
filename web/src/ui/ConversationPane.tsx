// The open conversation: a header with its title and the actions on it, then the chat. The rename field
// keeps its draft per conversation across reloads.
import { useEffect, useState, type FormEvent } from "react";
import type { ArchivedBrief, ConversationSummary } from "../api/types";
import { t } from "../i18n";
import { clearDraft, readDraft, writeDraft } from "../state/drafts";
import { ChatView } from "../chat/ChatView";
import { Dialog } from "./Dialog";

export function ConversationPane(props: {
  id: string | null;
  active: ConversationSummary | null;
  archived: ArchivedBrief | null;
  loaded: boolean;
  onRename: (id: string, title: string) => Promise<boolean>;
  onPin: (id: string, pinned: boolean) => void;
  onArchive: (id: string) => void;
  onRestore: (id: string) => void;
  onDelete: (id: string) => void;
}) {
  const { id } = props;
  const item = props.active ?? props.archived;
  const [draft, setDraft] = useState("");
  const [blank, setBlank] = useState(false);
  const [confirming, setConfirming] = useState(false);

  useEffect(() => {
    setBlank(false);
    if (!id) return;
    setDraft(readDraft("rename", id) ?? item?.title ?? "");
    // The draft is re-read when another conversation opens, not when its title changes.
  }, [id, item === null]);

  // A title set elsewhere (the automatic title, another tab) shows in the field unless the user is editing it.
  const title = item?.title;
  useEffect(() => {
    if (!id || title === undefined || readDraft("rename", id) !== null) return;
    setDraft(title);
  }, [id, title]);

  if (!id) {
    return (
      <main className="main" id="main" aria-label={t("openConversation")}>
        <p className="muted">{t("noOpenConversation")}</p>
      </main>
    );
  }
  if (!item) {
    return (
      <main className="main" id="main" aria-label={t("openConversation")}>
        <p className="muted">{props.loaded ? t("conversationMissing") : t("loading")}</p>
      </main>
    );
  }

  async function submitRename(event: FormEvent) {
    event.preventDefault();
    if (!id) return;
    if (draft.trim() === "") {
      setBlank(true);
      return;
    }
    setBlank(false);
    if (await props.onRename(id, draft)) clearDraft("rename", id);
  }

  return (
    <main className="main main-chat" id="main" aria-label={t("openConversation")}>
      <div className="conversation-head">
      <h2 data-testid="open-title">{item.title}</h2>
      <form className="rename" onSubmit={submitRename}>
        <div className="field" style={{ flex: 1 }}>
          <label htmlFor="rename-input">{t("title")}</label>
          <input
            id="rename-input"
            type="text"
            value={draft}
            aria-invalid={blank || undefined}
            aria-describedby={blank ? "rename-error" : undefined}
            onChange={(e) => {
              setDraft(e.target.value);
              writeDraft("rename", id, e.target.value);
            }}
          />
        </div>
        <button type="submit" className="btn">
          {t("rename")}
        </button>
      </form>
      {blank ? (
        <p id="rename-error" className="form-error" role="alert">
          {t("titleBlank")}
        </p>
      ) : null}
      <div className="actions">
        {props.active ? (
          <>
            <button type="button" className="btn" onClick={() => props.onPin(id, !props.active?.isPinned)}>
              {props.active.isPinned ? t("unpin") : t("pin")}
            </button>
            <button type="button" className="btn" onClick={() => props.onArchive(id)}>
              {t("archiveAction")}
            </button>
          </>
        ) : (
          <button type="button" className="btn" onClick={() => props.onRestore(id)}>
            {t("restore")}
          </button>
        )}
        <button type="button" className="btn btn-danger" onClick={() => setConfirming(true)}>
          {t("delete")}
        </button>
      </div>
      </div>
      <ChatView key={id} conversationId={id} />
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
}
