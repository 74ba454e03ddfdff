// The DaVinci Resolve panel against a stand-in shell.
import { describe, expect, it } from "vitest";
import { Client } from "../client";
import { setLanguage } from "../i18n/texts";
import { FakeBridge, settle } from "../test/fake-bridge";
import { createDavinciPanel, type DavinciCut } from "./davinci";

const installation = (installed: string[]) => ({ latestVersion: "3.1.0", downloadUrl: "https://download.brelvo.app/p.zip", installedVersions: installed, pluginDirectory: "/opt/resolve/Workflow Integration Plugins" });
const cut = (over: Partial<DavinciCut> = {}): DavinciCut => ({ mediaPath: "/m/a.mp4", transcript: null, mode: "delete", ranges: [{ startMs: 1000, endMs: 2000 }], durationMs: 3000, name: "Cut", ...over });

async function panel(b: FakeBridge, c: () => DavinciCut | null = () => cut()) {
  const p = createDavinciPanel(new Client(b), c);
  document.body.replaceChildren(p.el);
  await settle();
  return p.el;
}
const q = <T extends Element = HTMLButtonElement>(root: ParentNode, sel: string) => root.querySelector<T>(sel)! as unknown as T;

describe("DaVinci Resolve panel", () => {
  it("follows the plug-in's connection and sends the kept ranges as a timeline and as clips", async () => {
    setLanguage("en");
    const b = new FakeBridge({
      get_davinci_plugin_status: () => "disconnected",
      get_davinci_plugin_installation: () => installation(["3.0.0"]),
      create_davinci_timeline: () => ({ clientCount: 1, clipCount: 2 }),
      send_clips_to_davinci: () => ({ clientCount: 1, clipCount: 2 }),
    });
    const root = await panel(b);
    expect(q(root, "#davinci-status").textContent).toContain("not connected");
    expect(q(root, "#davinci-send-timeline").disabled).toBe(true);
    b.fire("davinci-plugin-connection", { status: "connected" });
    expect(q(root, "#davinci-status").textContent).toBe("The DaVinci Resolve plug-in is connected.");
    q(root, "#davinci-send-timeline").click();
    await settle();
    expect(b.named("create_davinci_timeline")[0].args).toEqual({
      request: { name: "Cut", highlights: [{ clipPath: "/m/a.mp4", inSeconds: 0, outSeconds: 1 }, { clipPath: "/m/a.mp4", inSeconds: 2, outSeconds: 3 }] },
    });
    expect(q(root, "#davinci-note").textContent).toBe("Sent 2 clips to 1 DaVinci Resolve plug-in(s)");
    q<HTMLInputElement>(root, "#davinci-subtitles").checked = true;
    q(root, "#davinci-send-clips").click();
    await settle();
    expect(b.named("send_clips_to_davinci")[0].args).toMatchObject({ request: { sourceFilePath: "/m/a.mp4", autoAddSubtitles: true, clips: [{ startSeconds: 0, endSeconds: 1 }, { startSeconds: 2, endSeconds: 3 }] } });
    expect(q(root, "#davinci-installed").textContent).toBe("Installed version: 3.0.0");
    expect(q(root, "#davinci-latest").textContent).toBe("Latest version: 3.1.0");
  });

  it("says so when nothing is kept, and shows the plug-in's errors", async () => {
    setLanguage("en");
    const b = new FakeBridge({ get_davinci_plugin_status: () => "connected", get_davinci_plugin_installation: () => installation([]) });
    const root = await panel(b, () => cut({ ranges: [{ startMs: 0, endMs: 3000 }] }));
    q(root, "#davinci-send-clips").click();
    await settle();
    expect(b.named("send_clips_to_davinci")).toHaveLength(0);
    expect(q(root, "#davinci-note").className).toBe("error");
    b.fire("davinci-plugin-error", { event: "error", app: null, stage: "insert", id: 4, method: "append_highlights", error: "no timeline", timestamp: null, result: null });
    expect(q(root, "#davinci-note").textContent).toBe("The DaVinci Resolve plug-in reports: no timeline");
  });

  it("installs, opens, closes and removes the plug-in, in Chinese", async () => {
    setLanguage("zh");
    let installed: string[] = [];
    const b = new FakeBridge({
      get_davinci_plugin_status: () => "disconnected",
      get_davinci_plugin_installation: () => installation(installed),
      is_davinci_plugin_installed: () => installed.length > 0,
      install_davinci_plugin: () => {
        installed = ["3.1.0"];
        return installation(installed);
      },
      open_davinci_plugin_directory: () => null,
      close_davinci_plugin_processes: () => 2,
      delete_davinci_plugin: () => {
        installed = [];
        return null;
      },
    });
    const root = await panel(b);
    expect(q(root, "#davinci-installed").textContent).toBe("插件尚未安装。");
    expect(q(root, "#davinci-remove").hidden).toBe(true);
    q(root, "#davinci-install").click();
    await settle();
    expect(q(root, "#davinci-note").textContent).toBe("达芬奇插件 3.1.0 已安装");
    expect(q(root, "#davinci-install").textContent).toBe("更新插件");
    q(root, "#davinci-open-folder").click();
    await settle();
    expect(b.named("open_davinci_plugin_directory")).toHaveLength(1);
    q(root, "#davinci-close-processes").click();
    await settle();
    expect(q(root, "#davinci-note").textContent).toBe("已关闭 2 个插件进程");
    q(root, "#davinci-remove").click();
    await settle();
    document.querySelector<HTMLButtonElement>(".overlay button.danger-solid")!.click();
    await settle();
    expect(b.named("delete_davinci_plugin")).toHaveLength(1);
    expect(q(root, "#davinci-installed").textContent).toBe("插件尚未安装。");
  });

  it("shows a plug-in without a version as installed, at once and when the release lookup fails", async () => {
    setLanguage("en");
    const b = new FakeBridge({
      get_davinci_plugin_status: () => "disconnected",
      is_davinci_plugin_installed: () => true,
      get_davinci_plugin_installation: () => {
        throw "Failed to fetch the plug-in release";
      },
    });
    const root = await panel(b);
    expect(q(root, "#davinci-installed").textContent).toBe("A plug-in is installed (a build without a version number).");
    expect(q(root, "#davinci-remove").hidden).toBe(false);
    b.on("get_davinci_plugin_installation", () => installation([]));
    q(root, "#davinci-check").click();
    await settle();
    expect(q(root, "#davinci-installed").textContent).toBe("A plug-in is installed (a build without a version number).");
    expect(q(root, "#davinci-latest").textContent).toContain("3.1.0");
  });

  it("says why the plug-in link is not running and starts it again when asked", async () => {
    setLanguage("zh");
    let why = "The DaVinci plugin link is not running: Failed to listen for the DaVinci plugin on port 9797: Address already in use";
    const b = new FakeBridge({
      get_davinci_plugin_status: () => {
        throw why;
      },
      retry_davinci_plugin_link: () => {
        if (why.includes("9797")) {
          why = "The DaVinci plugin link is not running: Cannot create or read the plug-in token /d/davinci-plugin-token: it is not a regular file";
          throw why;
        }
        return "disconnected";
      },
      get_davinci_plugin_installation: () => installation([]),
    });
    const root = await panel(b);
    expect(q(root, "#davinci-status").textContent).toBe("达芬奇插件连接未运行：在端口 9797 上监听达芬奇插件失败：Address already in use");
    expect(q(root, "#davinci-status").className).toBe("error");
    expect(q(root, "#davinci-retry").hidden).toBe(false);
    expect(q(root, "#davinci-send-timeline").disabled).toBe(true);
    q(root, "#davinci-retry").click();
    await settle();
    expect(b.named("retry_davinci_plugin_link")).toHaveLength(1);
    expect(q(root, "#davinci-status").textContent).toBe("达芬奇插件连接未运行：无法创建或读取插件令牌 /d/davinci-plugin-token：它不是普通文件");
    q(root, "#davinci-retry").click();
    await settle();
    expect(q(root, "#davinci-status").textContent).toBe("达芬奇插件未连接。请在 Resolve 的“工作流集成”菜单中打开 Brelvo。");
    expect(q(root, "#davinci-retry").hidden).toBe(true);
  });

  it("shows a failed install in the user's language", async () => {
    setLanguage("zh");
    const b = new FakeBridge({
      get_davinci_plugin_status: () => "disconnected",
      get_davinci_plugin_installation: () => {
        throw "offline";
      },
      install_davinci_plugin: () => {
        throw "No DaVinci plugin signing key is configured; set settings.davinci_plugin_public_key to the publisher's public key";
      },
    });
    const root = await panel(b);
    expect(q(root, "#davinci-note").hidden).toBe(true); // the first look fails quietly
    q(root, "#davinci-install").click();
    await settle();
    expect(q(root, "#davinci-note").textContent).toBe("尚未配置达芬奇插件签名公钥；请将 settings.davinci_plugin_public_key 设置为发布者的公钥");
  });
});
