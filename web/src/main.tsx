import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { LoadFailureBoundary } from "./ui/LoadFailureBoundary";
import { setApiBase } from "./api/client";
import { installFailureReports } from "./api/diagnostics";
import { desktopBridge, publishSkillShareLink, startDesktop } from "./desktop/bridge";
import { applyTheme, readTheme } from "./state/appearance";
import { onUiLanguage, readUiLanguage } from "./state/ui_language";
import "./styles/app.css";
import "./styles/chat.css";

installFailureReports();
applyTheme(readTheme());

// The app rendered again, in place, in a newly chosen language.
function LanguageRoot() {
  const [, setLanguage] = useState(readUiLanguage());
  useEffect(() => onUiLanguage(setLanguage), []);
  return (
    <LoadFailureBoundary>
      <App />
    </LoadFailureBoundary>
  );
}

function render() {
  document.documentElement.lang = readUiLanguage();
  createRoot(document.getElementById("root") as HTMLElement).render(
    <StrictMode>
      <LanguageRoot />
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
    language: readUiLanguage(),
  })
    .catch((error) => console.error("desktop bridge failed", error))
    .finally(render);
} else {
  render();
}
