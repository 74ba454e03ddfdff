import { render } from "./placeholder.js";

render("Choose Workspace", "Build the front end into frontend/dist to pick or create a workspace here.");
