// Thumbnails of attached images, by the attachment's path: the composer's own (made from the file in the
// browser) for the message it sends, else the server's preview of the file, read once per page.
import { useEffect, useState } from "react";
import { fetchPreview } from "./preview";

const known = new Map<string, string>();
const reading = new Map<string, Promise<string | null>>();
// Pictures kept at most: a long conversation of screenshots should not hold them all.
const LIMIT = 200;

function keep(path: string, url: string): void {
  known.delete(path);
  known.set(path, url);
  while (known.size > LIMIT) known.delete(known.keys().next().value as string);
}

export function rememberThumb(path: string, url: string | null): void {
  if (url) keep(path, url);
}

function read(path: string, fileName: string): Promise<string | null> {
  let pending = reading.get(path);
  if (!pending) {
    pending = fetchPreview({ type: "local", path, fileName })
      .then((payload) => {
        const url = payload.kind === "image" && typeof payload.dataUrl === "string" ? payload.dataUrl : null;
        if (url) keep(path, url);
        return url;
      })
      .catch(() => null)
      .finally(() => reading.delete(path));
    reading.set(path, pending);
  }
  return pending;
}

// The thumbnail of an image attachment, or null while it is read or when there is none.
export function useThumb(path: string | null, fileName: string): string | null {
  const [url, setUrl] = useState<string | null>(() => (path ? (known.get(path) ?? null) : null));
  useEffect(() => {
    if (!path) return;
    const have = known.get(path);
    if (have) {
      setUrl(have);
      return;
    }
    let live = true;
    void read(path, fileName).then((u) => {
      if (live) setUrl(u);
    });
    return () => {
      live = false;
    };
  }, [path, fileName]);
  return url;
}
