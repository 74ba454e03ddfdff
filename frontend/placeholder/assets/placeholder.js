// Stand-in pages, served until the front end is built into frontend/dist.
// They use the shell's client (window.__BRELVO__) the real pages use.
const shell = window.__BRELVO__;

export function render(heading, note) {
  const root = document.getElementById("root");
  const h = document.createElement("h1");
  h.textContent = heading;
  const p = document.createElement("p");
  p.textContent = note;
  const v = document.createElement("p");
  v.className = "version";
  root.append(h, p, v);
  if (!shell) {
    v.textContent = "Not running inside the Brelvo shell.";
    return;
  }
  shell.invoke("get_app_version").then(
    (version) => (v.textContent = `Brelvo ${version}`),
    (error) => (v.textContent = String(error)),
  );
}

export { shell };
