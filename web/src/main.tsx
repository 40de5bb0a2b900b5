import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { setApiBase } from "./api/client";
import { installFailureReports } from "./api/diagnostics";
import { desktopBridge, publishSkillShareLink, startDesktop } from "./desktop/bridge";
import { applyTheme, readTheme } from "./state/appearance";
import "./styles/app.css";
import "./styles/chat.css";

installFailureReports();
applyTheme(readTheme());

function render() {
  createRoot(document.getElementById("root") as HTMLElement).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

// In the desktop window the API's address comes from the program before the first request.
const bridge = desktopBridge();
if (bridge) {
  startDesktop(bridge, {
    setApiBase,
    back: () => history.back(),
    forward: () => history.forward(),
    onDeepLink: publishSkillShareLink,
  })
    .catch((error) => console.error("desktop bridge failed", error))
    .finally(render);
} else {
  render();
}
