// What every page does first: the client, the user's language and theme from
// the preferences, and a status line for errors in that language.
import "../style.css";
import { Client, CommandError, errorText, shellClient } from "../client";
import type { AppPreferences } from "../generated/bindings";
import { isCatalogueMessage, message } from "../i18n/catalogue";
import { errorMessage, language, setLanguage, t } from "../i18n/texts";
import { StatusLine } from "../view";

export interface Page {
  client: Client;
  status: StatusLine;
  preferences: AppPreferences | null;
  // Shows the error of a failed call in the user's language; an AI action
  // refused for want of an LLM endpoint gets a button to the settings.
  fail(e: unknown): void;
  // Opens the settings page (the main window sets it).
  openSettings?: () => void;
}

// The one notice of every AI action that has no LLM endpoint to run on,
// with a button to the settings where one is set up.
export function showEndpointMissing(page: Page): void {
  const open = page.openSettings;
  page.status.show(message("ai_actions.error.endpoint_missing", language()), "error", open ? { label: t("main.settings"), run: open } : undefined);
}

export function applyTheme(theme: string | null | undefined): void {
  document.documentElement.dataset.theme = theme === "dark" || theme === "light" ? theme : "system";
}

// The web view's own context menu (Back, Reload, Inspect …) means nothing in
// an application window; text fields keep theirs (cut, copy, paste).
export function blockBrowserMenu(doc: Document = document): void {
  doc.addEventListener("contextmenu", (e) => {
    const t = e.target;
    const editable = t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement || (t instanceof HTMLElement && t.isContentEditable);
    if (!editable) e.preventDefault();
  });
}

export async function startPage(onLanguage: () => void): Promise<Page> {
  blockBrowserMenu();
  const client = shellClient();
  const status = new StatusLine();
  const page: Page = {
    client,
    status,
    preferences: null,
    fail(e: unknown) {
      const text = e instanceof CommandError ? e.message : errorText(e);
      if (isCatalogueMessage(text, "ai_actions.error.endpoint_missing")) return showEndpointMissing(page);
      status.show(errorMessage(text), "error");
    },
  };
  try {
    page.preferences = await client.invoke("load_preferences");
    setLanguage(page.preferences.language ?? navigator.language);
    applyTheme(page.preferences.theme);
  } catch (e) {
    setLanguage(navigator.language);
    page.fail(e);
  }
  client
    .listen("brelvo-language-changed", (p) => {
      setLanguage(p.language);
      onLanguage();
    })
    .catch(() => {});
  return page;
}
