import { mount, tick } from "svelte";
import App from "./App.svelte";
import "./app.css";
import { direct } from "./lib/commands";
import { allowsContextMenu } from "./lib/input";
import { applyTheme, storedChoice, watchColourScheme } from "./lib/theme";
import { applyStoredScale } from "./lib/zoom";

applyTheme(storedChoice());
watchColourScheme();
void applyStoredScale();

// The web view's own context menu only where text is edited.
document.addEventListener("contextmenu", (e) => {
  if (!allowsContextMenu(e.target)) e.preventDefault();
});

const app = mount(App, { target: document.getElementById("app")! });

// Tells the back end the window may be shown. A hidden window runs no
// animation frames, so while hidden the first screen counts as painted as
// soon as the DOM holds it.
const painted = () => direct.interfacePainted().catch(() => {});
if (document.visibilityState === "hidden") tick().then(painted);
else requestAnimationFrame(() => requestAnimationFrame(painted));

export default app;
