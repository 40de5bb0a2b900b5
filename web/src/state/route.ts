// The page's address names the open conversation: /c/<id>, the id percent-encoded as one segment.
export function conversationPath(id: string | null): string {
  return id === null ? "/" : `/c/${encodeURIComponent(id)}`;
}

export function idFromPath(pathname: string): string | null {
  const match = /^\/c\/([^/]+)\/?$/.exec(pathname);
  if (!match) return null;
  try {
    return decodeURIComponent(match[1]);
  } catch {
    return null;
  }
}

// A preview reopened by its address: /preview?conversationId=<id>&path=<workspace-relative path>.
export interface PreviewRoute {
  conversationId: string;
  path: string;
}

export function previewPath(route: PreviewRoute): string {
  return `/preview?${new URLSearchParams({ conversationId: route.conversationId, path: route.path }).toString()}`;
}

export function previewFromLocation(pathname: string, search: string): PreviewRoute | null {
  if (!/^\/preview\/?$/.test(pathname)) return null;
  const query = new URLSearchParams(search);
  const conversationId = query.get("conversationId");
  const path = query.get("path");
  if (!conversationId || !path) return null;
  return { conversationId, path };
}
