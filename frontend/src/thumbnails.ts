// Key-frame and face thumbnails: images inside the open workspace's hidden
// ".brelvo" folder, reached through the application origin's one image route
// (the shell serves only PNG and JPEG files inside a workspace's data folder
// there; anything else answers 403 or 404).

export const WORKSPACE_IMAGE_ROUTE = "/workspace-image";

// The address of the image at `absPath` on the page's own origin.
export function workspaceImageUrl(absPath: string): string {
  return `${WORKSPACE_IMAGE_ROUTE}?path=${encodeURIComponent(absPath)}`;
}
