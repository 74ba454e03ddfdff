// The settings page's key vault: keys and tokens the user keeps under a
// name, sealed with a password of the user's own that the application never
// stores. A stored value is never shown again: the page only says whether a
// name holds one and how long it is. Every field is cleared of its secret
// once the action is done.
import { errorText } from "../client";
import { t, type TextKey } from "../i18n/texts";
import { ask, h } from "../view";
import type { Page } from "./common";

export function secretStoreSection(page: Page): HTMLElement {
  const c = page.client;
  const label = (forId: string, key: TextKey) => h("label", { for: forId, "data-text": key }, t(key));
  const password = h("input", { type: "password", id: "vault-password", autocomplete: "off" });
  const name = h("input", { type: "text", id: "vault-key", autocomplete: "off", spellcheck: false });
  const value = h("input", { type: "password", id: "vault-value", autocomplete: "new-password" });
  const result = h("p", { class: "muted", id: "vault-result", role: "status" });
  const problem = h("p", { class: "error", id: "vault-error", hidden: true });

  const say = (text: string, error = false) => {
    result.textContent = error ? "" : text;
    problem.textContent = error ? text : "";
    problem.hidden = !error;
  };
  // The password and the name, or a note saying which is missing.
  const read = () => {
    if (!password.value) return void say(t("main.vault.passwordMissing"), true);
    if (!name.value.trim()) return void say(t("main.vault.keyMissing"), true);
    return { vaultPassword: password.value, key: name.value };
  };
  // A failure is said here (a wrong password reads as the vault's open error).
  const attempt = async <T>(work: () => Promise<T>): Promise<T | undefined> => {
    try {
      return await work();
    } catch (e) {
      say(t("main.vault.failed", { error: errorText(e) }), true);
      return undefined;
    } finally {
      password.value = "";
    }
  };

  async function store(): Promise<void> {
    const a = read();
    if (!a) return;
    const secret = value.value;
    value.value = "";
    const done = await attempt(() => c.invoke("set_sensitive_value", { ...a, value: secret }).then(() => true));
    if (done) say(t("main.vault.stored", { key: a.key }));
  }

  async function check(): Promise<void> {
    const a = read();
    if (!a) return;
    const got = await attempt(() => c.invoke("get_sensitive_value", a));
    if (got === undefined) return;
    say(got === null ? t("main.vault.none", { key: a.key }) : t("main.vault.present", { key: a.key, count: [...got].length }));
  }

  async function remove(): Promise<void> {
    const a = read();
    if (!a) return;
    const yes = await ask(t("main.vault.deleteConfirm", { key: a.key }), { ok: t("main.delete"), cancel: t("common.cancel"), danger: true });
    if (yes === null) return;
    const removed = await attempt(() => c.invoke("delete_sensitive_value", a));
    if (removed !== undefined) say(removed ? t("main.vault.deleted", { key: a.key }) : t("main.vault.none", { key: a.key }));
  }

  return h(
    "section",
    { class: "vault", id: "vault" },
    h("h2", { "data-text": "main.vault.title" }, t("main.vault.title")),
    h("p", { class: "muted", "data-text": "main.vault.hint" }, t("main.vault.hint")),
    label("vault-password", "main.vault.password"),
    password,
    label("vault-key", "main.vault.key"),
    name,
    label("vault-value", "main.vault.value"),
    value,
    h(
      "div",
      { class: "row buttons" },
      h("button", { class: "primary", id: "vault-store", "data-text": "main.vault.store", on: { click: () => void store() } }, t("main.vault.store")),
      h("button", { id: "vault-check", "data-text": "main.vault.check", on: { click: () => void check() } }, t("main.vault.check")),
      h("button", { id: "vault-delete", "data-text": "main.delete", on: { click: () => void remove() } }, t("main.delete")),
    ),
    result,
    problem,
  );
}
