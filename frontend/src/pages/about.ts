// The settings page's line about the build: the environment profile it was
// built with, and the product's web site in the user's language (opened in
// the browser).
import { language, t } from "../i18n/texts";
import { h } from "../view";
import type { Page } from "./common";

type Run = <T>(work: () => Promise<T>) => Promise<T | undefined>;

export function aboutLine(page: Page, run: Run): HTMLElement {
  const c = page.client;
  const profile = h("span", { class: "muted", id: "env-profile" });
  void c
    .invoke("get_public_env")
    .then((env) => (profile.textContent = t("main.about.profile", { profile: env.profile })))
    .catch(() => {});
  const site = h(
    "button",
    {
      class: "link",
      id: "product-site",
      "data-text": "main.about.site",
      on: {
        click: async () => {
          const key = language() === "zh" ? "PUBLIC_ZH_SITE_URL" : "PUBLIC_EN_SITE_URL";
          const url = await run(() => c.invoke("get_public_env_value", { key }));
          if (url) await run(() => c.invoke("plugin:opener|open_url" as never, { url } as never));
        },
      },
    },
    t("main.about.site"),
  );
  return h("p", { class: "row about" }, profile, site);
}
