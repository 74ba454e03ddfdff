// The speaker menu of a transcript segment: the workspace's speakers, then
// the registered voices not among them, "New speaker…", and the segment's
// voice actions last (a name for its speaker from here on, its voice
// registered as a speaker's voiceprint). Arrows move, Enter chooses, Escape
// or a click outside closes it.
import { t } from "../i18n/texts";
import { h } from "../view";

export interface SpeakerChoices {
  current: string | null;
  workspace: string[];
  registered: string[];
}

// The menu's entries in order: each name once, the new-speaker entry last.
export function speakerEntries(c: SpeakerChoices): { name: string; group: "workspace" | "registered" | "new" }[] {
  const seen = new Set<string>();
  const out: { name: string; group: "workspace" | "registered" | "new" }[] = [];
  for (const [group, names] of [["workspace", c.workspace], ["registered", c.registered]] as const) {
    for (const n of names) {
      if (!n.trim() || seen.has(n)) continue;
      seen.add(n);
      out.push({ name: n, group });
    }
  }
  out.push({ name: "", group: "new" });
  return out;
}

// What the menu answers: a chosen name (isNew for "New speaker…"), or one
// of the segment's voice actions.
export interface SpeakerChoice {
  name: string;
  isNew: boolean;
  action?: "later" | "register";
}

// Opens the menu under `anchor`; answers the choice, or null when it is
// closed without one.
export function speakerMenu(anchor: HTMLElement, choices: SpeakerChoices): Promise<SpeakerChoice | null> {
  document.querySelector(".speaker-menu")?.remove();
  return new Promise((resolve) => {
    const entries = speakerEntries(choices);
    const items: HTMLButtonElement[] = [];
    let done = false;
    const close = (answer: SpeakerChoice | null) => {
      if (done) return;
      done = true;
      menu.remove();
      document.removeEventListener("mousedown", outside, true);
      resolve(answer);
    };
    const outside = (e: Event) => {
      if (!menu.contains(e.target as Node)) close(null);
    };
    let lastGroup = "";
    const children: HTMLElement[] = [];
    for (const e of entries) {
      if (e.group !== lastGroup && e.group !== "new") {
        children.push(h("div", { class: "menu-group muted", role: "presentation" }, t(e.group === "workspace" ? "editor.speakers.workspace" : "editor.speakers.registered")));
      }
      if (e.group === "new") children.push(h("div", { class: "menu-separator", role: "separator" }));
      lastGroup = e.group;
      const item = h(
        "button",
        {
          class: `menu-item${e.name === choices.current && e.group !== "new" ? " current" : ""}`,
          role: "menuitem",
          tabIndex: -1,
          "data-speaker": e.group === "new" ? "" : e.name,
          "data-group": e.group,
          on: { click: () => close({ name: e.name, isNew: e.group === "new" }) },
        },
        e.group === "new" ? t("editor.speakers.new") : e.name,
      );
      items.push(item);
      children.push(item);
    }
    for (const action of ["later", "register"] as const) {
      const item = h(
        "button",
        { class: "menu-item", role: "menuitem", tabIndex: -1, "data-action": action, on: { click: () => close({ name: "", isNew: false, action }) } },
        t(action === "later" ? "editor.speakers.fromHere" : "editor.speakers.registerVoice"),
      );
      items.push(item);
      children.push(item);
    }
    const menu = h("div", { class: "speaker-menu", role: "menu", "aria-label": t("main.speakerPrompt") }, children);
    menu.addEventListener("keydown", (ev) => {
      const at = items.indexOf(document.activeElement as HTMLButtonElement);
      if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
        ev.preventDefault();
        ev.stopPropagation();
        const step = ev.key === "ArrowDown" ? 1 : -1;
        items[(at + step + items.length) % items.length].focus();
      } else if (ev.key === "Escape") {
        ev.preventDefault();
        ev.stopPropagation();
        close(null);
      } else if (ev.key === "Tab") {
        close(null);
      }
    });
    document.body.append(menu);
    const r = anchor.getBoundingClientRect();
    const below = r.bottom + 4;
    const height = menu.offsetHeight;
    menu.style.left = `${Math.max(4, Math.min(r.left, innerWidth - menu.offsetWidth - 4))}px`;
    menu.style.top = `${below + height > innerHeight - 4 ? Math.max(4, r.top - height - 4) : below}px`;
    document.addEventListener("mousedown", outside, true);
    (items.find((i) => i.classList.contains("current")) ?? items[0]).focus();
  });
}
