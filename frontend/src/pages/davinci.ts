// The DaVinci Resolve panel of the transcript editor: whether the plug-in is
// connected (or why the plug-in link is not running, with a retry), the
// kept ranges sent as a new timeline or as clips (with their subtitles when
// asked), and the plug-in itself: what is installed, install
// or update, remove, open its folder, close its processes. Built once; only
// its texts and values change afterwards, so what the user typed stays.
import type { Client } from "../client";
import { insertClipsRequest, keptRanges, timelineRequest } from "../davinci";
import type { DavinciConnectionStatus, DavinciPluginInstallation, StoredTranscriptRecord } from "../generated/bindings";
import { errorMessage, t } from "../i18n/texts";
import type { MsRange, TimelineMode } from "../timeline";
import { ask, h, mount } from "../view";
import { CommandError, errorText } from "../client";

// What the editor shows when the panel acts.
export interface DavinciCut {
  mediaPath: string; // absolute path of the media file
  transcript: StoredTranscriptRecord | null;
  mode: TimelineMode;
  ranges: MsRange[]; // deleted (delete mode) or chosen (highlight mode) ranges
  durationMs: number;
  name: string; // the timeline name the user typed
}

export interface DavinciPanel {
  el: HTMLElement;
  render(): void;
}

export function createDavinciPanel(client: Client, cut: () => DavinciCut | null): DavinciPanel {
  let status: DavinciConnectionStatus | null = null;
  let linkDown: string | null = null; // why the plug-in link is not running
  let installation: DavinciPluginInstallation | null = null;
  // Whether a plug-in is in Resolve's folder at all (a development build has
  // no version the report can name); read at once, without the release lookup.
  let present: boolean | null = null;
  let loadingInstallation = false;
  let busy = false;
  let note: { text: string; error: boolean } | null = null;

  const title = h("h2", null);
  const statusLine = h("p", { id: "davinci-status", class: "muted" });
  const retry = h("button", { id: "davinci-retry", class: "small", on: { click: () => void retryLink() } });
  const subtitlesBox = h("input", { type: "checkbox", id: "davinci-subtitles" });
  const subtitlesLabel = h("label", { for: "davinci-subtitles" });
  const sendTimeline = h("button", { id: "davinci-send-timeline", class: "primary", on: { click: () => void sendAsTimeline() } });
  const sendClips = h("button", { id: "davinci-send-clips", on: { click: () => void sendAsClips() } });
  const noteLine = h("p", { id: "davinci-note", role: "status" });
  const pluginTitle = h("h3", null);
  const pluginInfo = h("div", { id: "davinci-plugin-info" });
  const install = h("button", { id: "davinci-install", on: { click: () => void run("install_davinci_plugin") } });
  const remove = h("button", { id: "davinci-remove", class: "danger", on: { click: () => void removePlugin() } });
  const openFolder = h("button", { id: "davinci-open-folder", on: { click: () => void run("open_davinci_plugin_directory") } });
  const closeProcesses = h("button", { id: "davinci-close-processes", on: { click: () => void run("close_davinci_plugin_processes") } });
  const check = h("button", { id: "davinci-check", class: "small", on: { click: () => void loadInstallation() } });
  const el = h(
    "section",
    { class: "davinci", id: "davinci-panel" },
    title,
    h("div", { class: "row" }, statusLine, retry),
    h("div", { class: "row" }, h("span", null, subtitlesBox, subtitlesLabel)),
    h("div", { class: "row buttons" }, sendTimeline, sendClips),
    noteLine,
    pluginTitle,
    pluginInfo,
    h("div", { class: "row buttons" }, install, remove, openFolder, closeProcesses, check),
  );

  const say = (text: string, error = false) => {
    note = { text, error };
    render();
  };
  const failed = (e: unknown) => say(errorMessage(e instanceof CommandError ? e.message : errorText(e)), true);

  // The link's state from `ask`: the plug-in's status, or why the link is
  // not running.
  async function linkStatus(ask: () => Promise<DavinciConnectionStatus>): Promise<void> {
    try {
      status = await ask();
      linkDown = null;
    } catch (e) {
      status = null;
      linkDown = errorMessage(e instanceof CommandError ? e.message : errorText(e));
    }
    render();
  }
  const refreshStatus = () => linkStatus(() => client.invoke("get_davinci_plugin_status"));

  async function retryLink(): Promise<void> {
    busy = true;
    render();
    await linkStatus(() => client.invoke("retry_davinci_plugin_link"));
    busy = false;
    render();
  }

  // `quiet`: a failure leaves no note (the first look, when the panel opens).
  async function loadInstallation(quiet = false): Promise<void> {
    loadingInstallation = true;
    render();
    try {
      present = await client.invoke("is_davinci_plugin_installed").catch(() => null);
      render();
      installation = await client.invoke("get_davinci_plugin_installation");
    } catch (e) {
      if (!quiet) failed(e);
    }
    loadingInstallation = false;
    render();
  }

  // The kept ranges, or null (and a note) when there is nothing to send.
  function keptOfCut(): { c: DavinciCut; kept: MsRange[] } | null {
    const c = cut();
    if (!c) return null;
    const kept = keptRanges(c.mode, c.ranges, c.durationMs);
    if (!kept.length) {
      say(t("davinci.nothingKept"), true);
      return null;
    }
    return { c, kept };
  }

  async function send(action: () => Promise<{ clientCount: number; clipCount: number }>): Promise<void> {
    busy = true;
    render();
    try {
      const r = await action();
      say(t("davinci.sent", { clips: r.clipCount, clients: r.clientCount }));
    } catch (e) {
      failed(e);
    }
    busy = false;
    render();
  }

  async function sendAsTimeline(): Promise<void> {
    const k = keptOfCut();
    if (!k) return;
    const name = k.c.name.trim() || k.c.mediaPath.split("/").pop() || "Brelvo";
    await send(() => client.invoke("create_davinci_timeline", { request: timelineRequest(name, k.c.mediaPath, k.kept) }));
  }

  async function sendAsClips(): Promise<void> {
    const k = keptOfCut();
    if (!k) return;
    const request = insertClipsRequest(k.c.mediaPath, k.c.transcript, k.kept, subtitlesBox.checked);
    await send(() => client.invoke("send_clips_to_davinci", { request }));
  }

  async function run(cmd: "install_davinci_plugin" | "open_davinci_plugin_directory" | "close_davinci_plugin_processes"): Promise<void> {
    busy = true;
    render();
    try {
      if (cmd === "install_davinci_plugin") {
        installation = await client.invoke(cmd);
        present = true;
        say(t("davinci.installedDone", { version: installation.installedVersions[0] ?? "" }));
      } else if (cmd === "close_davinci_plugin_processes") {
        const n = await client.invoke(cmd);
        say(t("davinci.closed", { count: n }));
      } else {
        await client.invoke(cmd);
      }
    } catch (e) {
      failed(e);
    }
    busy = false;
    render();
  }

  async function removePlugin(): Promise<void> {
    const yes = await ask(t("davinci.removeConfirm"), { ok: t("davinci.remove"), cancel: t("common.cancel"), danger: true });
    if (yes === null) return;
    busy = true;
    render();
    try {
      await client.invoke("delete_davinci_plugin");
      say(t("davinci.removed"));
      await loadInstallation();
    } catch (e) {
      failed(e);
    }
    busy = false;
    render();
  }

  function render(): void {
    title.textContent = t("davinci.title");
    statusLine.textContent = linkDown
      ? linkDown
      : status === "connected"
        ? t("davinci.connected")
        : status === "disconnected"
          ? t("davinci.disconnected")
          : t("common.loading");
    statusLine.className = linkDown ? "error" : status === "connected" ? "ok" : "muted";
    retry.textContent = t("davinci.retry");
    retry.hidden = !linkDown;
    retry.disabled = busy;
    subtitlesLabel.textContent = t("davinci.subtitles");
    sendTimeline.textContent = t("davinci.sendTimeline");
    sendClips.textContent = t("davinci.sendClips");
    const offline = status !== "connected";
    sendTimeline.disabled = busy || offline;
    sendClips.disabled = busy || offline;
    noteLine.textContent = note?.text ?? "";
    noteLine.className = note?.error ? "error" : "muted";
    noteLine.hidden = !note;
    pluginTitle.textContent = t("davinci.plugin");
    const info = installation;
    const versions = info?.installedVersions ?? [];
    const installedLine =
      info || present !== null
        ? h("p", { id: "davinci-installed" }, versions.length ? t("davinci.installed", { version: versions[0] }) : present ? t("davinci.installedUnversioned") : t("davinci.notInstalled"))
        : null;
    mount(
      pluginInfo,
      loadingInstallation ? h("p", { class: "muted" }, t("common.loading")) : null,
      installedLine,
      info
        ? [
            h("p", { id: "davinci-latest", class: "muted" }, info.latestVersion ? t("davinci.latest", { version: info.latestVersion }) : t("davinci.latestUnknown")),
            h("p", { id: "davinci-folder", class: "muted" }, t("davinci.folder", { path: info.pluginDirectory })),
          ]
        : null,
    );
    install.textContent = info?.installedVersions.length ? t("davinci.update") : t("davinci.install");
    remove.textContent = t("davinci.remove");
    remove.hidden = !versions.length && !present;
    openFolder.textContent = t("davinci.openFolder");
    closeProcesses.textContent = t("davinci.closeProcesses");
    check.textContent = t("davinci.check");
    for (const b of [install, remove, openFolder, closeProcesses, check]) b.disabled = busy || loadingInstallation;
  }

  client.listen("davinci-plugin-connection", (p) => {
    status = p.status;
    linkDown = null;
    render();
  }).catch(() => {});
  client.listen("davinci-plugin-error", (p) => say(t("davinci.pluginError", { error: p.error }), true)).catch(() => {});
  render();
  void refreshStatus();
  void loadInstallation(true);
  return { el, render };
}
