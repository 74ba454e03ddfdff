// Runs in the hidden main window: calls one allowed and one forbidden
// command, takes a sign-in state and reports what arrives, then moves to a
// page of another origin. Everything it learns goes to the process log.
const b = window.__BRELVO__;
const log = (m) => b.invoke("plugin:log|log", { level: 3, message: "probe " + m });
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ error: e }));

function leave() {
  const port = new URLSearchParams(location.search).get("foreign");
  location.href = "http://127.0.0.1:" + port + "/foreign.html";
}

async function main() {
  if (b.windowLabel !== "main") return;
  const allowed = await settle(b.invoke("get_app_version"));
  const forbidden = await settle(b.invoke("plugin:window|hide"));
  await log("answers: allowed=" + JSON.stringify(allowed) + " forbidden=" + JSON.stringify(forbidden));
  let delivered = 0;
  await b.listen("auth-callback-received", async (e) => {
    delivered += 1;
    await log("auth delivered " + delivered + ": " + JSON.stringify(e.payload));
    if (delivered === 1) setTimeout(leave, 3000);
  });
  const state = await b.invoke("plugin:deep-link|issue_auth_state");
  await log("auth state: " + state);
}

main().catch((e) => log("failed: " + e));
