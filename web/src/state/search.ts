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
// All keys sit in one text, each followed by a line feed (which no needle holds), so a query is a few
// native searches of that text rather than one per title.
export interface SearchIndex<T> {
  items: readonly T[];
  text: string;
  starts: Int32Array;
}

export function searchIndex<T extends { title: string }>(items: readonly T[]): SearchIndex<T> {
  const starts = new Int32Array(items.length);
  const parts: string[] = [];
  let at = 0;
  items.forEach((item, i) => {
    const key = keyOf(item).replace(/\n/g, " ");
    starts[i] = at;
    parts.push(key);
    at += key.length + 1;
  });
  return { items, text: parts.join("\n") + "\n", starts };
}

// The entry whose key holds the text position `at`: the last start not after it.
function entryAt(starts: Int32Array, at: number): number {
  let lo = 0;
  let hi = starts.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (starts[mid] <= at) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

export function filterIndex<T>(index: SearchIndex<T>, query: string): readonly T[] {
  const needle = normalizeForSearch(query.trim()).replace(/\n/g, " ");
  if (needle === "") return index.items;
  const out: T[] = [];
  const { items, text, starts } = index;
  let from = 0;
  for (;;) {
    const hit = text.indexOf(needle, from);
    if (hit < 0) break;
    const entry = entryAt(starts, hit);
    out.push(items[entry]);
    // On to the next entry: one match per title.
    from = entry + 1 < starts.length ? starts[entry + 1] : text.length;
  }
  return out;
}
