import { render, shell } from "./placeholder.js";

render("Quick Entry", "Press Escape to close.");
document.addEventListener("keydown", (e) => {
  if (e.key === "Escape" && shell) shell.invoke("dismiss_quick_pane");
});
