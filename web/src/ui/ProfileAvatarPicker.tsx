// The profile picture on the settings screen: an image path typed or pasted, copied into the user's own
// folder by the server, then kept in the settings as the avatar ("profileAvatarMode" "image"). The stored
// picture is shown through the local preview route of its path.
import { useEffect, useState } from "react";
import { apiRequest } from "../api/client";
import { ApiRequestError } from "../api/errors";
import { fetchPreview } from "../chat/preview";
import { failureText } from "./ErrorBanner";

function message(error: unknown): string {
  return error instanceof ApiRequestError ? failureText(error.failure) : String(error);
}

// The data URL of the stored picture, or null while there is none (or it cannot be shown).
function useStoredPicture(path: string | null): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setUrl(null);
    if (!path) return;
    fetchPreview({ type: "local", path, fileName: path }).then(
      (p) => live && setUrl(p.kind === "image" && typeof p.dataUrl === "string" ? p.dataUrl : null),
      () => live && setUrl(null),
    );
    return () => {
      live = false;
    };
  }, [path]);
  return url;
}

export function ProfileAvatarPicker(props: { mode: string; imagePath: string; onStored: (path: string) => Promise<void> }) {
  const [draft, setDraft] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const picture = useStoredPicture(props.mode === "image" && props.imagePath ? props.imagePath : null);

  async function choose() {
    setError(null);
    setBusy(true);
    try {
      const stored = await apiRequest<string>("POST", "/api/v1/settings/profile-avatar", { filePath: draft });
      await props.onStored(stored);
      setDraft("");
    } catch (e) {
      setError(message(e));
    } finally {
      setBusy(false);
    }
  }

  return (
    <div className="avatar-picker" data-testid="avatar-picker">
      {picture ? <img className="avatar-image" data-testid="avatar-image" src={picture} alt="头像" width={64} height={64} /> : <span className="muted small">未设置头像图片</span>}
      <label className="field">
        <span>头像图片路径</span>
        <input value={draft} onChange={(e) => setDraft(e.target.value)} placeholder="/home/me/photo.png" data-testid="avatar-path" />
      </label>
      <button type="button" className="btn" disabled={busy || !draft.trim()} onClick={() => void choose()}>
        设为头像
      </button>
      {error ? (
        <p className="form-error" role="alert" data-testid="avatar-error">
          {error}
        </p>
      ) : null}
    </div>
  );
}
