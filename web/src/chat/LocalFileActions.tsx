// What can be done with a file of this machine: open it with its application, show it in the file
// manager, or copy it to a path the user types ("另存为…"). Each refusal is shown beside the buttons.
import { useState } from "react";
import { ApiRequestError } from "../api/errors";
import { failureText } from "../ui/ErrorBanner";
import { openLocalFile, revealLocalFile, saveLocalFileAs } from "./preview";

function failure(error: unknown): string {
  return error instanceof ApiRequestError ? failureText(error.failure) : String(error);
}

export function LocalFileActions(props: { path: string; compact?: boolean }) {
  const [note, setNote] = useState<{ error: boolean; text: string } | null>(null);
  const [saving, setSaving] = useState(false);
  const [destination, setDestination] = useState("");
  const run = (call: () => Promise<unknown>, done: string | null) =>
    call().then(
      () => setNote(done ? { error: false, text: done } : null),
      (e) => setNote({ error: true, text: failure(e) }),
    );
  const cls = props.compact ? "chip-action" : "btn btn-small";
  return (
    <span className="local-file-actions">
      <button type="button" className={cls} data-testid="local-open" onClick={() => void run(() => openLocalFile(props.path), null)}>
        打开
      </button>
      <button type="button" className={cls} data-testid="local-reveal" onClick={() => void run(() => revealLocalFile(props.path), null)}>
        在文件夹中显示
      </button>
      <button type="button" className={cls} data-testid="local-save-as" aria-expanded={saving} onClick={() => setSaving((s) => !s)}>
        另存为…
      </button>
      {saving ? (
        <form
          className="save-as-form"
          onSubmit={(e) => {
            e.preventDefault();
            void run(() => saveLocalFileAs(props.path, destination), `已保存到 ${destination}`).then(() => setSaving(false));
          }}
        >
          <input type="text" aria-label="保存到（绝对路径）" placeholder="保存到（绝对路径）" value={destination} onChange={(e) => setDestination(e.target.value)} />
          <button type="submit" className={cls}>
            保存
          </button>
        </form>
      ) : null}
      {note ? (
        <span className={note.error ? "chip-error-text" : "muted small"} role={note.error ? "alert" : "status"} data-testid="local-action-note">
          {note.text}
        </span>
      ) : null}
    </span>
  );
}
