// The title search: a case-insensitive substring match, CJK included, over the titles as listed.
export function normalizeForSearch(text: string): string {
  return text.normalize("NFKC").toLowerCase();
}

// Entries are immutable, so each one's normalised title is worked out once, not on every keystroke.
const normalized = new WeakMap<object, { title: string; key: string }>();

function keyOf(item: { title: string }): string {
  const cached = normalized.get(item);
  if (cached && cached.title === item.title) return cached.key;
  const key = normalizeForSearch(item.title);
  normalized.set(item, { title: item.title, key });
  return key;
}

export function filterByTitle<T extends { title: string }>(items: readonly T[], query: string): T[] {
  const needle = normalizeForSearch(query.trim());
  if (needle === "") return items.slice();
  return items.filter((item) => keyOf(item).includes(needle));
}

// A list's titles normalised once, for filtering it on every keystroke without touching its entries.
export interface SearchIndex<T> {
  items: readonly T[];
  keys: string[];
}

export function searchIndex<T extends { title: string }>(items: readonly T[]): SearchIndex<T> {
  return { items, keys: items.map(keyOf) };
}

export function filterIndex<T>(index: SearchIndex<T>, query: string): readonly T[] {
  const needle = normalizeForSearch(query.trim());
  if (needle === "") return index.items;
  const out: T[] = [];
  const { items, keys } = index;
  for (let i = 0; i < keys.length; i += 1) if (keys[i].includes(needle)) out.push(items[i]);
  return out;
}
