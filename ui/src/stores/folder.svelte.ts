// Asking the photographer for a folder. On the desktop the shell's own
// folder dialog answers; on the mobile shell the page's folder picker does.

import { isMobileShell, openDialog } from "../lib/shell-ops";

export interface FolderRequest {
  title: string;
  defaultPath: string | null;
  purpose: "read" | "write";
  answer: (path: string | null) => void;
}

class FolderRequests {
  request = $state.raw<FolderRequest | null>(null);
}

export const folderRequests = new FolderRequests();

export function askFolder(title: string, defaultPath: string | null = null, purpose: "read" | "write" = "read"): Promise<string | null> {
  if (!isMobileShell()) {
    return openDialog({ title, defaultPath: defaultPath ?? undefined, directory: true, multiple: false });
  }
  folderRequests.request?.answer(null);
  return new Promise((resolve) => {
    folderRequests.request = {
      title, defaultPath, purpose,
      answer: (path) => {
        folderRequests.request = null;
        resolve(path);
      },
    };
  });
}
