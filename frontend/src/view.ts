// A small view layer: elements from a tag, properties and children.
type Child = Node | string | number | null | undefined | false;
export type Children = Child | Children[];

function flatten(list: Children[], out: Child[] = []): Child[] {
  for (const c of list) {
    if (Array.isArray(c)) flatten(c, out);
    else out.push(c);
  }
  return out;
}
type Props = Record<string, unknown> & {
  class?: string;
  on?: Partial<Record<keyof HTMLElementEventMap, (e: Event) => void>>;
};

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: Props | null = null,
  ...children: Children[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === "on") {
        for (const [ev, fn] of Object.entries(v as Record<string, (e: Event) => void>)) el.addEventListener(ev, fn);
      } else if (k === "class") {
        el.className = String(v);
      } else if (k.startsWith("aria-") || k.startsWith("data-") || k === "role" || k === "for") {
        el.setAttribute(k, String(v));
      } else {
        (el as unknown as Record<string, unknown>)[k] = v;
      }
    }
  }
  for (const c of flatten(children)) {
    if (c === null || c === undefined || c === false) continue;
    el.append(typeof c === "number" ? String(c) : c);
  }
  return el;
}

// Replaces the children of `parent`.
export function mount(parent: Element, ...children: Children[]): void {
  parent.replaceChildren();
  for (const c of flatten(children)) {
    if (c === null || c === undefined || c === false) continue;
    parent.append(typeof c === "number" ? String(c) : c);
  }
}

// The status line of a page: a message that is an error or a notice,
// optionally with one button that leads on (to the settings, say).
export interface StatusAction {
  label: string;
  run: () => void;
}

export class StatusLine {
  readonly el = h("div", { class: "status", role: "status", "aria-live": "polite" });
  show(text: string, kind: "error" | "info" = "info", action?: StatusAction): void {
    this.el.textContent = text;
    this.el.className = `status ${kind}`;
    if (action) {
      this.el.append(" ", h("button", { class: "small status-action", on: { click: () => action.run() } }, action.label));
    }
  }
  clear(): void {
    this.el.textContent = "";
    this.el.className = "status";
  }
}

// One entry of a question's list: what it answers and what it shows.
export interface DialogChoice {
  value: string;
  label: string;
}

// A modal question with OK and Cancel (and an optional text field, or a
// list of choices); resolves with the text or the chosen value (or "" when
// there is neither), or null when cancelled. Enter in the field or the list
// answers OK; on a button, Enter presses that button. A
// question about something that cannot be undone (`danger`) starts with the
// focus on Cancel, so a key pressed by habit changes nothing.
export function ask(
  question: string,
  opts: { value?: string; input?: boolean; choices?: DialogChoice[]; ok: string; cancel: string; danger?: boolean },
): Promise<string | null> {
  return new Promise((resolve) => {
    const field: HTMLInputElement | HTMLSelectElement | null = opts.choices
      ? h("select", { class: "dialog-select", "aria-label": question }, opts.choices.map((c) => h("option", { value: c.value, selected: c.value === opts.value }, c.label)))
      : opts.input
        ? h("input", { type: "text", value: opts.value ?? "", class: "dialog-input" })
        : null;
    const before = document.activeElement as HTMLElement | null;
    let answered = false;
    const done = (v: string | null) => {
      if (answered) return;
      answered = true;
      overlay.remove();
      if (before && before.isConnected) before.focus();
      resolve(v);
    };
    const okButton = h("button", { class: opts.danger ? "danger-solid" : "primary", on: { click: () => done(field ? field.value : "") } }, opts.ok);
    const cancelButton = h("button", { class: "dialog-cancel", on: { click: () => done(null) } }, opts.cancel);
    const dialog = h(
      "div",
      { class: "dialog", role: opts.danger ? "alertdialog" : "dialog", "aria-modal": "true", "aria-label": question },
      h("p", null, question),
      field,
      h("div", { class: "dialog-buttons" }, cancelButton, okButton),
    );
    const overlay = h("div", { class: "overlay" }, dialog);
    overlay.addEventListener("keydown", (e) => {
      if (e.key === "Escape") {
        e.preventDefault();
        done(null);
      }
      if (e.key === "Enter" && field && e.target === field) {
        e.preventDefault();
        done(field.value);
      }
      // Focus stays inside the dialog.
      if (e.key === "Tab") {
        const stops = [field, cancelButton, okButton].filter((x): x is HTMLInputElement | HTMLSelectElement | HTMLButtonElement => x !== null);
        const at = stops.indexOf(document.activeElement as HTMLButtonElement);
        e.preventDefault();
        stops[(at + (e.shiftKey ? stops.length - 1 : 1)) % stops.length].focus();
      }
    });
    document.body.append(overlay);
    (field ?? (opts.danger ? cancelButton : okButton)).focus();
    if (field instanceof HTMLInputElement) field.select();
  });
}
