// Pictures of the workspace (key frames, face thumbnails) reach the pages
// through the application origin's image route.
export function workspaceImageUrl(absPath: string): string {
  return `/workspace-image?path=${encodeURIComponent(absPath)}`;
}
