import { render } from "./placeholder.js";

render("Brelvo", "The workspace window. Build the front end into frontend/dist to replace this page.");
