// What the workplace directory browser shows of a catalog: categories and items in the cloud's weights
// (ties keep the cloud's order), the featured ones, and the kind of each entry. Pure, so it is tested alone.
import type { DirectoryCategory, DirectoryItem, WorkplaceDirectory } from "../api/types";
import { resourceKindText } from "../ui/state_text";

export const EMPLOYEE_TEMPLATE = "employee_template";
export const EXPERT_TEAM_TEMPLATE = "expert_team_template";

export const directoryLanguages: { code: string; label: string }[] = [
  { code: "zh-CN", label: "简体中文" },
  { code: "en-US", label: "English" },
];

function byWeight<T extends { sortOrder: number }>(list: T[]): T[] {
  return list
    .map((value, index) => ({ value, index }))
    .sort((a, b) => a.value.sortOrder - b.value.sortOrder || a.index - b.index)
    .map((entry) => entry.value);
}

export function sortedCategories(catalog: WorkplaceDirectory): DirectoryCategory[] {
  return byWeight(catalog.categories);
}

// The items of one category (by its id), or all of them for null.
export function itemsOf(catalog: WorkplaceDirectory, categoryId: string | null): DirectoryItem[] {
  const items = categoryId === null ? catalog.items : catalog.items.filter((item) => item.workplaceCategoryId === categoryId);
  return byWeight(items);
}

export function featuredItems(catalog: WorkplaceDirectory, categoryId: string | null): DirectoryItem[] {
  return itemsOf(catalog, categoryId).filter((item) => item.featured);
}

export function kindLabel(resourceType: string): string {
  if (resourceType === EMPLOYEE_TEMPLATE) return "员工模板";
  if (resourceType === EXPERT_TEAM_TEMPLATE) return "专家团模板";
  return resourceKindText(resourceType);
}

// How many items each category holds in this catalog (the cloud's own count may differ).
export function itemCount(catalog: WorkplaceDirectory, categoryId: string): number {
  return catalog.items.filter((item) => item.workplaceCategoryId === categoryId).length;
}

// An entry's key in lists: its kind, id and version.
export function itemKey(item: DirectoryItem): string {
  return `${item.resourceType}\u0000${item.resourceId}\u0000${item.version}`;
}

// The display name, falling back on the id when the cloud sent none.
export function itemName(item: DirectoryItem): string {
  return item.display.name.trim() || item.resourceId;
}
