// The signed-in user's avatar where the account shows (the top bar, the phone's menu): the picture chosen
// in Settings once it loads, the name's first letter until then or without one.
import { memo, useEffect, useState } from "react";
import { apiRequest } from "../api/client";
import { accountSettings, onSettingsStored } from "../state/account_cache";

function picturePath(settings: Record<string, unknown> | null): string | null {
  if (!settings || settings.profileAvatarMode !== "image") return null;
  const path = settings.profileAvatarImagePath;
  return typeof path === "string" && path.trim() !== "" ? path : null;
}

export function initialOf(name: string): string {
  const first = Array.from(name.trim())[0] ?? "";
  return first.toUpperCase();
}

export const AccountAvatar = memo(function AccountAvatar(props: { name: string }) {
  const [path, setPath] = useState<string | null>(null);
  const [picture, setPicture] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void accountSettings().then((s) => live && setPath(picturePath(s)));
    const off = onSettingsStored((s) => setPath(picturePath(s)));
    return () => {
      live = false;
      off();
    };
  }, []);
  useEffect(() => {
    let live = true;
    setPicture(null);
    if (!path) return;
    // The stored picture through the local preview, as Settings shows it; a failure keeps the letter.
    apiRequest<{ kind?: unknown; dataUrl?: unknown }>("POST", "/api/v1/local-files/preview", { path }).then(
      (p) => live && setPicture(p.kind === "image" && typeof p.dataUrl === "string" ? p.dataUrl : null),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [path]);
  return (
    <span className="account-avatar" aria-hidden="true" data-testid="account-avatar" data-picture={picture ? "image" : "initial"}>
      {picture ? <img src={picture} alt="" width={28} height={28} /> : initialOf(props.name)}
    </span>
  );
});
