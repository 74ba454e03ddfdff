// Archived workspaces, remembered by the page so that they can be reopened
// from their folder (the native list holds the active ones only).
export interface ArchivedWorkspace {
  name: string;
  localPath: string;
}

const key = "brelvo.archivedWorkspaces";

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function loadArchived(): ArchivedWorkspace[] {
  try {
    const v = JSON.parse(storage()?.getItem(key) ?? "[]");
    return Array.isArray(v) ? v.filter((a) => a && typeof a.localPath === "string" && typeof a.name === "string") : [];
  } catch {
    return [];
  }
}

function save(list: ArchivedWorkspace[]): void {
  try {
    storage()?.setItem(key, JSON.stringify(list.slice(0, 50)));
  } catch {
    // no storage: the archive list lasts as long as the page
  }
}

export function rememberArchived(a: ArchivedWorkspace): void {
  save([a, ...loadArchived().filter((x) => x.localPath !== a.localPath)]);
}

export function forgetArchived(localPath: string): void {
  save(loadArchived().filter((x) => x.localPath !== localPath));
}
