// The title search: a case-insensitive substring match, CJK included, over the titles as listed.
export function normalizeForSearch(text: string): string {
  return text.normalize("NFKC").toLowerCase();
}

export function filterByTitle<T extends { title: string }>(items: readonly T[], query: string): T[] {
  const needle = normalizeForSearch(query.trim());
  if (needle === "") return items.slice();
  return items.filter((item) => normalizeForSearch(item.title).includes(needle));
}
